/*
 * Turns results into text through the same list that defines the enumeration, and maps errno
 * values to C-interface result codes.
 */
#include "platform/result.h"

#include <cerrno>
#include <cstdlib>

namespace Tarvek {

const char* ResultToString(Result result) {
  switch (result) {
#define TARVEK_RESULT_TEXT(name, value) \
  case Result::name:                    \
    return #name;
    TARVEK_RESULT_LIST(TARVEK_RESULT_TEXT)
#undef TARVEK_RESULT_TEXT
  }
  // Reached for a value cast from an integer that matches no listed name, such as 20.
  return "Unrecognized Tarvek::Result";
}

TK_RESULT ResultFromErrno(int errorNumber) {
  // Widened first: the magnitude of INT_MIN does not fit an int.
  switch (std::llabs(static_cast<long long>(errorNumber))) {
    // Because the sign is dropped, an errno and its negation, such as EINVAL and -EINVAL, map to
    // the same result.
    case 0:
      return TK_RESULT_SUCCESS;
    case EPERM:
      return TK_RESULT_COMMON_ACCESS_DENIED;
    case ENOENT:
      return TK_RESULT_COMMON_INTERFACE_NOT_FOUND;
    case EAGAIN:
      return TK_RESULT_TK_GENERIC_UNAVAILABLE;
    case EACCES:
      return TK_RESULT_FS_PERMISSION_DENIED;
    case EEXIST:
      return TK_RESULT_COMMON_ALREADY_EXISTS;
    case EINVAL:
      return TK_RESULT_COMMON_INVALID_PARAMETER;
    case ERANGE:
      return TK_RESULT_COMMON_OUT_OF_RANGE;
    default:
      return TK_RESULT_UNKNOWN;
  }
}

void MarkUnhandledResultImpl(Result, const char*, const char*, int, const char*) {}

}  // namespace Tarvek
