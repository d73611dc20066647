# Arbitrary datagrams through validation, routing and the router thread's handlers.
quill_add_fuzzer(bus_router_fuzzer SOURCES bus_router_fuzzer.cpp LIBS tk_bus tk_bus_testing)
