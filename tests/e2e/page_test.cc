// The page in the real window of the running program: its actions reach the agent through the command and
// the page redraws from the answer; the folder picker and a consent dialog are answered as a user answers
// them; and the command refuses callers other than the program's own page in "main".
#include <gmock/gmock.h>

#include <fstream>

#include "tests/e2e/harness.h"

namespace tessway::e2e {
namespace {

namespace fs = std::filesystem;

void expect_done(const Result<json::Value>& result, const std::string& what) {
  EXPECT_TRUE(result) << what << ": " << (result ? "" : result.error());
}

// The last request of `method` the agent read.
json::Value last_request(const std::vector<json::Value>& requests, std::string_view method) {
  for (auto request = requests.rbegin(); request != requests.rend(); ++request) {
    if (json::get(*request, "method") == json::Value(method)) return *request;
  }
  return nullptr;
}

using PageActions = ProgramTest;

TEST_F(PageActions, PairPauseAFolderFromThePickerAndAConsentReachTheAgentAndThePageRedraws) {
  AgentLog log;
  const pid_t program = launch();
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  control->page_shows(R"(document.getElementById("status").textContent === "Not connected")");

  // Pairing through the form.
  control->evaluate(R"(
    document.getElementById("url").value = "https://calvion.example";
    document.getElementById("code").value = "123456";
    document.getElementById("name").value = "Desk in the test";
    document.getElementById("pair-form").requestSubmit();)");
  std::vector<json::Value> requests = log.wait_for("pair");
  EXPECT_EQ(json::get(last_request(requests, "pair"), "value"),
            json::parse(R"({"code":"123456","name":"Desk in the test","url":"https://calvion.example"})").value());
  control->page_shows(R"(document.getElementById("status").textContent === "Connected" &&
                         document.getElementById("computer").textContent === "Desk in the test" &&
                         document.getElementById("pair-form").hidden)");

  // Pausing, and resuming.
  control->evaluate(R"(document.getElementById("pause").click();)");
  requests = log.wait_for("pause", 1);
  EXPECT_EQ(json::get(last_request(requests, "pause"), "value"), json::Value(true));
  control->page_shows(R"(document.getElementById("status").textContent === "Sharing paused" &&
                         document.getElementById("pause").textContent === "Resume sharing" &&
                         !document.getElementById("pause").disabled)");
  control->evaluate(R"(document.getElementById("pause").click();)");
  requests = log.wait_for("pause", 2);
  EXPECT_EQ(json::get(last_request(requests, "pause"), "value"), json::Value(false));
  control->page_shows(R"(document.getElementById("status").textContent === "Connected" &&
                         !document.getElementById("pause").disabled)");

  // A folder chosen in the real picker. It opens on recent files, where no folder can be chosen: go home
  // first, then paste the folder's path into the location bar and, once it is there, choose it.
  const fs::path home = std::getenv("HOME");
  const fs::path folder = home / "Shared with Calvion";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "notes";
  control->evaluate(R"(document.getElementById("add-folder").click();)");
  type_into("Choose a folder", {"alt+Home"});
  expect_done(control->call({{"op", "chooser_folder"}, {"title", "Choose a folder"}, {"folder", home.string()}}),
              "the home folder");
  expect_done(control->call({{"op", "clipboard"}, {"text", folder.string()}}), "the clipboard");
  type_into("Choose a folder", {"ctrl+l", "ctrl+a", "ctrl+v"});
  expect_done(control->call({{"op", "entry_holds"}, {"title", "Choose a folder"}, {"text", folder.string()}}),
              "the pasted path");
  type_into("Choose a folder", {"alt+s"});
  requests = log.wait_for("selectFolder");
  EXPECT_EQ(json::get(json::get(last_request(requests, "selectFolder"), "value"), "path"), json::Value(folder.string()));
  control->page_shows("document.getElementById(\"sources\").textContent.includes(" + js_text(folder.string()) +
                      ") && document.querySelectorAll(\"#runtime-list button\").length > 0");

  // A runtime access request approved in the real consent dialog.
  control->evaluate(R"(
    const approve = [...document.querySelectorAll("#runtime-list button")]
        .find((button) => button.textContent === "Approve this folder");
    approve.click();)");
  type_into("Allow runtime folder access", {"alt+o"});
  requests = log.wait_for("runtimeConsent");
  EXPECT_EQ(json::get(json::get(last_request(requests, "runtimeConsent"), "value"), "approved"), json::Value(true));
  control->page_shows(R"(document.getElementById("runtime-list").textContent.includes("Runtime access allowed"))");

  expect_clean_exit(program, log);
}

// The command answers only the program's page in "main": not another window showing the same page, and
// not "main" once it shows anything else. Neither reaches the agent.
TEST_F(PageActions, TheCommandRefusesASecondWindowAndANavigatedMain) {
  AgentLog log;
  const pid_t program = launch({}, {{"second_window", true}});
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  log.wait_for("initialize");
  // Posted to the shell's handler by hand: a page from elsewhere gets no API to call it with.
  const std::string call_status = R"(
    const message = { command: "tessway_call", args: { method: "pair", value: { url: "https://calvion.example", code: "1" } } };
    const answer = JSON.parse(await window.webkit.messageHandlers.shell.postMessage(JSON.stringify(message)));
    return "error" in answer ? { refused: answer.error } : { result: answer.ok };)";

  expect_done(control->call({{"op", "loaded"}, {"window", "second"}}), "the second window's page");
  EXPECT_EQ(control->evaluate(call_status, "second"), json::parse(R"({"refused":"Unknown Tessway window"})").value());

  expect_done(control->call({{"op", "navigate"}, {"window", "main"}, {"url", "about:blank"}}), "the navigation");
  EXPECT_EQ(control->evaluate(call_status, "main"),
            json::parse(R"({"refused":"Only the installed Tessway window can perform this operation"})").value());
  EXPECT_EQ(count_of(log.requests(), "pair"), 0u);

  expect_clean_exit(program, log);
}

}  // namespace
}  // namespace tessway::e2e
