// The command's front: the page-address rule, the caller checks in their order, the update gate, the
// method lookup, and the task that takes a call's arguments and settles the page's call.
#include "src/main/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/oneshot.h"
#include "src/main/command_caller.h"
#include "src/main/command_methods.h"
#include "src/main/command_test_fixture.h"

namespace tessway {

// gtest finds this overload by argument-dependent lookup, so a failed row prints the enumerator's
// name rather than its number. The array is indexed by the enumerator's integer value, so its
// entries must stay in the enumerators' order.
void PrintTo(CommandPageAddress check, std::ostream* out) {
  constexpr const char* names[] = {"embedded_page", "other_page", "unreadable"};
  *out << names[static_cast<int>(check)];
}

namespace {

using namespace command_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace texts = command_texts;

// Only the tessway scheme counts as the embedded page, in any letter case and with any host, port,
// path, user or none at all. Any other scheme that parses is other_page, including http on
// loopback names and ports and look-alike schemes such as "tessway-evil". Text that does not parse
// as a URL with a scheme is unreadable: "//tessway.localhost/" has no scheme, "1tessway:" starts
// with a digit, and "1x" is not a port.
TEST(CommandPageAddress, AdmitsThePageSchemeAnywhereAndNoOtherScheme) {
  struct Row {
    std::string_view address;
    CommandPageAddress expected;
  };
  constexpr auto embedded = CommandPageAddress::embedded_page;
  constexpr auto other = CommandPageAddress::other_page;
  constexpr auto unreadable = CommandPageAddress::unreadable;
  // Address and expected result are paired row by row so that each row can be failing or passing
  // on its own.
  const Row rows[] = {
      {"tessway://localhost/index.html", embedded},
      {"tessway://localhost", embedded},
      {"tessway://anything.example:8443/x?y=1#z", embedded},
      {"tessway:///index.html", embedded},
      {"tessway:index.html", embedded},
      {"tessway:", embedded},
      {"TESSWAY://LOCALHOST/", embedded},
      {"tessway://user@host/", embedded},
      // The shell serves nothing over http, so no loopback http page is its own, whatever its port.
      {"http://tessway.localhost/", other},
      {"http://tessway.localhost", other},
      {"http://tessway.localhost:1430/index.html?x#y", other},
      {"HTTP://Tessway.LocalHost/", other},
      {"http://tessway%2Elocalhost/", other},
      {"http://localhost/", other},
      {"http://localhost:1430/", other},
      {"http://127.0.0.1/", other},
      {"http://[::1]/", other},
      {"http://tessway.localhost.evil.example/", other},
      {"http://evil.example/?tessway.localhost", other},
      {"http://evil.example/#tessway.localhost", other},
      {"http://tessway.localhost./", other},
      {"http://tessway%2elocalhost%2F/", other},
      {"http:tessway.localhost", other},
      {"http:///index.html", other},
      {"https://tessway.localhost/", other},
      {"https://calvion.example/", other},
      {"file:///index.html", other},
      {"about:blank", other},
      {"data:text/html,hi", other},
      {"javascript:alert(1)", other},
      {"tessway-evil://localhost/", other},
      {"tesswa://localhost/", other},
      {"", unreadable},
      {"index.html", unreadable},
      {"//tessway.localhost/", unreadable},
      {"not a url", unreadable},
      {"tessway://local host/", unreadable},
      {"1tessway://localhost/", unreadable},
      {"http://tessway.localhost:14t:1432/index.html", unreadable},
      {"tessway://localhost:1x/index.html", unreadable},
  };
  // The address is streamed into the failure message to show which row failed, since every row
  // runs in one test.
  for (const Row& row : rows) {
    EXPECT_EQ(check_command_page_address(row.address), row.expected) << row.address;
  }
}

// The table must hold exactly these eighteen names, in any order.
TEST(CommandMethods, TheTableHoldsTheEighteenMethodsByExactName) {
  std::vector<std::string_view> names;
  for (const Method& method : command_methods()) names.push_back(method.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "status", "pair", "source", "refresh", "ostrelPause", "pause", "startup", "update",
                         "browserProfiles", "browserDevice", "browserQueue", "browserRevoke", "browserReceipt",
                         "browserProfileStart", "disconnect", "runtimeConsent", "ostrelConfigure", "chooseFolder"));
  // Each listed name must find the entry that carries that same name, not merely some entry.
  for (std::string_view name : names) EXPECT_EQ(find_method(name)->name, name);
  // The lookup compares whole names exactly. Capitals, surrounding blanks, a trailing newline, a
  // prefix ("pai"), a longer name ("updates"), a name from another table and the empty name all
  // give nullptr.
  for (std::string_view name : {"Status", "status ", " status", "STATUS", "", "updates", "officeUpdateSettings",
                                "status\n", "pai"}) {
    EXPECT_EQ(find_method(name), nullptr) << name;
  }
}

// The defaults describe a call that passes every check: the window "main", showing the embedded
// page, with no update running and the known method "pair". Each row overrides only the fields it
// is about.
struct CallerRow {
  std::string name;
  std::string label = "main";
  // nullopt stands for a window whose address cannot be read. That case is refused as an unknown
  // window, like an unreadable address.
  std::optional<std::string> address = std::string(EMBEDDED_PAGE);
  bool updating = false;
  std::string method = "pair";
  // Empty: the call gets through to the handler.
  std::string_view refusal = {};
};
// Prints only the row's name, so gtest's parameter output stays one short word.
void PrintTo(const CallerRow& row, std::ostream* out) { *out << row.name; }

class CallerChecks : public CommandTest, public ::testing::WithParamInterface<CallerRow> {};

// Each refusal ends the call before anything reaches the agent; a call that gets through sends "pair".
TEST_P(CallerChecks, RefuseInOrderBeforeAnythingIsSent) {
  const CallerRow& row = GetParam();
  start_agent();
  // The row's label and address make up the calling window the handler sees in place of "main".
  auto window = std::make_shared<FakeWindow>(row.label, row.address);
  // The update gate reads this flag on each call. Storing it before the call makes the gate see
  // it.
  host.updating->store(row.updating);

  // Every row sends the same arguments. Only the window, the flag and the method name vary.
  Result<json::Value> result = call(row.method, js(R"({"url":"https://calvion.example","code":"123456"})"), window);

  if (row.refusal.empty()) {
    ASSERT_TRUE(result.ok()) << result.error();
    // A call that gets through sends its method with the value written compactly, keys in sorted
    // order rather than the order written, and then a "status" request with a null value.
    EXPECT_THAT(sent(), ElementsAre(row.method + R"( {"code":"123456","url":"https://calvion.example"})",
                                    "status null"));
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.refusal);
    EXPECT_THAT(sent(), IsEmpty());
  }
  // No row may show a dialog, refused or not.
  EXPECT_THAT(app.fake_dialogs().messages(), IsEmpty());
}

// Rows that break two checks at once fix the order of the checks: the window label, then the page
// address, then the update gate, then the method lookup. Only other_page addresses give
// NOT_INSTALLED_PAGE; missing, empty and unreadable addresses give UNKNOWN_WINDOW. The last lambda
// names each instantiation after its row, so row names must stay unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Command, CallerChecks,
    ::testing::Values(
        CallerRow{.name = "MainWindowEmbeddedPage"},
        CallerRow{.name = "HttpLoopbackNameWithPort", .address = "http://tessway.localhost:1430/",
                  .refusal = texts::NOT_INSTALLED_PAGE},
        CallerRow{.name = "PageSchemeOddHost", .address = "tessway://elsewhere.example/x"},
        CallerRow{.name = "PageSchemeNoHost", .address = "tessway:index.html"},
        CallerRow{.name = "SecondWindow", .label = "settings", .refusal = texts::UNKNOWN_WINDOW},
        CallerRow{.name = "LabelInCapitals", .label = "Main", .refusal = texts::UNKNOWN_WINDOW},
        CallerRow{.name = "LabelWithBlank", .label = "main ", .refusal = texts::UNKNOWN_WINDOW},
        CallerRow{.name = "AddressUnavailable", .address = std::nullopt, .refusal = texts::UNKNOWN_WINDOW},
        CallerRow{.name = "AddressNotAUrl", .address = "index.html", .refusal = texts::UNKNOWN_WINDOW},
        CallerRow{.name = "AddressEmpty", .address = "", .refusal = texts::UNKNOWN_WINDOW},
        CallerRow{.name = "InternetPage", .address = "https://calvion.example/", .refusal = texts::NOT_INSTALLED_PAGE},
        CallerRow{.name = "HttpsPageHost", .address = "https://tessway.localhost/",
                  .refusal = texts::NOT_INSTALLED_PAGE},
        CallerRow{.name = "HttpBareLoopbackName", .address = "http://localhost/", .refusal = texts::NOT_INSTALLED_PAGE},
        CallerRow{.name = "HttpLoopbackAddress", .address = "http://127.0.0.1:1430/",
                  .refusal = texts::NOT_INSTALLED_PAGE},
        CallerRow{.name = "HttpWithoutHost", .address = "http:///index.html", .refusal = texts::NOT_INSTALLED_PAGE},
        CallerRow{.name = "FileUrl", .address = "file:///index.html", .refusal = texts::NOT_INSTALLED_PAGE},
        CallerRow{.name = "MethodInCapitals", .method = "Pair", .refusal = texts::UNKNOWN_OPERATION},
        CallerRow{.name = "MethodWithTrailingBlank", .method = "pair ", .refusal = texts::UNKNOWN_OPERATION},
        CallerRow{.name = "SnapshotKeyIsNoMethod", .method = "updates", .refusal = texts::UNKNOWN_OPERATION},
        CallerRow{.name = "OfficeMethod", .method = "officeUpdateSettings", .refusal = texts::UNKNOWN_OPERATION},
        CallerRow{.name = "GateRefusesAKnownMethod", .updating = true, .refusal = texts::UPDATE_RUNNING},
        CallerRow{.name = "GateRefusesUpdate", .updating = true, .method = "update", .refusal = texts::UPDATE_RUNNING},
        CallerRow{.name = "GateComesBeforeTheLookup", .updating = true, .method = "updates",
                  .refusal = texts::UPDATE_RUNNING},
        CallerRow{.name = "WindowCheckComesBeforeTheGate", .label = "other", .updating = true,
                  .refusal = texts::UNKNOWN_WINDOW},
        CallerRow{.name = "AddressCheckComesBeforeTheGate", .address = "https://calvion.example/", .updating = true,
                  .refusal = texts::NOT_INSTALLED_PAGE},
        CallerRow{.name = "WindowCheckComesBeforeTheAddress", .label = "other", .address = "https://x.example/",
                  .refusal = texts::UNKNOWN_WINDOW}),
    [](const auto& info) { return info.param.name; });

// The gate refuses "pair" and even "update" while the flag is set (see GateRefusesAKnownMethod),
// but "status" still reaches the agent and answers with a snapshot.
TEST_F(CommandTest, DuringAnUpdateCheckStatusStillAnswersASnapshot) {
  start_agent();
  host.updating->store(true);
  Result<json::Value> result = call("status");
  ASSERT_TRUE(result.ok()) << result.error();
  expect_native_keys(result.value());
  // Exactly one request goes out for a status call during an update.
  EXPECT_THAT(sent(), ElementsAre("status null"));
}

// Settles a call once and hands the outcome to the test through a one-shot channel.
class RecordingResponder final : public shell::Responder {
 public:
  using Outcome = std::variant<json::Value, std::string>;  // resolved value, or rejection text

