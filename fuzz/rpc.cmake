quill_add_fuzzer(rpc_frames_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_frames_fuzzer.cpp LIBS tk_rpc)
