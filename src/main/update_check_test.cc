// The update check end to end: the stand-in agent answering the release policy, "stop" and "resume", a
// real HTTPS release server on loopback trusting a test authority, releases signed by minisign, and an
// installed bundle on disk that only a fully verified release may replace.
#include "src/main/update_check.h"

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "native/agent_pipe/agent_connection.h"
#include "src/main/agent_slot.h"
#include "src/shell/testing/fake_app.h"
#include "src/shell/updater/https_updater.h"
#include "src/shell/updater/testing/release_fixture.h"

namespace tessway {
namespace {

namespace fs = std::filesystem;
namespace fixture = shell::updater::testing;
namespace reasons = update_reasons;
using namespace std::chrono_literals;
using fixture::SignatureForm;
using ::testing::ElementsAre;

const bool broken_pipe_ignored = (ignore_broken_pipe_signal(), true);

constexpr std::string_view ARTIFACT = "calvion-tessway.tar.gz";

std::string unavailable(std::string_view reason) {
  return std::string(update_texts::UNAVAILABLE_PREFIX) + std::string(reason);
}

std::string sha512_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[64];
  EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha512(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return text;
}

// One release as the server, the signer and the agent present it; a case changes what it needs.
struct Release {
  // RELEASE_LOCATION; the server's folder of the case unless changed.
  std::string location;
  // What "latest.json" says.
  std::string version = "0.3.0";
  std::string download_url;
  // The artifact's bytes and the name the server serves them under.
  std::vector<std::uint8_t> artifact;
  std::string served_as = std::string(ARTIFACT);
  SignatureForm form = SignatureForm::prehashed;
  bool signed_by_other_key = false;
  // The agent's answer to the release-policy request.
  json::Value policy;
  // Further rules for the stand-in agent, and files beside the served ones (the server's sentinels).
  std::vector<std::string> agent_rules;
  std::map<std::string, std::string> sentinels;
  bool serve_metadata = true;
  bool serve_artifact = true;
  std::chrono::milliseconds check_timeout = 10s;
  std::chrono::milliseconds download_timeout = 10s;
};

json::Value policy_for(std::string_view version, std::string_view file_name, std::string_view digest) {
  json::Object file;
  file["url"] = file_name;
  file["sha512"] = digest;
  json::Object policy;
  policy["version"] = version;
  policy["files"] = json::Array{std::move(file)};
  return policy;
}

// The stand-in agent's rule that answers with `result` (JSON text).
std::string answer_rule(std::string_view method, std::string_view result) {
  json::Object rule;
  rule["method"] = method;
  rule["action"] = "raw";
  rule["text"] = "{\"id\":{{id}},\"result\":" + std::string(result) + "}\n";
  return *json::to_text(rule);
}

std::string error_rule(std::string_view method, std::string_view message) {
  json::Object rule;
  rule["method"] = method;
  rule["action"] = "error";
  rule["message"] = message;
  return *json::to_text(rule);
}

// Waits for whichever comes first: the check's end or the application's restart.
class FirstEvent {
 public:
  void set(std::string what) {
    std::lock_guard lock(mutex_);
    if (!what_) what_ = std::move(what);
    ready_.notify_all();
  }
  std::string wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return what_.has_value(); });
    return *what_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::string> what_;
};

class UpdateFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite = new fixture::ReleaseSuite("update-flow"); }
  static void TearDownTestSuite() { delete suite; }

  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    case_path = name + "/";
    site = suite->site() / name;
    work = suite->folder.path() / "work" / name;
    applications = work / "Applications";
    bundle = applications / "Calvion Tessway.app";
    fs::create_directories(site);
    fs::create_directories(applications);
    fixture::make_bundle(bundle, "0.2.0");
    app->set_updater_builder([this] {
      return shell::updater::make_updater_builder(app->context(), bundle / "Contents/MacOS/calvion-tessway",
                                                  {{fixture::test_pki().ca_file}});
    });
    release.location = suite->server.url(case_path);
    release.download_url = release.location + std::string(ARTIFACT);
    release.artifact = fixture::make_tarball(fixture::bundle_entries("Calvion Tessway.app", "0.3.0"));
    release.policy = policy_for("0.3.0", ARTIFACT, fixture::sha512_base64(release.artifact));
  }

  // The agent's pipes belong to the app's runtime: the agent leaves the slot while that still runs.
  void TearDown() override {
    app->runtime().run([this]() -> Task<void> {
      auto slot = co_await host.agent->lock();
      if (*slot) co_await (*slot)->child.kill_and_reap();
      slot->reset();
    });
  }

  // Starts the stand-in agent, sends "initialize" and puts it into the slot, as start-up does.
  void connect_agent() {
    auto started = start_agent_process(
        app->runtime().executor(),
        {TESSWAY_NODE,
         {"--no-warnings", TESSWAY_STAND_IN_AGENT, "--scenario", (work / "rules.json").string(), "--log",
          (work / "requests.log").string()},
         {},
         10s});
    ASSERT_TRUE(started.ok());
    AgentConnection connection = std::move(started).value();
    json::Object value;
    value["version"] = "0.2.0";
    value["mode"] = "personal";
    value["key"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    value["directory"] = (work / "agent").string();
    ASSERT_TRUE(app->runtime().run(pipe_request(connection, "initialize", std::move(value))).ok());
    app->runtime().run(fill(host, std::move(connection)));
  }
  static Task<void> fill(Host host, AgentConnection connection) {
    (*co_await host.agent->lock()).emplace(std::move(connection));
  }

  // Puts the release on the server and tells the agent its policy.
  void publish() {
    fixture::write_file(site / release.served_as, fixture::as_text(release.artifact));
    const std::string signature =
        (release.signed_by_other_key ? suite->other_keys : suite->keys).sign(site / release.served_as, release.form);
    if (!release.serve_artifact) fs::remove(site / release.served_as);
    if (release.serve_metadata) {
      fixture::write_file(site / "latest.json", fixture::latest_json(release.version, release.download_url, signature));
    }
    for (const auto& [name, content] : release.sentinels) fixture::write_file(site / name, content);

    // The case's own rules come first: the first rule that matches a request is used.
    std::string rules;
    for (const auto& rule : release.agent_rules) rules += rule + ",";
    rules += answer_rule("releasePolicy", *json::to_text(release.policy));
    fixture::write_file(work / "rules.json", "{\"rules\":[" + rules + "]}");
  }

  // Runs one check with the case's settings: "ended", or "restarted" when it installed a release (the
  // check then never ends).
  std::string check() {
    FirstEvent first;
    app->runtime().spawn([&, settings = settings()]() -> Task<void> {
      co_await run_update_check(*app, host, settings);
      first.set("ended");
    });
    app->runtime().spawn([&]() -> Task<void> {
      co_await app->restarted();
      first.set("restarted");
    });
    return first.wait();
  }

  ReleaseSettings settings() const {
    return {suite->keys.public_key(), release.location, release.check_timeout, release.download_timeout};
  }
  std::string status() {
    return app->runtime().run([this]() -> Task<std::string> { co_return *co_await host.update_status->lock(); });
  }
  // The methods the agent received after "initialize", in order.
  std::vector<std::string> agent_methods() const {
    std::ifstream log(work / "requests.log");
    std::vector<std::string> methods;
    for (std::string line; std::getline(log, line);) {
      const auto request = json::parse(line);
      const json::String* method = request ? json::get(*request, "method").if_string() : nullptr;
      if (method && *method != "initialize") methods.emplace_back(*method);
    }
    return methods;
  }
  // The requests the server received for this case's folder.
  std::vector<std::string> server_requests() const {
    std::vector<std::string> mine;
    for (const auto& line : suite->server.requests()) {
      if (line.find("/" + case_path) != std::string::npos) mine.push_back(line.substr(line.find(case_path) + case_path.size()));
    }
    return mine;
  }

  static fixture::ReleaseSuite* suite;

  std::string case_path;
  fs::path site;
  fs::path work;
  fs::path applications;
  fs::path bundle;
  Release release;
  Host host = make_host();
  // Last, so that its runtime stops before the host and the folders it uses go.
  std::unique_ptr<shell::testing::FakeApp> app = std::make_unique<shell::testing::FakeApp>();
};
fixture::ReleaseSuite* UpdateFlow::suite = nullptr;

