// An update found by the scheduled check is installed over the program's bundle and the program starts
// again from it. The release comes from the release server on loopback under a test authority, signed with
// a key of the test's own, which the test build takes instead of the built-in (empty) release values.
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "src/shell/updater/testing/release_fixture.h"
#include "tests/e2e/harness.h"

namespace tessway::e2e {
namespace {

namespace fs = std::filesystem;
namespace release = shell::updater::testing;

// The installed bundle: the program and its runtime (started through the test build's own files, which
// stay where the build put them) and a note of its version.
std::vector<release::TarEntry> release_entries() {
  using Kind = release::TarEntry::Kind;
  const std::string run_program = "#!/bin/sh\nexec \"" + (test_bundle() / PROGRAM_IN_BUNDLE).string() + "\" \"$@\"\n";
  const std::string run_node = "#!/bin/sh\nexec \"" + (test_bundle() / "Contents/MacOS/tessway-node").string() + "\" \"$@\"\n";
  return {
      {"Calvion Tessway.app/", Kind::folder, "", 0755},
      {"Calvion Tessway.app/Contents/", Kind::folder, "", 0755},
      {"Calvion Tessway.app/Contents/MacOS/", Kind::folder, "", 0755},
      {"Calvion Tessway.app/Contents/MacOS/calvion-tessway", Kind::file, run_program, 0755},
      {"Calvion Tessway.app/Contents/MacOS/tessway-node", Kind::file, run_node, 0755},
      {"Calvion Tessway.app/Contents/Resources/", Kind::folder, "", 0755},
      {"Calvion Tessway.app/Contents/Resources/release.txt", Kind::file, "0.3.0\n", 0644},
  };
}

// The test build's bundle at `bundle`, its program a file of its own there.
void install_test_bundle(const fs::path& bundle) {
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_directories(bundle / "Contents/Resources");
  std::error_code failed;
  fs::create_hard_link(test_bundle() / PROGRAM_IN_BUNDLE, bundle / PROGRAM_IN_BUNDLE, failed);
  if (failed) fs::copy_file(test_bundle() / PROGRAM_IN_BUNDLE, bundle / PROGRAM_IN_BUNDLE);
  fs::create_symlink(test_bundle() / "Contents/MacOS/tessway-node", bundle / "Contents/MacOS/tessway-node");
  fs::copy(test_bundle() / "Contents/Resources/sidecar", bundle / "Contents/Resources/sidecar", fs::copy_options::recursive);
}

using Update = ProgramTest;

TEST_F(Update, AnInstalledUpdateStartsTheProgramAgainFromTheNewBundle) {
  std::optional<release::ReleaseSuite> suite(std::in_place, "e2e-update");
  const std::string artifact_name = "calvion-tessway-0.3.0.tar.gz";
  const std::vector<std::uint8_t> artifact = release::make_tarball(release_entries());
  fs::create_directories(suite->site());
  const fs::path artifact_file = suite->site() / artifact_name;
  release::write_file(artifact_file, release::as_text(artifact));
  release::write_file(suite->site() / "latest.json",
                      release::latest_json("0.3.0", suite->server.url(artifact_name), suite->keys.sign(artifact_file)));

  // The agent's release policy allows exactly this artifact.
  json::Object policy{{"files", json::Array{json::Object{{"sha512", release::sha512_base64(artifact)}, {"url", artifact_name}}}},
                      {"version", "0.3.0"}};
  const std::string policy_reply = "{\"id\":{{id}},\"result\":" + json::to_text(policy).value() + "}\n";
  AgentLog log(json::Array{json::Object{{"method", "releasePolicy"}, {"action", "raw"}, {"text", policy_reply}}});

  const fs::path bundle = fs::path(std::getenv("HOME")) / "Applications/Calvion Tessway.app";
  install_test_bundle(bundle);
  const fs::path once = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "release-once";
  std::ofstream(once) << "once";
  const pid_t program = launch({}, {{"first_update_delay_ms", 0},
                                    {"release", json::Object{{"signing_key", suite->keys.public_key()},
                                                             {"location", suite->server.url()},
                                                             {"ca_file", release::test_pki().ca_file.string()},
                                                             {"once", once.string()}}}},
                               bundle);
  // The check starts at once; the page may not even be loaded before the program starts again.
  std::unique_ptr<Control> control = control_->accept();
  ASSERT_TRUE(control);
  EXPECT_EQ(control->pid(), program);

  // The check stops the agent before it replaces the bundle; then the program ends and starts again.
  log.wait_for("stop");
  const std::optional<int> status = processes_->wait_for(program);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  std::unique_ptr<Control> again = control_->accept();
  ASSERT_TRUE(again);
  EXPECT_NE(again->pid(), program);
  EXPECT_EQ(release::read_file(bundle / "Contents/Resources/release.txt"), "0.3.0\n");
  EXPECT_FALSE(fs::exists(bundle / "Contents/Resources/sidecar")) << "the old bundle is still in place";
  // Its own agent: a second "initialize", again with id 1.
  const std::vector<json::Value> requests = log.wait_for("initialize", 2);
  const auto second_initialize = std::find_if(requests.rbegin(), requests.rend(), [](const json::Value& request) {
    return json::get(request, "method") == json::Value("initialize");
  });
  ASSERT_NE(second_initialize, requests.rend());
  EXPECT_EQ(json::get(*second_initialize, "id"), json::Value(1));

  // The program that started again checks no more (its release values are the built-in, empty ones) and
  // quits cleanly.
  EXPECT_TRUE(again->call({{"op", "loaded"}, {"window", "main"}}));
  ASSERT_EQ(::kill(again->pid(), SIGTERM), 0);
  expect_exit_code_zero(again->pid());
  EXPECT_EQ(json::get(log.requests().back(), "method"), json::Value("shutdown"));
  EXPECT_EQ(count_of(log.requests(), "releasePolicy"), 1u);
  suite.reset();
  EXPECT_TRUE(processes_->wait_for_all()) << "something the program started is still running";
}

}  // namespace
}  // namespace tessway::e2e
