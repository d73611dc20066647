# Stream sockets, RPC server and client against live routers.
add_library(tk_rpc_test_support STATIC rpc/rpc_bus.cpp)
target_link_libraries(tk_rpc_test_support PUBLIC tk_rpc tk_bus_test_client GTest::gtest)
quill_add_test(rpc_socket_test SOURCES rpc/socket_test.cpp LIBS tk_rpc_test_support LABELS tsan TIMEOUT 120)
quill_add_test(rpc_server_test SOURCES rpc/server_test.cpp LIBS tk_rpc_test_support LABELS tsan TIMEOUT 180)
quill_add_test(rpc_client_stream_test SOURCES rpc/client_stream_test.cpp LIBS tk_rpc_test_support TIMEOUT 120)
quill_add_test(rpc_router_test SOURCES rpc/router_test.cpp LIBS tk_rpc_test_support TIMEOUT 60)
quill_add_test(rpc_info_client_test SOURCES rpc/info_client_test.cpp LIBS tk_rpc_test_support TIMEOUT 60)
