// The device credential against a real gnome-keyring in the private session of keyring-session.
#include "src/main/device_credential.h"

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/main/startup.h"
#include "src/main/testing/run_program.h"
#include "src/shell/linux/libsecret_keychain.h"
#include "src/shell/linux/testing/keychain_fixture.h"

namespace tessway {
namespace {

namespace fs = std::filesystem;
namespace msg = credential_messages;
using shell::testing::Bytes;
using shell::testing::stored_items;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;

// Copies the credential's bytes into a Bytes vector so gmock can compare and match them.
Bytes bytes_of(const DeviceCredential& credential) { return Bytes(credential.data(), credential.data() + credential.size()); }

// Each test gets a libsecret keychain, a service name of its own and a fresh storage directory;
// load() runs load_device_credential over those three, and saved() lists what the keychain holds
// under the service and CREDENTIAL_ACCOUNT.
class DeviceCredentialTest : public ::testing::Test {
 protected:
  std::unique_ptr<shell::Keychain> keychain = shell::make_libsecret_keychain();
  std::string service = shell::testing::unique_service("credential");
  fs::path storage;

  void SetUp() override {
    // Joining the pid and the test name keeps tests and parallel runs apart, e.g. pid 4242 gives
    // credential-4242-AFirstStartSavesANewKeyThatEveryLaterStartReads.
    storage = fs::temp_directory_path() / ("credential-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run left behind if it never reached TearDown.
    fs::remove_all(storage);
    fs::create_directories(storage);
  }
  void TearDown() override { fs::remove_all(storage); }

  // Taking the keychain as a parameter lets a test pass a wrapper such as RefusingKeychain while
  // keeping the fixture's service and storage.
  Result<DeviceCredential> load(shell::Keychain& from) { return load_device_credential(from, service, storage); }
  Result<DeviceCredential> load() { return load(*keychain); }
  // One element per stored item, so ElementsAre with a single matcher also proves there is exactly
  // one item.
  std::vector<std::optional<Bytes>> saved() { return stored_items(service, CREDENTIAL_ACCOUNT); }
};

// The second load must return the same 32 bytes and leave the single item as it was, not add
// another.
TEST_F(DeviceCredentialTest, AFirstStartSavesANewKeyThatEveryLaterStartReads) {
  auto first = load();
  ASSERT_TRUE(first.ok()) << first.error();
  const Bytes key = bytes_of(first.value());
  EXPECT_THAT(key, SizeIs(32));
  EXPECT_NE(key, Bytes(32, 0));
  EXPECT_THAT(saved(), ElementsAre(Optional(key)));

  auto second = load();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(bytes_of(second.value()), key);
  EXPECT_THAT(saved(), ElementsAre(Optional(key))) << "read, not saved again";
}

TEST_F(DeviceCredentialTest, ASecretOfAnyOtherLengthIsRefusedAndLeftAsItIs) {
  // One byte short, one byte long and empty; each size gets its own service so the planted item is
  // the only one found, and it must come back unchanged rather than be replaced by a new key.
  for (std::size_t size : {31u, 33u, 0u}) {
    SCOPED_TRACE(size);
    service = shell::testing::unique_service("length");
    const Bytes planted(size, 0x42);
    ASSERT_TRUE(shell::testing::store_secret(service, CREDENTIAL_ACCOUNT, planted));
    auto loaded = load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), msg::UNLOCK);
    EXPECT_THAT(saved(), ElementsAre(Optional(planted)));
  }
}

TEST_F(DeviceCredentialTest, ALockedCollectionAsksTheUserToUnlockIt) {
  const Bytes planted(32, 0x17);
  ASSERT_TRUE(shell::testing::store_secret(service, CREDENTIAL_ACCOUNT, planted));
  ASSERT_TRUE(shell::testing::lock_default_collection());
  auto loaded = load();
  // Unlocking comes before the assertions, so a failing assertion cannot leave the collection
  // locked for later tests.
  ASSERT_TRUE(shell::testing::unlock_default_collection());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), msg::UNLOCK);
  EXPECT_THAT(saved(), ElementsAre(Optional(planted)));
}

