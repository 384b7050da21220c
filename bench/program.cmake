# Whole-program benchmarks (bench/program/*.mjs) watch the windows from outside with this helper.
find_package(PkgConfig REQUIRED)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_executable(window_watch program/window_watch.c)
target_link_libraries(window_watch PRIVATE PkgConfig::X11)
