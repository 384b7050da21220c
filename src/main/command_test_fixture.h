// Test help for the command: a FakeApp whose window "main" shows the embedded page, with the stand-in
// agent (a real node process) behind `agent_request`, logging every request line it receives.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/main/agent_slot.h"
#include "src/main/command.h"
#include "src/shell/testing/fake_app.h"

namespace tessway::command_testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::testing::Dropped;
using shell::testing::FakeApp;
using shell::testing::FakeWindow;

inline constexpr std::string_view EMBEDDED_PAGE = "tessway://localhost/index.html";

inline const bool broken_pipe_ignored = (ignore_broken_pipe_signal(), true);

inline std::string compact(const json::Value& value) { return json::to_text(value).value_or("<unwritable>"); }

// Parses a JSON text written in a test.
inline json::Value js(std::string_view text) {
  std::optional<json::Value> value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

class CommandTest : public ::testing::Test {
 protected:
  FakeApp app;
  Host host = make_host();
  std::shared_ptr<FakeWindow> main_window;
  fs::path directory;

  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "-" + test->name();
    std::replace(name.begin(), name.end(), '/', '_');  // parameterised tests carry "/" in their names
    directory = fs::temp_directory_path() / ("tessway-command-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(directory);
    fs::create_directories(directory);
    app.manage(host);
    main_window = app.add_window("main", std::string(EMBEDDED_PAGE));
  }

  void TearDown() override {
    // The connection's pipes belong to the app's runtime, so the agent goes before the app does.
    app.runtime().run([host = host]() -> Task<void> {
      auto slot = co_await host.agent->lock();
      if (*slot) co_await (*slot)->child.kill_and_reap();
      slot->reset();
    });
    fs::remove_all(directory);
  }

  // Starts the stand-in agent, sends "initialize" and puts it into the slot, as start-up does. Requests
  // after "initialize" time out after `request_timeout`; "initialize" itself has time for a slow start.
  void start_agent(std::chrono::milliseconds request_timeout = 10s) {
    auto started = start_agent_process(
        app.runtime().executor(),
        {TESSWAY_NODE,
         {"--no-warnings", TESSWAY_STAND_IN_AGENT, "--log", (directory / "requests.log").string()},
         {},
         60s});
    ASSERT_TRUE(started.ok()) << started.error();
    unsigned char key[32];
    ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
    char key_text[45];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key_text), key, sizeof key);
    json::Object value;
    value["directory"] = directory.string();
    value["key"] = key_text;
    value["mode"] = "personal";
    value["version"] = "0.2.0";
    app.runtime().run([&]() -> Task<void> {
      AgentConnection connection = std::move(started).value();
      auto initialized = co_await pipe_request(connection, "initialize", std::move(value));
      EXPECT_TRUE(initialized.ok()) << initialized.error();
      connection.request_timeout = request_timeout;
      (*co_await host.agent->lock()).emplace(std::move(connection));
    });
  }

  // Rules for the stand-in agent, read again before each request it handles.
  void scenario(std::string_view rules) { std::ofstream(directory / "scenario.json") << rules; }

  // What reached the agent after "initialize": "method value" per request, the value written compactly.
  std::vector<std::string> sent() const {
    std::ifstream log(directory / "requests.log");
    std::vector<std::string> requests;
    for (std::string line; std::getline(log, line);) {
      json::Value request = js(line);
      if (json::get(request, "method") == json::Value("initialize")) continue;
      requests.push_back(std::string(json::get(request, "method").as_string()) + " " +
                         compact(json::get(request, "value")));
    }
    return requests;
  }

  // One call from `window` (the window "main" by default), run to its end.
  Result<json::Value> call(std::string method, json::Value value = nullptr,
                           std::shared_ptr<shell::Window> window = nullptr) {
    return app.runtime().run(
        tessway_call(app, window ? window : main_window, std::move(method), std::move(value), host));
  }

  // Sets the update-status text, as the update check does.
  void set_update_status(std::string text) {
    app.runtime().run([&]() -> Task<void> { *co_await host.update_status->lock() = text; });
  }
  void set_startup_error(std::string text) {
    app.runtime().run([&]() -> Task<void> { *co_await host.startup_error->lock() = text; });
  }
};

// A snapshot carries these six keys with these values in this build, whatever the agent said.
inline void expect_native_keys(const json::Value& snapshot, bool startup = false,
                               std::string_view updates = INITIAL_UPDATE_STATUS) {
  ASSERT_TRUE(snapshot.is_object()) << compact(snapshot);
  EXPECT_EQ(json::get(snapshot, "mode"), json::Value("personal"));
  EXPECT_EQ(json::get(snapshot, "version"), json::Value("0.2.0"));
  EXPECT_EQ(json::get(snapshot, "startup"), json::Value(startup));
  EXPECT_EQ(json::get(snapshot, "startupManaged"), json::Value(false));
  EXPECT_EQ(json::get(snapshot, "packaged"), json::Value(true));
  EXPECT_EQ(json::get(snapshot, "updates"), json::Value(json::String(updates)));
}

}  // namespace tessway::command_testing
