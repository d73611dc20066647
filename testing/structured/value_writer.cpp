/*
 * Replays a structured value into a writer by its type, recursing into arrays and maps. It stops
 * with false at the first string or key it cannot copy. Scalar getters that fail write zero or
 * false instead of aborting. A false return can leave a list or map begun but not ended in the
 * writer.
 */
#include "testing/structured/value_writer.h"

#include <string>

namespace Tarvek::Testing {
namespace {

// Works in two passes: the first asks for the length with no buffer, the second copies into length
// + 1 bytes to leave room for the terminator, then trims to the reported length. Example: "abc"
// sizes the string to 4, then back to 3.
bool CopyString(const StructuredValue& value, std::string* pText) {
  size_t length = 0;
  if (!value.GetStringCopy(nullptr, 0, &length)) {
    return false;
  }
  pText->assign(length + 1, '\0');
  if (!value.GetStringCopy(pText->data(), pText->size(), &length)) {
    return false;
  }
  pText->resize(length);
  return true;
}

}  // namespace

bool WriteStructuredValue(const StructuredValue& value, IStructuredWriter* pWriter) {
  switch (value.GetType()) {
    case StructuredValue::Type::Null:
      pWriter->ValueNull();
      return true;
    case StructuredValue::Type::Bool: {
      bool v = false;
      pWriter->Value(value.GetBool(&v) && v);
      return true;
    }
    case StructuredValue::Type::SignedInteger: {
      int64_t v = 0;
      pWriter->Value(value.GetInt64(&v) ? v : int64_t{0});
      return true;
    }
    case StructuredValue::Type::UnsignedInteger: {
      uint64_t v = 0;
      pWriter->Value(value.GetUint64(&v) ? v : uint64_t{0});
      return true;
    }
    case StructuredValue::Type::Double: {
      double v = 0;
      pWriter->Value(value.GetDouble(&v) ? v : 0.0);
      return true;
    }
    case StructuredValue::Type::Float: {
      float v = 0;
      pWriter->Value(value.GetFloat(&v) ? v : 0.0f);
      return true;
    }
    case StructuredValue::Type::String: {
      std::string text;
      if (!CopyString(value, &text)) {
        return false;
      }
      pWriter->Value(text.data(), text.size());
      return true;
    }
    case StructuredValue::Type::Array: {
      pWriter->BeginList();
      for (uint32_t i = 0; i < value.GetArrayLength(); ++i) {
        StructuredValue element;
        value.GetValueByIndex(i, &element);
        if (!WriteStructuredValue(element, pWriter)) {
          return false;
        }
      }
      pWriter->EndList();
      return true;
    }
    case StructuredValue::Type::Map: {
      pWriter->BeginMap();
      for (uint32_t i = 0; i < value.GetMapLength(); ++i) {
        StructuredValue key;
        StructuredValue element;
        std::string keyText;
        if (!value.GetMapEntryByIndex(i, &key, &element) || !CopyString(key, &keyText) ||
            keyText.find('\0') != std::string::npos) {
          return false;
        }
        pWriter->Key(keyText.c_str());
        if (!WriteStructuredValue(element, pWriter)) {
          return false;
        }
      }
      pWriter->EndMap();
      return true;
    }
  }
  // Reached only for a type value outside the listed cases, which is reported as false.
  return false;
}

}  // namespace Tarvek::Testing
