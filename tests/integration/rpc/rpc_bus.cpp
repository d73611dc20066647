/*
 * Test helpers behind the RPC tests: RpcBus keeps a TestRouter alive and owns every connection
 * made through Connect until Disconnect or its destructor destroys it. RecordingWriter exposes its
 * static Begin, Write and End through a TKByteWriter whose userdata is the object itself and
 * appends one token per call to a space-separated event string. ShortName strips the TK_RESULT_
 * prefix for those events and for test messages. Signal is a mutex-guarded flag with a bounded
 * wait, and Pattern builds repeatable test bytes.
 */
#include "tests/integration/rpc/rpc_bus.h"

#include <cstring>
#include <string_view>

namespace Tarvek::RpcTest {

// Reverse order destroys the newest connection first; the router member is destroyed only after
// this body.
RpcBus::~RpcBus() {
  for (auto it = m_connections.rbegin(); it != m_connections.rend(); ++it) {
    tkNetDestroyConnection(*it);
  }
}

// Returns null if the router is not running or the connection fails; only a successful connection
// is added to the list.
TKNetConnection_t RpcBus::Connect(const char* description) {
  if (!IsRunning()) {
    return nullptr;
  }
  TKNetConnectionInfo info = {};
  info.type = TK_NET_CLIENT_TYPE_TOOL;
  info.pDescription = description;
  info.pHostname = nullptr;
  info.port = m_router.Port();
  // Connect timeout in milliseconds for each bus connection.
  info.timeoutInMs = 2000;
  TKNetConnection_t connection = nullptr;
  if (tkNetCreateConnection(&info, &connection) != TK_RESULT_SUCCESS) {
    return nullptr;
  }
  m_connections.push_back(connection);
  return connection;
}

// A connection not in the list, for instance one already disconnected, is ignored; removing it
// first keeps the destructor from destroying it a second time.
void RpcBus::Disconnect(TKNetConnection_t connection) {
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
    if (*it == connection) {
      m_connections.erase(it);
      tkNetDestroyConnection(connection);
      return;
    }
  }
}

// Userdata is `this`, so the callbacks reach this object; that is why copying is deleted and the
// object must stay where it is while the writer is in use.
RecordingWriter::RecordingWriter() : m_writer{&Begin, &Write, &End, this} {}

// Separates tokens by one space, with none before the first, giving "begin(10) write(4)".
void RecordingWriter::Add(const std::string& event) {
  if (!m_events.empty()) {
    m_events += ' ';
  }
  m_events += event;
}

TK_RESULT RecordingWriter::Begin(void* userdata, const size_t* totalSize) {
  auto* self = static_cast<RecordingWriter*>(userdata);
  // A null total size means the producer announced none and is recorded as "begin()".
  self->Add((totalSize != nullptr) ? "begin(" + std::to_string(*totalSize) + ")" : std::string("begin()"));
  return TK_RESULT_SUCCESS;
}

TK_RESULT RecordingWriter::Write(void* userdata, const void* data, size_t size) {
  auto* self = static_cast<RecordingWriter*>(userdata);
  self->Add("write(" + std::to_string(size) + ")");
  // After DropBytes only the size of each write is recorded.
  if (self->m_keepBytes) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    self->m_bytes.insert(self->m_bytes.end(), bytes, bytes + size);
  }
  return TK_RESULT_SUCCESS;
}

void RecordingWriter::End(void* userdata, TK_RESULT result) {
  static_cast<RecordingWriter*>(userdata)->Add("end(" + ShortName(result) + ")");
}

// A name without the prefix is returned unchanged.
std::string ShortName(TK_RESULT result) {
  const std::string_view name = tkApiResultToString(result);
  constexpr std::string_view kPrefix = "TK_RESULT_";
  return std::string(name.starts_with(kPrefix) ? name.substr(kPrefix.size()) : name);
}

void Signal::Set() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_set = true;
  m_condition.notify_all();
}

bool Signal::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate covers a Set that happened before the wait and spurious wakeups; false means the
  // limit passed unset.
  return m_condition.wait_for(lock, limit, [this] { return m_set; });
}

bool Signal::IsSet() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_set;
}

// Byte i is (i % 251) + seed truncated to 8 bits: with seed 9, byte 250 is 259 → 3, and byte 251
// starts over at 9.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>((i % 251) + seed);
  }
  return bytes;
}

}  // namespace Tarvek::RpcTest
