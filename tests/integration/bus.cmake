# End-to-end tests of the bus against live routers and the Quillow process.
quill_add_test(bus_router_test SOURCES bus/router_test.cpp LIBS tk_bus_test_client LABELS tsan TIMEOUT 60)
quill_add_test(bus_hostile_test SOURCES bus/hostile_test.cpp LIBS tk_bus_test_client LABELS tsan TIMEOUT 180)
quill_add_test(quillow_process_test SOURCES bus/quillow_process_test.cpp LIBS tk_bus_test_client TIMEOUT 60
  RESOURCE_LOCK quillow_default_port)
if(TARGET quillow_process_test)
  target_compile_definitions(quillow_process_test PRIVATE QUILLOW_BINARY="$<TARGET_FILE:Quillow>")
  add_dependencies(quillow_process_test Quillow)
endif()
