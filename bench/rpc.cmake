# RPC round trip and throughput beside the raw relay through one live router.
quill_add_bench(rpc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc/rpc_bench.cpp LIBS tk_rpc tk_bus_test_client)
