// The methods of the command against the stand-in agent: each value check, what the agent received (from
// its request log), what the page gets back, and each answer of the dialogs and the folder picker.
#include "src/main/command_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/main/command_test_fixture.h"
#include "src/main/consent.h"
#include "src/main/update_check.h"

namespace tessway {
namespace {

using namespace command_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace texts = method_texts;

// Reduces an optional native window to its raw handle, so dialog parents compare with EXPECT_EQ;
// an absent window and a window with a null handle both give nullptr.
void* handle(const std::optional<shell::NativeWindow>& window) { return window ? window->handle : nullptr; }

// The stand-in's own runtime access requests, as its status lists them.
constexpr std::string_view FOLDER_REQUEST = R"({"approved":true,"id":"rtr-1","digest":"sha256-3f1d0c6a9be24e7d"})";
// Both requests carry approved true, so sending either one through runtimeConsent asks for
// consent; FILE_REQUEST is used where the file title and wording are expected.
constexpr std::string_view FILE_REQUEST = R"({"approved":true,"id":"rtr-2","digest":"sha256-a04c77e1d93b5f20"})";

// Adds helpers that turn a call's Result into one value a single EXPECT can check, plus access to
// the scripted dialogs.
class Methods : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The agent is started before every test, so each test's sent() log holds only that test's
    // requests.
    start_agent();
  }
  std::string failure(std::string method, json::Value value = nullptr,
                      std::shared_ptr<shell::Window> window = nullptr) {
    Result<json::Value> result = call(std::move(method), std::move(value), std::move(window));
    // An unexpected success comes back as "<succeeded: ...>" with the compact JSON, so a mismatch
    // shows what was returned instead of reading error() from a successful Result.
    return result.ok() ? "<succeeded: " + compact(result.value()) + ">" : result.error();
  }
  json::Value success(std::string method, json::Value value = nullptr,
                      std::shared_ptr<shell::Window> window = nullptr) {
    Result<json::Value> result = call(std::move(method), std::move(value), std::move(window));
    // EXPECT rather than ASSERT lets the test continue; on failure an empty json::Value is
    // returned for the later checks to fail on.
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? std::move(result).value() : json::Value();
  }
  // The fake dialogs take scripted answers from answer_messages and answer_pickers in order and
  // record each dialog they show.
  shell::testing::FakeDialogs& dialogs() { return app.fake_dialogs(); }
};

