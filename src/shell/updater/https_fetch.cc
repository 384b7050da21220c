/*
 * Runs a single HTTPS GET through libcurl and hands back the body bytes or an error text.
 * fetch_blocking sets up one easy handle with the Transfer record as the user pointer of both
 * callbacks. on_data appends each chunk to the body and stops the transfer once the size cap would
 * be passed. on_progress polls the abandonment flag so a waiting transfer can quit early. fetch
 * runs the same work on another thread through run_off_thread.
 */
#include "src/shell/updater/https_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tessway::shell::updater {
namespace {

// Shared state between fetch_blocking and both callbacks. It lives on fetch_blocking's stack for
// the whole of curl_easy_perform.
struct Transfer {
  std::vector<std::uint8_t> body;
  std::size_t max_bytes = 0;
  bool too_large = false;
  const Abandoned* abandoned = nullptr;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Written as a subtraction so that body.size() + n cannot overflow. body never exceeds
  // max_bytes, so the difference cannot wrap. With max 10 and 8 bytes held, a 3-byte chunk gives 3
  // > 2 and is refused.
  if (n > transfer.max_bytes - transfer.body.size()) {
    transfer.too_large = true;
    return 0;  // anything but n aborts the transfer
  }
  transfer.body.insert(transfer.body.end(), data, data + n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<Transfer*>(user);
  // A nonzero return makes libcurl abort the transfer, so setting the flag ends a blocked perform
  // at the next progress call.
  return transfer.abandoned->get()->load(std::memory_order_acquire) ? 1 : 0;
}

void global_init_once() {
  static std::once_flag once;
  // curl_global_init runs once per process, and threads that arrive first together wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<std::vector<std::uint8_t>> fetch_blocking(const FetchRequest& request, const Abandoned& abandoned) {
  global_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return MessageError{"cannot start a transfer"};
  Transfer transfer;
  transfer.max_bytes = request.max_bytes;
  transfer.abandoned = &abandoned;
  CURL* h = curl.get();
  // A value of 0 for CURLOPT_TIMEOUT_MS would mean no limit, so anything below 1 ms is raised to 1
  // ms. For example, a 0 ms request still times out.
  const auto timeout_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count()));
  bool set = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             // Signals would reach whichever thread of the program they liked; the time-out works without.
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
  if (set && !request.trust.ca_file.empty()) {
    // Only this file: the directory of system certificates is switched off too.
    set = curl_easy_setopt(h, CURLOPT_CAINFO, request.trust.ca_file.c_str()) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (!set) return MessageError{"cannot set up the transfer"};

  const CURLcode code = curl_easy_perform(h);
  // Checked before the code because refusing a chunk surfaces as a plain write error; the flag
  // gives the specific cause.
  if (transfer.too_large) return MessageError{"the response is too large"};
  if (code == CURLE_OPERATION_TIMEDOUT) return MessageError{"the transfer timed out"};
  if (code != CURLE_OK) return MessageError{std::string("the transfer failed: ") + curl_easy_strerror(code)};
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 301 ends here as "the server answered 301".
  if (status < 200 || status > 299) return MessageError{"the server answered " + std::to_string(status)};
  return std::move(transfer.body);
}

// The request is moved into the job, so it outlives the caller's copy while the other thread
// works.
Task<Result<std::vector<std::uint8_t>>> fetch(FetchRequest request) {
  return run_off_thread<std::vector<std::uint8_t>>(
      [request = std::move(request)](Abandoned abandoned) { return fetch_blocking(request, abandoned); });
}

}  // namespace tessway::shell::updater
