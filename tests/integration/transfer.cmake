# Block transfers between channels on live routers, also through a lossy link.
quill_add_test(transfer_live_test SOURCES transfer/transfer_test.cpp
  LIBS tk_protocols tk_channel_test_support tk_bus_test_client LABELS tsan TIMEOUT 300)