  // The pair is made up front, so the handler can settle the call before the test starts waiting.
  RecordingResponder() {
    auto [sender, receiver] = make_oneshot<Outcome>();
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
  }
  // resolve and reject share one sender. The alternative held in the variant tells the test which
  // of the two was called.
  void resolve(json::Value value) override { std::move(sender_).send(std::move(value)); }
  void reject(std::string message) override { std::move(sender_).send(std::move(message)); }
  // Waits until the call is settled; nullopt when the responder was dropped unsettled.
  std::optional<Outcome> outcome(Runtime& runtime) { return runtime.run(std::move(receiver_).receive()); }

 private:
  OneShotSender<Outcome> sender_;
  OneShotReceiver<Outcome> receiver_;
};

// Goes through the IPC entry point rather than calling tessway_call directly, so the parsing of
// arguments and the settling of the call are tested as well.
class CommandEntry : public CommandTest {
 protected:
  // Hands one IPC call to the handler; the outcome once it is settled.
  std::optional<RecordingResponder::Outcome> invoke(json::Value arguments,
                                                    std::shared_ptr<shell::Window> window = nullptr,
                                                    std::string command = std::string(COMMAND_NAME)) {
    // The responder is shared so that the handler can hold it past invoke_handler's return and
    // settle it later on the runtime.
    auto responder = std::make_shared<RecordingResponder>();
    shell::InvokeCall call{std::move(command), std::move(arguments), window ? window : main_window, responder};
    // true means the handler claimed the command. Every command sent through invoke carries the
    // command name.
    EXPECT_TRUE(invoke_handler(app, call));
    // Drives the runtime until the responder settles the call. The result is nullopt if the
    // handler dropped it unsettled.
    return responder->outcome(app.runtime());
  }
  // Gives "<not rejected>" for a resolved or missing outcome, so a failed equality shows a
  // readable value instead of crashing on std::get.
  static std::string rejection(const std::optional<RecordingResponder::Outcome>& outcome) {
    const std::string* text = outcome ? std::get_if<std::string>(&*outcome) : nullptr;
    return text ? *text : "<not rejected>";
  }
};

// Only the exact command name is claimed. A trailing blank or a plugin command returns false and
// is left to the shell.
TEST_F(CommandEntry, LeavesEveryOtherCommandToTheShell) {
  auto responder = std::make_shared<RecordingResponder>();
  shell::InvokeCall call{"plugin:window|title", js(R"({"method":"status"})"), main_window, responder};
  EXPECT_FALSE(invoke_handler(app, call));
  shell::InvokeCall near{"tessway_call ", js(R"({"method":"status"})"), main_window, responder};
  EXPECT_FALSE(invoke_handler(app, near));
}

// The result of a status call arrives as the resolved value, and a refusal arrives as the
// rejection text. A pause value given as the string "true" rather than a boolean is refused with
// the method's own text.
TEST_F(CommandEntry, ResolvesWithTheResultAndRejectsWithTheMessageText) {
  start_agent();
  auto snapshot = invoke(js(R"({"method":"status"})"));
  ASSERT_TRUE(snapshot && std::holds_alternative<json::Value>(*snapshot));
  expect_native_keys(std::get<json::Value>(*snapshot));
  EXPECT_EQ(json::get(std::get<json::Value>(*snapshot), "connected"), json::Value(false));

  EXPECT_EQ(rejection(invoke(js(R"({"method":"pause","value":"true"})"))), method_texts::INVALID_SHARING_SETTING);
  // The window check refuses through the same rejection path as the method's own refusal.
  EXPECT_EQ(rejection(invoke(js(R"({"method":"status"})"), std::make_shared<FakeWindow>("other", "x"))),
            texts::UNKNOWN_WINDOW);
}

// Both forms show up in the log as "pair null", which proves that a missing "value" is passed on
// as null.
TEST_F(CommandEntry, AMissingValueAndANullValueReachTheHandlerAsTheSameNull) {
  start_agent();
  // The stand-in refuses a pairing without an address; what matters is the value it was sent.
  EXPECT_EQ(rejection(invoke(js(R"({"method":"pair"})"))), "Enter the Calvion address and the connection code.");
  EXPECT_EQ(rejection(invoke(js(R"({"method":"pair","value":null})"))),
            "Enter the Calvion address and the connection code.");
  EXPECT_THAT(sent(), ElementsAre("pair null", "pair null"));
}

// A missing, non-string or null "method", an array body or a null body all get the shell's own
// refusal for "method", and nothing reaches the agent.
TEST_F(CommandEntry, ArgumentsThatCannotBeTakenGetTheShellsOwnRefusal) {
  start_agent();
  const std::string method_refusal = shell::argument_refusal(COMMAND_NAME, "method");
  EXPECT_EQ(rejection(invoke(js(R"({"value":true})"))), method_refusal);
  EXPECT_EQ(rejection(invoke(js(R"({"method":7})"))), method_refusal);
  EXPECT_EQ(rejection(invoke(js(R"({"method":null})"))), method_refusal);
  EXPECT_EQ(rejection(invoke(js(R"(["status"])"))), method_refusal);
  EXPECT_EQ(rejection(invoke(js("null"))), method_refusal);

  auto responder = std::make_shared<RecordingResponder>();
  // Built by hand because invoke would put main_window in place of a null window.
  shell::InvokeCall windowless{std::string(COMMAND_NAME), js(R"({"method":"status"})"), nullptr, responder};
  // A call without a window is still claimed and then rejected, not left to the shell.
  ASSERT_TRUE(invoke_handler(app, windowless));
  EXPECT_EQ(rejection(responder->outcome(app.runtime())), shell::argument_refusal(COMMAND_NAME, "window"));

  EXPECT_THAT(sent(), IsEmpty());
}

// This app never calls manage(host), unlike the fixture's SetUp, so the handler finds no host
// state and refuses with the shell's "host" text.
TEST(CommandEntryWithoutHost, AnUnregisteredHostGetsTheShellsOwnRefusal) {
  FakeApp app;
  auto responder = std::make_shared<RecordingResponder>();
  shell::InvokeCall call{std::string(COMMAND_NAME), js(R"({"method":"status"})"),
                         app.add_window("main", std::string(EMBEDDED_PAGE)), responder};
  ASSERT_TRUE(invoke_handler(app, call));
  auto outcome = responder->outcome(app.runtime());
  ASSERT_TRUE(outcome && std::holds_alternative<std::string>(*outcome));
  EXPECT_EQ(std::get<std::string>(*outcome), shell::argument_refusal(COMMAND_NAME, "host"));
}

}  // namespace
}  // namespace tessway