// With the collection locked there is no item to find, so a new key is made; the keychain refuses it.
TEST_F(DeviceCredentialTest, ANewKeyThatALockedKeychainRefusesIsReportedAndNotKept) {
  ASSERT_TRUE(shell::testing::lock_default_collection());
  auto loaded = load();
  ASSERT_TRUE(shell::testing::unlock_default_collection());
  ASSERT_FALSE(loaded.ok());
  // CANNOT_SAVE, not UNLOCK, tells a refused write apart from an unreadable item, and the empty
  // list shows nothing was kept.
  EXPECT_EQ(loaded.error(), msg::CANNOT_SAVE);
  EXPECT_THAT(saved(), IsEmpty());
}

TEST_F(DeviceCredentialTest, AFailedSaveKeepsNothingAndTheNextStartMakesAnotherKey) {
  // The wrapper passes through to a real libsecret keychain but refuses writes and counts them; a
  // count of one shows a single save attempt with no retry.
  shell::testing::RefusingKeychain refusing(shell::make_libsecret_keychain());
  auto refused = load(refusing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), msg::CANNOT_SAVE);
  EXPECT_EQ(refusing.refused_writes(), 1);
  EXPECT_THAT(saved(), IsEmpty());

  // Through the plain keychain the same service now has no item and no key files in storage, so a
  // new key is made and saved.
  auto next = load();
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_THAT(saved(), ElementsAre(Optional(bytes_of(next.value()))));
}

// The table shows which storage layouts count as a lost credential: private/key as a directory or
// as a link to an existing file, or settings/key alone, give SAVED_MISSING; a broken link, an
// empty private/ or no files let a new key be made.
TEST_F(DeviceCredentialTest, TheAgentsKeyFilesWithoutAnEntryMeanALostCredential) {
  enum class Expect { lost, made };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    Expect expect;
  } cases[] = {
      {"private/key as a directory", [](const fs::path& d) { fs::create_directories(d / "private/key"); }, Expect::lost},
      {"only settings/key",
       [](const fs::path& d) {
         fs::create_directories(d / "settings");
         std::ofstream(d / "settings/key") << "k";
       },
       Expect::lost},
      {"private/key a link to a file",
       [](const fs::path& d) {
         std::ofstream(d / "target") << "k";
         fs::create_directories(d / "private");
         fs::create_symlink(d / "target", d / "private/key");
       },
       Expect::lost},
      {"private/key a broken link",
       [](const fs::path& d) {
         fs::create_directories(d / "private");
         fs::create_symlink(d / "nowhere", d / "private/key");
       },
       Expect::made},
      {"private/ alone", [](const fs::path& d) { fs::create_directories(d / "private"); }, Expect::made},
      {"no files", [](const fs::path&) {}, Expect::made},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service and an emptied storage directory per case keep a key made in one case, or
    // its files, from reaching the next.
    service = shell::testing::unique_service("markers");
    fs::remove_all(storage);
    fs::create_directories(storage);
    c.arrange(storage);
    auto loaded = load();
    if (c.expect == Expect::lost) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), msg::SAVED_MISSING);
      // In a lost case no key is generated, so the keychain stays empty.
      EXPECT_THAT(saved(), IsEmpty()) << "no credential is made";
    } else {
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      EXPECT_THAT(saved(), ElementsAre(Optional(bytes_of(loaded.value()))));
    }
  }
}

// An item in the keychain wins over the key files: the planted bytes come back instead of
// SAVED_MISSING.
TEST_F(DeviceCredentialTest, ASavedCredentialIsUsedEvenWhenTheAgentsKeyFilesExist) {
  const Bytes planted(32, 0xa5);
  ASSERT_TRUE(shell::testing::store_secret(service, CREDENTIAL_ACCOUNT, planted));
  fs::create_directories(storage / "private/key");
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(bytes_of(loaded.value()), planted);
}

