#pragma once

#include "base/kyrBase_Exception.h"

namespace kyr {

// A zlib call that returned an error code ("ZLib Error (%d)"); the extensions turn it into a failed result.
class TkyrZLibException : public Exception {
 public:
  explicit TkyrZLibException(int aCode);
  int Code() const { return FCode; }

 private:
  int FCode;
};

}  // namespace kyr
