#pragma once

// Qt is not built with ThreadSanitizer. Posting an event to the window from the stream's read thread or an
// order worker (QMetaObject::invokeMethod, queued) is thread-safe by Qt's documentation, but Qt guards its
// event queue with its own futex-based locks, which the sanitizer cannot see: it reports the queue's
// growth as a race. Only frames inside Qt are suppressed; our own code is not.
extern "C" const char* __tsan_default_suppressions();   // NOLINT(bugprone-reserved-identifier)
extern "C" const char* __tsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "race:libQt6Core.so\n"
         "race:libQt6Gui.so\n"
         "race:libQt6Widgets.so\n";
}
