#pragma once

#include <stdexcept>

namespace kyr {

// Root of every exception the component family raises.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kyr
