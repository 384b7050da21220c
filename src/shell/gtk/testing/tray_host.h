// A tray host for tests: the StatusNotifier watcher that a desktop's panel runs, on the test's session bus,
// served on a thread of its own. The program's tray icon registers with it, and it reads the item and
// clicks its menu entries through the exported menu, as a panel does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessway::shell::gtk::testing {

// Long enough for the program under a sanitizer on a loaded machine to register its item.
inline constexpr std::chrono::seconds TRAY_HOST_BOUND{60};

class TrayHost {
 public:
  // Whether a panel that shows items is registered with the watcher. A watcher may run without one.
  enum class Host { registered, none };

  // Where a registered item lives on the bus.
  struct Item {
    std::string service;
    std::string path;
  };

  // What a panel reads of the item to show it.
  struct ItemProperties {
    std::string title;
    std::string status;
    std::string icon_name;
    std::string icon_theme_path;
    std::string menu_path;
  };

  struct MenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    // Its keys joined by "+", such as "Control+q"; empty without one.
    std::string shortcut;
    bool operator==(const MenuEntry&) const = default;
  };

  // Once it owns the watcher's name on the bus.
  explicit TrayHost(Host host = Host::registered);
  // Leaves the bus, and with it the watcher's name.
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Registers or unregisters the panel's host, and tells the bus with the watcher's signal, as a panel that
  // starts or ends does.
  void set_host(Host host);

  // The item once it has registered; nullopt (and a failed test) when none has within the bound.
  std::optional<Item> item();
  ItemProperties properties();
  // The entries of the item's menu, in order.
  std::vector<MenuEntry> menu();
  std::vector<std::string> menu_labels();
  // Clicks the menu entry with this label.
  void click(const std::string& label);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::ostream& operator<<(std::ostream& out, const TrayHost::MenuEntry& entry);

}  // namespace tessway::shell::gtk::testing
