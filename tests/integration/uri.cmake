# URI requests against live routers: the built-in services of a tool-visible channel and of
# the router host's internal client, and the same against a running Quillow process.
add_library(tk_uri_test_tool STATIC uri/uri_tool.cpp)
target_include_directories(tk_uri_test_tool PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tk_uri_test_tool PUBLIC tk_protocols tk_channel_test_support)
quill_add_test(uri_live_test SOURCES uri/uri_test.cpp
  LIBS tk_uri_test_tool tk_bus_test_client LABELS tsan TIMEOUT 240)
quill_add_test(uri_quillow_test SOURCES uri/uri_quillow_test.cpp LIBS tk_uri_test_tool tk_bus_test_client TIMEOUT 60
  RESOURCE_LOCK quillow_default_port)
if(TARGET uri_quillow_test)
  target_compile_definitions(uri_quillow_test PRIVATE QUILLOW_BINARY="$<TARGET_FILE:Quillow>")
  add_dependencies(uri_quillow_test Quillow)
endif()
