#include "src/main/host.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

TEST(Host, ClonesShareEveryPart) {
  Host host = make_host();
  Host clone = host;
  EXPECT_EQ(clone.agent, host.agent);
  EXPECT_EQ(clone.startup_error, host.startup_error);
  EXPECT_EQ(clone.update_status, host.update_status);
  ASSERT_TRUE(claim(*clone.updating));
  EXPECT_TRUE(read(*host.updating));
  clear(*host.updating);
  EXPECT_FALSE(read(*clone.updating));
}

TEST(Host, ExactlyOneOfManySimultaneousClaimsWins) {
  Host host = make_host();
  for (int round = 0; round < 50; ++round) {
    clear(*host.updating);
    std::atomic<int> winners = 0;
    std::vector<std::thread> claimers;
    for (int i = 0; i < 8; ++i)
      claimers.emplace_back([&, clone = host] {
        if (claim(*clone.updating)) ++winners;
      });
    for (auto& t : claimers) t.join();
    EXPECT_EQ(winners, 1);
  }
}

}  // namespace
}  // namespace tessway