// Each plain forward sends the method name and the page's value, then one "status null" for the
// snapshot; the log records requests as the agent received them.
TEST_F(Methods, StateChangingMethodsForwardTheValueUnchangedAndAnswerAFreshSnapshot) {
  json::Value paired = success("pair", js(R"({"url":"https://calvion.example","code":"123456","name":"Desk"})"));
  expect_native_keys(paired);
  EXPECT_EQ(json::get(paired, "connected"), json::Value(true));

  // ostrelPause goes through forward, so a bare true is passed on without the boolean check that
  // pause applies.
  json::Value paused = success("ostrelPause", true);
  EXPECT_EQ(json::get(json::get(paused, "ostrel"), "paused"), json::Value(true));
  // refresh passes even meaningless fields through; the native side does not inspect them.
  expect_native_keys(success("refresh", js(R"({"ignored":[1,2]})")));

  EXPECT_THAT(sent(), ElementsAre(R"(pair {"code":"123456","name":"Desk","url":"https://calvion.example"})",
                                  "status null", "ostrelPause true", "status null",
                                  R"(refresh {"ignored":[1,2]})", "status null"));
}

TEST_F(Methods, AnAgentErrorIsReturnedWordForWordAndNoSnapshotIsTaken) {
  // The agent's error text is the result word for word; forward_then_snapshot returns before
  // answer_snapshot, so the log holds only the one request.
  EXPECT_EQ(failure("source", js(R"({"action":"remove","id":"src-9"})")), "That folder is no longer shared.");
  EXPECT_THAT(sent(), ElementsAre(R"(source {"action":"remove","id":"src-9"})"));
}

TEST_F(Methods, PauseSendsOnlyAJsonBoolean) {
  // Strings, numbers, null, objects and arrays all fail is_bool before the agent is asked, which
  // the empty log below confirms.
  for (std::string_view bad : {R"("true")", "1", "0", "null", "{}", "[true]"}) {
    EXPECT_EQ(failure("pause", js(bad)), texts::INVALID_SHARING_SETTING) << bad;
  }
  EXPECT_THAT(sent(), IsEmpty());

  // The snapshot's "paused" shows the agent's state after each call.
  EXPECT_EQ(json::get(success("pause", true), "paused"), json::Value(true));
  EXPECT_EQ(json::get(success("pause", false), "paused"), json::Value(false));
  EXPECT_THAT(sent(), ElementsAre("pause true", "status null", "pause false", "status null"));
}

TEST_F(Methods, StartupSwitchesTheLoginItemWithoutReadingItFirst) {
  auto& login_item = app.fake_login_item();
  for (std::string_view bad : {R"("true")", "1", "null", "{}"}) {
    EXPECT_EQ(failure("startup", js(bad)), texts::INVALID_STARTUP_SETTING) << bad;
  }
  // Rejected values never reach the login item, so it records no change.
  EXPECT_THAT(login_item.changes(), IsEmpty());

  // Disabling an item that is already off still asks the facility.
  expect_native_keys(success("startup", false), false);
  expect_native_keys(success("startup", true), true);
  EXPECT_THAT(login_item.changes(), ElementsAre("disable", "enable"));

  // Once changes fail, both directions give CANNOT_CHANGE_STARTUP and take no snapshot, so the two
  // status requests in the log come from the earlier successful calls.
  login_item.fail_changes(true);
  EXPECT_EQ(failure("startup", false), texts::CANNOT_CHANGE_STARTUP);
  EXPECT_EQ(failure("startup", true), texts::CANNOT_CHANGE_STARTUP);
  // The two failures took no snapshot.
  EXPECT_THAT(sent(), ElementsAre("status null", "status null"));
}

TEST_F(Methods, UpdateRunsTheCheckToItsEndAndAnswersASnapshot) {
  // The page's value is ignored; the only agent request is the snapshot's status.
  json::Value snapshot = success("update", js(R"({"ignored":true})"));
  expect_native_keys(snapshot, false, update_texts::UNSIGNED_BUILD);
  // The flag reads false once the call has returned, showing the check ran to its end inside the
  // call.
  EXPECT_FALSE(host.updating->load());
  EXPECT_THAT(sent(), ElementsAre("status null"));
}

// No status request follows any browser call, including the refused "safari" one, whose agent
// error reaches the page unchanged.
TEST_F(Methods, BrowserPilotMethodsReturnTheAgentsReplyUnchanged) {
  json::Value device = success("browserDevice", js(R"({"any":"thing"})"));
  ASSERT_TRUE(device.is_object());
  EXPECT_THAT(device.as_object(), SizeIs(1));
  EXPECT_TRUE(json::get(json::get(device, "device"), "id").is_string());

  // The value may be a bare JSON string; it is forwarded as it stands.
  EXPECT_EQ(json::get(success("browserProfiles", "chrome"), "defaultProfile"), json::Value("Default"));
  EXPECT_EQ(failure("browserProfiles", "safari"), "Choose Chrome or Edge");
  json::Value queued = success("browserQueue", js(R"({"id":"job-1","recipe":"supplier-report.v1"})"));
  EXPECT_EQ(json::get(queued, "id"), json::Value("job-1"));
  EXPECT_EQ(success("browserReceipt", "job-1"), js(R"({"pending":true})"));
  EXPECT_EQ(success("browserRevoke"), js(R"({"revoked":true})"));

  EXPECT_THAT(sent(), ElementsAre(R"(browserDevice {"any":"thing"})", R"(browserProfiles "chrome")",
                                  R"(browserProfiles "safari")",
                                  R"(browserQueue {"id":"job-1","recipe":"supplier-report.v1"})",
                                  R"(browserReceipt "job-1")", "browserRevoke null"));
}

TEST_F(Methods, BrowserProfileStartSendsTheRunningExecutableBesideThePagesRequest) {
  // On Linux, /proc/self/exe links to the running executable, which browser_profile_start must
  // send.
  const std::string executable = fs::read_symlink("/proc/self/exe").string();
  json::Object expected_null;
  expected_null["executable"] = executable;
  expected_null["request"] = nullptr;

  // The stand-in refuses a request without a job; the value it was sent is what matters.
  EXPECT_EQ(failure("browserProfileStart"), "The browser request is incomplete");
  // The agent's reply is returned unchanged, so a key it left out, such as "mode", reads as an
  // empty value.
  json::Value started = success("browserProfileStart", js(R"({"job":{"id":"job-7"},"profile":"Default"})"));
  EXPECT_EQ(json::get(started, "id"), json::Value("job-7"));
  EXPECT_EQ(json::get(started, "mode"), json::Value());

  // The second expected value differs from the first only in "request", showing the page's value
  // is nested unchanged beside the executable.
  json::Object expected_job = expected_null;
  expected_job["request"] = js(R"({"job":{"id":"job-7"},"profile":"Default"})");
  EXPECT_THAT(sent(), ElementsAre("browserProfileStart " + compact(expected_null),
                                  "browserProfileStart " + compact(expected_job)));
}

TEST(BrowserProfileStartValue, RefusesAMissingOrUnwritableExecutablePath) {
  // A failed path lookup and a path whose bytes are not valid UTF-8 both give
  // CANNOT_LOCATE_EXECUTABLE.
  EXPECT_EQ(browser_profile_start_value(MessageError{"gone"}, nullptr).error(), texts::CANNOT_LOCATE_EXECUTABLE);
  EXPECT_EQ(browser_profile_start_value(fs::path("/opt/caf\xE9/tessway"), nullptr).error(),
            texts::CANNOT_LOCATE_EXECUTABLE);
  // Valid multibyte UTF-8 and spaces are accepted and written verbatim, and the request "x" is
  // kept as given.
  auto value = browser_profile_start_value(fs::path("/opt/Caf\xC3\xA9 Tessway/tessway"), "x");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(compact(value.value()), "{\"executable\":\"/opt/Caf\xC3\xA9 Tessway/tessway\",\"request\":\"x\"}");
}

TEST(RunningExecutable, IsWhatTheSystemReports) {
  // Compares running_executable_path with the same link the browser test reads.
  EXPECT_EQ(running_executable_path().value(), fs::read_symlink("/proc/self/exe"));
}

TEST(FindRuntimeRequest, TakesTheFirstElementWithTheSameIdAndDigest) {
  // The bare string and the objects lacking a key are skipped; two elements match fully and the
  // first, with n equal to 1, is returned.
  const json::Value list = js(R"(["rtr-1", {"id":"rtr-1"}, {"digest":"d"}, {"id":"rtr-1","digest":"d","n":1},
                                  {"id":"rtr-1","digest":"d","n":2}])");
  const json::Value* found = find_runtime_request(&list.as_array(), js(R"({"id":"rtr-1","digest":"d"})"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(json::get(*found, "n"), json::Value(1));
  // Digests compare exactly, so a difference in case alone matches nothing.
  EXPECT_EQ(find_runtime_request(&list.as_array(), js(R"({"id":"rtr-1","digest":"D"})")), nullptr);
  // A consent without a digest matches nothing, even though some elements also lack one.
  EXPECT_EQ(find_runtime_request(&list.as_array(), js(R"({"id":"rtr-1"})")), nullptr);
  EXPECT_EQ(find_runtime_request(nullptr, js(R"({"id":"rtr-1","digest":"d"})")), nullptr);
}

TEST_F(Methods, RuntimeConsentChecksTheValueBeforeAskingTheAgent) {
  struct Row {
    std::string_view value;
    std::string_view text;
  };
  // "approved" is checked before "id" and "digest", so a non-boolean approved reports
  // CHOOSE_APPROVE_OR_REMOVE even when the other keys are valid; a numeric id or a null digest
  // reports REVIEW_CURRENT_REQUEST.
  const Row rows[] = {
      {"null", texts::CHOOSE_APPROVE_OR_REMOVE},
      {R"("approve")", texts::CHOOSE_APPROVE_OR_REMOVE},
      {R"({"approved":"true","id":"rtr-1","digest":"d"})", texts::CHOOSE_APPROVE_OR_REMOVE},
      {R"({"approved":1,"id":"rtr-1","digest":"d"})", texts::CHOOSE_APPROVE_OR_REMOVE},
      {R"({"approved":true,"id":7,"digest":"d"})", texts::REVIEW_CURRENT_REQUEST},
      {R"({"approved":true,"digest":"d"})", texts::REVIEW_CURRENT_REQUEST},
      {R"({"approved":false,"id":"rtr-1"})", texts::REVIEW_CURRENT_REQUEST},
      {R"({"approved":false,"id":"rtr-1","digest":null})", texts::REVIEW_CURRENT_REQUEST},
  };
  for (const Row& row : rows) EXPECT_EQ(failure("runtimeConsent", js(row.value)), row.text) << row.value;
  // Every row fails before the agent is asked or a dialog is shown.
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_THAT(dialogs().messages(), IsEmpty());
}

TEST_F(Methods, RuntimeConsentForARequestNoLongerCurrentShowsNoDialog) {
  // A stale digest and an unknown id both fail after the status lookup, and no dialog is shown
  // because the lookup comes before consent.
  EXPECT_EQ(failure("runtimeConsent", js(R"({"approved":true,"id":"rtr-1","digest":"sha256-old"})")),
            texts::RUNTIME_REQUEST_CHANGED);
  EXPECT_EQ(failure("runtimeConsent", js(R"({"approved":false,"id":"rtr-9","digest":"sha256-3f1d0c6a9be24e7d"})")),
            texts::RUNTIME_REQUEST_CHANGED);
  // A status without a list of requests has nothing current.
  scenario(R"({"rules":[{"method":"status","times":1,"action":"raw",
               "text":"{\"id\":{{id}},\"result\":{\"runtimeRequests\":{\"id\":\"rtr-1\"}}}\n"}]})");
  // Here "runtimeRequests" is an object rather than an array, so no element can match.
  EXPECT_EQ(failure("runtimeConsent", js(FOLDER_REQUEST)), texts::RUNTIME_REQUEST_CHANGED);

  // Each attempt costs exactly one status request and nothing is forwarded.
  EXPECT_THAT(sent(), ElementsAre("status null", "status null", "status null"));
  EXPECT_THAT(dialogs().messages(), IsEmpty());
}

