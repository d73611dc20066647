quill_add_fuzzer(event_protocol_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_protocol_fuzzer.cpp LIBS tk_protocols)
