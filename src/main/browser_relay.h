// The window-less launch mode: a browser starts the executable as its native-messaging host, and the
// relay hands the browser's standard input and output to the bundled browser-host script.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "src/base/executable_path.h"
#include "src/base/result.h"

namespace tessway {

// A first argument that begins with this (bytes compared exactly) launches the relay.
inline constexpr std::string_view RELAY_PREFIX = "chrome-extension://";

// The extensions that may use the relay: the browser pilot's extension as loaded unpacked and from the
// Chrome store, and its Edge build.
inline constexpr std::array<std::string_view, 3> allowed_extension_origins = {
    "chrome-extension://kfbdmhlpicgnojaeikmjfebahoapgdhn/",
    "chrome-extension://nhgjpobelkdcaiflmphjeokbdfagcnmd/",
    "chrome-extension://ojmafpkgbcdhnelibkfeighdpjanolcm/",
};

// The only variables the browser-host script inherits.
inline constexpr std::array<std::string_view, 5> browser_host_env_allowlist = {
    "HOME", "APPDATA", "USERPROFILE", "SYSTEMROOT", "WINDIR"};

// True when `first_argument` (the one after the program path) asks for relay mode.
bool is_relay_argument(std::string_view first_argument);

// Runs "<executable_dir>/tessway-node <resources_dir>/sidecar/browser-host.cjs <origin>" on this process's
// own standard input and output, with standard error discarded and only the allow-listed variables, and
// waits for it; the child dies with this process. Gives the child's exit status; 1 for a refused origin
// (nothing is started), a child that cannot be started or waited for, and a child ended by a signal.
// Writes nothing itself.
int run_browser_host(const std::filesystem::path& executable_dir, const std::filesystem::path& resources_dir,
                     std::string_view origin);

}  // namespace tessway
