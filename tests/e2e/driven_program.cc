// The program as the end-to-end tests run it: window mode exactly as the shipped entry runs it, with the
// seams a test names in the file given by TESSWAY_E2E_SEAMS (see tests/e2e/seams.h) and the control channel
// through which the test drives the page.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "src/main/window_mode.h"
#include "src/shell/gtk/builder.h"
#include "tests/e2e/control_channel.h"

namespace {

using namespace tessway;

std::chrono::milliseconds milliseconds_or(const json::Value& seams, std::string_view key,
                                          std::chrono::milliseconds otherwise) {
  const json::Value& value = json::get(seams, key);
  return value.is_int64() ? std::chrono::milliseconds(value.as_int64()) : otherwise;
}

std::string text(const json::Value& value, std::string_view key) {
  const json::String* found = json::get(value, key).if_string();
  return found ? std::string(*found) : std::string();
}

json::Value read_seams() {
  const char* file = std::getenv("TESSWAY_E2E_SEAMS");
  if (file == nullptr) stop_with_message("the test build of Calvion Tessway needs TESSWAY_E2E_SEAMS");
  std::ifstream in(file);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  std::optional<json::Value> seams = json::parse(content);
  if (!seams) stop_with_message(std::string("unreadable seams in ") + file);
  return std::move(*seams);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const json::Value seams = read_seams();

  WindowModeOptions options;
  options.timing.request_timeout = milliseconds_or(seams, "request_timeout_ms", options.timing.request_timeout);
  options.timing.shutdown_timeout = milliseconds_or(seams, "shutdown_timeout_ms", options.timing.shutdown_timeout);
  options.timing.first_update_delay = milliseconds_or(seams, "first_update_delay_ms", options.timing.first_update_delay);
  options.timing.update_interval = milliseconds_or(seams, "update_interval_ms", options.timing.update_interval);

  // A test's release values hold for one launch only: the launch that removes the token file takes them,
  // so that the program an update starts again runs with the built-in (empty) ones.
  const json::Value& release = json::get(seams, "release");
  if (release.is_object() && ::unlink(text(release, "once").c_str()) == 0) {
    options.release.signing_key = text(release, "signing_key");
    options.release.location = text(release, "location");
    const std::string ca_file = text(release, "ca_file");
    options.make_builder = [ca_file] { return shell::gtk::make_app_builder({.trust = {ca_file}}); };
  }

  if (json::is_true(json::get(seams, "second_window"))) {
    options.adjust_context = [](AppContext& context) {
      WindowConfig second = context.windows.front();
      second.label = "second";
      second.title = "Second window";
      context.windows.push_back(second);
    };
  }
  options.after_setup = [control = text(seams, "control")](shell::App& app) {
    e2e::serve_control_channel(app, control);
  };
  return run_window_mode(options);
}
