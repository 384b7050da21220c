// The durations the program ships with. Every other test shortens them, so only this one sees them.
#include "src/main/timing.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tessway {
namespace {

using namespace std::chrono_literals;

TEST(ShippedTiming, IsSeventyFiveSecondsAnExchangeTwentyToShutDownThirtyBeforeTheFirstCheckAndSixHoursBetween) {
  struct Row {
    std::string_view what;
    std::chrono::milliseconds constant;
    std::chrono::milliseconds in_timing;
    std::chrono::milliseconds expected;
  };
  const Timing shipped{};
  const Row rows[] = {
      {"an agent exchange", REQUEST_TIMEOUT, shipped.request_timeout, 75s},
      {"the shutdown request", SHUTDOWN_TIMEOUT, shipped.shutdown_timeout, 20s},
      {"the wait for the first update check", FIRST_UPDATE_DELAY, shipped.first_update_delay, 30s},
      {"the wait between update checks", UPDATE_INTERVAL, shipped.update_interval, 6h},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.constant, row.expected) << row.what;
    EXPECT_EQ(row.in_timing, row.expected) << row.what;
  }
}

}  // namespace
}  // namespace tessway