TEST_F(UpdateFlow, TheShippedBuildStopsAtTheGateWithoutAskingAnyone) {
  connect_agent();
  publish();
  app->runtime().run(run_update_check(*app, host));
  EXPECT_EQ(status(), update_texts::UNSIGNED_BUILD);
  EXPECT_FALSE(read(*host.updating));
  EXPECT_THAT(agent_methods(), ElementsAre());
  EXPECT_THAT(server_requests(), ElementsAre());

  // A key without a location is no signed release either.
  app->runtime().run(run_update_check(*app, host, {suite->keys.public_key(), ""}));
  EXPECT_EQ(status(), update_texts::UNSIGNED_BUILD);
  EXPECT_THAT(agent_methods(), ElementsAre());
}

TEST_F(UpdateFlow, WithoutAConnectedAgentTheCheckEndsWithTheSlotsMessage) {
  publish();
  app->runtime().run(run_update_check(*app, host, settings()));
  EXPECT_EQ(status(), unavailable(AGENT_STARTING_MESSAGE));
  EXPECT_THAT(server_requests(), ElementsAre());
}

TEST_F(UpdateFlow, NoNewerReleaseIsTheLatestVersionWithoutThePrefix) {
  connect_agent();
  release.version = "0.2.0";
  publish();
  app->runtime().run(run_update_check(*app, host, settings()));
  EXPECT_EQ(status(), update_texts::UP_TO_DATE);
  EXPECT_FALSE(read(*host.updating));
  EXPECT_THAT(agent_methods(), ElementsAre("releasePolicy"));
  EXPECT_THAT(server_requests(), ElementsAre("latest.json"));
}

struct GoodRelease {
  std::string name;
  std::function<void(Release&)> arrange;
};
void PrintTo(const GoodRelease& row, std::ostream* out) { *out << row.name; }

class UpdateInstalls : public UpdateFlow, public ::testing::WithParamInterface<GoodRelease> {};

TEST_P(UpdateInstalls, AVerifiedReleaseReplacesTheBundleAndRestarts) {
  connect_agent();
  GetParam().arrange(release);
  publish();

  ASSERT_EQ(check(), "restarted") << status();

  EXPECT_EQ(app->restarts(), 1);
  EXPECT_EQ(status(), update_texts::INSTALLING);
  EXPECT_TRUE(read(*host.updating));
  EXPECT_THAT(agent_methods(), ElementsAre("releasePolicy", "stop"));
  EXPECT_EQ(fixture::read_file(bundle / "Contents/MacOS/calvion-tessway"), "#!/bin/sh\necho calvion-tessway 0.3.0\n");
  EXPECT_EQ(fixture::read_file(bundle / "Contents/Resources/sidecar/agent.cjs"), "// agent 0.3.0\n");
  // The old bundle is gone and nothing else is left beside the new one.
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(applications), fs::directory_iterator()),
              ElementsAre(bundle));
}

