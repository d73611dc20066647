/*
 * Encodes and decodes the URI protocol's payloads byte by byte at the header's offsets,
 * little-endian, so no struct is copied to or from the wire. Decoders check the command and the
 * length before reading, and fields past the end of the message read as 0. Encoders fill a caller
 * buffer and return the size to send; on a session below version 3 that size is at least the
 * 260-byte legacy payload. SplitURI then cuts a decoded URI into service name and arguments in
 * place.
 */
#include "protocols/uri_protocol.h"

#include <algorithm>
#include <cstring>

#include "bus/little_endian.h"

namespace Tarvek::URIProtocol {
namespace {

using LittleEndian::Get32;
using LittleEndian::Put32;

// A field the message is too short to hold reads as 0.
uint32_t Get32At(const uint8_t* bytes, size_t size, size_t offset) {
  // Example: the post size at offset 268 needs at least 272 bytes, so a 270-byte message yields 0
  // for it.
  return (size >= offset + 4) ? Get32(bytes + offset) : 0;
}

// Older peers expect every answer to fill the command and URI field; zero the padding so
// nothing stale leaves the process.
size_t Finish(uint8_t* out, size_t used, uint16_t sessionVersion) {
  // Version 3 sessions send exactly the bytes used, and an older one gets at least 260. Example: a
  // 20-byte response on version 2 zeroes 240 bytes and reports 260, while a 264-byte post request
  // is already long enough and stays 264.
  if (sessionVersion >= kPostDataVersion || used >= kLegacyMessageSize) return used;
  std::memset(out + used, 0, kLegacyMessageSize - used);
  return kLegacyMessageSize;
}

void PutURI(uint8_t* out, const char* uri) {
  // The whole 256-byte field is zeroed and at most 255 characters are copied, so the URI is always
  // terminated and a longer one is cut; a null URI leaves the field empty.
  std::memset(out, 0, kURIStringSize);
  if (uri != nullptr) std::memcpy(out, uri, strnlen(uri, kURIStringSize - 1));
}

}  // namespace

URIMessage DecodeCommand(const uint8_t* bytes, size_t size) {
  // Only the low byte of the little-endian first word is taken, so the upper bytes are ignored and
  // a value outside the enum can come back, which callers handle as no known command.
  if (bytes == nullptr || size < kCommandSize) return URIMessage::Unknown;
  return static_cast<URIMessage>(bytes[0]);
}

Result DecodeURIRequest(const uint8_t* bytes, size_t size, uint16_t sessionVersion, URIRequest* out) {
  const URIMessage command = DecodeCommand(bytes, size);
  if (out == nullptr || (command != URIMessage::URIRequest && command != URIMessage::URIPostRequest)) {
    return Result::Error;
  }
  *out = URIRequest{};
  out->command = command;
  // Size is at least 4 here, because DecodeCommand returned a request command. When the message
  // ends inside the URI field, the scan stops at the message end; for example, a 10-byte message
  // gives fieldSize 6.
  const size_t fieldSize = std::min(size - kCommandSize, kURIStringSize);
  const char* field = reinterpret_cast<const char*>(bytes + kCommandSize);
  const size_t length = strnlen(field, fieldSize);
  // A field with no zero is a parse error, and so is a message of exactly 4 bytes (fieldSize 0). A
  // terminated URI is copied into the zeroed output, so it stays terminated.
  if (length == fieldSize) {
    return Result::UriStringParseError;
  }
  std::memcpy(out->uri, field, length);
  // A post request carries its size at offset 260 on every version.
  if (command == URIMessage::URIPostRequest) {
    out->postDataSize = Get32At(bytes, size, offsetof(URIPostRequestPayload, postDataSize));
    return Result::Success;
  }
  // Older requests stop after the URI, so every post field stays 0.
  if (sessionVersion < kPostDataVersion) {
    return Result::Success;
  }
  out->postBlockId = Get32At(bytes, size, offsetof(URIRequestPayload, postBlockId));
  out->postDataFormat =
      static_cast<URIDataFormat>(Get32At(bytes, size, offsetof(URIRequestPayload, postDataFormat)));
  out->postDataSize = Get32At(bytes, size, offsetof(URIRequestPayload, postDataSize));
  // Bytes past the 272 fixed bytes are inline post data. The pointer aims into `bytes`, so it is
  // valid only while those bytes are. Example: a 400-byte message gives 128 available bytes.
  if (size > kInlinePostDataOffset) {
    out->pInlineData = bytes + kInlinePostDataOffset;
    out->inlineDataAvailable = size - kInlinePostDataOffset;
  }
  return Result::Success;
}

Result SplitURI(char* uri, char** outName, char** outArguments) {
  char* separator = (uri != nullptr) ? std::strstr(uri, kServiceSeparator) : nullptr;
  if (separator == nullptr || outName == nullptr || outArguments == nullptr) {
    return Result::UriStringParseError;
  }
  *separator = '\0';
  *outName = uri;
  *outArguments = separator + (sizeof(kServiceSeparator) - 1);
  return Result::Success;
}

size_t EncodeURIRequest(const char* uri, uint32_t postBlockId, URIDataFormat postDataFormat,
                        uint32_t postDataSize, const void* pInlineData, size_t inlineSize,
                        uint16_t sessionVersion, uint8_t* out) {
  Put32(out, static_cast<uint32_t>(URIMessage::URIRequest));
  PutURI(out + offsetof(URIRequestPayload, uri), uri);
  // A request before version 3 is only the command and the URI; the post arguments and any inline
  // data are dropped.
  if (sessionVersion < kPostDataVersion) {
    return kLegacyMessageSize;
  }
  Put32(out + offsetof(URIRequestPayload, postBlockId), postBlockId);
  Put32(out + offsetof(URIRequestPayload, postDataFormat), static_cast<uint32_t>(postDataFormat));
  Put32(out + offsetof(URIRequestPayload, postDataSize), postDataSize);
  if (pInlineData == nullptr) inlineSize = 0;
  // Inline data is cut at 1112 bytes, so the payload never passes kMaxMessageSize: 272 + 1112 =
  // 1384.
  if (inlineSize > kMaxInlinePostDataSize) inlineSize = kMaxInlinePostDataSize;
  if (inlineSize > 0) std::memcpy(out + kInlinePostDataOffset, pInlineData, inlineSize);
  return kInlinePostDataOffset + inlineSize;
}

size_t EncodeURIPostRequest(const char* uri, uint32_t postDataSize, uint16_t sessionVersion, uint8_t* out) {
  Put32(out, static_cast<uint32_t>(URIMessage::URIPostRequest));
  PutURI(out + offsetof(URIPostRequestPayload, uri), uri);
  Put32(out + offsetof(URIPostRequestPayload, postDataSize), postDataSize);
  return Finish(out, sizeof(URIPostRequestPayload), sessionVersion);
}

size_t EncodeURIResponse(Result result, uint32_t blockId, URIDataFormat format, uint16_t sessionVersion,
                         uint8_t* out) {
  Put32(out, static_cast<uint32_t>(URIMessage::URIResponse));
  Put32(out + offsetof(URIResponsePayload, result), static_cast<uint32_t>(result));
  Put32(out + offsetof(URIResponsePayload, blockId), blockId);
  Put32(out + offsetof(URIResponsePayload, format), static_cast<uint32_t>(format));
  // The reserved word is written as 0, so no stale buffer bytes go out in it.
  Put32(out + offsetof(URIResponsePayload, reserved), 0);
  return Finish(out, sizeof(URIResponsePayload), sessionVersion);
}

size_t EncodeURIPostResponse(Result result, uint32_t blockId, uint16_t sessionVersion, uint8_t* out) {
  Put32(out, static_cast<uint32_t>(URIMessage::URIPostResponse));
  Put32(out + offsetof(URIPostResponsePayload, result), static_cast<uint32_t>(result));
  Put32(out + offsetof(URIPostResponsePayload, blockId), blockId);
  return Finish(out, sizeof(URIPostResponsePayload), sessionVersion);
}

Result DecodeURIResponse(const uint8_t* bytes, size_t size, URIResponsePayload* out) {
  // All 20 bytes must be present; unlike requests, a short answer is refused rather than read as
  // zeros.
  if (out == nullptr || size < sizeof(URIResponsePayload) ||
      DecodeCommand(bytes, size) != URIMessage::URIResponse) {
    return Result::Error;
  }
  out->command = URIMessage::URIResponse;
  out->result = static_cast<Result>(Get32(bytes + offsetof(URIResponsePayload, result)));
  out->blockId = Get32(bytes + offsetof(URIResponsePayload, blockId));
  out->format = static_cast<URIDataFormat>(Get32(bytes + offsetof(URIResponsePayload, format)));
  out->reserved = Get32(bytes + offsetof(URIResponsePayload, reserved));
  return Result::Success;
}

Result DecodeURIPostResponse(const uint8_t* bytes, size_t size, URIPostResponsePayload* out) {
  if (out == nullptr || size < sizeof(URIPostResponsePayload) ||
      DecodeCommand(bytes, size) != URIMessage::URIPostResponse) {
    return Result::Error;
  }
  out->command = URIMessage::URIPostResponse;
  out->result = static_cast<Result>(Get32(bytes + offsetof(URIPostResponsePayload, result)));
  out->blockId = Get32(bytes + offsetof(URIPostResponsePayload, blockId));
  return Result::Success;
}

}  // namespace Tarvek::URIProtocol
