#pragma once
// URI request protocol (bus protocol 252): a tool sends a text request "service://arguments"
// over a session and gets back a result and the id of a transfer block that holds the
// response. Every payload starts with a u32 command; the server looks at its low byte.
// Sessions of version 1 and 2 carry only the command and the URI text: their requests have no
// post fields and every answer fills a 260-byte payload. The structs mirror the wire offsets;
// only the Encode/Decode functions touch wire bytes.

#include <cstddef>
#include <cstdint>

#include "platform/result.h"

namespace Tarvek::URIProtocol {

inline constexpr uint16_t kMinVersion = 1;
inline constexpr uint16_t kMaxVersion = 3;
// Session version from which requests carry post fields and answers only their own bytes.
inline constexpr uint16_t kPostDataVersion = 3;

inline constexpr size_t kMaxMessageSize = 1384;
inline constexpr size_t kCommandSize = 4;
inline constexpr size_t kURIStringSize = 256;
// Size of every answer on a version 1 or 2 session: the command and the URI field.
inline constexpr size_t kLegacyMessageSize = kCommandSize + kURIStringSize;
// Longest service name the server tells apart.
inline constexpr size_t kMaxServiceNameLength = 128;
inline constexpr char kServiceSeparator[] = "://";

enum class URIMessage : uint32_t {
  Unknown = 0,
  URIRequest = 1,
  URIResponse = 2,
  URIPostRequest = 3,
  URIPostResponse = 4,
};

enum class URIDataFormat : uint32_t { Unknown = 0, Text = 1, Binary = 2 };

struct URIRequestPayload {
  URIMessage command;
  char uri[kURIStringSize];
  uint32_t postBlockId;
  URIDataFormat postDataFormat;
  uint32_t postDataSize;
};
static_assert(sizeof(URIRequestPayload) == 272);
static_assert(offsetof(URIRequestPayload, uri) == 4);
static_assert(offsetof(URIRequestPayload, postBlockId) == 260);
static_assert(offsetof(URIRequestPayload, postDataFormat) == 264);
static_assert(offsetof(URIRequestPayload, postDataSize) == 268);

inline constexpr size_t kInlinePostDataOffset = sizeof(URIRequestPayload);
inline constexpr size_t kMaxInlinePostDataSize = kMaxMessageSize - kInlinePostDataOffset;
static_assert(kMaxInlinePostDataSize == 1112);

struct URIResponsePayload {
  URIMessage command;
  Result result;
  uint32_t blockId;  // 0: no response block
  URIDataFormat format;
  uint32_t reserved;
};
static_assert(sizeof(URIResponsePayload) == 20);
static_assert(offsetof(URIResponsePayload, result) == 4);
static_assert(offsetof(URIResponsePayload, blockId) == 8);
static_assert(offsetof(URIResponsePayload, format) == 12);
static_assert(offsetof(URIResponsePayload, reserved) == 16);

struct URIPostRequestPayload {
  URIMessage command;
  char uri[kURIStringSize];
  uint32_t postDataSize;
};
static_assert(sizeof(URIPostRequestPayload) == 264);
static_assert(offsetof(URIPostRequestPayload, uri) == 4);
static_assert(offsetof(URIPostRequestPayload, postDataSize) == 260);

struct URIPostResponsePayload {
  URIMessage command;
  Result result;
  uint32_t blockId;
};
static_assert(sizeof(URIPostResponsePayload) == 12);
static_assert(offsetof(URIPostResponsePayload, result) == 4);
static_assert(offsetof(URIPostResponsePayload, blockId) == 8);

// A decoded request (command 1 or 3; a post request fills only uri and postDataSize). The
// URI text is copied out and always terminated; pInlineData points into the decoded bytes.
struct URIRequest {
  URIMessage command;
  char uri[kURIStringSize];
  uint32_t postBlockId;
  URIDataFormat postDataFormat;
  uint32_t postDataSize;
  const uint8_t* pInlineData;
  size_t inlineDataAvailable;  // bytes actually present after the fixed fields
};

// The command from the low byte of the first word; Unknown for fewer than 4 bytes.
URIMessage DecodeCommand(const uint8_t* bytes, size_t size);

// Decodes a request or post request received on a session of `sessionVersion`. Fields the
// message is too short to hold, and every post field before version 3, read as 0.
// UriStringParseError when the URI field holds no terminating zero within the bytes received
// (nothing past the field is read); Error for another command. The caller answers the
// failure; it never closes the session.
[[nodiscard]] Result DecodeURIRequest(const uint8_t* bytes, size_t size, uint16_t sessionVersion,
                                      URIRequest* out);

// Cuts `uri` at the first "://": *outName is the text before it, *outArguments the text
// after it. UriStringParseError (outputs untouched) when there is no separator.
[[nodiscard]] Result SplitURI(char* uri, char** outName, char** outArguments);

// Encoders write into `out` (at least kMaxMessageSize bytes) and return the payload size to
// send on a session of `sessionVersion`. A URI longer than 255 characters is cut.
size_t EncodeURIRequest(const char* uri, uint32_t postBlockId, URIDataFormat postDataFormat,
                        uint32_t postDataSize, const void* pInlineData, size_t inlineSize,
                        uint16_t sessionVersion, uint8_t* out);
size_t EncodeURIPostRequest(const char* uri, uint32_t postDataSize, uint16_t sessionVersion, uint8_t* out);
size_t EncodeURIResponse(Result result, uint32_t blockId, URIDataFormat format, uint16_t sessionVersion,
                         uint8_t* out);
size_t EncodeURIPostResponse(Result result, uint32_t blockId, uint16_t sessionVersion, uint8_t* out);

// Answer decoders for tools; Error when the message is too short or carries another command.
[[nodiscard]] Result DecodeURIResponse(const uint8_t* bytes, size_t size, URIResponsePayload* out);
[[nodiscard]] Result DecodeURIPostResponse(const uint8_t* bytes, size_t size, URIPostResponsePayload* out);

}  // namespace Tarvek::URIProtocol
