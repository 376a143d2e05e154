#pragma once

#include <cstddef>
#include <cstdint>

// Strict UTF-8 validation of a whole text (RFC 3629).
namespace kyr::detail {

// True when aData is well-formed UTF-8: no truncated sequences, overlong forms, surrogates or code points
// above U+10FFFF.
bool IsValidUTF8(const std::uint8_t* aData, std::size_t aSize);

}  // namespace kyr::detail