INSTANTIATE_TEST_SUITE_P(
    Releases, UpdateInstalls,
    ::testing::Values(
        GoodRelease{"prehashed", [](Release&) {}},
        GoodRelease{"legacy", [](Release& r) { r.form = SignatureForm::legacy; }},
        // Without a trailing "/", both names resolve against the location's parent folder.
        GoodRelease{"location_without_trailing_slash", [](Release& r) { r.location += "current"; }},
        // The version is offered as written, pre-release and build parts included, and the policy names it so.
        GoodRelease{"pre_release_with_build",
                    [](Release& r) {
                      r.version = "0.3.0-beta.1+build.5";
                      r.policy.as_object()["version"] = "0.3.0-beta.1+build.5";
                    }},
        // The URL standard writes a scheme in lower case: the download URL is the one in the release folder.
        GoodRelease{"scheme_in_capitals", [](Release& r) { r.download_url.replace(0, 5, "HTTPS"); }},
        GoodRelease{"percent_encoded_name",
                    [](Release& r) {
                      r.served_as = "calvion tessway.tar.gz";
                      r.download_url = r.location + "calvion%20tessway.tar.gz";
                      r.policy = policy_for("0.3.0", "calvion%20tessway.tar.gz", fixture::sha512_base64(r.artifact));
                    }}),
    [](const auto& info) { return info.param.name; });

struct Refusal {
  std::string name;
  std::function<void(Release&)> arrange;
  // The status text the check ends with.
  std::string outcome;
  std::vector<std::string> agent_methods;
  // What the server was asked for, from the case's folder; nullopt where the check gives up on a request
  // that the server may or may not have logged by then.
  std::optional<std::vector<std::string>> requests;
};
void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

class UpdateRefused : public UpdateFlow, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UpdateRefused, TheCheckEndsWithItsReasonAndTheInstalledBundleStaysAsItWas) {
  const Refusal& row = GetParam();
  connect_agent();
  row.arrange(release);
  publish();
  const auto before = fixture::snapshot(applications);

  ASSERT_EQ(check(), "ended");

  EXPECT_EQ(status(), row.outcome);
  EXPECT_FALSE(read(*host.updating));
  EXPECT_EQ(agent_methods(), row.agent_methods);
  if (row.requests) {
    EXPECT_EQ(server_requests(), *row.requests);
  }
  EXPECT_EQ(app->restarts(), 0);
  EXPECT_EQ(fixture::snapshot(applications), before);
}

const std::vector<std::string> POLICY_ONLY = {"releasePolicy"};
const std::vector<std::string> METADATA_ONLY = {"latest.json"};
const std::vector<std::string> METADATA_AND_ARTIFACT = {"latest.json", "calvion-tessway.tar.gz"};

