// The page in the real window keeps what the person reads within reach. The web view here has no CSS
// scroll anchoring, so this is where the page's own keeping of the place counts: rows that a poll adds or
// takes away above the place read leave it where it stands; the alert banner covers at most a third of the
// window, every part of the page can be scrolled clear of it and the keyboard focus never lands under it;
// the keyboard focus shows what it reaches whole and moves the page only for the main column; a folder's
// failure shows beside the control used however long the list; the pilot's answer shows in the window at
// the smallest size, the keyboard focus back on its button; and the pilot's lists are drawn in the page's
// colours. Each step is saved as a picture for a look by eye (test-results/e2e/reach-*.png), at the
// window's first and smallest sizes, light and dark.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>

#include <optional>
#include <ostream>

#include "src/shell/gtk/glib_ptr.h"
#include "src/shell/gtk/testing/desktop.h"
#include "tests/e2e/harness.h"

namespace tessway::e2e {
namespace {

using shell::gtk::testing::results_dir;

// The window's first size and its smallest.
const std::pair<int, int> SIZES[] = {{1040, 790}, {650, 560}};

// A theme by the name the page gives it, and the program's environment that makes it: with no settings
// portal on the test's bus, GTK's own theme is the desktop's appearance.
struct Theme {
  std::string name;
  std::vector<std::string> environment;
};
void PrintTo(const Theme& theme, std::ostream* out) { *out << theme.name; }

const std::string SHORT_MESSAGE = "Calvion could not be reached. Tessway will try again.";
// About 2,400 characters, as a long failure the agent reports.
const std::string LONG_MESSAGE = [] {
  std::string message;
  while (message.size() < 2400) {
    message += "Calvion could not be reached at https://calvion.example.com: the connection was refused. ";
  }
  return message.substr(0, 2400);
}();

constexpr std::int64_t AT = 1767323045000;  // 2 January 2026, 03:04:05 UTC

json::Object shared_folder(int i) {
  const std::string n = std::to_string(i);
  return {{"id", "s" + n},
          {"name", "Folder " + n},
          {"observed", json::Object{{"files", json::Array{"a.csv"}}, {"skipped", 0}}},
          {"paused", false},
          {"root", "/home/ana/Documents/folder-" + n}};
}

// The paired agent's status: sharing paused, `folders` shared folders, two runtime requests and a few file
// requests; and `error`, the problem it reports, when not empty.
json::Object agent_status(int folders, const std::string& error = "") {
  json::Array sources;
  for (int i = 1; i <= folders; ++i) sources.push_back(shared_folder(i));
  json::Array requests;
  for (int i = 1; i <= 2; ++i) {
    const std::string n = std::to_string(i);
    requests.push_back(json::Object{{"approved", false}, {"company", "Acme"}, {"digest", "d" + n}, {"id", "r" + n},
                                    {"maxAgeMs", 60000}, {"path", "q1/summary.csv"}, {"publicKeyHash", "SHA256:9f2c"},
                                    {"revision", 1}, {"runtimeId", "rt-" + n}, {"runtimeName", "Runtime " + n},
                                    {"scope", i == 1 ? "folder" : "file"}, {"sourceId", "s1"}});
  }
  json::Array activity;
  for (int i = 0; i < 6; ++i) activity.push_back(json::Object{{"at", AT + i * 60000}, {"ok", true}});
  json::Object status{
      {"activity", activity},
      {"connected", true},
      {"connection", json::Object{{"deviceId", "dev-1"}, {"name", "Studio Mac"}, {"scope", "personal"},
                                  {"url", "https://calvion.example.com"}}},
      {"lastSync", AT},
      {"paused", true},
      {"runtimeRequests", requests},
      {"selectedFolders", json::Array{}},
      {"sources", sources},
  };
  if (!error.empty()) status["error"] = error;
  return status;
}

// Page scripts. Once the page's scrolling has come to rest: a smooth scroll runs over several frames.
const std::string SETTLED = R"(
  const settled = async () => {
    let last = scrollY;
    for (let frame = 0, still = 0; frame < 600 && still < 3; frame += 1) {
      await new Promise(requestAnimationFrame);
      still = scrollY === last ? still + 1 : 0;
      last = scrollY;
    }
  };
)";
const std::string BOXES = R"(
  const box = (selector) => document.querySelector(selector).getBoundingClientRect();
  const clear = (part, banner) => part.bottom <= banner.top || part.top >= banner.bottom;
  const inWindow = (part) => part.top >= 0 && part.bottom <= innerHeight;
)";

