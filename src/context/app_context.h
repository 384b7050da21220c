// The application context: everything the program carries compiled in. It is made once at start-up by
// `generate_context`, handed to the window shell, and never changes afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "src/context/assets.h"
#include "src/context/global_api_scripts.h"
#include "src/context/permissions.h"
#include "src/context/security_policy.h"
#include "src/context/semantic_version.h"
#include "src/context/window_icon.h"

namespace tessway {

inline constexpr std::string_view PRODUCT_NAME = "Calvion Tessway";
inline constexpr std::string_view VERSION_TEXT = "0.2.0";
inline constexpr std::string_view APP_IDENTIFIER = "com.calvion.tessway";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

static_assert(parse_semantic_version(VERSION_TEXT).has_value());

struct AppIdentity {
  std::string product_name;
  SemanticVersion version;
  // Names the storage directory, the keychain service and the single-instance guard.
  std::string identifier;
  // Package metadata only.
  std::string publisher;
  std::string description;
  std::string executable_name;
};

// The definition of a window. The members carry the window shell's setting names; a member left unset
// (nullopt) means the shell's own default.
struct WindowConfig {
  std::string label;
  std::string url;
  bool create = true;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> minWidth;
  std::optional<double> minHeight;
  std::optional<double> maxWidth;
  std::optional<double> maxHeight;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool alwaysOnTop = false;
  bool alwaysOnBottom = false;
  bool visibleOnAllWorkspaces = false;
  bool skipTaskbar = false;
  bool contentProtected = false;
  bool hiddenTitle = false;
  bool acceptFirstMouse = false;
  bool dragDropEnabled = true;
  bool zoomHotkeysEnabled = false;
  bool incognito = false;
  bool browserExtensionsEnabled = false;
  bool allowLinkPreview = true;
  bool generalAutofillEnabled = true;
  // Left to the shell: the page follows the system's appearance itself.
  std::optional<std::string> theme;
  std::optional<std::string> backgroundColor;
  std::optional<bool> devtools;
  std::optional<bool> backgroundThrottling;
  std::optional<std::string> userAgent;
};

struct BundleSettings {
  // Relative to the build configuration; its files are compiled into the asset table.
  std::string frontend_dist;
  // The agent runtime, installed beside the executable as "tessway-node".
  std::vector<std::string> external_bin;
  std::vector<std::string> icons;
};

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // 8-bit RGBA, rows top to bottom.
  std::span<const std::uint8_t> rgba;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool requireSignedVersion = true;

  boost::json::value to_json() const;
};

struct AppContext {
  AppIdentity identity;
  std::vector<WindowConfig> windows;
  SecurityPolicy security;
  BundleSettings bundle;
  // Per facility name, its settings; exactly one entry, "updater".
  std::map<std::string, boost::json::value, std::less<>> plugins;
  PermissionTable permissions;
  // Injected into every page, in order, ahead of the page's own scripts.
  GlobalApiScripts global_api_scripts;
  AssetSet assets;
  Image default_window_icon;

  // The window labelled `label`, or nullptr.
  const WindowConfig* window(std::string_view label) const;
};

// Builds the context around the compiled-in asset set. Performs no input or output; only allocates.
AppContext generate_context(AssetSet assets);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. On failure, the text
// to stop the program with ("unable to create thread with 8MiB stack: ..." when the thread cannot be
// started).
inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8 * 1024 * 1024;
std::variant<AppContext, std::string> generate_context_on_own_thread(AssetSet assets);

}  // namespace tessway
