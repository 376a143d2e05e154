/*
 * Gives the settings tests a scratch folder on disk and whole-file reads and writes. Text passes
 * in binary mode, so comparisons see the exact bytes; a file that cannot be opened reads as an
 * empty string, just like an empty file.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tradebar::testing {

// A fresh folder under $TMPDIR, removed with everything in it.
class TTempFolder {
 public:
  TTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tradebar-settings-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    FPath = pattern;
  }
  ~TTempFolder() {
    std::error_code ignored;
    // Rights a test took from the folder are given back first, or its content could not be
    // removed. The error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  TTempFolder(TTempFolder&&) = delete;
  TTempFolder& operator=(TTempFolder&&) = delete;

  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

inline std::string ReadFileText(const std::filesystem::path& aPath) {
  std::ifstream stream(aPath, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

inline void WriteFileText(const std::filesystem::path& aPath, const std::string& aText) {
  std::ofstream stream(aPath, std::ios::binary | std::ios::trunc);
  stream << aText;
}

}  // namespace tradebar::testing
