// Installing a bundle from a tarball: the swap, and every archive that must leave the installed bundle as
// it was with nothing left beside it.
#include "src/shell/updater/bundle_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/shell/updater/testing/release_fixture.h"

namespace tessway::shell::updater {
namespace {

namespace fs = std::filesystem;
using testing::bundle_entries;
using testing::make_bundle;
using testing::make_tarball;
using testing::snapshot;
using testing::TarEntry;
using K = TarEntry::Kind;

class BundleInstall : public ::testing::Test {
 protected:
  testing::TempDir folder{"bundle-install"};
  fs::path applications = folder.path() / "Applications";
  fs::path bundle = applications / "Calvion Tessway.app";

  void SetUp() override { make_bundle(bundle, "0.2.0"); }

  // The installed bundle when nothing was installed: the one made in SetUp, alone in its folder.
  void expect_untouched(const std::map<std::string, std::string>& before) {
    EXPECT_EQ(snapshot(applications), before);
  }
  static std::vector<TarEntry> with(std::vector<TarEntry> entries, std::vector<TarEntry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
  }
};

TEST_F(BundleInstall, TheNewBundleTakesTheOldOnesPlaceAndTheOldOneIsGone) {
  for (const SwapMethod method : {SwapMethod::exchange, SwapMethod::move_aside}) {
    SCOPED_TRACE(method == SwapMethod::exchange ? "exchange" : "move aside");
    fs::remove_all(bundle);
    make_bundle(bundle, "0.2.0");
    // The top-level folder's name in the archive does not matter.
    const auto artifact = make_tarball(with(bundle_entries("./calvion-tessway-0.3.0", "0.3.0"),
                                            {{"calvion-tessway-0.3.0/Contents/Resources/sidecar/new.cjs",
                                              K::file, "new"},
                                             {"calvion-tessway-0.3.0/Contents/MacOS/node-link", K::symlink,
                                              "tessway-node"},
                                             {"calvion-tessway-0.3.0/Contents/Resources/agent-link", K::hardlink,
                                              "calvion-tessway-0.3.0/Contents/Resources/sidecar/agent.cjs"},
                                             // A link that reaches its target through another one.
                                             {"calvion-tessway-0.3.0/Contents/Resources/a/top", K::symlink, "../../.."},
                                             {"calvion-tessway-0.3.0/Contents/Resources/a/runtime", K::symlink,
                                              "top/Contents/MacOS/tessway-node"}}));
    const auto installed = install_bundle(artifact, bundle, "calvion-tessway", method);
    ASSERT_TRUE(installed.ok()) << installed.error();

    const auto now = snapshot(bundle);
    EXPECT_EQ(now.at("Contents/MacOS/calvion-tessway"), "#!/bin/sh\necho calvion-tessway 0.3.0\n");
    EXPECT_EQ(now.at("Contents/Resources/sidecar/new.cjs"), "new");
    EXPECT_EQ(now.at("Contents/MacOS/node-link"), "link -> tessway-node");
    EXPECT_EQ(now.at("Contents/Resources/agent-link"), "// agent 0.3.0\n");
    EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/a/runtime"), "#!/bin/sh\necho tessway-node 0.3.0\n");
    EXPECT_TRUE((fs::status(bundle / "Contents/MacOS/calvion-tessway").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    // Nothing but the bundle is left in its folder.
    EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(applications), fs::directory_iterator()),
                ::testing::ElementsAre(bundle));
  }
}

TEST_F(BundleInstall, ABundleWhoseFolderIsReachedThroughALinkIsReplaced) {
  fs::create_directory_symlink(applications, folder.path() / "linked");
  const fs::path linked_bundle = folder.path() / "linked" / bundle.filename();
  const auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  const auto installed = install_bundle(artifact, linked_bundle, "calvion-tessway");
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/calvion-tessway"), "#!/bin/sh\necho calvion-tessway 0.3.0\n");
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(applications), fs::directory_iterator()),
              ::testing::ElementsAre(bundle));
}

