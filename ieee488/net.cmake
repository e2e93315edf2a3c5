# The network boards of the GPIB library (vxi11, prologix) and what they share
# with the bench server: the VXI-11 XDR routines and client stubs that rpcgen
# makes of vxi11.x, and the Prologix line codec.
pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET GLOBAL libtirpc)
find_program(RPCGEN rpcgen REQUIRED)

set(VXI11_GEN ${CMAKE_BINARY_DIR}/generated/ieee488)
set(VXI11_X ${CMAKE_CURRENT_LIST_DIR}/vxi11.x)
file(MAKE_DIRECTORY ${VXI11_GEN})
# rpcgen writes the #include of the header by the name it was given, so it
# runs inside the output folder on a copy of the .x file; it refuses to
# overwrite what an earlier run wrote, so that goes first.
add_custom_command(
  OUTPUT ${VXI11_GEN}/vxi11.h ${VXI11_GEN}/vxi11_xdr.c ${VXI11_GEN}/vxi11_clnt.c
  COMMAND ${CMAKE_COMMAND} -E rm -f vxi11.h vxi11_xdr.c vxi11_clnt.c
  COMMAND ${CMAKE_COMMAND} -E copy ${VXI11_X} vxi11.x
  COMMAND ${RPCGEN} -M -h vxi11.x -o vxi11.h
  COMMAND ${RPCGEN} -M -c vxi11.x -o vxi11_xdr.c
  COMMAND ${RPCGEN} -M -l vxi11.x -o vxi11_clnt.c
  DEPENDS ${VXI11_X}
  WORKING_DIRECTORY ${VXI11_GEN}
  COMMENT "rpcgen vxi11.x")

add_library(vxi11_rpc STATIC ${VXI11_GEN}/vxi11_xdr.c ${VXI11_GEN}/vxi11_clnt.c)
target_link_libraries(vxi11_rpc PUBLIC PkgConfig::TIRPC)
# Generated code: rpcgen declares a scratch variable in every routine and
# casts xdr_void for the void procedure.
target_compile_options(vxi11_rpc PRIVATE -Wno-unused-variable -Wno-cast-function-type)

add_library(netboard STATIC
  ${CMAKE_CURRENT_LIST_DIR}/vxi11_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prologix_codec.cpp)
target_link_libraries(netboard PUBLIC vxi11_rpc platform)

target_sources(ieee488 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/board_vxi11.cpp ${CMAKE_CURRENT_LIST_DIR}/board_prologix.cpp)
target_link_libraries(ieee488 PRIVATE netboard)
target_compile_definitions(ieee488 PRIVATE M2_NETWORK_BOARDS)

if(M2_BUILD_TESTS)
  add_executable(prologix_codec_tests ${CMAKE_CURRENT_LIST_DIR}/tests/prologix_codec_test.cpp)
  target_link_libraries(prologix_codec_tests PRIVATE netboard GTest::gtest_main)
  gtest_discover_tests(prologix_codec_tests)
endif()