TEST_F(Methods, RuntimeConsentStopsWhenTheAgentsStatusFails) {
  scenario(R"({"rules":[{"method":"status","times":1,"action":"error","message":"Agent is busy"}]})");
  // The agent's status error becomes the failure text, and nothing else is sent.
  EXPECT_EQ(failure("runtimeConsent", js(FOLDER_REQUEST)), "Agent is busy");
  EXPECT_THAT(sent(), ElementsAre("status null"));
}

TEST_F(Methods, RemovingARuntimeRequestSendsThePagesValueAtOnce) {
  const json::Value value = js(R"({"approved":false,"id":"rtr-2","digest":"sha256-a04c77e1d93b5f20","note":"kept"})");
  // With approved false no dialog appears, and the page's value, extra "note" included, is
  // forwarded verbatim once the request is found current.
  json::Value snapshot = success("runtimeConsent", value);
  EXPECT_THAT(json::get(snapshot, "runtimeRequests").as_array(), SizeIs(1));
  EXPECT_THAT(sent(), ElementsAre("status null", "runtimeConsent " + compact(value), "status null"));
  EXPECT_THAT(dialogs().messages(), IsEmpty());
}

TEST_F(Methods, ApprovingARuntimeRequestAsksFirstAndSendsThePagesValueAfterOk) {
  dialogs().answer_messages({true});
  // The dialog's answer is ok, so the value is forwarded and the snapshot shows the request
  // approved.
  json::Value snapshot = success("runtimeConsent", js(FOLDER_REQUEST));
  EXPECT_EQ(json::get(json::get(snapshot, "runtimeRequests").as_array()[0], "approved"), json::Value(true));

  ASSERT_THAT(dialogs().messages(), SizeIs(1));
  const shell::MessageDialog dialog = dialogs().messages()[0];
  EXPECT_EQ(dialog.title, consent_texts::RUNTIME_FOLDER_TITLE);
  // The wording comes from the agent's listed request, not the page's value; the page sends only
  // the id, digest and approved.
  EXPECT_EQ(dialog.message,
            "Allow Month-end close assistant to list and read every shared file in the whole folder, now and as "
            "files are added or changed. Access is read-only: Tessway never changes, moves or deletes your files?"
            "\n\nOrganization: Northwind Bookkeeping\nTarget identity: runtime-7d1e\n\nThis permission is "
            "separate from sharing the folder's file list. You can take it back in Tessway at any time.");
  EXPECT_EQ(dialog.kind, shell::MessageKind::warning);
  // The parent is looked up from the window named "main".
  EXPECT_EQ(handle(dialog.parent), handle(main_window->native_window()));
  EXPECT_THAT(sent(), ElementsAre("status null", "runtimeConsent " + compact(js(FOLDER_REQUEST)), "status null"));
}

