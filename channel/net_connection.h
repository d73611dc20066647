#pragma once
// The C++ side of a tkNet handle, for the layers built on a connection (stream sockets, RPC,
// events, the router host). The handle is the channel itself.

#include "channel/msg_channel.h"
#include "channel/tk_net.h"

namespace Tarvek {

using NetMessageChannel = MessageChannel<SocketMsgTransport>;

inline IMsgChannel* ToMsgChannel(TKNetConnection_t connection) {
  return reinterpret_cast<NetMessageChannel*>(connection);
}

// Reverse of the registration mapping: what kind of client a discovered record describes.
TK_NET_CLIENT_TYPE MetadataToClientType(const ClientMetadata& metadata);

}  // namespace Tarvek
