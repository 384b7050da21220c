// The page in the real window at its first size and at its smallest: every name, path and address from
// the agent that is one long word stays inside its box, the page never scrolls sideways, and the sidebar
// stays in view with its last line readable. The page tests hold Chromium to the same account
// (tests/page/overflows.js); the web view here differs in places (a list box's text widens the page).
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>

#include "src/shell/gtk/testing/desktop.h"
#include "tests/e2e/harness.h"

namespace tessway::e2e {
namespace {

using shell::gtk::testing::results_dir;

// 130 characters with no place where a line may break, and texts built on it as the agent sends them.
const std::string WORD = "Quarterly" + [] {
  std::string word;
  for (int i = 0; i < 7; ++i) word += "ReportsAndExports";
  return word;
}() + "End";
const std::string PATH = "/home/ana/" + WORD + "/" + WORD;
const std::string ADDRESS = "https://" + WORD + ".example.com";

// The agent paired with a business, a folder chosen and one shared, a runtime asking for a file, the
// accounting company, a problem it reports and a browser profile: each named with the long word.
json::Array long_text_rules() {
  const json::Object status{
      {"activity", json::Array{json::Object{{"at", 1767323045000}, {"ok", true}}}},
      {"connected", true},
      {"connection", json::Object{{"deviceId", "dev-1"}, {"name", WORD}, {"scope", "business"},
                                  {"serverName", WORD}, {"url", ADDRESS}}},
      {"error", "Cannot reach " + ADDRESS},
      {"ostrel", json::Object{{"company", json::Object{{"guid", WORD}, {"name", WORD}}}, {"configured", true},
                              {"tenantId", WORD}}},
      {"paused", false},
      {"runtimeRequests",
       json::Array{json::Object{{"approved", false}, {"company", WORD}, {"digest", "d1"}, {"id", "r1"},
                                {"maxAgeMs", 300000}, {"path", PATH}, {"publicKeyHash", WORD}, {"revision", WORD},
                                {"runtimeId", WORD}, {"runtimeName", WORD}, {"scope", "file"}, {"sourceId", "s1"}}}},
      {"selectedFolders", json::Array{json::Object{{"id", "f1"}, {"name", WORD}, {"root", PATH}}}},
      {"sources", json::Array{json::Object{{"id", "s1"}, {"name", WORD}, {"paused", false}, {"root", PATH}}}},
  };
  const json::Object profiles{
      {"defaultProfile", WORD},
      {"origins", json::Object{{"unpacked", "chrome-extension://unpacked"}}},
      {"profiles", json::Array{json::Object{{"key", WORD}, {"label", WORD}}}},
  };
  return {reply_rule("status", status), reply_rule("browserProfiles", profiles)};
}

// What reaches past its box (tests/page/overflows.js), an empty list when everything fits.
std::string overflows() {
  std::ifstream file(std::string(TESSWAY_SOURCE_DIR) + "/tests/page/overflows.js");
  const std::string overflows((std::istreambuf_iterator<char>(file)), {});
  return overflows + "\nreturn overflows();";
}

using WindowSize = ProgramTest;

TEST_F(WindowSize, LongNamesPathsAndAddressesStayInsideTheirBoxesAtTheFirstAndTheSmallestSize) {
  AgentLog log(long_text_rules());
  const pid_t program = launch();
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  const std::string word = js_text(WORD);
  control->page_shows("document.querySelector(\"#sources .source strong\")?.textContent === " + word +
                      " && !document.getElementById(\"pilot-profiles\").disabled");
  // The runtime's identity opened, and the profile list shown for choosing.
  control->evaluate(R"(
    for (const group of document.querySelectorAll("details")) group.open = true;
    document.getElementById("pilot-profiles").click();
    const mode = document.getElementById("pilot-mode");
    mode.value = "specific";
    mode.dispatchEvent(new Event("change"));)");
  control->page_shows("document.getElementById(\"pilot-profile\").value === " + word);

  for (const auto& [width, height] : {std::pair{1040, 790}, std::pair{650, 560}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    resize_window(*control, width, height);
    EXPECT_EQ(control->evaluate(overflows()), json::Value(json::Array{}));
    // For a look by eye: the shared folder's row in the middle of the window.
    control->evaluate(R"(
      document.querySelector("#sources .source:last-child").scrollIntoView({ block: "center", behavior: "instant" });)");
    const auto picture = results_dir("e2e") / ("long-names-" + size + ".png");
    const Result<json::Value> saved =
        control->call({{"op", "snapshot"}, {"window", "main"}, {"file", picture.string()}});
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
  }

  expect_clean_exit(program, log);
}

}  // namespace
}  // namespace tessway::e2e
