# Message channels, sessions and tkNet against live routers (and the router host's own
# internal client).
quill_add_test(channel_live_test SOURCES channel/channel_test.cpp
  LIBS tk_channel_test_support tk_bus_test_client LABELS tsan TIMEOUT 120)
quill_add_test(channel_session_live_test SOURCES channel/session_test.cpp
  LIBS tk_channel_test_support tk_bus_test_client LABELS tsan TIMEOUT 240)
quill_add_test(channel_lossy_test SOURCES channel/session_lossy_test.cpp
  LIBS tk_channel_test_support tk_bus_test_client LABELS tsan TIMEOUT 240)
quill_add_test(channel_soak_test SOURCES channel/session_soak_test.cpp
  LIBS tk_channel_test_support tk_bus_test_client LABELS tsan TIMEOUT 180)
