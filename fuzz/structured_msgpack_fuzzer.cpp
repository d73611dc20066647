// MessagePack bytes into the structured reader: every getter on every value, then the
// document written out as JSON.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "protocols/structured/json_writer.h"
#include "protocols/structured/structured_reader.h"
#include "testing/structured/exercise.h"
#include "testing/structured/value_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Tarvek;
  // An exact-size copy, so that any read past the input lands outside the allocation.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) {
    std::memcpy(copy.get(), data, size);
  }
  IStructuredReader* pReader = nullptr;
  const Result result = IStructuredReader::CreateFromMessagePack(size == 0 ? nullptr : copy.get(), size,
                                                                 GenericAllocCb, &pReader);
  if (result != Result::Success) {
    if (pReader != nullptr || (result != Result::InvalidParameter && result != Result::InsufficientMemory)) {
      std::abort();
    }
    return 0;
  }
  volatile uint64_t digest = Testing::ExerciseStructuredValue(pReader->GetRoot());
  (void)digest;
  std::vector<char> out;
  JsonWriter writer(&out);
  (void)Testing::WriteStructuredValue(pReader->GetRoot(), &writer);
  (void)writer.End();
  IStructuredReader::Destroy(&pReader);
  return 0;
}
