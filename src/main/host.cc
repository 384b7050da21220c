/*
 * Builds a Host whose five parts start empty, with the initial update status and both flags false,
 * plus three flag operations.
 */
#include "src/main/host.h"

namespace tessway {

Host make_host() {
  return Host{
      std::make_shared<Mutex<std::optional<AgentConnection>>>(),
      std::make_shared<Mutex<std::optional<std::string>>>(),
      std::make_shared<Mutex<std::string>>(std::string(INITIAL_UPDATE_STATUS)),
      std::make_shared<std::atomic<bool>>(false),
      std::make_shared<std::atomic<bool>>(false),
  };
}

// exchange returns the old value, so of racing claimers only the first sees false.
bool claim(std::atomic<bool>& flag) { return !flag.exchange(true, std::memory_order_acq_rel); }

void clear(std::atomic<bool>& flag) { flag.store(false, std::memory_order_release); }

bool read(const std::atomic<bool>& flag) { return flag.load(std::memory_order_acquire); }

}  // namespace tessway
