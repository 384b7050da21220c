// The content-security policy the window shell sends with the program's own HTML, and the origins the
// page is served from.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessway {

// The scheme and loopback host under which the shell serves the embedded page: tessway://localhost/. It
// serves nothing over plain http, so no http address is ever the program's own.
inline constexpr std::string_view PAGE_SCHEME = "tessway";
inline constexpr std::string_view PAGE_HOST = "localhost";

// Where web views without custom schemes reach the shell's local-file and IPC schemes.
inline constexpr std::string_view ASSET_LOOPBACK_ORIGIN = "http://asset.localhost";
inline constexpr std::string_view IPC_LOOPBACK_ORIGIN = "http://ipc.localhost";

inline constexpr std::string_view CSP_HEADER_NAME = "Content-Security-Policy";

struct SecurityPolicy {
  // The directives in the order they are sent, each "name source...".
  std::vector<std::string> directives;
  // The shell injects no script that freezes the page's object prototypes.
  bool freeze_prototype = false;
  // The page's calls reach the shell directly, with no isolating frame in between.
  bool isolation = false;
  // Names of the capabilities the permission table was made from.
  std::vector<std::string> capabilities;

  // The directives joined by "; ", nothing after the last.
  std::string text() const;
};

// The program's one policy.
SecurityPolicy make_security_policy();

// The policy as sent with an HTML file: `script_hashes` appended, in order, to "script-src"; every
// other directive as configured.
std::string content_security_policy(const SecurityPolicy& policy,
                                    std::span<const std::string_view> script_hashes);

}  // namespace tessway
