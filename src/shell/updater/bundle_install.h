// Installing a release: the gzip-compressed tarball of an application bundle, extracted safely beside the
// installed bundle and swapped in with one rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "src/base/result.h"

namespace tessway::shell::updater {

// More than this many bytes of file content in one archive fails the installation.
inline constexpr std::uint64_t MAX_EXTRACTED_BYTES = 4ull << 30;
// Following one symbolic link through the extracted tree may pass through at most this many links (the
// system's own limit); more is a loop.
inline constexpr int MAX_LINK_HOPS = 40;

// The bundle that holds `executable` as <bundle>/Contents/MacOS/<executable>; nullopt when it lies
// anywhere else.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

enum class SwapMethod {
  // One atomic exchange of the two folders; where the file system cannot, the next method.
  exchange,
  // The old bundle is renamed aside, the new one into its place, and the old one back should that fail.
  move_aside,
};

// Replaces the folder `bundle` with the bundle in `artifact`. The archive holds one top-level folder (its
// name is not used) in which Contents/MacOS/<executable_name> is a regular file. Entries may only be
// folders, regular files, hard links to other entries and symbolic links; an absolute name, a ".." in a
// name or a write through a link fails the installation, and so does any link of the extracted tree that,
// followed link by link, leads out of the bundle. The archive is extracted into a new hidden folder beside
// `bundle`, swapped in, and the old bundle removed afterwards. On any failure `bundle` is left as it was
// and nothing stays beside it. Such folders that installs of `bundle` killed midway left behind are removed
// first, however deep or many, but for any file system mounted inside them; the folder of an install running
// at the same time is left alone. No lock that another process holds makes the install wait.
Result<void> install_bundle(std::span<const std::uint8_t> artifact, const std::filesystem::path& bundle,
                            std::string_view executable_name, SwapMethod method = SwapMethod::exchange);

}  // namespace tessway::shell::updater
