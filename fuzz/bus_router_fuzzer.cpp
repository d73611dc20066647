// Feeds arbitrary datagrams from arbitrary peers into a router core: validation as a
// transport runs it, routing as a receive thread runs it, then the router thread's
// client-management and system handlers and presence cycles, all on this thread.
//
// Input: records of [peer: u16][flags: u8][length: u16][datagram: length bytes]. Bit 15 of
// peer picks the second transport; flags bit 0 runs a presence cycle after the record.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bus/listener.h"
#include "bus/message.h"
#include "bus/router_core.h"
#include "testing/bus_client/recording_transport.h"

using namespace Tarvek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Sequential ids keep runs reproducible and let inputs address the clients they register.
  static const std::vector<ClientId> kIds = [] {
    std::vector<ClientId> ids;
    for (ClientId id = 1; id <= kMaxAssignedClientIds; ++id) ids.push_back(id);
    return ids;
  }();
  Testing::ScriptedClientManager manager(0x7FFF, kIds);
  // Period 0: every presence check runs a cycle.
  RouterCore core(0);
  auto first = std::make_shared<Testing::RecordingTransport>();
  auto second = std::make_shared<Testing::RecordingTransport>();
  if (core.SetClientManager(&manager) != Result::Success ||
      core.RegisterTransport(first) != Result::Success || core.RegisterTransport(second) != Result::Success) {
    return 0;
  }
  core.SetClientTimeout(1);
  RoutingCache caches[2] = {RoutingCache(&core), RoutingCache(&core)};
  std::vector<MessageContext> batch;

  size_t offset = 0;
  while (offset + 5 <= size) {
    const uint16_t peer = static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
    const uint8_t flags = data[offset + 2];
    size_t length = static_cast<size_t>(data[offset + 3] | (data[offset + 4] << 8));
    offset += 5;
    if (length > size - offset) length = size - offset;
    const uint8_t* datagram = data + offset;
    offset += length;

    const int side = (peer >> 15) & 1;
    auto& transport = side == 0 ? *first : *second;
    MessageContext context;
    if (DecodeMessage(datagram, length, &context.message) != Result::Success) continue;
    context.connectionInfo = transport.Address(peer & 0x7FFF);
    (void)caches[side].RouteMessage(context);
    core.ProcessQueuedMessages(&batch);
    if (flags & 1) core.UpdateClients();

    // Whatever the router sent must itself be a well-formed message.
    for (const auto& sent : transport.Sent()) {
      uint8_t wire[kMaxMessageSize];
      const size_t wireSize = EncodeMessage(sent.message, wire, sizeof(wire));
      if (wireSize == 0 || ValidateMessageBuffer(wire, wireSize) != Result::Success) __builtin_trap();
    }
    first->ClearSent();
    second->ClearSent();
    (void)core.GetConnectedClientList();
  }
  core.Stop();
  return 0;
}
