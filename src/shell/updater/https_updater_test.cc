// The updater facility against a real HTTPS server on loopback, trusting the test's own authority.
#include "src/shell/updater/https_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/deadline.h"
#include "src/shell/updater/testing/release_fixture.h"

namespace tessway::shell::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::as_bytes;
using testing::as_text;
using testing::latest_json;
using testing::SignatureForm;
using testing::write_file;

// Each test gets its own folder, named after the test, on a server the whole suite shares, so
// published files never leak between tests. The helpers build URLs, fetches and updaters aimed at
// that folder.
class HttpsUpdater : public ::testing::Test {
 protected:
  // The suite's server, keys and authority are created once and deleted after the last test; suite
  // is null outside that span.
  static void SetUpTestSuite() { suite = new testing::ReleaseSuite("https-updater"); }
  static void TearDownTestSuite() { delete suite; }

  // Runs before every test. The test's name becomes both the server path segment and the local
  // folder, which must exist before write_file puts files into it.
  void SetUp() override {
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    site = suite->site() / name;
    fs::create_directories(site);
  }

  // A file of this test's folder on the server.
  std::string url(std::string_view file) const { return suite->server.url(name + "/" + std::string(file)); }
  fs::path file(std::string_view file) const { return site / file; }

  // Fetches a file from this test's folder. By default it allows 10 seconds and 1 MiB (1 << 20
  // bytes) and trusts only the test's certificate authority.
  Result<std::vector<std::uint8_t>> get(std::string_view file, std::chrono::milliseconds timeout = 10s,
                                        std::size_t max_bytes = 1 << 20, TlsTrust trust = test_trust()) {
    return runtime.run(fetch({url(file), timeout, max_bytes, std::move(trust)}));
  }
  static TlsTrust test_trust() { return {testing::test_pki().ca_file}; }

  // Builders get the test authority as their trust, so the updaters built from them can reach the
  // loopback server.
  std::unique_ptr<UpdaterBuilder> builder(fs::path executable = "/nowhere/calvion-tessway") {
    return make_updater_builder(context, std::move(executable), {test_trust()});
  }
  // An updater that checks this test's latest.json against the suite's public key. It reads the
  // executable member at call time, so a test that reassigns executable changes every updater
  // built afterwards.
  std::unique_ptr<Updater> updater(std::chrono::milliseconds timeout = 10s) {
    auto b = builder(executable);
    b->set_timeout(timeout);
    b->set_pubkey(suite->keys.public_key());
    EXPECT_TRUE(b->set_endpoints({url("latest.json")}).ok());
    auto built = b->build();
    EXPECT_TRUE(built.ok()) << built.error();
    return std::move(built).value();
  }
  // Publishes `content` as the artifact of `version`, signed by `by`; latest.json names it.
  void publish(std::string_view version, std::string_view content, SignatureForm form = SignatureForm::prehashed,
               const testing::MinisignKeyPair* by = nullptr) {
    // Both files are rewritten on each call, so a second publish in one test replaces the release
    // that the next check sees.
    write_file(file("app.tar.gz"), content);
    // Signs the file as just written, with the suite's keys unless by names another pair.
    const std::string signature = (by ? by : &suite->keys)->sign(file("app.tar.gz"), form);
    write_file(file("latest.json"), latest_json(version, url("app.tar.gz"), signature));
  }
  // Checks with a fresh updater and returns the offer. It returns null after recording a failure
  // when the check fails, and also null when the check succeeds with nothing newer.
  std::unique_ptr<OfferedUpdate> offered() {
    auto u = updater();
    auto checked = runtime.run(u->check());
    EXPECT_TRUE(checked.ok()) << checked.error();
    if (!checked.ok()) return nullptr;
    return std::move(checked).value();
  }
  // Counts the request lines the server logged for one file. A refused URL or failed handshake
  // logs none, which the tests use to show that a refusal came before any request.
  int requests_for(std::string_view file) const {
    const std::string line = "GET /" + name + "/" + std::string(file);
    const auto all = suite->server.requests();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }

  static testing::ReleaseSuite* suite;

  Runtime runtime{2};
  AppContext context = generate_context(embedded_asset_set());
  std::string name;
  fs::path site;
  // Points into a bundle layout that does not exist; only the install test moves it into a real
  // bundle.
  fs::path executable = "/nowhere/Contents/MacOS/calvion-tessway";
};
testing::ReleaseSuite* HttpsUpdater::suite = nullptr;

