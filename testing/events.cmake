# The tool side of the event protocol, for the event tests and benchmarks.
add_library(tk_events_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/events/event_tool.cpp)
target_include_directories(tk_events_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tk_events_test_support PUBLIC tk_protocols tk_channel)
