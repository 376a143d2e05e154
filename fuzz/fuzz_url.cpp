// ParseURL on arbitrary bytes: no crash, and an accepted URL's parts obey what callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/kyrBase_Helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view url(reinterpret_cast<const char*>(aData), aSize);
  std::string protocol, host, port, path, params, user, password;
  if (!kyr::ParseURL(url, protocol, host, port, path, params, user, password)) return 0;
  // The host never carries user-info, the path always starts with "/", the port is a number.
  if (host.find('@') != std::string::npos) std::abort();
  if (path.empty() || path.front() != '/') std::abort();
  if (port.find_first_not_of("0123456789") != std::string::npos) std::abort();
  if (!port.empty() && std::strtoul(port.c_str(), nullptr, 10) > 65535) std::abort();
  if (protocol.empty() || params.find('#') != std::string::npos) std::abort();
  return 0;
}