TEST_F(Methods, ApprovingAFileRequestNamesItsPath) {
  dialogs().answer_messages({true});
  // A file request gets its own title, and its prompt names the file's path.
  success("runtimeConsent", js(FILE_REQUEST));
  ASSERT_THAT(dialogs().messages(), SizeIs(1));
  EXPECT_EQ(dialogs().messages()[0].title, consent_texts::RUNTIME_FILE_TITLE);
  EXPECT_THAT(dialogs().messages()[0].message,
              ::testing::StartsWith("Allow Invoice reader to read invoices/2026-11.pdf?\n\nOrganization: "));
}

TEST_F(Methods, CancellingARuntimeApprovalAnswersASnapshotAndSendsNothing) {
  dialogs().answer_messages({false});
  // Cancelling is not a failure: the page gets a snapshot in which the request is still
  // unapproved, and nothing is forwarded.
  json::Value snapshot = success("runtimeConsent", js(FOLDER_REQUEST));
  expect_native_keys(snapshot);
  EXPECT_EQ(json::get(json::get(snapshot, "runtimeRequests").as_array()[0], "approved"), json::Value(false));
  EXPECT_THAT(sent(), ElementsAre("status null", "status null"));
}

TEST_F(Methods, ARuntimeApprovalWhoseDialogNeverAnswersStops) {
  // A dialog that never answers gives CONFIRMATION_STOPPED, and only the status lookup was sent.
  dialogs().answer_messages({Dropped{}});
  EXPECT_EQ(failure("runtimeConsent", js(FOLDER_REQUEST)), consent_texts::CONFIRMATION_STOPPED);
  EXPECT_THAT(sent(), ElementsAre("status null"));
}

