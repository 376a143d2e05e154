#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tradebar::detail {

// The text of a Windows-style INI file and the edits a profile write makes to it. Lines it does not
// understand (comments, blank lines, stray text) are kept byte for byte, so a write changes only the
// one line it must. Section and key names match without regard to ASCII case; the first of
// duplicate sections or keys is the one read and written.
class IniText {
 public:
  // Longest value a read returns, in characters (code points); longer values are cut.
  static constexpr std::size_t MaxValueLength = 2047;

  IniText() = default;
  explicit IniText(std::string_view aText);

  std::optional<std::string> ReadValue(std::string_view aSection, std::string_view aKey) const;
  // Replaces the key's value in place, else adds the key after the last entry of its section, else
  // adds the section at the end. Line breaks in the value become blanks: they would start new lines.
  void WriteValue(std::string_view aSection, std::string_view aKey, std::string_view aValue);
  // Removes the key's line; true when there was one.
  bool DeleteKey(std::string_view aSection, std::string_view aKey);

  std::string Text() const;

  // A section or key name that a file could not hold (empty, a line break, "]" in a section, "=" in a key).
  static bool IsValidSectionName(std::string_view aName);
  static bool IsValidKeyName(std::string_view aName);

 private:
  struct Line {
    std::string Text;  // without its line break
    std::string EOL;   // "\n", "\r\n" or empty on a last line without one
  };
  std::string FBOM;
  std::vector<Line> FLines;

  std::string NewLineBreak() const;
  static void EndLine(Line& aLine, const std::string& aEOL);
  // Index of the section's header line, or npos.
  std::size_t FindSection(std::string_view aSection) const;
  // Index of the key's line inside the section that starts at aHeader, or npos.
  std::size_t FindKey(std::size_t aHeader, std::string_view aKey) const;
};

}  // namespace tradebar::detail
