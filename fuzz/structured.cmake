quill_add_fuzzer(structured_json_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/structured_json_fuzzer.cpp
                 LIBS tk_structured_testing)
quill_add_fuzzer(structured_msgpack_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/structured_msgpack_fuzzer.cpp
                 LIBS tk_structured_testing)