// The "missing" message asks the user to restore the entry, which they do with secret-tool: the restored
// item is the entry, whether or not the agent's key files exist, and nothing is stored beside it. Restored
// as text, the key is not 32 bytes, and the item is left for the user to mend.
TEST_F(DeviceCredentialTest, ACredentialRestoredWithSecretToolIsReadAndNothingIsStoredBesideIt) {
  Bytes key(32);
  // Each byte is 0xf1 - 7*i cut to a byte: i = 0 gives 0xf1, i = 1 gives 0xea, i = 2 gives 0xe3;
  // all 32 differ, since 7*31 = 217 stays under 256.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0xf1 - 7 * i);
  // This line is 45 bytes with its newline, so as an item it cannot pass the 32-byte check.
  const std::string_view as_text = "8erj3NXOx8C5squkrZaPiIF6c2xlXldQSUI7NC0mHxg=\n";
  const struct {
    const char* name;
    Bytes restored;
    bool agent_keys;
    std::optional<std::string_view> failure;
  } cases[] = {
      {"the 32 bytes, the agent's key files present", key, true, std::nullopt},
      {"the 32 bytes, no agent key files", key, false, std::nullopt},
      {"the key as base64 text", Bytes(as_text.begin(), as_text.end()), true, msg::UNLOCK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service = shell::testing::unique_service("restored");
    // Only private/ is cleared, so agent_keys alone decides whether private/key exists in this
    // case.
    fs::remove_all(storage / "private");
    if (c.agent_keys) fs::create_directories(storage / "private/key");
    // The item is written the way secret-tool writes it rather than through store_secret.
    ASSERT_TRUE(shell::testing::store_with_secret_tool(service, CREDENTIAL_ACCOUNT, c.restored));
    auto loaded = load();
    if (c.failure) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), *c.failure);
    } else {
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      EXPECT_EQ(bytes_of(loaded.value()), key);
    }
    // In every case the keychain holds exactly the restored bytes: nothing is added beside them,
    // and the text item is not rewritten.
    EXPECT_THAT(saved(), ElementsAre(Optional(c.restored)));
  }
}

