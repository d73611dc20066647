// Feeds peer bytes to every event-protocol decoder: requests, data updates, pushed provider
// updates, pulled provider lists and the token stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocols/event_protocol.h"

using namespace Tarvek;
using namespace Tarvek::EventProtocol;

// Every decoder gets the whole input; results are ignored apart from two size rules.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);

  EventMessage id;
  uint32_t value;
  Result result;
  std::span<const uint8_t> valid;
  (void)DecodeMessageId(bytes, id);
  (void)DecodeU32Argument(bytes, value);
  (void)DecodeResultResponse(bytes, EventMessage::ApplyProviderUpdatesResponse, result);
  (void)DecodeBlockResponse(bytes, EventMessage::QueryProvidersResponse, result, value);
  // A decoded event-data view larger than kMaxEventDataPerUpdate traps.
  if (DecodeEventDataUpdate(bytes, valid) == Result::Success && valid.size() > kMaxEventDataPerUpdate) {
    __builtin_trap();
  }

  ProviderUpdateReader updates(bytes);
  ProviderUpdateHeader update;
  // Drains the reader until it reports anything but success.
  while (updates.Next(update) == Result::Success) {
  }

  ProviderListReader list(bytes);
  QueryProvidersResponseHeader listHeader;
  if (list.Begin(listHeader) == Result::Success) {
    ProviderDescriptionHeader desc;
    std::span<const uint8_t> state, description;
    // Walks provider descriptions only after a list header decoded.
    while (list.Next(desc, state, description) == Result::Success) {
    }
  }

  size_t offset = 0;
  DecodedToken token;
  size_t consumed = 0;
  // Decodes tokens back to back from the remaining bytes.
  while (offset < size && DecodeToken(bytes.subspan(offset), token, consumed) == Result::Success) {
    // A token that consumes nothing would stall the loop, and one consuming more than remains
    // would step past the input.
    if (consumed == 0 || consumed > size - offset) __builtin_trap();
    offset += consumed;
  }
  return 0;
}
