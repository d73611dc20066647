#pragma once
// Calls every getter on every value of a document, for fuzzers that look for reads outside
// the input rather than for particular results.

#include <cstdint>

#include "protocols/structured/structured_reader.h"

namespace Tarvek::Testing {

// Returns a digest of what the getters returned, so the calls cannot be optimised away.
uint64_t ExerciseStructuredValue(const StructuredValue& value);

}  // namespace Tarvek::Testing
