/*
 * Picks Qt's xcb platform through the process environment, and leaves that environment alone when
 * any of the checks returns early.
 */
#include "platform/ui/kyrUI_Desktop.h"

#include <cstdlib>
#include <string_view>

namespace kyr::platform {

bool SelectXcbPlatform(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe): before any thread
  if (display == nullptr || *display == '\0') return false;
  const char* chosen = std::getenv("QT_QPA_PLATFORM");  // NOLINT(concurrency-mt-unsafe)
  if (chosen != nullptr && *chosen != '\0') return false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    if (arg == "-platform" || arg == "--platform" || arg.starts_with("-platform=")) return false;
  }
  // Overwriting (the 1) matters because a variable that is set but empty also gets this far.
  return ::setenv("QT_QPA_PLATFORM", "xcb", 1) == 0;  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace kyr::platform