INSTANTIATE_TEST_SUITE_P(
    Reasons, UpdateRefused,
    ::testing::Values(
        Refusal{"policy_request_fails",
                [](Release& r) { r.agent_rules.push_back(error_rule("releasePolicy", "Policy store is locked")); },
                unavailable("Policy store is locked"), POLICY_ONLY, {}},
        Refusal{"policy_null", [](Release& r) { r.policy = nullptr; }, unavailable(reasons::POLICY_NOT_CONFIGURED),
                POLICY_ONLY, {}},
        Refusal{"http_location",
                [](Release& r) {
                  r.location.replace(0, 5, "http");
                  r.download_url.replace(0, 5, "http");
                },
                unavailable(reasons::INVALID_HOSTING), POLICY_ONLY, {}},
        Refusal{"unparsable_location", [](Release& r) { r.location = "https://[::1"; },
                unavailable(reasons::INVALID_HOSTING), POLICY_ONLY, {}},
        Refusal{"metadata_missing", [](Release& r) { r.serve_metadata = false; },
                unavailable(reasons::CANNOT_VERIFY_METADATA), POLICY_ONLY, METADATA_ONLY},
        Refusal{"metadata_late",
                [](Release& r) {
                  r.sentinels["latest.json.hang"] = "";
                  r.check_timeout = 500ms;
                },
                unavailable(reasons::CANNOT_VERIFY_METADATA), POLICY_ONLY, std::nullopt},
        Refusal{"policy_version_with_v", [](Release& r) { r.policy.as_object()["version"] = "v0.3.0"; },
                unavailable(reasons::POLICY_MISMATCH), POLICY_ONLY, METADATA_ONLY},
        Refusal{"metadata_version_with_v_policy_with_v",
                [](Release& r) {
                  r.version = "v0.3.0";
                  r.policy.as_object()["version"] = "v0.3.0";
                },
                unavailable(reasons::POLICY_MISMATCH), POLICY_ONLY, METADATA_ONLY},
        Refusal{"policy_for_another_version", [](Release& r) { r.policy.as_object()["version"] = "0.3.1"; },
                unavailable(reasons::POLICY_MISMATCH), POLICY_ONLY, METADATA_ONLY},
        Refusal{"policy_not_an_object", [](Release& r) { r.policy = "0.3.0"; },
                unavailable(reasons::POLICY_MISMATCH), POLICY_ONLY, METADATA_ONLY},
        Refusal{"download_url_with_query", [](Release& r) { r.download_url += "?build=1"; },
                unavailable(reasons::OUTSIDE_LOCATION), POLICY_ONLY, METADATA_ONLY},
        Refusal{"download_url_with_fragment", [](Release& r) { r.download_url += "#top"; },
                unavailable(reasons::OUTSIDE_LOCATION), POLICY_ONLY, METADATA_ONLY},
        Refusal{"download_url_in_sub_folder",
                [](Release& r) { r.download_url = r.location + "sub/" + std::string(ARTIFACT); },
                unavailable(reasons::OUTSIDE_LOCATION), POLICY_ONLY, METADATA_ONLY},
        Refusal{"download_url_on_another_host",
                [](Release& r) {
                  r.download_url.replace(r.download_url.find("127.0.0.1"), 9, "localhost");
                },
                unavailable(reasons::OUTSIDE_LOCATION), POLICY_ONLY, METADATA_ONLY},
        Refusal{"download_url_ending_in_slash", [](Release& r) { r.download_url += "/"; },
                unavailable(reasons::OUTSIDE_LOCATION), POLICY_ONLY, METADATA_ONLY},
        // The location itself: the empty file name is in place, and no entry authorises it.
        Refusal{"download_url_is_the_folder", [](Release& r) { r.download_url = r.location; },
                unavailable(reasons::NOT_AUTHORIZED), POLICY_ONLY, METADATA_ONLY},
        // Resolved, the name is a URL of its own, with the scheme "release".
        Refusal{"file_name_with_a_colon",
                [](Release& r) { r.download_url = r.location + "release:1.tar.gz"; },
                unavailable(reasons::OUTSIDE_LOCATION), POLICY_ONLY, METADATA_ONLY},
        Refusal{"file_not_in_policy", [](Release& r) { r.policy.as_object()["files"] = json::Array{}; },
                unavailable(reasons::NOT_AUTHORIZED), POLICY_ONLY, METADATA_ONLY},
        Refusal{"files_not_an_array",
                [](Release& r) { r.policy.as_object()["files"] = r.policy.as_object()["files"].as_array()[0]; },
                unavailable(reasons::NOT_AUTHORIZED), POLICY_ONLY, METADATA_ONLY},
        Refusal{"duplicate_url_first_without_digest",
                [](Release& r) {
                  json::Array& files = r.policy.as_object()["files"].as_array();
                  json::Object bare;
                  bare["url"] = ARTIFACT;
                  files.insert(files.begin(), json::Value(std::move(bare)));
                },
                unavailable(reasons::NOT_AUTHORIZED), POLICY_ONLY, METADATA_ONLY},
        Refusal{"bad_signature", [](Release& r) { r.signed_by_other_key = true; },
                unavailable(reasons::DOWNLOAD_FAILED), POLICY_ONLY, METADATA_AND_ARTIFACT},
        Refusal{"artifact_missing", [](Release& r) { r.serve_artifact = false; },
                unavailable(reasons::DOWNLOAD_FAILED), POLICY_ONLY, METADATA_AND_ARTIFACT},
        Refusal{"artifact_late",
                [](Release& r) {
                  r.sentinels[std::string(ARTIFACT) + ".stall"] = "";
                  r.download_timeout = 500ms;
                },
                unavailable(reasons::DOWNLOAD_FAILED), POLICY_ONLY, std::nullopt},
        Refusal{"digest_in_hex",
                [](Release& r) { r.policy = policy_for("0.3.0", ARTIFACT, sha512_hex(r.artifact)); },
                unavailable(reasons::CONTENT_MISMATCH), POLICY_ONLY, METADATA_AND_ARTIFACT},
        Refusal{"digest_without_padding",
                [](Release& r) {
                  std::string digest = fixture::sha512_base64(r.artifact);
                  digest.resize(digest.size() - 2);
                  r.policy = policy_for("0.3.0", ARTIFACT, digest);
                },
                unavailable(reasons::CONTENT_MISMATCH), POLICY_ONLY, METADATA_AND_ARTIFACT},
        Refusal{"stop_fails", [](Release& r) { r.agent_rules.push_back(error_rule("stop", "Sharing cannot stop now")); },
                unavailable("Sharing cannot stop now"), {"releasePolicy", "stop"}, METADATA_AND_ARTIFACT},
        Refusal{"install_fails",
                [](Release& r) {
                  auto entries = fixture::bundle_entries("Calvion Tessway.app", "0.3.0");
                  entries.push_back({"Calvion Tessway.app/../escaped", fixture::TarEntry::Kind::file, "x"});
                  r.artifact = fixture::make_tarball(entries);
                  r.policy = policy_for("0.3.0", ARTIFACT, fixture::sha512_base64(r.artifact));
                },
                unavailable(reasons::INSTALL_FAILED), {"releasePolicy", "stop", "resume"}, METADATA_AND_ARTIFACT},
        // Each link stays inside as text; through the one before, C leads to the folder above the bundle's.
        Refusal{"install_refuses_links_leading_out",
                [](Release& r) {
                  auto entries = fixture::bundle_entries("Calvion Tessway.app", "0.3.0");
                  const std::string deep = "Calvion Tessway.app/Contents/Resources/a/b/";
                  using K = fixture::TarEntry::Kind;
                  entries.push_back({deep + "B", K::symlink, "../../../.."});
                  entries.push_back({deep + "A", K::symlink, "B/.."});
                  entries.push_back({deep + "C", K::symlink, "A/.."});
                  r.artifact = fixture::make_tarball(entries);
                  r.policy = policy_for("0.3.0", ARTIFACT, fixture::sha512_base64(r.artifact));
                },
                unavailable(reasons::INSTALL_FAILED), {"releasePolicy", "stop", "resume"}, METADATA_AND_ARTIFACT},
        Refusal{"install_and_resume_fail",
                [](Release& r) {
                  r.artifact = fixture::as_bytes("not a tarball");
                  r.policy = policy_for("0.3.0", ARTIFACT, fixture::sha512_base64(r.artifact));
                  r.agent_rules.push_back(error_rule("resume", "Cannot resume"));
                },
                unavailable(reasons::INSTALL_FAILED), {"releasePolicy", "stop", "resume"}, METADATA_AND_ARTIFACT}),
    [](const auto& info) { return info.param.name; });

