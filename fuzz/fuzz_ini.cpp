// The settings-file text model on arbitrary bytes: the text comes back byte for byte, and a write is read
// back (from the model and from its text) without disturbing what another key of the file says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/detail/IniText.h"

using tradebar::detail::IniText;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view input(reinterpret_cast<const char*>(aData), aSize);
  IniText ini(input);
  if (ini.Text() != input) std::abort();

  // Section and key names from the first bytes, kept to names a file can hold.
  const std::string section = aSize > 0 ? "S" + std::to_string(aData[0] % 4) : "S";
  const std::string key = aSize > 1 ? "k" + std::to_string(aData[1] % 4) : "k";
  const std::string other = key == "k0" ? "k1" : "k0";
  const std::optional<std::string> otherBefore = ini.ReadValue(section, other);
  const std::string value = "v" + std::to_string(aSize);
  ini.WriteValue(section, key, value);
  if (ini.ReadValue(section, key) != value) std::abort();
  if (ini.ReadValue(section, other) != otherBefore) std::abort();
  if (IniText(ini.Text()).ReadValue(section, key) != value) std::abort();
  return 0;
}