// A .status file beside a file sets the status the server answers with. A 202 is still a 2xx and
// gives its body, while a missing file, a 500 and a 302 all fail.
TEST_F(HttpsUpdater, OnlyA2xxAnswerWithinTheLimitsGivesTheBody) {
  write_file(file("ok"), "body");
  write_file(file("error"), "oops");
  write_file(file("error.status"), "500");
  write_file(file("moved"), "elsewhere");
  write_file(file("moved.status"), "302");
  write_file(file("accepted"), "later");
  write_file(file("accepted.status"), "202");
  write_file(file("big"), std::string(2048, 'x'));

  EXPECT_EQ(as_text(get("ok").value()), "body");
  EXPECT_EQ(as_text(get("accepted").value()), "later");
  EXPECT_FALSE(get("missing").ok());
  EXPECT_FALSE(get("error").ok());
  EXPECT_FALSE(get("moved").ok());
  // The size limit is inclusive: a 2048-byte body fails with a limit of 2047 and passes with 2048.
  EXPECT_FALSE(get("big", 10s, 2047).ok());
  EXPECT_EQ(get("big", 10s, 2048).value().size(), 2048u);
}

TEST_F(HttpsUpdater, PlainHttpIsRefusedBeforeAnyRequest) {
  write_file(file("ok"), "body");
  std::string plain = url("ok");
  // Replaces the first five characters, https, with http.
  plain.replace(0, 5, "http");
  EXPECT_FALSE(runtime.run(fetch({plain, 10s, 1024, test_trust()})).ok());
  // No logged request shows that the plain URL was refused before any connection was made.
  EXPECT_EQ(requests_for("ok"), 0);
}

TEST_F(HttpsUpdater, TheSystemTrustStoreDoesNotKnowTheTestAuthority) {
  write_file(file("ok"), "body");
  // An empty TlsTrust does not include the test authority, so the handshake fails and no request
  // is logged.
  EXPECT_FALSE(get("ok", 10s, 1024, TlsTrust{}).ok());
  EXPECT_EQ(requests_for("ok"), 0);
}

TEST_F(HttpsUpdater, ASilentOrStalledServerFailsAtTheTimeOut) {
  write_file(file("silent"), "never sent");
  // A .hang file keeps the server from answering; a .stall file lets the answer start and then
  // stop. Both must end in the same time-out message.
  write_file(file("silent.hang"), "");
  write_file(file("stalled"), std::string(4096, 's'));
  write_file(file("stalled.stall"), "");
  EXPECT_EQ(get("silent", 300ms).error(), "the transfer timed out");
  EXPECT_EQ(get("stalled", 300ms).error(), "the transfer timed out");
}

TEST_F(HttpsUpdater, ATransferLeavesTheRuntimesOnlyWorkerFree) {
  write_file(file("silent"), "never sent");
  write_file(file("silent.hang"), "");
  Runtime single(1);
  // Were the transfer on the worker, the deadline's timer could not fire before the 60-second time-out.
  const bool abandoned = single.run([&]() -> Task<bool> {
    Task<Result<std::vector<std::uint8_t>>> transfer = fetch({url("silent"), 60s, 1024, test_trust()});
    auto answer = co_await with_deadline(std::move(transfer), std::chrono::steady_clock::now() + 200ms);
    // No value means the 200 ms deadline ended the wait first, long before the transfer's own
    // 60-second time-out.
    co_return !answer.has_value();
  });
  EXPECT_TRUE(abandoned);
}

TEST_F(HttpsUpdater, EndpointsMustBeAbsoluteHttpsUrls) {
  auto b = builder();
  for (const char* refused : {"http://127.0.0.1/latest.json", "ftp://127.0.0.1/latest.json", "/latest.json",
                              "latest.json", "https:latest.json", "https:///latest.json", "", "file:///latest.json",
                              "HTTP://x/latest.json"}) {
    // Each call pairs a good URL with one bad one, so the whole list must be refused if any entry
    // is. HTTP written in capitals is refused too.
    EXPECT_FALSE(b->set_endpoints({url("latest.json"), refused}).ok()) << refused;
  }
  // The https scheme is matched regardless of case. A bracketed IPv6 host and an unreachable port
  // are both accepted, because only the URL's form is checked here.
  EXPECT_TRUE(b->set_endpoints({"https://127.0.0.1:1/latest.json", "HTTPS://[::1]/r/latest.json"}).ok());
}

// Building fails without an endpoint. With an endpoint it still fails for an empty key, text that
// is no key, or a comment line with no key line.
TEST_F(HttpsUpdater, BuildingNeedsAnEndpointAndAMinisignKey) {
  auto without_endpoint = builder();
  without_endpoint->set_pubkey(suite->keys.public_key());
  EXPECT_FALSE(without_endpoint->build().ok());

  for (const char* key : {"", "not a key", "untrusted comment: x\n"}) {
    auto b = builder();
    ASSERT_TRUE(b->set_endpoints({url("latest.json")}).ok());
    b->set_pubkey(key);
    EXPECT_FALSE(b->build().ok()) << key;
  }
}

