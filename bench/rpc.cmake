# RPC round trip and throughput through one live router beside the raw relay baseline over UDP.
quill_add_bench(rpc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc/rpc_bench.cpp LIBS tk_rpc tk_bus_test_client tk_bench_relay)
