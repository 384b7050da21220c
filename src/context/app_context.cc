/*
 * Builds the application context from compiled-in constants and a given asset set, either directly
 * or on a dedicated thread with a fixed stack size. generate_context fills each part in turn.
 * generate_context_on_own_thread passes the assets to that thread through a job on the heap and
 * joins the thread. It then returns either the finished context or a message text, and both thread
 * failures and thrown exceptions end up as that text.
 */
#include "src/context/app_context.h"

#include <pthread.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstring>
#include <exception>
#include <memory>
#include <utility>

namespace tessway {

// The keys use the shell's camel-case spelling. An empty endpoint list still yields an empty
// array, not a missing key.
boost::json::value UpdaterSettings::to_json() const {
  boost::json::array list;
  for (const auto& e : endpoints) list.emplace_back(e);
  return boost::json::object{
      {"endpoints", std::move(list)},
      {"pubkey", pubkey},
      {"requireSignedVersion", requireSignedVersion},
  };
}

// A linear scan with an exact, case-sensitive comparison; the first window whose label matches
// wins.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

namespace {

WindowConfig main_window() {
  WindowConfig w;
  w.label = std::string(MAIN_WINDOW_LABEL);
  w.url = "index.html";
  w.title = std::string(PRODUCT_NAME);
  w.width = 1040;
  w.height = 790;
  w.minWidth = 650;
  w.minHeight = 560;
  // Created hidden: the program shows it itself unless started with "--background".
  w.visible = false;
  return w;
}

}  // namespace

// Every WindowConfig member that main_window does not set keeps its declared default.
AppContext generate_context(AssetSet assets) {
  AppContext ctx;
  ctx.identity = {
      .product_name = std::string(PRODUCT_NAME),
      // Checked at compile time next to VERSION_TEXT, so this always holds a value.
      .version = *parse_semantic_version(VERSION_TEXT),
      .identifier = std::string(APP_IDENTIFIER),
      .publisher = "Dravenhall",
      .description = "Share selected local folders with Calvion",
      .executable_name = "calvion-tessway",
  };
  ctx.windows = {main_window()};
  ctx.security = make_security_policy();
  ctx.bundle = {
      .frontend_dist = "../dist/renderer",
      .external_bin = {"binaries/tessway-node"},
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.ico"},
  };
  // The only plugin entry; it holds the updater's default settings as JSON.
  ctx.plugins.emplace("updater", UpdaterSettings{}.to_json());
  ctx.permissions = make_permission_table();
  ctx.global_api_scripts = make_global_api_scripts();
  ctx.assets = std::move(assets);
  ctx.default_window_icon = {WINDOW_ICON_SIZE, WINDOW_ICON_SIZE, DEFAULT_WINDOW_ICON};
  return ctx;
}

namespace {

struct ContextJob {
  AssetSet assets;
  // Starts as the text alternative and is overwritten by the thread with either the context or an
  // error message.
  std::variant<AppContext, std::string> result{std::string()};
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = generate_context(std::move(job->assets));
  } catch (const std::exception& e) {
    // A std::exception from building becomes a message, so the joining thread gets a plain string
    // instead of an exception from another thread.
    job->result = std::string("the application context failed during its creation: ") + e.what();
  }
  return nullptr;
}

std::string with_system_error(std::string_view message, int error) {
  return std::string(message) + ": " + std::strerror(error);
}

}  // namespace

std::variant<AppContext, std::string> generate_context_on_own_thread(AssetSet assets) {
  // The job is on the heap so it can be given up, not freed, if the join fails.
  auto job = std::make_unique<ContextJob>();
  job->assets = std::move(assets);
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) {
    return with_system_error("unable to create thread with 8MiB stack", e);
  }
  pthread_t thread;
  int e = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK_BYTES);
  // If setting the stack size fails, pthread_create is skipped and the failure gets the same
  // message as a failed create.
  if (e == 0) e = pthread_create(&thread, &attr, build_context, job.get());
  // The attributes are destroyed whether or not the thread started.
  pthread_attr_destroy(&attr);
  if (e != 0) return with_system_error("unable to create thread with 8MiB stack", e);
  if (int j = pthread_join(thread, nullptr); j != 0) {
    // The thread may still be using the job, so it is left alive; the caller stops the program.
    (void)job.release();
    return with_system_error("waiting for the application context thread failed", j);
  }
  // After a successful join the thread has ended, so nothing else touches the result while it is
  // moved out.
  return std::move(job->result);
}

}  // namespace tessway
