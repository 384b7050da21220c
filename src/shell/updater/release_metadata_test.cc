// Reading "latest.json": what is offered, what is not newer, and what is not metadata at all.
#include "src/shell/updater/release_metadata.h"

#include <gtest/gtest.h>

namespace tessway::shell::updater {
namespace {

// The running version that every case compares against.
constexpr SemanticVersion RUNNING{0, 2, 0};

// Builds metadata with the version text and the raw platforms JSON spliced in unchanged.
std::string metadata(std::string_view version, std::string_view platforms) {
  return R"({"version":")" + std::string(version) +
         R"(","notes":"Fixes","pub_date":"2025-01-31T12:00:00Z","platforms":)" + std::string(platforms) + "}";
}

// An entry only for the linux-x86_64 key, which every read in this file asks for.
const std::string THIS_PLATFORM =
    R"({"linux-x86_64":{"url":"https://example.test/r/app.tar.gz","signature":"sig"}})";

TEST(ReleaseMetadata, ANewerReleaseIsOfferedWithItsUrlAndSignature) {
  const auto read = read_release_metadata(metadata("0.3.0", THIS_PLATFORM), "linux-x86_64", RUNNING);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read.value());
  EXPECT_EQ(read.value()->version.to_string(), "0.3.0");
  EXPECT_EQ(read.value()->url, "https://example.test/r/app.tar.gz");
  EXPECT_EQ(read.value()->signature, "sig");
}

// The url is only checked to be a URI with a scheme and is never normalised: case, fragment, dot
// segment, percent-encoding and query all survive byte for byte.
TEST(ReleaseMetadata, TheArtifactUrlIsKeptAsWritten) {
  for (const char* url : {"HTTPS://Example.test/r/app.tar.gz", "https://example.test/r/app.tar.gz#top",
                          "https://example.test/r/./app%2etar.gz?x=1"}) {
    const auto read = read_release_metadata(
        metadata("0.3.0", R"({"linux-x86_64":{"url":")" + std::string(url) + R"(","signature":"s"}})"), "linux-x86_64",
        RUNNING);
    ASSERT_TRUE(read.ok()) << url << ": " << read.error();
    ASSERT_TRUE(read.value());
    EXPECT_EQ(read.value()->url, url);
  }
}

// Pre-release and build parts are kept. 0.2.1-alpha is offered because its core version is above
// 0.2.0, even though it is a pre-release.
TEST(ReleaseMetadata, ANewerVersionIsWrittenBackWholeWithoutALeadingV) {
  const std::pair<const char*, const char*> cases[] = {
      {"v1.0.0", "1.0.0"},
      {"0.3.0-beta.1", "0.3.0-beta.1"},
      {"v0.3.0-rc.1+build.5", "0.3.0-rc.1+build.5"},
      {"0.2.1-alpha", "0.2.1-alpha"},
      {"1.0.0+20250131", "1.0.0+20250131"},
  };
  for (const auto& [written, offered] : cases) {
    const auto read = read_release_metadata(metadata(written, THIS_PLATFORM), "linux-x86_64", RUNNING);
    ASSERT_TRUE(read.ok()) << written << ": " << read.error();
    ASSERT_TRUE(read.value()) << written;
    EXPECT_EQ(read.value()->version.to_string(), offered);
  }
}

// The platforms value is null here. These reads succeed only because the version comparison
// returns before the platform entry is read.
TEST(ReleaseMetadata, TheSameOrAnOlderVersionOffersNothingWhateverItsPlatforms) {
  for (const char* version : {"0.2.0", "v0.2.0", "0.1.99", "0.0.1", "0.2.0+build.9", "0.2.0-rc.1", "0.1.0-beta"}) {
    const auto read = read_release_metadata(metadata(version, "null"), "linux-x86_64", RUNNING);
    ASSERT_TRUE(read.ok()) << version << ": " << read.error();
    EXPECT_FALSE(read.value()) << version;
  }
}

// Each case must fail, not give an empty offer; every version that parses here is newer than
// 0.2.0, so missing platform data is an error. A relative url or one with a space fails the URI
// parse, and text after the object fails the JSON parse.
TEST(ReleaseMetadata, WhatIsNotUsableMetadataFails) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "latest"},
      {"an array", "[]"},
      {"no version", R"({"platforms":{}})"},
      {"a numeric version", R"({"version":3,"platforms":{}})"},
      {"two parts", metadata("0.3", THIS_PLATFORM)},
      {"an empty pre-release", metadata("0.3.0-", THIS_PLATFORM)},
      {"a pre-release with a leading zero", metadata("0.3.0-beta.01", THIS_PLATFORM)},
      {"an empty identifier", metadata("0.3.0-beta..1", THIS_PLATFORM)},
      {"an empty build", metadata("0.3.0+", THIS_PLATFORM)},
      {"two v", metadata("vv0.3.0", THIS_PLATFORM)},
      {"a capital V", metadata("V0.3.0", THIS_PLATFORM)},
      {"leading zero", metadata("0.03.0", THIS_PLATFORM)},
      {"no platforms", R"({"version":"0.3.0"})"},
      {"another platform only",
       metadata("0.3.0", R"({"darwin-aarch64":{"url":"https://example.test/a","signature":"s"}})")},
      {"no url", metadata("0.3.0", R"({"linux-x86_64":{"signature":"s"}})")},
      {"no signature", metadata("0.3.0", R"({"linux-x86_64":{"url":"https://example.test/a"}})")},
      {"a relative url", metadata("0.3.0", R"({"linux-x86_64":{"url":"/r/app.tar.gz","signature":"s"}})")},
      {"a url with a space",
       metadata("0.3.0", R"({"linux-x86_64":{"url":"https://example.test/a b","signature":"s"}})")},
      {"trailing text", metadata("0.3.0", THIS_PLATFORM) + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_release_metadata(c.text, "linux-x86_64", RUNNING).ok()) << c.name;
  }
}

}  // namespace
}  // namespace tessway::shell::updater
