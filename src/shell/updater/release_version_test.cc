// Versions as release metadata gives them: read and written back whole, and ordered by precedence.
#include "src/shell/updater/release_version.h"

#include <gtest/gtest.h>

namespace tessway::shell::updater {
namespace {

// A text that does not parse is reported as a failure, and a default version is returned so the
// test goes on with the remaining cases.
ReleaseVersion version(std::string_view text) {
  const auto parsed = parse_release_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(ReleaseVersion{});
}

TEST(ReleaseVersion, AVersionIsWrittenBackWholeAsItWasRead) {
  // Among these, a major number of 18446744073709551615 is accepted while one more is refused
  // below, and a 23-digit pre-release identifier round-trips, since identifiers are kept as text.
  for (const char* text : {"0.3.0", "0.3.0-beta.1", "0.3.0+build.5", "0.3.0-beta.1+build.5", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0--", "1.0.0-0A.is.legal",
                           "1.0.0-alpha+001", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                           "1.0.0+21AF26D3----117B344092BD", "18446744073709551615.0.0-99999999999999999999999"}) {
    EXPECT_EQ(version(text).to_string(), text);
  }
  const auto parsed = version("0.3.0-beta.1+build.5");
  EXPECT_EQ(parsed.core, (SemanticVersion{0, 3, 0}));
  EXPECT_EQ(parsed.pre_release, (std::vector<std::string>{"beta", "1"}));
  EXPECT_EQ(parsed.build, (std::vector<std::string>{"build", "5"}));
}

TEST(ReleaseVersion, WhatIsNotAVersionIsRefused) {
  // These cover leading zeros, a "v" prefix, surrounding spaces, empty identifiers, characters
  // other than ASCII letters, digits and "-" (such as the UTF-8 bytes of accented letters), and a
  // trailing newline.
  for (const char* text : {"", "0.3", "0.3.0.1", "01.3.0", "0.03.0", "0.3.00", "v0.3.0", " 0.3.0", "0.3.0 ",
                           "0.3.0-", "0.3.0+", "0.3.0-+build", "0.3.0-beta.", "0.3.0-.beta", "0.3.0-beta..1",
                           "0.3.0+build..5", "0.3.0+build.", "0.3.0-01", "0.3.0-beta.007", "0.3.0-00",
                           "0.3.0-beta_1", "0.3.0-beta 1", "0.3.0+build+5", "0.3.0+b\xc3\xa9ta", "0.3.0-\xce\xb2",
                           "18446744073709551616.0.0", "-0.3.0", "+0.3.0", "0.3.0\n"}) {
    EXPECT_FALSE(parse_release_version(text)) << text;
  }
}

TEST(ReleaseVersion, VersionsAreOrderedByPrecedence) {
  // Each is older than the next.
  const char* ascending[] = {
      "0.9.99",          "1.0.0-0",         "1.0.0-1",        "1.0.0-2",          "1.0.0-10",
      "1.0.0-99999999999999999999",         "1.0.0-0a",       "1.0.0-A",          "1.0.0-Z",
      "1.0.0-a",         "1.0.0-alpha",     "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2",    "1.0.0-beta.11",   "1.0.0-rc.1",     "1.0.0",            "1.0.1-alpha",
      "1.0.1",           "1.1.0",           "2.0.0",          "10.0.0",
  };
  // Every pair is compared, each version with itself too, so the order is checked in both
  // directions and equality holds only on the diagonal: "1.0.0-10" follows "1.0.0-2" as numbers, a
  // numeric identifier comes before "0a", and "A" < "Z" < "a" by ASCII.
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " against " + ascending[j]);
      const ReleaseVersion a = version(ascending[i]);
      const ReleaseVersion b = version(ascending[j]);
      EXPECT_EQ(a < b, i < j);
      EXPECT_EQ(a == b, i == j);
    }
  }
}

TEST(ReleaseVersion, TheBuildPartTakesNoPartInPrecedence) {
  EXPECT_EQ(version("1.0.0+a"), version("1.0.0+b"));
  EXPECT_EQ(version("1.0.0+a"), version("1.0.0"));
  EXPECT_EQ(version("1.0.0-rc.1+z"), version("1.0.0-rc.1+a.b"));
  EXPECT_LT(version("1.0.0-rc.1+z"), version("1.0.0+a"));
  // A version built directly with empty parts equals the parsed one whose build part is not empty.
  EXPECT_EQ(version("0.2.0+build.9"), (ReleaseVersion{SemanticVersion{0, 2, 0}, {}, {}}));
}

}  // namespace
}  // namespace tessway::shell::updater