TEST_F(Methods, ARuntimeApprovalWithoutTheMainWindowShowsNoDialog) {
  app.remove_window("main");
  // The main-window lookup comes after the status request, so one status appears in the log but no
  // dialog is shown.
  EXPECT_EQ(failure("runtimeConsent", js(FOLDER_REQUEST)), consent_texts::WINDOW_UNAVAILABLE);
  EXPECT_THAT(dialogs().messages(), IsEmpty());
  EXPECT_THAT(sent(), ElementsAre("status null"));
}

TEST_F(Methods, TallyConfigurationWithoutLiveAccessIsSentAtOnce) {
  // Only the JSON value true asks for live access; no company is needed otherwise, nor any config.
  EXPECT_EQ(failure("ostrelConfigure", js(R"({"options":{"liveEnabled":false}})")),
            "The accounting configuration needs a config object");
  // A string "true" and the number 1 do not count as live access, so no dialog appears and the
  // value is sent as given.
  expect_native_keys(success("ostrelConfigure", js(R"({"options":{"liveEnabled":"true"},"config":{}})")));
  expect_native_keys(success("ostrelConfigure", js(R"({"options":{"liveEnabled":1},"config":{}})")));
  // A non-string company name passes when live access is not requested, because the name is
  // checked only in the live branch.
  expect_native_keys(success("ostrelConfigure", js(R"({"config":{"company":{"name":7}}})")));
  EXPECT_THAT(sent(), ElementsAre(R"(ostrelConfigure {"options":{"liveEnabled":false}})",
                                  R"(ostrelConfigure {"config":{},"options":{"liveEnabled":"true"}})", "status null",
                                  R"(ostrelConfigure {"config":{},"options":{"liveEnabled":1}})", "status null",
                                  R"(ostrelConfigure {"config":{"company":{"name":7}}})", "status null"));
  EXPECT_THAT(dialogs().messages(), IsEmpty());
}