// Each test runs in the light and in the dark theme.
class PageInReach : public ProgramTest, public ::testing::WithParamInterface<Theme> {
 protected:
  // Starts the program in the test's theme, the agent answering `status` (and following `rules`), once the
  // page has drawn it. The page's own polls are stopped then: it asks when the test gives the agent a new
  // answer.
  void start(const json::Object& status, const json::Array& rules = {}) {
    json::Array all{reply_rule("status", status)};
    all.insert(all.end(), rules.begin(), rules.end());
    log_.emplace(all);
    program_ = launch({}, {}, test_bundle(), GetParam().environment);
    page_ = connect();
    ASSERT_TRUE(page_);
    page_->page_shows("document.documentElement.dataset.theme === " + js_text(GetParam().name) +
                      R"( && document.getElementById("status").textContent === "Sharing paused")");
    page_->stop_page_timers();
  }

  void stop() { expect_clean_exit(program_, *log_); }

  void resize(int width, int height) {
    size_ = std::to_string(width) + "x" + std::to_string(height);
    resize_window(*page_, width, height);
  }

  // The agent answers `status` from its next request on, and the page asks for it as when its window is
  // shown, on every frame until it has drawn the answer (`drawn` holds): a request already out makes
  // it ask nothing.
  void answer_status(const json::Object& status, const std::string& drawn) {
    log_.emplace(json::Array{reply_rule("status", status)});
    EXPECT_EQ(page_->evaluate("const drawn = () => " + drawn + R"(;
      for (let frame = 0; frame < 1200 && !drawn(); frame += 1) {
        document.dispatchEvent(new Event("visibilitychange"));
        await new Promise(requestAnimationFrame);
      }
      return drawn();)"),
              json::Value(true))
        << "the page never drew " << drawn;
  }

  json::Value run(const std::string& script) { return page_->evaluate(SETTLED + BOXES + script); }

  // The window's page as it shows now, saved as reach-<name>-<size>-<theme>.png.
  std::filesystem::path picture(const std::string& name) {
    const auto file = results_dir("e2e") / ("reach-" + name + "-" + size_ + "-" + GetParam().name + ".png");
    const Result<json::Value> saved = page_->call({{"op", "snapshot"}, {"window", "main"}, {"file", file.string()}});
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
    return file;
  }

  // Presses `key` in the window and waits until the keyboard focus has moved and the page has come to rest;
  // then the script `look` tells what it sees, `focused` being the focused element.
  json::Value press(const std::string& key, const std::string& look) {
    run(R"(window.focusBefore = document.activeElement;)");
    type_into("Calvion Tessway", {key});
    return run(R"(
      if (document.activeElement === window.focusBefore) {
        await new Promise((resolve) => addEventListener("focusin", resolve, { once: true }));
      }
      await settled();
      const focused = document.activeElement;)" + look);
  }

  std::optional<AgentLog> log_;
  pid_t program_ = -1;
  std::unique_ptr<Control> page_;
  std::string size_;
};

INSTANTIATE_TEST_SUITE_P(Themes, PageInReach,
                         ::testing::Values(Theme{"light", {}}, Theme{"dark", {"GTK_THEME=Adwaita:dark"}}),
                         [](const ::testing::TestParamInfo<Theme>& info) { return info.param.name; });

double number(const json::Value& value) { return value.is_number() ? value.to_number<double>() : -1e9; }

