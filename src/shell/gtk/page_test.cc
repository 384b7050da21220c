// The program's page in the real WebKitGTK view: served with its policy, the shell's API injected ahead of
// the page's scripts, and every call of the page routed through the permission table or to the program.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "src/context/serve.h"
#include "src/shell/gtk/ipc.h"
#include "src/shell/gtk/testing/desktop.h"
#include "src/shell/gtk/testing/page_driver.h"
#include "src/shell/gtk/testing/scenario.h"

namespace tessway {
// The fixture page's files. Going by the checks below, its first script stores in
// window.firstScriptSaw what it found of the shell API, and its app script sets
// window.fixtureAppRan.
AssetSet shell_fixture_asset_set();
}

namespace tessway::shell::gtk {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::run_scenario;
using testing::value_of;

// The address each window reports for the program's start page before it navigates anywhere else.
constexpr std::string_view kStartPage = "tessway://localhost/index.html";

// What the page's `invoke` gives back for a call: its result, or {"refused": text} when it rejects.
std::string settle_in_page(std::string_view call) {
  // Example: settle_in_page("f()") gives a body that returns the result of f(), or {refused:
  // reason, isText: true} when f rejects with a string. Because the await sits inside the try, a
  // rejection lands in the catch instead of failing the evaluation.
  return "try { return await " + std::string(call) +
         "; } catch (failure) { return { refused: failure, isText: typeof failure === 'string' }; }";
}

// What settle_in_page returns when the call rejects with `text`.
json::Value refusal(std::string_view text) { return json::Object{{"refused", json::String(text)}, {"isText", true}}; }

// The handler of the program's own command in these tests: answers every `tessway_call` with the calling
// window's label and its page's address, as the shell reports them.
bool answer_with_caller(App& app, InvokeCall& call) {
  // Returning false leaves the command unhandled, and the shell then refuses it as unknown, as the
  // test with "nope" expects.
  if (call.command != "tessway_call") return false;
  // The answer comes from a spawned task because page_url must be awaited. The window and the
  // responder are copied into the capture, so the task never touches `call` after the handler has
  // returned.
  app.runtime().spawn([window = call.window, responder = call.responder]() -> Task<void> {
    std::optional<std::string> url = co_await window->page_url();
    // url is null when page_url gives nothing.
    responder->resolve(json::Object{{"label", json::String(window->label())},
                                    {"url", url ? json::Value(json::String(*url)) : json::Value(nullptr)}});
  });
  return true;
}

// Builds a Content-Security-Policy hash source: the SHA-256 digest of the bytes, base64-encoded by
// EVP_EncodeBlock and quoted after "sha256-".
std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  // Room for the base64 of the largest digest plus the terminator EVP_EncodeBlock writes. For a
  // 32-byte SHA-256 digest, n is 44.
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(text, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) + "'";
}

