#include "src/context/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace tessway {

const AssetRow* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), key,
                             [](const AssetRow& row, std::string_view k) { return row.key < k; });
  if (it == rows_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const AssetRow* row = find(key);
  if (row == nullptr) return std::nullopt;
  return decompress(*row);
}

std::optional<std::vector<std::uint8_t>> decompress(const AssetRow& row) {
  std::vector<std::uint8_t> out(row.size);
  // The decoder fails when the stream would need more room than the recorded size, and reports how
  // much it wrote, so a stream that is too short or too long is caught either way.
  std::size_t written = out.size();
  const auto result =
      BrotliDecoderDecompress(row.brotli.size(), row.brotli.data(), &written, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != row.size) return std::nullopt;
  return out;
}

std::vector<std::string_view> CspHashes::for_document(std::string_view key) const {
  std::vector<std::string_view> out(global.begin(), global.end());
  for (const auto& doc : per_document) {
    if (doc.key == key) out.insert(out.end(), doc.hashes.begin(), doc.hashes.end());
  }
  return out;
}

}  // namespace tessway
