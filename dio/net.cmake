# The port backends for real hardware: Modbus TCP I/O modules (libmodbus)
# and the legacy card by x86 port I/O.
pkg_check_modules(MODBUS REQUIRED IMPORTED_TARGET GLOBAL libmodbus)

add_library(modbus_map STATIC ${CMAKE_CURRENT_LIST_DIR}/modbus_map.cpp)
target_include_directories(modbus_map PUBLIC ${CMAKE_CURRENT_LIST_DIR})

target_sources(dio PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dio_modbus.cpp ${CMAKE_CURRENT_LIST_DIR}/dio_ioport.cpp)
target_link_libraries(dio PRIVATE modbus_map netboard PkgConfig::MODBUS)

add_executable(dio_net_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/net_modbus_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/net_ioport_test.cpp)
target_link_libraries(dio_net_tests PRIVATE dio modbus_map benchsrv_core GTest::gtest_main)
gtest_discover_tests(dio_net_tests)
