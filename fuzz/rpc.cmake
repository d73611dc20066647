quill_add_fuzzer(rpc_frames_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_frames_fuzzer.cpp LIBS tk_rpc)
quill_add_fuzzer(rpc_handler_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_handler_fuzzer.cpp LIBS tk_rpc tk_bus_test_client)
