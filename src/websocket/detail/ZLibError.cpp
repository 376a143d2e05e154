/*
 * Builds the exception text and keeps zlib's numeric code beside it.
 */
#include "websocket/detail/ZLibError.h"

#include <string>

namespace kyr {

TkyrZLibException::TkyrZLibException(int aCode)
    : Exception("ZLib Error (" + std::to_string(aCode) + ")"), FCode(aCode) {}

}  // namespace kyr
