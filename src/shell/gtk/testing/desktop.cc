#include "src/shell/gtk/testing/desktop.h"

#include <cstdlib>

namespace tessway::shell::gtk::testing {

void expect_desktop_session() {
  const char* inside = std::getenv("TESSWAY_DESKTOP_SESSION");
  ASSERT_TRUE(inside != nullptr && std::string(inside) == "1")
      << "run this test through tests/session/desktop-session, which gives it a display and a bus of its own";
}

AppContext two_window_context(AssetSet assets) {
  AppContext context = generate_context(std::move(assets));
  WindowConfig second = context.windows.front();
  second.label = "second";
  second.title = "Second window";
  context.windows.push_back(second);
  return context;
}

std::filesystem::path results_dir(std::string_view name) {
  std::filesystem::path dir = std::filesystem::path(TESSWAY_SOURCE_DIR) / "test-results" / name;
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace tessway::shell::gtk::testing
