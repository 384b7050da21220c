// The default window icon, which the tray uses too.
#pragma once

#include <array>
#include <cstdint>

namespace tessway {

inline constexpr std::uint32_t WINDOW_ICON_SIZE = 32;
// 8-bit RGBA, rows top to bottom: 4,096 bytes.
using WindowIconPixels = std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4>;

// A dark green square carrying the brand mark in a light colour; derived at build time from
// dist/renderer/calvion-mark.png by tools/window_icon (generated code).
extern const WindowIconPixels DEFAULT_WINDOW_ICON;

}  // namespace tessway
