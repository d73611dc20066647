quill_add_fuzzer(capture_cli_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_cli_fuzzer.cpp LIBS qcp_cli)
