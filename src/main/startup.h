// The start-up task: brings the agent up (storage, device credential, spawn, "initialize"), puts it into
// the agent slot, and then runs the scheduled update checks for the life of the process. A failed start
// is kept as the start-up error and the window is shown; nothing retries.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/agent_pipe/agent_connection.h"
#include "src/base/result.h"
#include "src/base/runtime.h"
#include "src/main/browser_relay.h"
#include "src/main/device_credential.h"
#include "src/main/host.h"
#include "src/main/timing.h"
#include "src/shell/app.h"
#include "src/shell/keychain.h"

namespace tessway {

namespace startup_messages {
inline constexpr std::string_view CANNOT_LOCATE_TESSWAY = "Cannot locate Tessway";
inline constexpr std::string_view CANNOT_LOCATE_AGENT = "Cannot locate agent";
inline constexpr std::string_view CANNOT_START_AGENT = pipe_messages::CANNOT_START;
// The agent is told its storage directory as JSON text, which must be UTF-8.
inline constexpr std::string_view STORAGE_PATH_NOT_UTF8 =
    "Cannot use Tessway storage: its folder's path is not valid UTF-8 text";
}  // namespace startup_messages

// The agent's environment holds these variables, when set, and nothing else.
inline constexpr std::array<std::string_view, 9> agent_env_allowlist = {
    "HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP", "TMPDIR", "SYSTEMROOT", "WINDIR"};

inline constexpr std::string_view AGENT_MODE = "personal";

// Runs one update check to its end.
using UpdateCheck = std::function<Task<void>(shell::App&, Host)>;

// What the start-up needs from outside the window shell.
struct StartupEnvironment {
  // Holds the device credential.
  std::shared_ptr<shell::Keychain> keychain;
  UpdateCheck run_update_check;
  Timing timing;
  // The running executable's path, beside which the agent runtime lies; a failure when it cannot be had.
  std::function<Result<std::filesystem::path>()> executable_path = running_executable_path;
};

// Spawned once on the runtime by the setup hook; awaited by nobody.
Task<void> start_host_task(shell::App& app, Host host, StartupEnvironment environment);

// Storage, credential, spawn and "initialize"; on success the connection is in the agent slot.
Task<Result<void>> start_agent(shell::App& app, Host host, const StartupEnvironment& environment);

struct AgentLaunch {
  std::filesystem::path program;
  std::filesystem::path script;
  std::filesystem::path storage_dir;
  std::string version;
  std::string mode;
  std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
};

// Starts the agent with the allow-listed environment and sends it "initialize" with the storage
// directory, the credential as base64, the version and the mode. The credential is wiped as soon as it
// is encoded, and its text once the exchange is over. A failure leaves no agent running.
Task<Result<AgentConnection>> spawn_agent(asio::any_io_executor executor, AgentLaunch launch,
                                          DeviceCredential credential);

}  // namespace tessway
