# The port backend for Modbus TCP I/O modules (libmodbus).
pkg_check_modules(MODBUS REQUIRED IMPORTED_TARGET GLOBAL libmodbus)

add_library(modbus_map STATIC ${CMAKE_CURRENT_LIST_DIR}/modbus_map.cpp)

target_sources(dio PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dio_modbus.cpp)
target_link_libraries(dio PRIVATE modbus_map PkgConfig::MODBUS)
target_compile_definitions(dio PRIVATE M2_NETWORK_BOARDS)

