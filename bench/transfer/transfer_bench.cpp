// Pull throughput of a 64 MiB server block through a live router, beside the raw relay's
// one-way throughput of full 1408-byte datagrams measured in the same run. Both go over local
// sockets. Each figure is the best of a few rounds.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/relay_baseline.h"
#include "bus/message.h"
#include "platform/clock.h"
#include "protocols/transfer_client.h"
#include "protocols/transfer_manager.h"
#include "testing/bus_client/test_router.h"
#include "testing/channel/channel_test_support.h"

namespace Tarvek {
namespace {

// The block is written once. Each pull must return exactly this many bytes to count.
constexpr size_t kBlockSize = 64u << 20;
constexpr int kRounds = 3;
// Seconds per raw relay round.
constexpr double kRelaySeconds = 1.5;

double MiBPerSecond(uint64_t bytes, uint64_t nanoseconds) {
  // A zero duration gives 0 rather than a division by zero.
  return nanoseconds == 0 ? 0.0 : (bytes / 1048576.0) / (nanoseconds / 1e9);
}

// 0 when the pull failed; the failure is printed.
double MeasurePull(NetMessageChannel& tool, ClientId server, uint32_t blockId, std::vector<uint8_t>& out) {
  TransferProtocol::TransferClient client(&tool);
  Result result = client.Connect(server, 5000);
  // The timer starts after Connect, so connection setup is excluded. It covers the request and
  // every read.
  const uint64_t start = Platform::QueryTimestamp();
  size_t size = 0;
  if (result == Result::Success) result = client.RequestPullTransfer(blockId, &size);
  size_t offset = 0;
  while (result == Result::Success && offset < size) {
    size_t read = 0;
    result =
        client.ReadPullTransferData(out.data() + offset, std::min<size_t>(1u << 20, size - offset), &read);
    offset += read;
  }
  // A size that differs from the buffer counts as a failure even when every read succeeded.
  if (result != Result::Success || size != out.size()) {
    std::printf("pull failed with %s after %zu of %zu bytes\n", ResultToString(result), offset, size);
    return 0;
  }
  return MiBPerSecond(size, Platform::QueryTimestamp() - start);
}

}  // namespace
}  // namespace Tarvek

using namespace Tarvek;

int main() {
  // A generous presence allowance keeps the figure about transfers, not presence.
  Testing::TestRouter::Options routerOptions;
  routerOptions.clientTimeout = 3;
  Testing::TestRouter router(routerOptions);
  if (!router.IsRunning()) {
    std::fprintf(stderr, "router did not start\n");
    return 1;
  }
  Testing::ChannelOptions options;
  options.port = router.Port();
  options.clientType = ClientType::Server;
  options.description = "transfer bench server";
  Testing::ChannelPtr server = Testing::CreateRegisteredChannel(options);
  // The same options are reused; only the client type and description change for the tool.
  options.clientType = ClientType::Tool;
  options.description = "transfer bench tool";
  Testing::ChannelPtr tool = Testing::CreateRegisteredChannel(options);
  if (!server || !tool) {
    std::fprintf(stderr, "channels did not register\n");
    return 1;
  }

  std::vector<uint8_t> data(kBlockSize);
  // A byte pattern rather than uniform data lets the whole-buffer comparison after each pull catch
  // misplaced bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = Testing::PatternByte(64, i);
  SharedPointer<TransferProtocol::ServerBlock> block = server->GetTransferManager()->OpenServerBlock();
  if (!block || block->Write(data.data(), data.size()) != Result::Success) {
    std::fprintf(stderr, "block could not be filled\n");
    return 1;
  }
  block->Close();

  Bench::RawRelay relay(Bench::RelayTransport::Local);
  std::unique_ptr<Bench::DatagramEndpoint> relaySender = relay.Connect();
  std::unique_ptr<Bench::DatagramEndpoint> relayReceiver = relay.Connect();
  if (!relay.IsRunning() || !relaySender || !relayReceiver) {
    std::fprintf(stderr, "raw relay did not start\n");
    return 1;
  }

  double bestRaw = 0;
  double bestPull = 0;
  std::vector<uint8_t> pulled(kBlockSize);
  for (int round = 0; round < kRounds; ++round) {
    const double datagrams =
        Bench::MeasureOneWayRate(*relaySender, *relayReceiver, kMaxMessageSize, kRelaySeconds);
    // The rate is in datagrams per second, multiplied by the datagram size. For example, 50000 ×
    // 1408 = 70400000 bytes, about 67.1 MiB/s.
    const double raw = datagrams * kMaxMessageSize / 1048576.0;
    std::printf("round %d: raw relay %.1f MiB/s (%.0f datagrams/s)\n", round + 1, raw, datagrams);
    const double pull = MeasurePull(*tool, server->GetClientId(), block->GetBlockId(), pulled);
    // The whole pulled buffer is compared with the source. Any failure or mismatch ends the
    // program with 1.
    const bool intact = pull > 0 && pulled == data;
    std::printf("round %d: transfer pull %.1f MiB/s%s\n", round + 1, pull,
                intact ? "" : " (FAILED or corrupted)");
    if (!intact) return 1;
    bestRaw = std::max(bestRaw, raw);
    bestPull = std::max(bestPull, pull);
  }
  std::printf("pull of a 64 MiB block: %.1f MiB/s; raw relay one-way: %.1f MiB/s; ratio pull/raw: %.2f\n",
              bestPull, bestRaw, bestRaw > 0 ? bestPull / bestRaw : 0.0);
  return 0;
}
