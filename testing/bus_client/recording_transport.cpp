#include "testing/bus_client/recording_transport.h"

#include <chrono>
#include <cstring>

namespace Tarvek::Testing {

// The router core is ignored. The handle is taken only when the configured result is Success, so a
// failed Enable leaves the previous handle in place.
Result RecordingTransport::Enable(RouterCore*, uint32_t handle) {
  std::lock_guard lock(m_mutex);
  if (m_enableResult == Result::Success) m_handle = handle;
  return m_enableResult;
}

Result RecordingTransport::Disable() {
  std::lock_guard lock(m_mutex);
  // Fails without a handle, so a second Disable in a row returns Error.
  if (m_handle == 0) return Result::Error;
  m_handle = 0;
  return Result::Success;
}

uint32_t RecordingTransport::GetHandle() const {
  std::lock_guard lock(m_mutex);
  return m_handle;
}

Result RecordingTransport::ReceiveMessage(ConnectionInfo* connectionInfo, MessageBuffer* messageBuffer,
                                          uint32_t timeoutInMs) {
  std::unique_lock lock(m_mutex);
  // Returns the oldest inbox entry first; NotReady if the inbox is still empty when the time-out
  // ends.
  m_changed.wait_for(lock, std::chrono::milliseconds(timeoutInMs), [this] { return !m_inbox.empty(); });
  if (m_inbox.empty()) return Result::NotReady;
  *messageBuffer = m_inbox.front().first;
  *connectionInfo = m_inbox.front().second;
  // The sender's handle is replaced with the current one, so TransmitMessage accepts replies to
  // that sender even if its address was built before Enable.
  connectionInfo->transportHandle = m_handle;
  m_inbox.pop_front();
  return Result::Success;
}

Result RecordingTransport::TransmitMessage(const ConnectionInfo& connectionInfo,
                                           const MessageBuffer& messageBuffer) {
  std::lock_guard lock(m_mutex);
  // Every call is counted and wakes WaitForAttempts, including calls rejected just below.
  ++m_attempts;
  m_changed.notify_all();
  if (connectionInfo.transportHandle != m_handle || m_handle == 0) return Result::Error;
  // Per-address failures are checked before the script, so they use up no scripted result.
  for (const auto& failing : m_failing) {
    if (SameConnection(failing.first, connectionInfo)) return failing.second;
  }
  Result result = Result::Success;
  // After ScriptTransmitResults({NotReady, Error}), the next two transmissions return NotReady and
  // then Error, and later ones return Success. Only successful transmissions are recorded.
  if (!m_script.empty()) {
    result = m_script.front();
    m_script.pop_front();
  }
  if (result == Result::Success && m_recording) m_sent.push_back({connectionInfo, messageBuffer});
  return result;
}

void RecordingTransport::SetRecording(bool record) {
  std::lock_guard lock(m_mutex);
  m_recording = record;
}

void RecordingTransport::SetEnableResult(Result result) {
  std::lock_guard lock(m_mutex);
  m_enableResult = result;
}

void RecordingTransport::ScriptTransmitResults(std::vector<Result> results) {
  std::lock_guard lock(m_mutex);
  // Replaces any results still left in the previous script.
  m_script.assign(results.begin(), results.end());
}

void RecordingTransport::FailAddress(const ConnectionInfo& connection, Result result) {
  std::lock_guard lock(m_mutex);
  // Entries are appended and searched in order, so for a repeated address the first result given
  // wins.
  m_failing.emplace_back(connection, result);
}

void RecordingTransport::Deliver(const MessageBuffer& message, const ConnectionInfo& from) {
  std::lock_guard lock(m_mutex);
  m_inbox.emplace_back(message, from);
  // Wakes a ReceiveMessage that is waiting for the inbox.
  m_changed.notify_all();
}

std::vector<Transmission> RecordingTransport::Sent() const {
  std::lock_guard lock(m_mutex);
  return m_sent;
}

size_t RecordingTransport::TransmitAttempts() const {
  std::lock_guard lock(m_mutex);
  return m_attempts;
}

bool RecordingTransport::WaitForAttempts(size_t count, uint32_t timeoutInMs) const {
  std::unique_lock lock(m_mutex);
  // Returns true as soon as the count is reached, or false once the time-out passes.
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutInMs),
                            [&] { return m_attempts >= count; });
}

void RecordingTransport::ClearSent() {
  std::lock_guard lock(m_mutex);
  m_sent.clear();
}

ConnectionInfo RecordingTransport::Address(uint32_t number) const {
  ConnectionInfo connection{};
  // The number's bytes fill the start of the address with a fixed length of 16. The handle is read
  // now, so before Enable it is 0.
  std::memcpy(connection.address, &number, sizeof(number));
  connection.addressLength = 16;
  connection.transportHandle = GetHandle();
  return connection;
}

Result ScriptedClientManager::RegisterHost(ClientId* outId) {
  std::lock_guard lock(m_mutex);
  // The host can be registered once until UnregisterHost is called.
  if (m_hostRegistered) return Result::Error;
  m_hostRegistered = true;
  *outId = m_hostId;
  return Result::Success;
}

Result ScriptedClientManager::UnregisterHost() {
  std::lock_guard lock(m_mutex);
  if (!m_hostRegistered) return Result::Error;
  m_hostRegistered = false;
  return Result::Success;
}

Result ScriptedClientManager::RegisterClient(ClientId* outId) {
  std::lock_guard lock(m_mutex);
  // Fails before the host is registered or once the scripted ids run out.
  if (!m_hostRegistered || m_ids.empty()) return Result::Error;
  *outId = m_ids.front();
  m_ids.pop_front();
  return Result::Success;
}

Result ScriptedClientManager::UnregisterClient(ClientId id) {
  std::lock_guard lock(m_mutex);
  // Always succeeds; unknown and repeated ids are recorded as well.
  m_unregistered.push_back(id);
  return Result::Success;
}

ClientId ScriptedClientManager::GetHostClientId() const {
  std::lock_guard lock(m_mutex);
  return m_hostRegistered ? m_hostId : 0;
}

void ScriptedClientManager::AddIds(std::vector<ClientId> ids) {
  std::lock_guard lock(m_mutex);
  m_ids.insert(m_ids.end(), ids.begin(), ids.end());
}

std::vector<ClientId> ScriptedClientManager::Unregistered() const {
  std::lock_guard lock(m_mutex);
  return m_unregistered;
}

}  // namespace Tarvek::Testing
