quill_add_fuzzer(uri_request_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uri_request_fuzzer.cpp LIBS tk_protocols)