TEST_P(PageInReach, RowsThatAPollAddsOrTakesAwayAboveTheReadPlaceLeaveItWhereItStands) {
  const std::string heading = R"(return box("#runtime-access h2").top;)";
  start(agent_status(1));
  for (const auto& [width, height] : SIZES) {
    resize(width, height);
    SCOPED_TRACE(size_);
    // Reading the runtime access, its heading 100 pixels down the window.
    const double read = number(run(R"(
      scrollBy({ top: box("#runtime-access h2").top - 100, behavior: "instant" });
      await settled();)" + heading));
    EXPECT_NEAR(read, 100, 1);
    picture("rows-before");
    answer_status(agent_status(8), R"(document.querySelectorAll("#sources .source").length === 8)");
    EXPECT_NEAR(number(run(heading)), read, 0.5) << "seven folders added above";
    picture("rows-added-above");
    answer_status(agent_status(1), R"(document.querySelectorAll("#sources .source").length === 1)");
    EXPECT_NEAR(number(run(heading)), read, 0.5) << "seven folders taken away above";
  }
  stop();
}

// Where the person is when the message comes: at the top of the page with the focus on the last control in
// the window's lower half, so that the banner opens at the top edge, over the heading and the badge.
const std::string FOCUS_IN_LOWER_HALF_AT_THE_TOP = R"(
  scrollTo({ top: 0, behavior: "instant" });
  await settled();
  const lower = [...document.querySelectorAll("main button, main summary")].filter((e) => {
    const edges = e.getBoundingClientRect();
    return e.checkVisibility() && !e.disabled && edges.top + edges.height / 2 > innerHeight / 2 && edges.bottom <= innerHeight;
  });
  lower.at(-1).focus({ preventScroll: true });
  return lower.at(-1).textContent;
)";

TEST_P(PageInReach, TheAlertBannerLeavesEveryPartOfThePageAndTheKeyboardFocusInReach) {
  start(agent_status(3));
  for (const auto& [width, height] : SIZES) {
    resize(width, height);
    SCOPED_TRACE(size_);
    for (const auto& [length, message] : {std::pair{"short", SHORT_MESSAGE}, std::pair{"long", LONG_MESSAGE}}) {
      SCOPED_TRACE(length);
      run(FOCUS_IN_LOWER_HALF_AT_THE_TOP);
      answer_status(agent_status(3, message),
                    R"(document.getElementById("error").textContent === )" + js_text(message));
      EXPECT_EQ(run(R"(
        const banner = box("#error");
        return { top: banner.top < innerHeight / 2, third: banner.height <= innerHeight / 3 + 0.5,
                 inside: inWindow(banner) };)"),
                json::parse(R"({"top":true,"third":true,"inside":true})").value());
      picture(std::string("banner-") + length + "-opened");
      // Scrolled to the top, the heading, the tagline and the badge stand below the banner.
      EXPECT_EQ(run(R"(
        scrollTo({ top: 0, behavior: "instant" });
        await settled();
        const banner = box("#error");
        return ["#app-title", "header p", "#status"].filter((part) => !clear(box(part), banner));)"),
                json::Value(json::Array{}));
      picture(std::string("banner-") + length + "-top-of-page");
      EXPECT_EQ(run(R"(
        scrollBy({ top: box("#folders").top - 20, behavior: "instant" });
        await settled();
        return clear(box("#folders .source:nth-child(2) button"), box("#error")) || "covered";)"),
                json::Value(true));
      picture(std::string("banner-") + length + "-scrolled-down");
    }

    // The keyboard, up from the end of the page with Shift+Tab under the long message at the top edge: the
    // focused control always stands clear of the banner, as far as the focus goes in the main column.
    run(R"(
      scrollTo({ top: document.documentElement.scrollHeight, behavior: "instant" });
      await settled();
      document.getElementById("update").focus({ preventScroll: true });)");
    int moves = 0;
    for (; moves < 60; ++moves) {
      const json::Value seen = press("shift+Tab", R"(
        if (!focused.closest("main")) return null;
        const name = focused.id || focused.textContent.trim().slice(0, 30);
        return { name, clear: focused.id === "error" || clear(focused.getBoundingClientRect(), box("#error")) };)");
      if (seen.is_null()) break;
      EXPECT_EQ(json::get(seen, "clear"), json::Value(true)) << json::get(seen, "name");
      // For a look by eye: the focus on the first control of the page, just below the banner.
      if (json::get(seen, "name") == json::Value("refresh")) picture("banner-long-keyboard");
    }
    EXPECT_GT(moves, 10) << "the focus went up through the main column";
    answer_status(agent_status(3), R"(document.getElementById("error").hidden)");
  }
  stop();
}

TEST_P(PageInReach, ThePilotsAnswerShowsInTheWindowAtTheSmallestSizeAndTheFocusIsBackOnItsButton) {
  start(agent_status(3));
  resize(650, 560);
  run(R"(document.getElementById("pilot-profiles").click();)");
  page_->page_shows(R"(!document.getElementById("pilot-start").disabled)");
  // The start button at the window's foot, with the focus, as the person reaches it by keyboard.
  run(R"(
    const start = document.getElementById("pilot-start");
    scrollBy({ top: start.getBoundingClientRect().bottom - innerHeight + 6, behavior: "instant" });
    await settled();
    start.focus({ preventScroll: true });)");
  picture("pilot-before");
  type_into("Calvion Tessway", {"Return"});
  page_->page_shows(R"(document.getElementById("pilot-status").textContent.includes("pair using"))");
  // The button was disabled while the start ran; the keyboard focus is back on it.
  EXPECT_EQ(run(R"(
    await settled();
    return { status: inWindow(box("#pilot-status")), start: inWindow(box("#pilot-start")),
             receipt: !document.getElementById("pilot-receipt").hidden,
             focus: document.activeElement === document.getElementById("pilot-start") };)"),
            json::parse(R"({"status":true,"start":true,"receipt":true,"focus":true})").value());
  picture("pilot-answer");
  stop();
}

// The focused control and its focus ring, inside the window and clear of the banner.
const std::string FOCUS_SHOWN = R"(
  if (!focused.closest("main")) return null;
  const edges = focused.getBoundingClientRect();
  const style = getComputedStyle(focused);
  const ring = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
  const whole = { top: edges.top - ring, bottom: edges.bottom + ring };
  const banner = document.getElementById("error");
  const shown = inWindow(whole) && (banner.hidden || clear(whole, box("#error")));
  return shown || `${focused.id || focused.textContent.trim().slice(0, 30)} at ${whole.top}-${whole.bottom}`;
)";

TEST_P(PageInReach, TheKeyboardFocusShowsWhatItReachesWholeAndMovesThePageOnlyForTheMainColumn) {
  start(agent_status(3));
  for (const auto& [width, height] : SIZES) {
    resize(width, height);
    SCOPED_TRACE(size_);
    // Up from the end of the page with Shift+Tab: each control stops clear of the window's top edge, its
    // focus ring whole.
    run(R"(
      scrollTo({ top: document.documentElement.scrollHeight, behavior: "instant" });
      await settled();
      document.getElementById("update").focus({ preventScroll: true });)");
    int moves = 0;
    bool pictured = false;
    for (; moves < 60; ++moves) {
      const json::Value seen = press("shift+Tab", FOCUS_SHOWN);
      if (seen.is_null()) break;
      EXPECT_EQ(seen, json::Value(true));
      // For a look by eye: the first control that the page scrolls up to the window's top edge.
      if (!pictured && run("return document.activeElement.getBoundingClientRect().top < 40;") == json::Value(true)) {
        picture("keyboard-up");
        pictured = true;
      }
    }
    EXPECT_GT(moves, 10) << "the focus went up through the main column";

    // The long message in the banner at the bottom edge, the focus on the sidebar's first link: Tab through
    // the sidebar scrolls nothing, as the sidebar stays where it is and the banner does not cover it.
    run(R"(
      scrollBy({ top: box("#folders").top - 20, behavior: "instant" });
      await settled();
      document.querySelector("nav a").focus({ preventScroll: true });)");
    answer_status(agent_status(3, LONG_MESSAGE),
                  R"(document.getElementById("error").textContent === )" + js_text(LONG_MESSAGE));
    const json::Value scrolled = run("return scrollY;");
    for (int link = 2; link <= 6; ++link) {
      EXPECT_EQ(press("Tab", R"(return [focused.closest("nav") !== null, scrollY];)"), json::Value(json::Array{true, scrolled}))
          << "link " << link;
    }
    picture("keyboard-sidebar");

    // Tab into the Ostrel configuration box, which stands just above the banner: the whole box comes into
    // view above the banner, not only its caret's line.
    run(R"(
      const details = document.querySelector("#ostrel details");
      details.open = true;
      scrollBy({ top: box("#ostrel-config").top - box("#error").top + 30, behavior: "instant" });
      await settled();
      details.querySelector("summary").focus({ preventScroll: true });)");
    EXPECT_EQ(press("Tab", R"(return focused.id === "ostrel-config" && inWindow(focused.getBoundingClientRect()) &&
                                  clear(focused.getBoundingClientRect(), box("#error"));)"),
              json::Value(true));
    picture("keyboard-configuration");
    answer_status(agent_status(3), R"(document.getElementById("error").hidden)");
  }
  stop();
}

const std::string FOLDER_FAILURE = "Folder unavailable";

TEST_P(PageInReach, AFolderActionsFailureShowsBesideTheControlUsedInAListLongerThanTheWindow) {
  start(agent_status(9), json::Array{json::Object{{"action", "error"}, {"message", FOLDER_FAILURE}, {"method", "source"}}});
  std::size_t actions = 0;
  for (const auto& [width, height] : SIZES) {
    resize(width, height);
    SCOPED_TRACE(size_);
    for (const int row : {1, 5}) {
      SCOPED_TRACE(row);
      // The row's "Pause folder" in the middle of the window, with the focus, as the person reaches it by
      // keyboard.
      run(R"(
        window.used = document.querySelector("#sources .source:nth-child()" + std::to_string(row) + R"() button");
        scrollBy({ top: window.used.getBoundingClientRect().top - innerHeight / 2, behavior: "instant" });
        await settled();
        window.used.focus({ preventScroll: true });)");
      type_into("Calvion Tessway", {"Return"});
      // The agent has the request, so the action runs: once the buttons are back, it has ended.
      log_->wait_for("source", ++actions);
      page_->page_shows(R"(!document.getElementById("add-folder").disabled)");
      EXPECT_EQ(run(R"(
        await settled();
        const line = document.getElementById("folder-feedback");
        return { text: line.textContent, line: inWindow(line.getBoundingClientRect()),
                 control: inWindow(window.used.getBoundingClientRect()) };)"),
                json::Value(json::Object{{"control", true}, {"line", true}, {"text", FOLDER_FAILURE}}));
      picture("folder-failure-row-" + std::to_string(row));
    }
  }
  stop();
}

// A colour of the picture at a point, as "#rrggbb".
std::string colour_at(const std::filesystem::path& file, int x, int y) {
  GError* failure = nullptr;
  shell::gtk::GObjectPtr<GdkPixbuf> pixels{gdk_pixbuf_new_from_file(file.c_str(), &failure)};
  shell::gtk::GErrorPtr error(failure);
  if (!pixels || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(pixels.get()) || y >= gdk_pixbuf_get_height(pixels.get())) {
    return "no pixel";
  }
  const guchar* at = gdk_pixbuf_read_pixels(pixels.get()) + y * gdk_pixbuf_get_rowstride(pixels.get()) +
                     x * gdk_pixbuf_get_n_channels(pixels.get());
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", at[0], at[1], at[2]);
  return text;
}

TEST_P(PageInReach, ThePilotsListsAreDrawnInThePagesOwnColours) {
  start(agent_status(3));
  for (const auto& [width, height] : SIZES) {
    resize(width, height);
    SCOPED_TRACE(size_);
    // Each enabled list, and a point inside its box just within its left edge, clear of its text.
    const json::Value lists = run(R"(
      scrollBy({ top: box("#pilot-browser").top - 60, behavior: "instant" });
      await settled();
      return ["pilot-browser", "pilot-mode", "pilot-channel", "pilot-kind"].map((id) => {
        const edges = box("#" + id);
        return [id, Math.round(edges.left + 4), Math.round(edges.top + edges.height / 2)];
      });)");
    // The colour the page's text fields are drawn in.
    const json::Value field = run(R"(
      return getComputedStyle(document.documentElement).getPropertyValue("--surface-soft").trim();)");
    const std::filesystem::path shown = picture("pilot-lists");
    ASSERT_TRUE(lists.is_array());
    for (const json::Value& list : lists.get_array()) {
      const json::Array& at = list.get_array();
      EXPECT_EQ(json::Value(colour_at(shown, at[1].to_number<int>(), at[2].to_number<int>())), field) << at[0];
    }
  }
  stop();
}

}  // namespace
}  // namespace tessway::e2e
