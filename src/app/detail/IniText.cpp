/*
 * Splits INI text into lines that each remember their own line break, and joins them again for
 * output. Lookups parse nothing in advance: FindSection and FindKey run SectionOf and EntryOf over
 * the stored lines on every call, and reading, writing and deleting all build on the index they
 * return. Since unedited lines are never rebuilt, Text returns the input unchanged until an edit
 * is made.
 */
#include "app/detail/IniText.h"

#include <algorithm>

namespace tradebar::detail {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Strips blanks and tabs only. The result is a view into the caller's text and lives no longer
// than it.
std::string_view Trim(std::string_view aText) {
  const auto isBlank = [](char aChar) { return aChar == ' ' || aChar == '\t'; };
  while (!aText.empty() && isBlank(aText.front())) {
    aText.remove_prefix(1);
  }
  while (!aText.empty() && isBlank(aText.back())) {
    aText.remove_suffix(1);
  }
  return aText;
}

// Bytes outside A to Z pass through, so UTF-8 names match only when their non-ASCII bytes are
// identical.
char LowerASCII(char aChar) {
  return (aChar >= 'A' && aChar <= 'Z') ? static_cast<char>(aChar - 'A' + 'a') : aChar;
}

bool SameName(std::string_view aLeft, std::string_view aRight) {
  return std::equal(aLeft.begin(), aLeft.end(), aRight.begin(), aRight.end(),
                    [](char aA, char aB) { return LowerASCII(aA) == LowerASCII(aB); });
}

// The name of a section header line, or nothing when the line is no header.
std::optional<std::string_view> SectionOf(std::string_view aLine) {
  const std::string_view text = Trim(aLine);
  if (text.empty() || text.front() != '[') {
    return std::nullopt;
  }
  // Text after the first "]" is ignored, and with no "]" the whole rest is the name: "[ Main ] x"
  // and "[Main" both give "Main".
  const std::string_view inner = text.substr(1);
  return Trim(inner.substr(0, inner.find(']')));
}

struct Entry {
  std::string_view Key;
  std::string_view Value;
};

// Only the first "=" separates, so "a = b=c" gives key "a" and value "b=c". A ";" starts a comment
// only at the front of a line; later in the line it belongs to the value.
std::optional<Entry> EntryOf(std::string_view aLine) {
  const std::string_view text = Trim(aLine);
  if (text.empty() || text.front() == ';') {
    return std::nullopt;
  }
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    return std::nullopt;
  }
  return Entry{Trim(text.substr(0, equals)), Trim(text.substr(equals + 1))};
}

// Cuts just before the character that would exceed aMax, so no UTF-8 sequence is split. With aMax
// 2, "aéb" is cut at byte 3, the "b", and both bytes of "é" stay.
std::string CutToCharacters(std::string_view aValue, std::size_t aMax) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < aValue.size(); ++i) {
    // Continuation bytes of UTF-8 (10xxxxxx) belong to the character before them.
    if ((static_cast<unsigned char>(aValue[i]) & 0xC0U) != 0x80U) {
      if (count == aMax) {
        return std::string(aValue.substr(0, i));
      }
      ++count;
    }
  }
  return std::string(aValue);
}

}  // namespace

// "a\r\nb" becomes "a" with break "\r\n" and "b" with none. Text that ends in a break yields no
// extra empty line.
IniText::IniText(std::string_view aText) {
  if (aText.starts_with(kBOM)) {
    FBOM = kBOM;
    aText.remove_prefix(kBOM.size());
  }
  while (!aText.empty()) {
    const std::size_t end = aText.find('\n');
    Line line;
    if (end == std::string_view::npos) {
      line.Text = aText;
      aText = {};
    } else {
      line.Text = aText.substr(0, end);
      line.EOL = "\n";
      aText.remove_prefix(end + 1);
    }
    if (!line.Text.empty() && line.Text.back() == '\r') {
      line.Text.pop_back();
      line.EOL = line.EOL.empty() ? "\r" : "\r\n";
    }
    FLines.push_back(std::move(line));
  }
}

// A last line with no break, or with a lone "\r" (a CRLF file cut after its CR), would run into the line
// written after it when the file is read again. A lone CR becomes CRLF: the line reads back as it did.
void IniText::EndLine(Line& aLine, const std::string& aEOL) {
  if (aLine.EOL == "\r") {
    aLine.EOL = "\r\n";
  } else if (aLine.EOL.empty()) {
    aLine.EOL = aEOL;
  }
}

