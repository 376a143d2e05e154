#pragma once

// GLib, GIO and libsecret are not built with ThreadSanitizer: it cannot see how GLib's worker
// threads hand data back (GLib's own futex locks and atomics), and reports every hand-off as a race.
// Our own code calls the store under its lock on one thread; these reports are GLib's alone.
extern "C" const char* __tsan_default_suppressions();   // NOLINT(bugprone-reserved-identifier)
extern "C" const char* __tsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libsecret-1.so\n";
}
