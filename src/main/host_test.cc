#include "src/main/host.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/base/deadline.h"

namespace tessway {
namespace {

TEST(Host, StartsEmptyWithTheUnsignedReleaseStatus) {
  Runtime runtime(1);
  Host host = make_host();
  runtime.run([&]() -> Task<void> {
    EXPECT_FALSE((co_await host.agent->lock())->has_value());
    EXPECT_FALSE((co_await host.startup_error->lock())->has_value());
    EXPECT_EQ(*co_await host.update_status->lock(), "Automatic updates will be available with a signed release.");
  }());
  EXPECT_FALSE(read(*host.updating));
  EXPECT_FALSE(read(*host.quitting));
}

// What is written through one clone's parts is what the other clone finds, a lock taken through one is
// held for the other, and a flag claimed through one is already set for the other.
TEST(Host, ClonesShareEveryPart) {
  Runtime runtime(2);
  Host host = make_host();
  Host clone = host;
  runtime.run([&]() -> Task<void> {
    *co_await clone.startup_error->lock() = "failed";
    *co_await clone.update_status->lock() = "Checked";
    auto held = co_await clone.agent->lock();
    EXPECT_FALSE(co_await with_deadline(host.agent->lock(), std::chrono::steady_clock::now() + 5ms));
    held.unlock();
    EXPECT_EQ(*co_await host.startup_error->lock(), std::optional<std::string>("failed"));
    EXPECT_EQ(*co_await host.update_status->lock(), "Checked");
  });
  ASSERT_TRUE(claim(*clone.updating));
  EXPECT_TRUE(read(*host.updating));
  EXPECT_FALSE(claim(*host.updating));
  clear(*host.updating);
  EXPECT_FALSE(read(*clone.updating));
  ASSERT_TRUE(claim(*host.quitting));
  EXPECT_FALSE(claim(*clone.quitting));
  EXPECT_TRUE(read(*clone.quitting));
}

}  // namespace
}  // namespace tessway
