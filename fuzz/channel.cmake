# Peer-driven session messages through the session manager and its sessions.
quill_add_fuzzer(channel_session_fuzzer SOURCES channel_session_fuzzer.cpp LIBS tk_channel)
