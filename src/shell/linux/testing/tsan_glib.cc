// ThreadSanitizer sees GLib's threads (the D-Bus worker libsecret talks through) but not the GLib code
// that synchronises them, as GLib is not built with it; its reports from inside GLib are noise. Races
// in our own code are still reported. Linked into tests that use the keychain; unused without the
// sanitizer.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libsecret-1.so\n";
}