TEST(ArtifactFileName, EachStepOfTheDownloadUrlsCheckGivesItsAnswer) {
  constexpr std::string_view location = "https://example.test/releases/";
  // The file name, or the reason the check stops.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://example.test/releases/calvion-tessway.tar.gz", "calvion-tessway.tar.gz"},
      // Scheme and host are compared as the URL standard writes them, in lower case.
      {"HTTPS://Example.TEST/releases/calvion-tessway.tar.gz", "calvion-tessway.tar.gz"},
      {"https://example.test/releases/calvion%20tessway.tar.gz", "calvion%20tessway.tar.gz"},
      {"https://example.test/releases/", ""},
      // The path is empty, or does not begin with "/", or the text is no URL at all.
      {"https://example.test", reasons::INVALID_ARTIFACT},
      {"https://example.test?calvion-tessway.tar.gz", reasons::INVALID_ARTIFACT},
      {"urn:calvion:calvion-tessway.tar.gz", reasons::INVALID_ARTIFACT},
      {"calvion-tessway.tar.gz", reasons::INVALID_ARTIFACT},
      // Before its ":" stands no scheme, so the name is a path like any other.
      {"https://example.test/releases/1:calvion-tessway.tar.gz", "1:calvion-tessway.tar.gz"},
      // Resolved, the name does not give the download URL back.
      {"https://example.test/releases/release:1.tar.gz", reasons::OUTSIDE_LOCATION},
      {"https://example.test/releases/calvion-tessway.tar.gz#top", reasons::OUTSIDE_LOCATION},
      {"https://example.test/releases/calvion-tessway.tar.gz?build=1", reasons::OUTSIDE_LOCATION},
      {"https://example.test/releases/beta/calvion-tessway.tar.gz", reasons::OUTSIDE_LOCATION},
      {"https://example.test/calvion-tessway.tar.gz", reasons::OUTSIDE_LOCATION},
      {"https://example.test:8443/releases/calvion-tessway.tar.gz", reasons::OUTSIDE_LOCATION},
      {"https://other.test/releases/calvion-tessway.tar.gz", reasons::OUTSIDE_LOCATION},
      {"http://example.test/releases/calvion-tessway.tar.gz", reasons::OUTSIDE_LOCATION},
      {"https://example.test/releases/calvion-tessway.tar.gz/", reasons::OUTSIDE_LOCATION},
      // Resolving steps up, or into a sub-folder, when it decodes the name.
      {"https://example.test/releases/%2e%2e", reasons::OUTSIDE_LOCATION},
      {"https://example.test/releases/beta%2Fcalvion-tessway.tar.gz", reasons::OUTSIDE_LOCATION},
  };
  for (const auto& [download_url, answer] : cases) {
    const Result<std::string> name = artifact_file_name(location, download_url);
    EXPECT_EQ(name ? name.value() : name.error(), answer) << download_url;
  }
}

