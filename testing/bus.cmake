# Stand-ins for driving the router core without sockets (tk_bus_testing), and a bus client
# that speaks the wire format over real sockets with a router on free ports
# (tk_bus_test_client), for the bus's tests, fuzzers and benchmarks.
add_library(tk_bus_testing STATIC bus_client/recording_transport.cpp)
target_include_directories(tk_bus_testing PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tk_bus_testing PUBLIC tk_bus)

add_library(tk_bus_test_client STATIC
  bus_client/bus_test_client.cpp
  bus_client/test_router.cpp
)
target_include_directories(tk_bus_test_client PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tk_bus_test_client PUBLIC tk_bus tk_service)
