// The page's files, compiled in brotli-compressed, and the script hashes its security policy names.
//
// The rows are made at build time by tools/embed_assets from every file of dist/renderer; nothing is
// read from disk at run time. The generated rows are sorted by key, so a lookup is a binary search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessway {

struct AssetRow {
  // The file's path below dist/renderer with "/" in front, e.g. "/app.js"; compared byte for byte.
  std::string_view key;
  // The file's bytes as one brotli stream.
  std::span<const std::uint8_t> brotli;
  // The file's size before compression, so a decompression can be checked to be complete.
  std::size_t size = 0;
};

class AssetTable {
 public:
  AssetTable() = default;
  // `rows` must be sorted by key in byte order, with no key twice.
  explicit AssetTable(std::span<const AssetRow> rows) : rows_(rows) {}

  std::span<const AssetRow> rows() const { return rows_; }

  // The row with exactly this key, or nullptr.
  const AssetRow* find(std::string_view key) const;

  // The file's bytes, freshly decompressed; nullopt when the key is not in the table (or, which a
  // correct build never produces, when its stream does not decompress to the recorded size).
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

 private:
  std::span<const AssetRow> rows_;
};

// Decompresses one row into a new buffer.
std::optional<std::vector<std::uint8_t>> decompress(const AssetRow& row);

struct DocumentHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// Script hashes, each "'sha256-" + base64 of the SHA-256 of a script file + "'".
struct CspHashes {
  // One per script file of the page, in load order: native.js, then app.js.
  std::span<const std::string_view> global;
  // A document's own hashes (for inline scripts); every document of this page has none.
  std::span<const DocumentHashes> per_document;

  // The global hashes followed by the document's own.
  std::vector<std::string_view> for_document(std::string_view key) const;
};

// What the build compiles in: the table and its hashes.
struct AssetSet {
  AssetTable table;
  CspHashes hashes;
};

// The page of dist/renderer, as compiled in (generated code).
AssetSet embedded_asset_set();

}  // namespace tessway
