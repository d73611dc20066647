# Support for tests and benchmarks of message channels and sessions: registered channels, a
# collecting protocol server, stream patterns, and the lossy UDP relay.
add_library(tk_channel_test_support STATIC
  channel/channel_test_support.cpp
  channel/lossy_relay.cpp
)
target_include_directories(tk_channel_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tk_channel_test_support PUBLIC tk_channel)
