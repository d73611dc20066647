#pragma once
// Writes a document read by a structured reader back through a structured writer, so tests
// and fuzzers can compare what went in with what came out.

#include "protocols/structured/structured_reader.h"
#include "protocols/structured/structured_writer.h"

namespace Tarvek::Testing {

// False when the value holds what the writer cannot express: a key or a C string with a zero
// byte inside. Binary and extension values are written as null, as the reader reports them.
bool WriteStructuredValue(const StructuredValue& value, IStructuredWriter* pWriter);

}  // namespace Tarvek::Testing
