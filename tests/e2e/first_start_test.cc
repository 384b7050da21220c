// The first start of the program on a fresh desktop, and start-ups that fail.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <openssl/evp.h>

#include <fstream>

#include "src/main/device_credential.h"
#include "src/shell/gtk/testing/desktop.h"
#include "src/shell/linux/libsecret_keychain.h"
#include "tests/e2e/harness.h"

namespace tessway::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using Clock = std::chrono::steady_clock;

std::string base64(std::span<const unsigned char> bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  return text;
}

std::vector<std::string> member_names(const json::Value& value) {
  std::vector<std::string> names;
  if (const json::Object* object = value.if_object()) {
    for (const auto& member : *object) names.emplace_back(member.key());
  }
  return names;
}

// The page shows `message` as its error.
std::string shows_error(const std::string& message) {
  return "document.getElementById(\"error\").textContent === " + js_text(message) +
         " && !document.getElementById(\"error\").hidden";
}

// Puts the test build's program into `bundle`: a hard link where the file system allows one.
void copy_program(const fs::path& bundle) {
  std::error_code failed;
  fs::create_hard_link(test_bundle() / PROGRAM_IN_BUNDLE, bundle / PROGRAM_IN_BUNDLE, failed);
  if (failed) fs::copy_file(test_bundle() / PROGRAM_IN_BUNDLE, bundle / PROGRAM_IN_BUNDLE);
}

using FirstStart = ProgramTest;

TEST_F(FirstStart, MakesTheStorageAndTheKeyStartsTheAgentAndThePagePollsAndDrawsItsStatus) {
  AgentLog log;
  const pid_t program = launch();
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);

  // "initialize" is the agent's first request, with id 1 and its value's members in sorted order.
  const std::vector<std::string> lines = [&] {
    log.wait_for("initialize");
    return log.lines();
  }();
  ASSERT_FALSE(lines.empty());
  const json::Value initialize = json::parse(lines.front()).value_or(nullptr);
  EXPECT_EQ(json::get(initialize, "id"), json::Value(1));
  EXPECT_EQ(json::get(initialize, "method"), json::Value("initialize"));
  const json::Value& value = json::get(initialize, "value");
  EXPECT_THAT(member_names(initialize), ElementsAre("id", "method", "value"));
  EXPECT_THAT(member_names(value), ElementsAre("directory", "key", "mode", "version"));
  EXPECT_EQ(json::get(value, "directory"), json::Value(storage_dir().string()));
  EXPECT_EQ(json::get(value, "mode"), json::Value("personal"));
  EXPECT_EQ(json::get(value, "version"), json::Value("0.2.0"));

  // The storage folder, made 0755 here, is the owner's alone once the program has started.
  struct stat info {};
  ASSERT_EQ(::stat(storage_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // The key the agent got is the one now in the keyring.
  auto keychain = shell::make_libsecret_keychain();
  auto entry = open_device_credential_entry(*keychain, "com.calvion.tessway");
  ASSERT_TRUE(entry);
  shell::KeychainRead saved = entry->read();
  ASSERT_TRUE(std::holds_alternative<shell::SecretBytes>(saved)) << "no key in the keyring";
  const auto& key = std::get<shell::SecretBytes>(saved);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(json::get(value, "key"), json::Value(base64(key.bytes())));

  // The agent runs with the fixed arguments and nothing of the program's environment but the allowed names.
  const json::Value agent = log.agent_process();
  const json::Array* argv = json::get(agent, "argv").if_array();
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argv->size(), 4u);
  EXPECT_EQ((*argv)[1], json::Value("--use-system-ca"));
  EXPECT_EQ((*argv)[2], json::Value("--no-warnings"));
  EXPECT_EQ(fs::path(std::string((*argv)[3].as_string())), fs::canonical(test_bundle() / "Contents/Resources/sidecar/agent.cjs"));
  std::vector<std::string> expected_env{"HOME"};
  if (std::getenv("TMPDIR") != nullptr) expected_env.push_back("TMPDIR");
  EXPECT_THAT(member_names(json::get(agent, "env")), UnorderedElementsAreArray(expected_env));
  EXPECT_EQ(json::get(json::get(agent, "env"), "HOME"), json::Value(std::getenv("HOME")));

  // The page asks for the status on its own, again and again, and draws what the agent reports.
  log.wait_for("status", 1);
  const auto first_poll = Clock::now();
  log.wait_for("status", 2);
  // The polls follow the page's 4-second interval; what could come sooner is a poll in a loop.
  EXPECT_GE(Clock::now() - first_poll, std::chrono::seconds(2));
  control->page_shows(R"(document.getElementById("status").textContent === "Not connected" &&
                         document.querySelectorAll("#activity-list .activity-row").length === 2 &&
                         !document.getElementById("pair-form").hidden)");
  const fs::path picture = shell::gtk::testing::results_dir("e2e") / "first-start.png";
  Result<json::Value> captured = control->call({{"op", "capture"}, {"window", "main"}, {"file", picture.string()}});
  EXPECT_TRUE(captured) << (captured ? "" : captured.error());

  expect_clean_exit(program, log);
}

