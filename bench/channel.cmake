# Session round trip and stream goodput through a live router beside the raw relay baseline.
quill_add_bench(channel_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/channel/channel_bench.cpp
  LIBS tk_bench_relay tk_channel_test_support tk_bus_test_client)
