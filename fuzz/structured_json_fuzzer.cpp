// JSON text into the structured reader. Besides memory errors it checks that a document the
// reader accepted, written back as JSON, reads back into the same JSON.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocols/structured/json_writer.h"
#include "protocols/structured/structured_reader.h"
#include "testing/structured/exercise.h"
#include "testing/structured/value_writer.h"

namespace {

using namespace Tarvek;

// The document as compact JSON; empty when it holds what JSON cannot (a key with a zero byte).
std::string WriteBack(const StructuredValue& root) {
  std::vector<char> out;
  JsonWriter writer(&out);
  const bool written = Testing::WriteStructuredValue(root, &writer);
  const Result result = writer.End();
  if (!written) {
    return std::string();
  }
  if (result != Result::Success || out.empty() || out.back() != '\0') {
    std::abort();
  }
  return std::string(out.data(), out.size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IStructuredReader* pReader = nullptr;
  if (IStructuredReader::CreateFromJson(data, size, GenericAllocCb, &pReader) != Result::Success) {
    if (pReader != nullptr) {
      std::abort();
    }
    return 0;
  }
  volatile uint64_t digest = Testing::ExerciseStructuredValue(pReader->GetRoot());
  (void)digest;
  const std::string first = WriteBack(pReader->GetRoot());
  IStructuredReader::Destroy(&pReader);
  if (first.empty()) {
    return 0;
  }

  if (IStructuredReader::CreateFromJson(first.data(), first.size(), GenericAllocCb, &pReader) !=
      Result::Success) {
    std::abort();
  }
  const std::string second = WriteBack(pReader->GetRoot());
  IStructuredReader::Destroy(&pReader);
  if (second != first) {
    std::abort();
  }
  return 0;
}
