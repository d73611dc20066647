#pragma once
// Test support for stream sockets and RPC: a live router on free ports with bus connections
// to it, a byte writer that records what a producer did, and bounded waiting.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "channel/tk_net.h"
#include "platform/tk_api.h"
#include "testing/bus_client/test_router.h"

namespace Tarvek::RpcTest {

// Every wait in these tests gives up after this long.
inline constexpr std::chrono::seconds kWaitLimit{20};

class RpcBus {
 public:
  RpcBus() = default;
  // Destroys the connections (newest first), then the router.
  ~RpcBus();
  RpcBus(const RpcBus&) = delete;
  RpcBus& operator=(const RpcBus&) = delete;

  bool IsRunning() const { return m_router.IsRunning(); }
  // A registered connection owned by the bus, or null.
  TKNetConnection_t Connect(const char* description);
  // Destroys one connection early (a tool that leaves).
  void Disconnect(TKNetConnection_t connection);

 private:
  Testing::TestRouter m_router;
  std::vector<TKNetConnection_t> m_connections;
};

// Records the calls of one producer: "begin(10) write(4) write(6) end(SUCCESS)".
class RecordingWriter {
 public:
  RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  const TKByteWriter* Get() const { return &m_writer; }
  const std::string& Events() const { return m_events; }
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }
  // Keep only the sizes of writes, not their bytes (for large responses).
  void DropBytes() { m_keepBytes = false; }

 private:
  static TK_RESULT Begin(void* userdata, const size_t* totalSize);
  static TK_RESULT Write(void* userdata, const void* data, size_t size);
  static void End(void* userdata, TK_RESULT result);
  void Add(const std::string& event);

  TKByteWriter m_writer;
  std::string m_events;
  std::vector<uint8_t> m_bytes;
  bool m_keepBytes = true;
};

// "SUCCESS" for TK_RESULT_SUCCESS and so on.
std::string ShortName(TK_RESULT result);

// A flag one thread sets and another waits for, with a bound.
class Signal {
 public:
  void Set();
  bool WaitFor(std::chrono::milliseconds limit = kWaitLimit);
  bool IsSet();

 private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
  bool m_set = false;
};

// Bytes 0, 1, 2, ... 250, 0, ... offset by seed.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 0);

}  // namespace Tarvek::RpcTest