// The first publish is newer than the running version. The loop then publishes the same and an
// older version, and for each the check succeeds without an offer.
TEST_F(HttpsUpdater, ANewerReleaseIsOfferedAndTheSameOrOlderIsNot) {
  publish("0.3.0", "artifact");
  auto update = offered();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version(), "0.3.0");
  EXPECT_EQ(update->download_url(), url("app.tar.gz"));

  for (const char* version : {"0.2.0", "0.1.0"}) {
    publish(version, "artifact");
    auto checked = runtime.run(updater()->check());
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_FALSE(checked.value()) << version;
  }
}

// The same check fails three ways in turn: latest.json missing, then truncated JSON, then valid
// metadata that never arrives within 300 ms.
TEST_F(HttpsUpdater, MissingUnreadableOrLateMetadataFailsTheCheck) {
  EXPECT_FALSE(runtime.run(updater()->check()).ok());  // 404
  write_file(file("latest.json"), "{\"version\": \"0.3.0\"");
  EXPECT_FALSE(runtime.run(updater()->check()).ok());
  publish("0.3.0", "artifact");
  write_file(file("latest.json.hang"), "");
  EXPECT_FALSE(runtime.run(updater(300ms)->check()).ok());
}

// The offer is made from the metadata alone, and download then checks the fetched bytes against
// the signature in it. Both signature forms pass, while a signature by the other key pair fails.
TEST_F(HttpsUpdater, ADownloadGivesTheBytesOnlyWhenTheirSignatureVerifies) {
  for (const SignatureForm form : {SignatureForm::prehashed, SignatureForm::legacy}) {
    publish("0.3.0", "the artifact", form);
    auto update = offered();
    ASSERT_TRUE(update);
    auto bytes = runtime.run(update->download());
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(as_text(bytes.value()), "the artifact");
  }

  publish("0.3.0", "the artifact", SignatureForm::prehashed, &suite->other_keys);
  auto foreign = offered();
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(runtime.run(foreign->download()).ok());

  publish("0.3.0", "the artifact");
  auto replaced = offered();
  ASSERT_TRUE(replaced);
  // The file changes after its signature went into latest.json, so the downloaded bytes no longer
  // match the signature.
  write_file(file("app.tar.gz"), "another artifact");
  EXPECT_FALSE(runtime.run(replaced->download()).ok());
}

// The check accepts the signature text as it is. Download must refuse it before asking for the
// artifact, so no artifact request is logged.
TEST_F(HttpsUpdater, AnUnreadableSignatureFailsWithoutADownload) {
  write_file(file("app.tar.gz"), "the artifact");
  write_file(file("latest.json"), latest_json("0.3.0", url("app.tar.gz"), "not a signature"));
  auto update = offered();
  ASSERT_TRUE(update);
  EXPECT_FALSE(runtime.run(update->download()).ok());
  EXPECT_EQ(requests_for("app.tar.gz"), 0);
}

TEST_F(HttpsUpdater, ADownloadFailsAtItsOwnTimeOut) {
  publish("0.3.0", std::string(8192, 'a'));
  write_file(file("app.tar.gz.stall"), "");
  auto update = offered();
  ASSERT_TRUE(update);
  // Set on the offer itself, apart from the 10-second time-out the updater used for the check.
  update->set_download_timeout(300ms);
  EXPECT_EQ(runtime.run(update->download()).error(), "the transfer timed out");
}

// The executable lies inside a 0.2.0 bundle in the test folder. After install, the same path holds
// the 0.3.0 bundle's script.
TEST_F(HttpsUpdater, InstallingReplacesTheBundleThatHoldsTheExecutable) {
  const fs::path bundle = site / "Installed.app";
  testing::make_bundle(bundle, "0.2.0");
  executable = bundle / "Contents/MacOS/calvion-tessway";
  const auto artifact = testing::make_tarball(testing::bundle_entries("New.app", "0.3.0"));
  publish("0.3.0", as_text(artifact));
  auto update = offered();
  ASSERT_TRUE(update);
  auto bytes = runtime.run(update->download());
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto installed = runtime.run(update->install(std::move(bytes).value()));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(testing::read_file(executable), "#!/bin/sh\necho calvion-tessway 0.3.0\n");

  // Reassigning the member makes the next offered() build an updater for this path. This path lies
  // in no bundle, so install refuses.
  executable = "/usr/bin/calvion-tessway";
  auto outside = offered();
  ASSERT_TRUE(outside);
  EXPECT_FALSE(runtime.run(outside->install(artifact)).ok());
}

}  // namespace
}  // namespace tessway::shell::updater