TEST_F(BundleInstall, AnUnsafeOrIncompleteArchiveLeavesTheBundleAsItWas) {
  const auto good = bundle_entries("New.app", "0.3.0");
  // Links that each stay inside the bundle as text but lead out through the one before: from this folder, B
  // is the bundle, A the folder it lies in, C the folder above that.
  const std::string deep = "New.app/Contents/Resources/a/b/";
  const std::vector<TarEntry> chain = {
      {deep + "B", K::symlink, "../../../.."}, {deep + "A", K::symlink, "B/.."}, {deep + "C", K::symlink, "A/.."}};
  const std::string installed_executable = deep + "C/Calvion Tessway.app/Contents/MacOS/calvion-tessway";
  const struct {
    const char* name;
    std::vector<std::uint8_t> artifact;
  } cases[] = {
      {"not an archive", testing::as_bytes("not a tarball")},
      {"empty archive", make_tarball({})},
      {"a parent step", make_tarball(with(good, {{"New.app/../escaped", K::file, "x"}}))},
      {"a parent step inside", make_tarball(with(good, {{"New.app/Contents/../../escaped", K::file, "x"}}))},
      {"an absolute name", make_tarball(with(good, {{"/tmp/tessway-absolute-entry", K::file, "x"}}))},
      {"a link out of the bundle", make_tarball(with(good, {{"New.app/Contents/out", K::symlink, "../../.."}}))},
      {"an absolute link", make_tarball(with(good, {{"New.app/Contents/etc", K::symlink, "/etc"}}))},
      {"a top-level link", make_tarball({{"New.app", K::symlink, "elsewhere"}})},
      {"a loop of links",
       make_tarball(with(good, {{"New.app/Contents/x", K::symlink, "y"}, {"New.app/Contents/y", K::symlink, "x"}}))},
      {"a file written through a link",
       make_tarball(with(good, {{"New.app/Contents/up", K::symlink, ".."},
                                {"New.app/Contents/up/through", K::file, "x"}}))},
      {"a chain of links out of the bundle", make_tarball(with(good, chain))},
      {"a link moved out of the bundle by a hard link",
       make_tarball(with(good, {{deep + "B", K::symlink, "../../../.."},
                                {"New.app/Contents/B", K::hardlink, deep + "B"}}))},
      {"a file written through a chain of links",
       make_tarball(with(with(good, chain), {{deep + "C/escaped", K::file, "x"}}))},
      {"a file written over a link that leads out",
       make_tarball(with(with(good, chain), {{deep + "D", K::symlink, installed_executable},
                                             {deep + "D", K::file, "replaced"}}))},
      {"a hard link through a chain of links",
       make_tarball(with(with(good, chain), {{"New.app/Contents/h", K::hardlink, installed_executable}}))},
      {"a hard link out of the bundle",
       make_tarball(with(good, {{"New.app/Contents/passwd", K::hardlink, "/etc/passwd"}}))},
      {"a hard link with a parent step",
       make_tarball(with(good, {{"New.app/Contents/h", K::hardlink, "New.app/../x"}}))},
      {"a fifo", make_tarball(with(good, {{"New.app/Contents/pipe", K::fifo, ""}}))},
      {"two top-level folders", make_tarball(with(good, {{"Other.app/file", K::file, "x"}}))},
      {"no executable", make_tarball({{"New.app/Contents/MacOS/tessway-node", K::file, "x", 0755}})},
      {"the executable a link",
       make_tarball({{"New.app/Contents/MacOS/real", K::file, "x", 0755},
                     {"New.app/Contents/MacOS/calvion-tessway", K::symlink, "real"}})},
      {"the executable a folder", make_tarball({{"New.app/Contents/MacOS/calvion-tessway/", K::folder, ""}})},
  };
  const auto before = snapshot(folder.path());
  for (const auto& c : cases) {
    for (const SwapMethod method : {SwapMethod::exchange, SwapMethod::move_aside}) {
      EXPECT_FALSE(install_bundle(c.artifact, bundle, "calvion-tessway", method).ok()) << c.name;
      EXPECT_EQ(snapshot(folder.path()), before) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/tessway-absolute-entry"));
  EXPECT_FALSE(fs::exists(folder.path() / "escaped"));
}

TEST_F(BundleInstall, ACutOffArchiveLeavesTheBundleAsItWas) {
  auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  artifact.resize(artifact.size() / 2);
  const auto before = snapshot(applications);
  EXPECT_FALSE(install_bundle(artifact, bundle, "calvion-tessway").ok());
  expect_untouched(before);
}

TEST_F(BundleInstall, AMissingBundleIsNotReplaced) {
  const auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  EXPECT_FALSE(install_bundle(artifact, applications / "Missing.app", "calvion-tessway").ok());
  EXPECT_FALSE(fs::exists(applications / "Missing.app"));
}

TEST(BundleOf, TheBundleIsThreeLevelsAboveTheExecutableInsideContentsAndMacOS) {
  EXPECT_EQ(bundle_of("/Applications/T.app/Contents/MacOS/calvion-tessway"), fs::path("/Applications/T.app"));
  EXPECT_EQ(bundle_of("/opt/tessway/bin/calvion-tessway"), std::nullopt);
  EXPECT_EQ(bundle_of("/Applications/T.app/Contents/calvion-tessway"), std::nullopt);
  EXPECT_EQ(bundle_of("calvion-tessway"), std::nullopt);
}

}  // namespace
}  // namespace tessway::shell::updater