TEST_F(Methods, LiveTallyAccessNeedsTheCompanysNameAndGuid) {
  struct Row {
    std::string_view config;
    std::string_view text;
  };
  // Config and company of null read as missing, so the name check fails first; the guid is checked
  // only after the name is a string.
  const Row rows[] = {
      {"null", texts::REVIEW_COMPANY},
      {R"({"company":null})", texts::REVIEW_COMPANY},
      {R"({"company":{"guid":"G-1"}})", texts::REVIEW_COMPANY},
      {R"({"company":{"name":7,"guid":"G-1"}})", texts::REVIEW_COMPANY},
      {R"({"company":{"name":"Acme"}})", texts::REVIEW_COMPANY_IDENTITY},
      {R"({"company":{"name":"Acme","guid":1}})", texts::REVIEW_COMPANY_IDENTITY},
  };
  for (const Row& row : rows) {
    const std::string value = R"({"options":{"liveEnabled":true},"config":)" + std::string(row.config) + "}";
    EXPECT_EQ(failure("ostrelConfigure", js(value)), row.text) << row.config;
  }
  // The company checks and the dialog come before any agent request, so nothing is sent.
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_THAT(dialogs().messages(), IsEmpty());
}

TEST_F(Methods, LiveTallyAccessAsksOverTheCallingWindowAndSendsThePagesValueAfterOk) {
  // The calling window is the parent; "main" is not looked up, so its absence does not matter.
  app.remove_window("main");
  // The caller's handle, 0x2, is what the dialog's parent must be, even though "main" no longer
  // exists.
  auto caller = std::make_shared<FakeWindow>("main", std::string(EMBEDDED_PAGE),
                                             shell::NativeWindow{reinterpret_cast<void*>(0x2)});
  const json::Value value =
      js(R"({"options":{"liveEnabled":true},"config":{"company":{"name":"Acme","guid":"G-1"},"writesEnabled":"yes"}})");
  dialogs().answer_messages({true});

  json::Value snapshot = success("ostrelConfigure", value, caller);
  EXPECT_EQ(json::get(json::get(snapshot, "ostrel"), "companyVerified"), json::Value(true));

  ASSERT_THAT(dialogs().messages(), SizeIs(1));
  const shell::MessageDialog dialog = dialogs().messages()[0];
  EXPECT_EQ(dialog.title, "Enable Ostrel Tally access");
  EXPECT_EQ(dialog.message,
            "Enable local Tally access for Acme (G-1)? Posting stays disabled. Separate installation authorization "
            "is required.");
  EXPECT_EQ(dialog.kind, shell::MessageKind::warning);
  EXPECT_EQ(handle(dialog.parent), reinterpret_cast<void*>(0x2));
  // The page's value is forwarded unchanged after ok, then one snapshot is taken.
  EXPECT_THAT(sent(), ElementsAre("ostrelConfigure " + compact(value), "status null"));
}

