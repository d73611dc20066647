# Event streaming against live routers: a tool session, a provider on its own connection,
# and the router host's event server.
quill_add_test(event_stream_test SOURCES events/event_stream_test.cpp
  LIBS tk_events_test_support tk_channel_test_support tk_bus_test_client LABELS tsan TIMEOUT 240)