// A page on the loopback interface that is not the program's: what a window shows after navigating away.
class ForeignSite {
 public:
  ForeignSite() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so bind gets a free port from the system, and getsockname reads it back
    // into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // On failure no server thread starts and port_ stays 0, so the test reports the failure
      // instead of waiting on a site that is not there.
      ADD_FAILURE() << "the loopback site could not listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    // Accepts connections on its own thread until the destructor shuts the listener down.
    server_ = std::thread([this] { serve(); });
  }
  ~ForeignSite() {
    // Shutting the listener down makes the blocked accept fail, which ends serve. The descriptor
    // is closed only after the join, so the thread never uses a closed one.
    shutdown(listener_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    close(listener_);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void serve() {
    static constexpr std::string_view kPage =
        "<!doctype html><meta charset=\"utf-8\"><title>elsewhere</title><p>not the program's page</p>";
    // Every request gets the same response. Connection: close and the exact Content-Length tell
    // the client where the page ends.
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(kPage.size()) + "\r\n\r\n" + std::string(kPage);
    // Ends when the listener is shut down.
    for (;;) {
      const int client = accept(listener_, nullptr, nullptr);
      // A failing accept, as after the shutdown, ends the thread.
      if (client < 0) return;
      // A client that connects and never asks is given up on.
      const timeval patience{5, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      // Reads at most one chunk of the request and ignores it, since the path asked for does not
      // matter. MSG_NOSIGNAL on the send keeps a client that has already hung up from raising
      // SIGPIPE in the test process.
      char request[4096];
      (void)!recv(client, request, sizeof request, 0);
      (void)!send(client, response.data(), response.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread server_;
};

class ShellPage : public ::testing::Test {
 protected:
  void SetUp() override { testing::expect_desktop_session(); }
};

TEST_F(ShellPage, TheDocumentArrivesWithThePolicyAndBothHashesAndTheOtherFilesWithout) {
  // A second context built from the same files, used to work out the expected bodies and hashes
  // outside the scenario.
  const AppContext context = generate_context(embedded_asset_set());
  // Dereferences the response without a check, so every path passed here must be one serve_asset
  // answers.
  const auto served = [&](std::string_view path) { return serve_asset(context.assets, context.security, path)->body; };
  json::Value enforced, fetched, inline_in_json;
  run_scenario(generate_context(embedded_asset_set()), {.invoke = answer_with_caller}, [&](App& app) -> Task<void> {
    // The document's policy is read through a violation: an inline script is added on purpose, and
    // the event reports the policy whole.
    value_of(co_await testing::loaded(app, "main"), "the page loads");
    // The policy in force in the document, as the view received it: a violation reports it whole.
    enforced = value_of(co_await testing::evaluate(app, "main", R"js(
      const violation = new Promise((resolve) => document.addEventListener("securitypolicyviolation", resolve));
      const script = document.createElement("script");
      script.textContent = "0";
      document.head.append(script);
      const event = await violation;
      return { policy: event.originalPolicy, disposition: event.disposition };
    )js"), "the document's policy");

    // A file other than HTML, shown as the document, is under no policy: it may run inline code and read
    // every file's headers as the view receives them.
    value_of(co_await testing::navigate(app, "main", "tessway://localhost/build.json"), "showing build.json");
    // After the view shows build.json, the inline script runs, because only the HTML document
    // comes with a policy header.
    inline_in_json = value_of(co_await testing::evaluate(app, "main", R"js(
      const script = document.createElement("script");
      script.textContent = "window.inlineScriptRan = true;";
      document.head.append(script);
      return window.inlineScriptRan === true;
    )js"), "inline code under build.json");
    // Fetches each path from the page and records its status, its Content-Security-Policy header
    // and its body size. /no/such/page is in the list to show what an unknown path gets.
    fetched = value_of(co_await testing::evaluate(app, "main", R"js(
      const paths = ["/", "/index.html", "/no/such/page", "/native.js", "/app.js", "/style.css", "/theme.css",
                     "/build.json", "/body.woff2", "/heading.woff2", "/calvion-mark.png"];
      const seen = {};
      for (const path of paths) {
        const response = await fetch(path);
        seen[path] = {
          status: response.status,
          policies: response.headers.get("content-security-policy"),
          size: (await response.arrayBuffer()).byteLength,
        };
      }
      return seen;
    )js"), "the files' headers");
  });

  // The hashes of the two scripts exactly as served, native.js first.
  const std::string expected = "default-src 'none'; script-src 'self' " + sha256_source(served("/native.js")) + " " +
                               sha256_source(served("/app.js")) +
                               "; style-src 'self'; img-src 'self' asset: http://asset.localhost; font-src 'self'; "
                               "connect-src ipc: http://ipc.localhost; base-uri 'none'; form-action 'none'; "
                               "frame-src 'none'";
  // A disposition of "enforce" shows that the policy is enforced, not merely reported.
  EXPECT_EQ(enforced, (json::Object{{"policy", json::String(expected)}, {"disposition", "enforce"}}));
  EXPECT_EQ(inline_in_json, json::Value(true));

  json::Object expected_files;
  // The root and an unknown path both get the document itself, with its policy and its size.
  for (std::string_view path : {"/", "/index.html", "/no/such/page"}) {
    expected_files[path] = json::Object{{"status", 200}, {"policies", json::String(expected)},
                                        {"size", served("/index.html").size()}};
  }
  for (std::string_view path : {"/native.js", "/app.js", "/style.css", "/theme.css", "/build.json", "/body.woff2",
                                "/heading.woff2", "/calvion-mark.png"}) {
    // Every other file arrives with status 200 and no policy header.
    expected_files[path] = json::Object{{"status", 200}, {"policies", nullptr}, {"size", served(path).size()}};
  }
  EXPECT_EQ(fetched, json::Value(expected_files));
}

TEST_F(ShellPage, InlineScriptAndStyleAddedToTheDocumentDoNotTakeEffect) {
  json::Value outcome;
  run_scenario(generate_context(embedded_asset_set()), {.invoke = answer_with_caller}, [&](App& app) -> Task<void> {
    value_of(co_await testing::loaded(app, "main"), "the page loads");
    // Adds an inline style and an inline script, then waits for both violations before reading the
    // outcome, so the checks do not run ahead of the reports.
    outcome = value_of(co_await testing::evaluate(app, "main", R"js(
      const seen = [];
      const both = new Promise((resolve) => {
        document.addEventListener("securitypolicyviolation", (event) => {
          seen.push(event.violatedDirective);
          if (seen.length === 2) resolve();
        });
      });
      const probe = document.createElement("div");
      probe.id = "inline-probe";
      document.body.append(probe);
      const style = document.createElement("style");
      style.textContent = "#inline-probe { width: 123px; }";
      document.head.append(style);
      const script = document.createElement("script");
      script.textContent = "window.inlineScriptRan = true;";
      document.head.append(script);
      await both;
      return {
        inlineScriptRan: window.inlineScriptRan === true,
        probeWidth: getComputedStyle(probe).width,
        violated: seen.map((directive) => directive.split("-").slice(0, 2).join("-")).sort(),
        pageScriptsRan: typeof window.tessway === "object",
      };
    )js"), "adding inline code");
  });
  EXPECT_EQ(json::get(outcome, "inlineScriptRan"), json::Value(false));
  // Any width other than the inline rule's 123px means the style was not applied.
  EXPECT_NE(json::get(outcome, "probeWidth"), json::Value("123px"));
  // Directive names are cut to their first two parts. script-src-elem and style-src-elem therefore
  // compare as script-src and style-src, whichever form the view reports.
  EXPECT_EQ(json::get(outcome, "violated"), (json::Array{"script-src", "style-src"}));
  // The page's own scripts ran under the same policy, admitted by their hashes.
  EXPECT_EQ(json::get(outcome, "pageScriptsRan"), json::Value(true));
}

TEST_F(ShellPage, TheShellApiIsThereBeforeThePagesFirstScriptRuns) {
  json::Value first_saw, shape;
  // The fixture's files instead of the program's, and no invoke handler.
  run_scenario(generate_context(shell_fixture_asset_set()), {}, [&](App& app) -> Task<void> {
    value_of(co_await testing::loaded(app, "main"), "the fixture loads");
    // Recorded by the page's first script, so it shows what the shell had installed before any of
    // the page's own code ran.
    first_saw = value_of(co_await testing::evaluate(app, "main", "return window.firstScriptSaw;"), "the record");
    // The script first tries to overwrite window.__shell__. replaceable comes out false only if
    // the assignment had no effect and the property is neither writable nor configurable.
    shape = value_of(co_await testing::evaluate(app, "main", R"js(
      const own = Object.getOwnPropertyDescriptor(window, "__shell__");
      window.__shell__ = null;
      const members = ["core", "app", "window", "loginItem", "dialog", "updater"];
      return {
        replaceable: window.__shell__ === null || own.writable || own.configurable,
        frozen: members.every((m) => Object.isFrozen(window.__shell__[m])),
        readOnly: members.every((m) => !Object.getOwnPropertyDescriptor(window.__shell__, m).writable),
        appRan: window.fixtureAppRan === true,
      };
    )js"), "the API's shape");
  });
  // The shell API first, then the login-item, dialog and updater scripts, each adding its member.
  EXPECT_EQ(first_saw,
            json::Value(json::Object{{"invoke", "function"},
                                     {"members", json::Array{"core", "app", "window", "loginItem", "dialog", "updater"}}}));
  // appRan shows that the fixture's own scripts still ran after the API was installed.
  EXPECT_EQ(shape, (json::Object{{"replaceable", false}, {"frozen", true}, {"readOnly", true}, {"appRan", true}}));
}

TEST_F(ShellPage, AppAndWindowQueriesAreAdmittedInMainAndRefusedInASecondWindow) {
  json::Value in_main, title_in_second, name_in_second;
  run_scenario(testing::two_window_context(embedded_asset_set()), {.invoke = answer_with_caller},
               [&](App& app) -> Task<void> {
                 value_of(co_await testing::loaded(app, "main"), "main loads");
                 value_of(co_await testing::loaded(app, "second"), "second loads");
                 // Calls every function under shell.app and shell.window except toggleMaximize,
                 // and stores each answer under its "area.name" key.
                 in_main = value_of(co_await testing::evaluate(app, "main", R"js(
                   const shell = window.__shell__;
                   const answers = {};
                   for (const area of ["app", "window"]) {
                     for (const [name, query] of Object.entries(shell[area])) {
                       if (name !== "toggleMaximize") answers[`${area}.${name}`] = await query();
                     }
                   }
                   return answers;
                 )js"), "the queries in main");
                 title_in_second = value_of(
                     co_await testing::evaluate(app, "second", settle_in_page("window.__shell__.window.title()")),
                     "the title query in second");
                 // The second window shows the same start page as main, yet the table refuses
                 // these queries there.
                 name_in_second = value_of(
                     co_await testing::evaluate(app, "second", settle_in_page("window.__shell__.app.getName()")),
                     "the name query in second");
               });
  // The window is never shown in this test, so these state answers are those of a hidden window.
  EXPECT_EQ(in_main, (json::Object{
                         {"app.getName", "Calvion Tessway"},
                         {"app.getVersion", "0.2.0"},
                         {"app.getIdentifier", "com.calvion.tessway"},
                         {"window.title", "Calvion Tessway"},
                         {"window.isMaximized", false},
                         {"window.isMinimized", false},
                         {"window.isFullscreen", false},
                         {"window.isFocused", false},
                         {"window.isVisible", false},
                         {"window.isDecorated", true},
                         {"window.isResizable", true},
                         {"window.isClosable", true},
                     }));
  EXPECT_EQ(title_in_second, refusal(not_allowed_refusal("window.title")));
  // The page's getName reaches the shell as app.name, which is the command the refusal names.
  EXPECT_EQ(name_in_second, refusal(not_allowed_refusal("app.name")));
}

TEST_F(ShellPage, LoginItemDialogAndUpdaterFunctionsAndUnknownCommandsAreRefused) {
  std::vector<std::string> handed_to_program;
  json::Value answers;
  // Logs every command handed to the program, then answers it as the other tests do.
  auto record = [&](App& app, InvokeCall& call) {
    handed_to_program.push_back(call.command);
    return answer_with_caller(app, call);
  };
  run_scenario(generate_context(embedded_asset_set()), {.invoke = record}, [&](App& app) -> Task<void> {
    value_of(co_await testing::loaded(app, "main"), "the page loads");
    // Each rejection is stored as the failure itself, so a string refusal compares directly with
    // the expected refusal text.
    answers = value_of(co_await testing::evaluate(app, "main", R"js(
      const shell = window.__shell__;
      const calls = {
        "loginItem.enable": () => shell.loginItem.enable(),
        "loginItem.disable": () => shell.loginItem.disable(),
        "loginItem.isEnabled": () => shell.loginItem.isEnabled(),
        "dialog.message": () => shell.dialog.message("hello", "Title"),
        "dialog.ask": () => shell.dialog.ask("Go on?"),
        "dialog.confirm": () => shell.dialog.confirm("Sure?"),
        "dialog.open": () => shell.dialog.open({ directory: true }),
        "dialog.save": () => shell.dialog.save(),
        "updater.check": () => shell.updater.check(),
        "window.close": () => shell.core.invoke("window.close"),
        "window.hide": () => shell.core.invoke("window.hide"),
        "window.setPosition": () => shell.core.invoke("window.setPosition", { x: 0, y: 0 }),
        "nope": () => shell.core.invoke("nope", {}),
        "tessway_call_": () => shell.core.invoke("tessway_call_", { method: "status" }),
      };
      const answers = {};
      for (const [name, call] of Object.entries(calls)) {
        try {
          answers[name] = { resolved: await call() };
        } catch (failure) {
          answers[name] = failure;
        }
      }
      return answers;
    )js"), "the refused calls");
  });
  // The login-item functions are refused under the command names login-item.*, not under the
  // page's loginItem member name.
  EXPECT_EQ(answers, (json::Object{
                         {"loginItem.enable", json::String(not_allowed_refusal("login-item.enable"))},
                         {"loginItem.disable", json::String(not_allowed_refusal("login-item.disable"))},
                         {"loginItem.isEnabled", json::String(not_allowed_refusal("login-item.isEnabled"))},
                         {"dialog.message", json::String(not_allowed_refusal("dialog.message"))},
                         {"dialog.ask", json::String(not_allowed_refusal("dialog.ask"))},
                         {"dialog.confirm", json::String(not_allowed_refusal("dialog.confirm"))},
                         {"dialog.open", json::String(not_allowed_refusal("dialog.open"))},
                         {"dialog.save", json::String(not_allowed_refusal("dialog.save"))},
                         {"updater.check", json::String(not_allowed_refusal("updater.check"))},
                         {"window.close", json::String(not_allowed_refusal("window.close"))},
                         {"window.hide", json::String(not_allowed_refusal("window.hide"))},
                         {"window.setPosition", json::String(not_allowed_refusal("window.setPosition"))},
                         {"nope", json::String(unknown_command_refusal("nope"))},
                         {"tessway_call_", json::String(unknown_command_refusal("tessway_call_"))},
                     }));
  // Shell commands never reach the program; its own names do (the page's status call among them), and it
  // turns down the ones it does not know.
  std::erase(handed_to_program, "tessway_call");
  // The page's own status calls send tessway_call and are removed first. What remains are the two
  // unknown names in the order they were sent, and no shell command appears.
  EXPECT_THAT(handed_to_program, ElementsAre("nope", "tessway_call_"));
}

TEST_F(ShellPage, TesswayCallReachesTheProgramWithTheCallersLabelAndItsPagesRealAddress) {
  // Declared before the scenario, so the site keeps serving until the scenario has finished.
  ForeignSite elsewhere;
  const std::string foreign = elsewhere.url("/elsewhere.html");
  json::Value from_main, from_second, found_elsewhere;
  // The same expression is evaluated in both windows; its answer tells which window called.
  const std::string call = settle_in_page("window.__shell__.core.invoke('tessway_call', { method: 'status' })");
  run_scenario(testing::two_window_context(embedded_asset_set()), {.invoke = answer_with_caller},
               [&](App& app) -> Task<void> {
                 value_of(co_await testing::loaded(app, "main"), "main loads");
                 value_of(co_await testing::loaded(app, "second"), "second loads");
                 from_main = value_of(co_await testing::evaluate(app, "main", call), "the call from main");
                 from_second = value_of(co_await testing::evaluate(app, "second", call), "the call from second");
                 // From here on, main shows a page that is not served under the program's scheme.
                 // The script below posts raw JSON to the handler and parses the raw reply text.
                 value_of(co_await testing::navigate(app, "main", foreign), "main navigates away");
                 // A page from elsewhere gets no API; what it posts to the handler by hand still reaches
                 // the shell, with the address it really has.
                 found_elsewhere = value_of(co_await testing::evaluate(app, "main", R"js(
                   const post = (command, args) => window.webkit.messageHandlers.shell
                     .postMessage(JSON.stringify({ command, args })).then(JSON.parse);
                   return {
                     api: typeof window.__shell__,
                     call: await post("tessway_call", { method: "status" }),
                     title: await post("window.title", {}),
                   };
                 )js"), "what the page from elsewhere finds");
               });
  // Both windows show the start page, so only the label tells them apart.
  EXPECT_EQ(from_main, (json::Object{{"label", "main"}, {"url", json::String(kStartPage)}}));
  EXPECT_EQ(from_second, (json::Object{{"label", "second"}, {"url", json::String(kStartPage)}}));
  // No API is injected into a page from elsewhere.
  EXPECT_EQ(json::get(found_elsewhere, "api"), json::Value("undefined"));
  // The raw reply, exactly as ok_answer_text built it. tessway_call still reaches the program,
  // which sees main's label and the foreign address main really shows.
  EXPECT_EQ(json::get(found_elsewhere, "call"),
            (json::Object{{"ok", json::Object{{"label", "main"}, {"url", json::String(foreign)}}}}));
  // The table admits the program's own pages only.
  EXPECT_EQ(json::get(found_elsewhere, "title"),
            (json::Object{{"error", json::String(not_allowed_refusal("window.title"))}}));
}

TEST_F(ShellPage, TheShownWindowDrawsThePage) {
  const std::filesystem::path file = testing::results_dir("shell") / "main-window.png";
  // Removed first, so the exists check at the end proves that this run wrote the picture.
  std::filesystem::remove(file);
  testing::CapturedWindow captured;
  json::Value badge;
  // Resolves inside the handler itself with a connected status, which the page draws as
  // "Connected".
  auto connected = [](App& app, InvokeCall& call) {
    if (call.command != "tessway_call") return false;
    call.responder->resolve(json::Object{
        {"connected", true},
        {"paused", false},
        {"mode", "personal"},
        {"version", "0.2.0"},
        {"startup", false},
        {"startupManaged", false},
        {"packaged", true},
        {"updates", "Automatic updates will be available with a signed release."},
        {"connection", json::Object{{"name", "Studio Mac"}, {"url", "https://calvion.example.com"},
                                    {"scope", "personal"}, {"deviceId", "dev-1"}}},
        {"selectedFolders", json::Array{}},
        {"sources", json::Array{}},
        {"runtimeRequests", json::Array{}},
        {"activity", json::Array{}},
    });
    return true;
  };
  run_scenario(generate_context(embedded_asset_set()), {.invoke = connected}, [&](App& app) -> Task<void> {
    // Shown before the load, so the page is drawn into a visible window.
    app.window("main")->show();
    value_of(co_await testing::loaded(app, "main"), "the page loads");
    // The first status reaches the page and is drawn before the window is captured.
    badge = value_of(co_await testing::evaluate(app, "main", R"js(
      const badge = document.getElementById("status");
      if (badge.textContent !== "Connected") {
        await new Promise((resolve) => {
          new MutationObserver((_, observer) => {
            if (badge.textContent === "Connected") { observer.disconnect(); resolve(); }
          }).observe(badge, { childList: true, characterData: true, subtree: true });
        });
      }
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      return badge.textContent;
    )js"), "the status badge");
    // Taken only after the badge reads "Connected" and two animation frames have passed, so the
    // captured frame already carries the new text.
    captured = value_of(co_await testing::capture_window(app, "main", file, 256), "the window's picture");
  });
  EXPECT_EQ(badge, json::Value("Connected"));
  EXPECT_EQ(captured.width, 1040);
  EXPECT_EQ(captured.height, 790);
  // Going by the field's name, at least 256 colours separates a drawn page from a flat, empty
  // window. On failure the message names the file to look at.
  EXPECT_GE(captured.colours, 256u) << "see " << file;
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace tessway::shell::gtk
