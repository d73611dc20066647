#pragma once
// Compact JSON through the structured-writer interface.

#include <rapidjson/encodings.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocols/structured/structured_writer.h"
#include "protocols/structured/text_writer.h"

namespace Tarvek {

// Writes one JSON document (no white space) per End() into its own TextWriter, so the text
// ends with a zero byte followed by the end signal. Strings must be valid UTF-8; NaN and the
// infinities are written as NaN, Infinity and -Infinity. A call that is not valid where it is
// made (a value where a key is due, a second root, closing what is not open), invalid UTF-8
// or a failing callback latches an error: later calls do nothing and End() returns it. End()
// of an unfinished document returns Error but still terminates the text. One thread at a
// time; not copyable because the formatter points back into the object.
class JsonWriter final : public IStructuredWriter {
 public:
  JsonWriter(TextByteCallback pfnCallback, void* pUserdata);
  explicit JsonWriter(std::vector<char>* pVector);
  ~JsonWriter() override = default;
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  Result End() override;
  void ValueNull() override;
  void BeginList() override;
  void EndList() override;
  void BeginMap() override;
  void EndMap() override;
  void Key(const char* pKey) override;
  void Value(const char* pText) override;
  void Value(const char* pText, size_t length) override;
  void Value(uint64_t value) override;
  void Value(uint32_t value) override;
  void Value(uint16_t value) override;
  void Value(uint8_t value) override;
  void Value(int64_t value) override;
  void Value(int32_t value) override;
  void Value(int16_t value) override;
  void Value(int8_t value) override;
  void Value(double value) override;
  void Value(float value) override;
  void Value(bool value) override;
  void Value(char value) override;

 private:
  // Collects the formatter's characters so each call reaches the text writer in a few pieces.
  class Stream {
   public:
    using Ch = char;
    explicit Stream(JsonWriter* pOwner) : m_pOwner(pOwner) {}
    void Put(char c);
    void Flush() {}

   private:
    JsonWriter* m_pOwner;
  };

  enum class Frame : uint8_t { List, MapKey, MapValue };

  static constexpr unsigned kWriteFlags =
      rapidjson::kWriteValidateEncodingFlag | rapidjson::kWriteNanAndInfFlag;
  using Formatter =
      rapidjson::Writer<Stream, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator, kWriteFlags>;

  bool AcceptValue();
  void Complete(bool formatted);
  // Runs the formatter call when a value is valid here.
  template <typename Fn>
  void Scalar(Fn&& format) {
    if (AcceptValue()) {
      Complete(format());
    }
  }
  void Open(Frame frame, bool (Formatter::*pfnStart)());
  void Close(Frame open, bool (Formatter::*pfnEnd)(rapidjson::SizeType));
  void FlushPending();
  void String(const char* pText, size_t length);

  TextWriter m_text;
  Stream m_stream;
  Formatter m_formatter;
  std::vector<Frame> m_frames;
  bool m_hasRoot = false;
  bool m_failed = false;
  size_t m_pendingSize = 0;
  char m_pending[256];
};

}  // namespace Tarvek
