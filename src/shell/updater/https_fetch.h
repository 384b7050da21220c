// One HTTPS GET with libcurl: https only, no redirects followed, a 2xx status required, the whole
// transfer within a time-out, the body capped in size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "src/base/result.h"
#include "src/shell/updater/off_thread.h"

namespace tessway::shell::updater {

// Which certificate authorities a transfer trusts.
struct TlsTrust {
  // Empty: the system's trust store. Otherwise only the authorities in this PEM file.
  std::filesystem::path ca_file;
};

struct FetchRequest {
  std::string url;
  std::chrono::milliseconds timeout;
  // A larger body fails the transfer.
  std::size_t max_bytes;
  TlsTrust trust;
};

// Blocks for the transfer; gives up early once `abandoned` is set. The failure text names the cause
// (for tests; the update flow shows its own texts).
Result<std::vector<std::uint8_t>> fetch_blocking(const FetchRequest& request, const Abandoned& abandoned);

// The same on a thread of its own.
Task<Result<std::vector<std::uint8_t>>> fetch(FetchRequest request);

}  // namespace tessway::shell::updater
