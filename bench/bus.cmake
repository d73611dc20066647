# The raw relay baseline, reusable by every bus benchmark, and the router benchmark.
if(QUILL_BENCH)
  add_library(tk_bench_relay STATIC relay_baseline.cpp)
  target_include_directories(tk_bench_relay PUBLIC ${PROJECT_SOURCE_DIR})
  find_package(Threads REQUIRED)
  target_link_libraries(tk_bench_relay PUBLIC Threads::Threads)
endif()
quill_add_bench(bus_router_bench SOURCES bus_router_bench.cpp LIBS tk_bench_relay tk_bus_test_client)
