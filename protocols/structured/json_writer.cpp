/*
 * Builds JSON text from a sequence of calls, with a formatter writing into a small pending buffer
 * that is passed to the text writer after each completed call. A stack of frames mirrors the
 * nesting, and in a map the frame alternates between expecting a key and expecting a value. Each
 * call is checked against this stack before the formatter sees it. A misplaced call, invalid UTF-8
 * or a formatter failure sets a sticky failed flag, after which calls do nothing. End reports the
 * outcome and resets all state so a new document can begin.
 */
#include "protocols/structured/json_writer.h"

#include "protocols/structured/utf8.h"

#include <cstring>
#include <limits>

namespace Tarvek {

JsonWriter::JsonWriter(TextByteCallback pfnCallback, void* pUserdata)
    : m_text(pfnCallback, pUserdata), m_stream(this), m_formatter(m_stream) {}

JsonWriter::JsonWriter(std::vector<char>* pVector) : m_text(pVector), m_stream(this), m_formatter(m_stream) {}

void JsonWriter::Stream::Put(char c) {
  // A full buffer is flushed before the byte is stored, so one call's output may reach the text
  // writer in several pieces.
  if (m_pOwner->m_pendingSize == sizeof(m_pOwner->m_pending)) {
    m_pOwner->FlushPending();
  }
  m_pOwner->m_pending[m_pOwner->m_pendingSize++] = c;
}

void JsonWriter::FlushPending() {
  // JSON text holds no zero byte, so the text writer passes exactly these bytes on.
  if (m_pendingSize != 0 && m_text.WriteText(m_pending, m_pendingSize) != Result::Success) {
    m_failed = true;
  }
  m_pendingSize = 0;
}

// The formatter asserts on misplaced calls instead of reporting them, so the position is
// checked here first. Consumes the slot the value takes.
bool JsonWriter::AcceptValue() {
  if (m_failed) {
    return false;
  }
  // At top level only one root value is allowed, and a second one fails the document.
  if (m_frames.empty()) {
    if (m_hasRoot) {
      m_failed = true;
      return false;
    }
    m_hasRoot = true;
    return true;
  }
  switch (m_frames.back()) {
    case Frame::List:
      return true;
    // A map value flips the frame back to expecting a key: BeginMap gives MapKey, Key("a") gives
    // MapValue, and Value(1) gives MapKey again.
    case Frame::MapValue:
      m_frames.back() = Frame::MapKey;
      return true;
    case Frame::MapKey:
      break;
  }
  m_failed = true;
  return false;
}

void JsonWriter::Complete(bool formatted) {
  if (!formatted) {
    m_failed = true;
  }
  // On failure the output of this call is dropped, not flushed, so the text writer only gets bytes
  // from calls that succeeded.
  if (m_failed) {
    m_pendingSize = 0;
    return;
  }
  FlushPending();
}

void JsonWriter::String(const char* pText, size_t length) {
  // Checked here first: the formatter's own check reads past the length when the text ends
  // inside a multi-byte sequence.
  if ((pText == nullptr && length != 0) || length > std::numeric_limits<rapidjson::SizeType>::max() ||
      !IsValidUtf8(pText, length)) {
    m_failed = true;
    return;
  }
  Scalar([&] {
    // A null pointer with zero length passed the check above and is written as an empty string.
    return m_formatter.String(pText != nullptr ? pText : "", static_cast<rapidjson::SizeType>(length));
  });
}

void JsonWriter::ValueNull() {
  Scalar([this] { return m_formatter.Null(); });
}

void JsonWriter::Open(Frame frame, bool (Formatter::*pfnStart)()) {
  if (AcceptValue()) {
    // The frame is pushed before the formatter starts the container, so a failed start still
    // leaves the stack one level deeper while the failed flag is set.
    m_frames.push_back(frame);
    Complete((m_formatter.*pfnStart)());
  }
}

void JsonWriter::Close(Frame open, bool (Formatter::*pfnEnd)(rapidjson::SizeType)) {
  if (m_failed) {
    return;
  }
  if (m_frames.empty() || m_frames.back() != open) {
    m_failed = true;
    return;
  }
  // Only a close that matches the innermost open frame is accepted, so EndMap after Key but before
  // its value fails.
  m_frames.pop_back();
  Complete((m_formatter.*pfnEnd)(0));
}

void JsonWriter::BeginList() { Open(Frame::List, &Formatter::StartArray); }
void JsonWriter::EndList() { Close(Frame::List, &Formatter::EndArray); }
void JsonWriter::BeginMap() { Open(Frame::MapKey, &Formatter::StartObject); }
void JsonWriter::EndMap() { Close(Frame::MapKey, &Formatter::EndObject); }

void JsonWriter::Key(const char* pKey) {
  if (m_failed) {
    return;
  }
  if (pKey == nullptr || m_frames.empty() || m_frames.back() != Frame::MapKey) {
    m_failed = true;
    return;
  }
  const size_t length = std::strlen(pKey);
  if (length > std::numeric_limits<rapidjson::SizeType>::max() || !IsValidUtf8(pKey, length)) {
    m_failed = true;
    return;
  }
  // The key fills the slot, so the next call must supply its value.
  m_frames.back() = Frame::MapValue;
  Complete(m_formatter.Key(pKey, static_cast<rapidjson::SizeType>(length)));
}

void JsonWriter::Value(const char* pText) {
  if (pText == nullptr) {
    m_failed = true;
    return;
  }
  String(pText, std::strlen(pText));
}

void JsonWriter::Value(const char* pText, size_t length) { String(pText, length); }

// A char is written as a one-byte string, so it only succeeds if that byte alone passes the UTF-8
// check.
void JsonWriter::Value(char value) { String(&value, 1); }

void JsonWriter::Value(uint64_t value) {
  Scalar([this, value] { return m_formatter.Uint64(value); });
}
void JsonWriter::Value(uint32_t value) {
  Scalar([this, value] { return m_formatter.Uint(value); });
}
void JsonWriter::Value(uint16_t value) { Value(static_cast<uint32_t>(value)); }
void JsonWriter::Value(uint8_t value) { Value(static_cast<uint32_t>(value)); }
void JsonWriter::Value(int64_t value) {
  Scalar([this, value] { return m_formatter.Int64(value); });
}
void JsonWriter::Value(int32_t value) {
  Scalar([this, value] { return m_formatter.Int(value); });
}
void JsonWriter::Value(int16_t value) { Value(static_cast<int32_t>(value)); }
void JsonWriter::Value(int8_t value) { Value(static_cast<int32_t>(value)); }
void JsonWriter::Value(double value) {
  Scalar([this, value] { return m_formatter.Double(value); });
}
void JsonWriter::Value(float value) { Value(static_cast<double>(value)); }
void JsonWriter::Value(bool value) {
  Scalar([this, value] { return m_formatter.Bool(value); });
}

Result JsonWriter::End() {
  // The document is complete only with a root written and every container closed; BeginList
  // without EndList yields Error.
  const bool complete = m_hasRoot && m_frames.empty();
  const Result documentResult = (m_failed || !complete) ? Result::Error : Result::Success;
  // The text writer is always ended, even after a failure, and its error takes precedence over the
  // document's.
  const Result textResult = m_text.End();

  m_formatter.Reset(m_stream);
  m_frames.clear();
  m_hasRoot = false;
  m_failed = false;
  m_pendingSize = 0;
  return textResult != Result::Success ? textResult : documentResult;
}

}  // namespace Tarvek
