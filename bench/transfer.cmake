# Pull throughput of a 64 MiB block beside the raw relay's datagram throughput.
quill_add_bench(transfer_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transfer/transfer_bench.cpp
  LIBS tk_protocols tk_channel_test_support tk_bus_test_client tk_bench_relay)
