// How the sanitizers run in the shell's test programs; only sanitizer builds read these.
//
// Full stacks for every allocation, so that the toolkit's leaks are told from the shell's by the names in
// toolkit-leaks.supp rather than by the few frames the fast unwinder finds in libraries built without
// frame pointers. Settings given in the environment still win.

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_options() { return "suppressions=" TESSWAY_TOOLKIT_LEAKS; }

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
