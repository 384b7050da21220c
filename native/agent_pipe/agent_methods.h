// Every method the program sends to the agent, in one place.
#pragma once

#include <string_view>

namespace tessway::agent_methods {

inline constexpr std::string_view INITIALIZE = "initialize";  // {"directory","key","mode","version"}
inline constexpr std::string_view STATUS = "status";          // null; an object or null comes back
inline constexpr std::string_view PAUSE = "pause";            // a JSON boolean
inline constexpr std::string_view SHUTDOWN = "shutdown";      // null; the agent is killed afterwards
inline constexpr std::string_view DISCONNECT = "disconnect";  // null
inline constexpr std::string_view SELECT_FOLDER = "selectFolder";  // {"path": text}
inline constexpr std::string_view BROWSER_PROFILE_START = "browserProfileStart";  // {"executable","request"}
// Asked before an update is installed: the signed-release policy, or null.
inline constexpr std::string_view RELEASE_POLICY = "releasePolicy";
inline constexpr std::string_view STOP = "stop";      // null; must succeed before an update installs
inline constexpr std::string_view RESUME = "resume";  // null; after a failed installation

// Sent with the page's value unchanged; a fresh status snapshot answers the page.
inline constexpr std::string_view STATE_CHANGING_PASS_THROUGH[] = {
    "pair", "source", "refresh", "ostrelPause", "ostrelConfigure", "runtimeConsent"};
// Sent with the page's value unchanged; the agent's reply goes back to the page as it is.
inline constexpr std::string_view BROWSER_PASS_THROUGH[] = {
    "browserProfiles", "browserDevice", "browserQueue", "browserRevoke", "browserReceipt"};

}  // namespace tessway::agent_methods