TEST_F(Methods, LiveTallyAccessThatIsNotConfirmedFailsAndSendsNothing) {
  const json::Value value =
      js(R"({"options":{"liveEnabled":true},"config":{"company":{"name":"Acme","guid":"G-1"},"writesEnabled":true}})");
  // The first dialog is cancelled and the second never answers; each is a failure here, and
  // nothing reaches the agent.
  dialogs().answer_messages({false, Dropped{}});
  EXPECT_EQ(failure("ostrelConfigure", value), consent_texts::TALLY_NOT_ENABLED);
  EXPECT_EQ(failure("ostrelConfigure", value), consent_texts::LOCAL_CONFIRMATION_STOPPED);
  EXPECT_THAT(sent(), IsEmpty());
  ASSERT_THAT(dialogs().messages(), SizeIs(2));
  // With writesEnabled true the wording says postings will be permitted.
  EXPECT_EQ(dialogs().messages()[0].message,
            "Enable local Tally access for Acme (G-1)? Approved postings will be permitted after the configured "
            "live gates pass. Separate installation authorization is required.");
}

TEST_F(Methods, DisconnectAsksOverTheMainWindowAndSendsOnlyAfterOk) {
  success("pair", js(R"({"url":"https://calvion.example","code":"123456"})"));
  // The first answer cancels and the second confirms, in that order.
  dialogs().answer_messages({false, true});

  // The cancelled disconnect answers a snapshot that still shows the connection; the page's value
  // never reaches the agent.
  json::Value kept = success("disconnect", js(R"({"ignored":true})"));
  EXPECT_EQ(json::get(kept, "connected"), json::Value(true));
  json::Value gone = success("disconnect");
  EXPECT_EQ(json::get(gone, "connected"), json::Value(false));

  ASSERT_THAT(dialogs().messages(), SizeIs(2));
  for (const shell::MessageDialog& dialog : dialogs().messages()) {
    EXPECT_EQ(dialog.title, "Disconnect this computer");
    EXPECT_EQ(dialog.message,
              "Stop sharing this computer with Calvion? You will need a new connection code to reconnect.");
    EXPECT_EQ(dialog.kind, shell::MessageKind::warning);
    EXPECT_EQ(handle(dialog.parent), handle(main_window->native_window()));
  }
  // The cancelled disconnect cost one status request; the confirmed one sent null, then the
  // snapshot.
  EXPECT_THAT(sent(), ElementsAre(R"(pair {"code":"123456","url":"https://calvion.example"})", "status null",
                                  "status null", "disconnect null", "status null"));
}

TEST_F(Methods, DisconnectStopsWithoutAnAnswerOrWithoutTheMainWindow) {
  dialogs().answer_messages({Dropped{}});
  EXPECT_EQ(failure("disconnect"), consent_texts::CONFIRMATION_STOPPED);
  app.remove_window("main");
  // Without "main" the call fails before the dialog, so only one dialog was shown and nothing, not
  // even status, was sent.
  EXPECT_EQ(failure("disconnect"), consent_texts::WINDOW_UNAVAILABLE);
  EXPECT_THAT(dialogs().messages(), SizeIs(1));
  EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(Methods, AMainWindowWithoutAToolkitWindowGivesAParentlessDialog) {
  // The calling window keeps its handle; the dialog's parent follows the window "main" alone.
  app.add_window("main", std::string(EMBEDDED_PAGE), std::nullopt);
  dialogs().answer_messages({false});
  // An empty optional scripts a cancelled pick.
  dialogs().answer_pickers({std::optional<shell::PickedItem>()});
  success("disconnect");
  success("chooseFolder");
  ASSERT_THAT(dialogs().messages(), SizeIs(1));
  EXPECT_FALSE(dialogs().messages()[0].parent.has_value());
  ASSERT_THAT(dialogs().pickers(), SizeIs(1));
  EXPECT_FALSE(dialogs().pickers()[0].parent.has_value());
}

TEST_F(Methods, ACancelledFolderPickAnswersASnapshotMarkedCancelled) {
  dialogs().answer_pickers({std::optional<shell::PickedItem>()});
  // The page's path is ignored; the cancelled pick returns a snapshot marked cancelled, and only
  // status is sent.
  json::Value snapshot = success("chooseFolder", js(R"({"path":"/etc"})"));
  expect_native_keys(snapshot);
  EXPECT_EQ(json::get(snapshot, "folderPickerCancelled"), json::Value(true));
  EXPECT_THAT(sent(), ElementsAre("status null"));

  ASSERT_THAT(dialogs().pickers(), SizeIs(1));
  EXPECT_EQ(dialogs().pickers()[0].title, "Choose a folder");
  EXPECT_EQ(handle(dialogs().pickers()[0].parent), handle(main_window->native_window()));
}

TEST_F(Methods, APickedFolderIsSentAsItsLocalPath) {
  // A plain path, a file URL whose %20 becomes a space, and a path with bytes that are not valid
  // UTF-8, which are replaced in the value sent.
  dialogs().answer_pickers({shell::PickedItem(fs::path("/home/ana/Shared Files")),
                            shell::PickedItem(std::string("file:///home/ana/My%20Notes")),
                            shell::PickedItem(fs::path("/srv/caf\xE9/r\xC3\xA9sum\xC3\xA9\xF0\x9F"))});
  json::Value snapshot = success("chooseFolder");
  // A completed pick carries no "folderPickerCancelled" key.
  EXPECT_EQ(json::get(snapshot, "folderPickerCancelled"), json::Value());
  EXPECT_EQ(json::get(json::get(snapshot, "selectedFolders").as_array()[0], "root"),
            json::Value("/home/ana/Shared Files"));
  success("chooseFolder");
  success("chooseFolder");
  EXPECT_THAT(sent(), ElementsAre(R"(selectFolder {"path":"/home/ana/Shared Files"})", "status null",
                                  R"(selectFolder {"path":"/home/ana/My Notes"})", "status null",
                                  "selectFolder {\"path\":\"/srv/caf\xEF\xBF\xBD/r\xC3\xA9sum\xC3\xA9\xEF\xBF\xBD\"}",
                                  "status null"));
}

TEST_F(Methods, AFolderPickThatIsNotLocalOrNeverAnswersSendsNothing) {
  dialogs().answer_pickers({shell::PickedItem(std::string("smb://fileserver/share")),
                            shell::PickedItem(std::string("file://fileserver/share")), Dropped{}});
  EXPECT_EQ(failure("chooseFolder"), consent_texts::CHOOSE_LOCAL_FOLDER);
  EXPECT_EQ(failure("chooseFolder"), consent_texts::CHOOSE_LOCAL_FOLDER);
  EXPECT_EQ(failure("chooseFolder"), consent_texts::FOLDER_SELECTION_STOPPED);
  app.remove_window("main");
  EXPECT_EQ(failure("chooseFolder"), consent_texts::WINDOW_UNAVAILABLE);
  // The fourth call failed before a picker opened, and no attempt sent anything to the agent.
  EXPECT_THAT(dialogs().pickers(), SizeIs(3));
  EXPECT_THAT(sent(), IsEmpty());
}

}  // namespace
}  // namespace tessway
