# Event throughput to a subscribed tool beside the raw relay's one-way byte throughput.
quill_add_bench(event_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/events/event_bench.cpp
  LIBS tk_events_test_support tk_channel_test_support tk_bus_test_client tk_bench_relay)
