#pragma once
// The protocol server of the transfer protocol: answers pull and push requests for the
// blocks of one transfer manager, one transfer at a time per session.
//
// Per session (record kept as the session's user data):
//
//            request ┌──────────────────────────────────────────────┐
//   Idle(0) ────────►│ pull: SendHeader(2) ─► SendChunks(3) ─┐      │
//     ▲              │ push: SendPushAccept(4) ─► ReceiveChunks(5) ─┤
//     │              │ refused / late abort ────────────────────────┤
//     │              └──────────────────────────────────────────────┘
//     └──────────────────── SendFinal(1): status or sentinel ◄──────┘
//
// Every send uses a time-out of 0; one that does not succeed leaves the record where it is,
// so the same message goes out on the next update and nothing else is read meanwhile.
//
// Threads: every callback runs on the channel's update thread under the session manager's
// mutex; the server keeps no state of its own beyond the records.

#include <cstdint>

#include "channel/protocol_server.h"
#include "platform/memory.h"
#include "platform/result.h"
#include "platform/shared_pointer.h"

namespace Tarvek::TransferProtocol {

class TransferManager;
struct TransferSessionRecord;

class TransferServer final : public BaseProtocolServer {
 public:
  // Session records are allocated with allocCb, the channel's callbacks.
  TransferServer(IMsgChannel* channel, TransferManager* manager, const AllocCb& allocCb);
  ~TransferServer() override = default;

  bool AcceptSession(const SharedPointer<ISession>& session) override;
  void SessionEstablished(const SharedPointer<ISession>& session) override;
  void UpdateSession(const SharedPointer<ISession>& session) override;
  void SessionTerminated(const SharedPointer<ISession>& session, Result terminationReason) override;

 private:
  void ProcessRequest(TransferSessionRecord* record);
  void UpdatePull(TransferSessionRecord* record);
  void UpdatePush(TransferSessionRecord* record);
  // True once every byte of the pull is out.
  bool SendChunks(TransferSessionRecord* record);

  TransferManager* const m_manager;
  const AllocCb m_allocCb;
};

}  // namespace Tarvek::TransferProtocol