// A start-up that cannot bring the agent up shows the window, also after a start with "--background", and
// its message in the page; quitting then still ends the program with 0.
TEST_F(FirstStart, AFailedStartUpShowsItsMessageInTheWindow) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& bundle)> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"the agent's key files without a key in the keyring",
       [](const fs::path&) {
         fs::create_directories(storage_dir() / "private");
         std::ofstream(storage_dir() / "private/key") << "key";
       },
       "Tessway's saved credential is missing. Restore it before reconnecting this installation."},
      {"no agent runtime beside the program",
       [](const fs::path& bundle) { fs::remove(bundle / "Contents/MacOS/tessway-node"); },
       "Cannot start the bundled Tessway agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(storage_dir());
    AgentLog log;
    // A copy of the test bundle of the test's own: the program and its scripts linked, the runtime copied.
    const fs::path bundle = fs::path(std::getenv("HOME")) / "Broken Tessway.app";
    fs::remove_all(bundle);
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    // The program finds its runtime beside its own file, links resolved: a real file, not a link.
    copy_program(bundle);
    fs::create_symlink(test_bundle() / "Contents/MacOS/tessway-node", bundle / "Contents/MacOS/tessway-node");
    fs::create_directory_symlink(test_bundle() / "Contents/Resources/sidecar", bundle / "Contents/Resources/sidecar");
    c.prepare(bundle);

    const pid_t program = launch({"--background"}, {}, bundle);
    std::unique_ptr<Control> control = connect();
    ASSERT_TRUE(control);
    control->window_shown(true);
    control->page_shows(shows_error(c.message));
    EXPECT_TRUE(log.requests().empty()) << "an agent was asked something";

    ASSERT_EQ(::kill(program, SIGTERM), 0);
    expect_exit_code_zero(program);
    EXPECT_TRUE(processes_->wait_for_all());
  }
}

// Started in the background, a start-up that fails once the page has drawn "Tessway is starting." opens the
// window on its message: the showing itself redraws the page. The page's poll timer is stopped first, so
// that only the showing can bring the message.
TEST_F(FirstStart, AStartUpThatFailsInTheBackgroundOpensTheWindowOnItsMessage) {
  const std::string message = "The agent could not open its storage.";
  AgentLog log(json::Array{json::Object{
      {"method", "initialize"}, {"delayMs", 3000}, {"action", "error"}, {"message", message}}});
  const pid_t program = launch({"--background"});
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  control->stop_page_timers();
  control->window_shown(true);
  control->page_shows(shows_error(message));

  ASSERT_EQ(::kill(program, SIGTERM), 0);
  expect_exit_code_zero(program);
  EXPECT_TRUE(processes_->wait_for_all());
}

}  // namespace
}  // namespace tessway::e2e