// The first line decides for the whole file; an empty file, or one without a complete break, gets
// "\n".
std::string IniText::NewLineBreak() const {
  for (const Line& line : FLines) {
    if (line.EOL == "\r\n") {
      return line.EOL;
    }
    if (!line.EOL.empty()) {
      break;
    }
  }
  return "\n";
}

std::size_t IniText::FindSection(std::string_view aSection) const {
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    const auto name = SectionOf(FLines[i].Text);
    if (name && SameName(*name, aSection)) {
      return i;
    }
  }
  return std::string::npos;
}

// The search ends at the next header, so a key of a later section is never found here.
std::size_t IniText::FindKey(std::size_t aHeader, std::string_view aKey) const {
  for (std::size_t i = aHeader + 1; i < FLines.size() && !SectionOf(FLines[i].Text); ++i) {
    const auto entry = EntryOf(FLines[i].Text);
    if (entry && SameName(entry->Key, aKey)) {
      return i;
    }
  }
  return std::string::npos;
}

// A missing section or key gives nullopt, while "key=" gives an empty string.
std::optional<std::string> IniText::ReadValue(std::string_view aSection, std::string_view aKey) const {
  const std::size_t header = FindSection(aSection);
  if (header == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t line = FindKey(header, aKey);
  if (line == std::string::npos) {
    return std::nullopt;
  }
  // FindKey returns only lines that EntryOf could parse, so the optional holds a value here.
  return CutToCharacters(EntryOf(FLines[line].Text)->Value, MaxValueLength);
}

// Names go into the text as given, so they need to satisfy IsValidSectionName and IsValidKeyName
// beforehand.
void IniText::WriteValue(std::string_view aSection, std::string_view aKey, std::string_view aValue) {
  std::string value(Trim(aValue));
  std::replace_if(
      value.begin(), value.end(), [](char aChar) { return aChar == '\r' || aChar == '\n'; }, ' ');
  const std::string eol = NewLineBreak();

  const std::size_t header = FindSection(aSection);
  if (header == std::string::npos) {
    if (!FLines.empty()) {
      EndLine(FLines.back(), eol);
      // One blank line sets the new section apart, unless the file already ends with one.
      if (!Trim(FLines.back().Text).empty()) {
        FLines.push_back({"", eol});
      }
    }
    FLines.push_back({"[" + std::string(aSection) + "]", eol});
    FLines.push_back({std::string(aKey) + "=" + value, eol});
    return;
  }

  const std::size_t existing = FindKey(header, aKey);
  if (existing != std::string::npos) {
    // The file's own spelling of the key stays.
    FLines[existing].Text = std::string(EntryOf(FLines[existing].Text)->Key) + "=" + value;
    return;
  }

  // Finds the last non-blank line of the section, comments included, so the new key lands above
  // the blank lines before the next header. With "[A]", "a=1", "", "[B]", last is 1 and the key is
  // inserted at index 2.
  std::size_t last = header;
  for (std::size_t i = header + 1; i < FLines.size() && !SectionOf(FLines[i].Text); ++i) {
    if (!Trim(FLines[i].Text).empty()) {
      last = i;
    }
  }
  EndLine(FLines[last], eol);
  FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(last + 1),
                Line{std::string(aKey) + "=" + value, eol});
}

bool IniText::DeleteKey(std::string_view aSection, std::string_view aKey) {
  const std::size_t header = FindSection(aSection);
  if (header == std::string::npos) {
    return false;
  }
  const std::size_t line = FindKey(header, aKey);
  if (line == std::string::npos) {
    return false;
  }
  // The line's break goes with it; neighbouring comments and blank lines stay.
  FLines.erase(FLines.begin() + static_cast<std::ptrdiff_t>(line));
  return true;
}

std::string IniText::Text() const {
  std::string text = FBOM;
  for (const Line& line : FLines) {
    text += line.Text;
    text += line.EOL;
  }
  return text;
}

// Outer blanks are refused because SectionOf trims them, and such a name would never be found
// again.
bool IniText::IsValidSectionName(std::string_view aName) {
  return !Trim(aName).empty() && Trim(aName).size() == aName.size() &&
         aName.find_first_of("]\r\n") == std::string_view::npos;
}

bool IniText::IsValidKeyName(std::string_view aName) {
  // A leading ";" would read back as a comment and a leading "[" as a header. The emptiness test
  // comes first because front needs a character.
  return !Trim(aName).empty() && Trim(aName).size() == aName.size() && aName.front() != ';' &&
         aName.front() != '[' && aName.find_first_of("=\r\n") == std::string_view::npos;
}

}  // namespace tradebar::detail
