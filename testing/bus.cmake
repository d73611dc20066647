# A small bus client that speaks the wire format over real sockets, and a router on free
# ports, for tests, fuzzers and benchmarks of the bus.
add_library(tk_bus_test_client STATIC
  bus_client/bus_test_client.cpp
  bus_client/test_router.cpp
)
target_include_directories(tk_bus_test_client PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tk_bus_test_client PUBLIC tk_bus tk_service)