// The start-up hands the credential to the agent as base64 and must not keep the raw key any longer than
// the encoding takes: it is zeros while "initialize" is still waiting for the agent's answer.
TEST(DeviceCredentialHandOver, TheRawKeyIsZerosOnceItsBase64TextIsMade) {
  const fs::path bundle = TESSWAY_BUNDLE;
  const fs::path storage = fs::temp_directory_path() / ("hand-over-" + std::to_string(::getpid()));
  fs::remove_all(storage);
  fs::create_directories(storage);
  // The stand-in agent logs each request and leaves "initialize" unanswered, so the exchange stays open.
  std::ofstream(storage / "scenario.json")
      << R"({"log":"requests.log","process":"process.json","rules":[{"method":"initialize","action":"silent"}]})";

  // Starting at 0x5c and stepping by 11 (0x5c, 0x67, 0x72, ...) gives a key that is not zeros, so
  // the zero check below means something.
  DeviceCredential credential(DEVICE_CREDENTIAL_SIZE);
  for (std::size_t i = 0; i < credential.size(); ++i) credential.data()[i] = static_cast<unsigned char>(0x5c + 11 * i);
  // Padded base64 of 32 bytes is 4 * ceil(32 / 3) = 44 characters; it is made before the
  // credential moves, from the key as it was.
  std::string key_text(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key_text.data()), credential.data(),
                  static_cast<int>(credential.size()));
  // Moves keep the buffer, so this reads the very bytes the start-up holds for as long as its task lives.
  const unsigned char* raw = credential.data();

  // One thread runs the task's handlers, this one: the key is looked at between them, never while one runs.
  asio::io_context context;
  // Set once spawn_agent returns, whatever its result; both loops below stop on it.
  bool finished = false;
  // The unanswered initialize gets a request timeout of one minute, as long as the test's own
  // deadline.
  AgentLaunch launch{bundle / "Contents/MacOS/tessway-node", bundle / "Contents/Resources/sidecar/agent.cjs", storage,
                     "0.2.0", std::string(AGENT_MODE), std::chrono::minutes(1)};
  const auto hand_over = [&]() -> Task<void> {
    Result<AgentConnection> connection =
        co_await spawn_agent(context.get_executor(), std::move(launch), std::move(credential));
    finished = true;
  };
  // Detached, the task runs only while this thread drives the context below.
  asio::co_spawn(context, hand_over(), asio::detached);

  // The agent logs the request line, then records its process: the record is the sign that both are there.
  const auto agent_pid = [&]() -> std::optional<pid_t> {
    std::ifstream file(storage / "process.json");
    const auto record = json::parse(std::string((std::istreambuf_iterator<char>(file)), {}));
    // While process.json does not yet parse as JSON there is no pid to report.
    if (!record) return std::nullopt;
    return static_cast<pid_t>(json::get(*record, "pid").to_number<std::int64_t>());
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // One handler at a time, for at most 20 ms each, until the exchange ends, the agent has recorded
  // itself or a minute passes.
  while (!finished && !agent_pid() && std::chrono::steady_clock::now() < deadline) {
    context.run_one_for(std::chrono::milliseconds(20));
  }
  // A task still unfinished here is suspended inside the initialize exchange, so any wipe done
  // before the reply has already happened.
  ASSERT_FALSE(finished) << "the exchange ended before the agent had the request";
  const std::optional<pid_t> agent = agent_pid();
  ASSERT_TRUE(agent) << "the agent never received \"initialize\"";
  std::ifstream log(storage / "requests.log");
  std::string line;
  // The first logged line is the initialize request, and its key field must equal the text encoded
  // above.
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_THAT(line, ::testing::HasSubstr(R"("key":")" + key_text + R"(")")) << "encoded from the key as it was";
  EXPECT_EQ(Bytes(raw, raw + DEVICE_CREDENTIAL_SIZE), Bytes(DEVICE_CREDENTIAL_SIZE, 0))
      << "the raw key outlived its encoding";

  // An agent that dies ends the exchange, and with it the task.
  ::kill(*agent, SIGKILL);
  while (!finished && std::chrono::steady_clock::now() < deadline) context.run_one_for(std::chrono::milliseconds(20));
  // Killing the agent ends the pending request, so the task can complete while the loop drives it.
  EXPECT_TRUE(finished);
  fs::remove_all(storage);
}

// Each case runs in a process of its own: a process keeps the first session bus it reaches.
TEST(DeviceCredentialWithoutSecretService, SaysCredentialStorageIsUnavailable) {
  // A scratch HOME and XDG_RUNTIME_DIR keep the probe away from the user's own session and keyring
  // files.
  const fs::path scratch = fs::temp_directory_path() / ("no-secret-service-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch / "runtime");
  const std::string home = "HOME=" + scratch.string();
  const std::string runtime = "XDG_RUNTIME_DIR=" + (scratch / "runtime").string();
  const struct {
    const char* name;
    std::vector<std::string> command;
    std::vector<std::string> environment;
  } cases[] = {
      {"a bus address that leads nowhere",
       {TESSWAY_CREDENTIAL_PROBE},
       {home, runtime, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch / "no-bus").string()}},
      {"no bus address and no display", {TESSWAY_CREDENTIAL_PROBE}, {home, runtime}},
      {"a session bus without a Secret Service",
       {TESSWAY_KEYRING_SESSION, "--without-keyring", TESSWAY_CREDENTIAL_PROBE},
       {home, "PATH=/usr/bin:/bin", "TMPDIR=" + scratch.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.command;
    // The service name and the storage path follow the probe; under keyring-session they come
    // after the probe's path.
    arguments.push_back("com.calvion.tessway.test.unavailable");
    arguments.push_back((scratch / "storage").string());
    // Runs the first word of the command with the full argument list and the case's environment.
    const auto run = testing::run_program(c.command[0], arguments, c.environment);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Missing storage must show as the UNAVAILABLE message on standard output and exit code 0, not
    // as a crash or a nonzero exit.
    EXPECT_EQ(run.out, std::string(msg::UNAVAILABLE) + "\n") << run.err;
  }
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace tessway
