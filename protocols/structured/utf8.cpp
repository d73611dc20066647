#include "protocols/structured/utf8.h"

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>

namespace Tarvek {
namespace {

struct NullOutput {
  using Ch = char;
  void Put(char) {}
};

}  // namespace

bool IsValidUtf8(const char* pText, size_t length) {
  // The memory stream reads zero at its end, which no continuation byte matches, so a
  // sequence cut off by the length fails instead of reading on.
  rapidjson::MemoryStream input(pText, length);
  NullOutput output;
  while (input.Tell() < length) {
    if (!rapidjson::UTF8<>::Validate(input, output)) {
      return false;
    }
  }
  return true;
}

}  // namespace Tarvek