TEST_F(UpdateFlow, AnUpdaterThatCannotBeMadeOrBuiltCannotStart) {
  connect_agent();
  publish();
  app->runtime().run(run_update_check(*app, host, {"not a minisign key", release.location}));
  EXPECT_EQ(status(), unavailable(reasons::CANNOT_START_UPDATER));

  app->set_updater_builder(nullptr);
  app->runtime().run(run_update_check(*app, host, settings()));
  EXPECT_EQ(status(), unavailable(reasons::CANNOT_START_UPDATER));
  EXPECT_THAT(server_requests(), ElementsAre());
}

TEST_F(UpdateFlow, ACheckStartedWhileAnotherWorksReturnsAtOnceAndLeavesTheText) {
  connect_agent();
  release.version = "0.2.0";
  publish();

  std::string text_after_second;
  int builders = 0;
  app->set_updater_builder([&]() -> std::unique_ptr<shell::UpdaterBuilder> {
    // The first check is between its claim and its outcome here: a second one starts and must end at
    // once. This worker waits for it while the others run it.
    if (builders++ == 0) {
      std::promise<void> second_ended;
      app->runtime().spawn([&]() -> Task<void> {
        co_await run_update_check(*app, host, settings());
        second_ended.set_value();
      });
      second_ended.get_future().wait();
      std::promise<std::string> text;
      app->runtime().spawn([&]() -> Task<void> { text.set_value(*co_await host.update_status->lock()); });
      text_after_second = text.get_future().get();
    }
    return shell::updater::make_updater_builder(app->context(), bundle / "Contents/MacOS/calvion-tessway",
                                                {{fixture::test_pki().ca_file}});
  });
  app->runtime().run(run_update_check(*app, host, settings()));

  EXPECT_EQ(text_after_second, update_texts::CHECKING);
  EXPECT_EQ(builders, 1);
  EXPECT_EQ(status(), update_texts::UP_TO_DATE);
  EXPECT_FALSE(read(*host.updating));
  EXPECT_THAT(agent_methods(), ElementsAre("releasePolicy"));
}

}  // namespace
}  // namespace tessway
