// The single-instance guard on the session bus. The application's identifier is its name there: the launch
// that owns the name runs as the instance, and a later launch hands its arguments and working directory over
// to that one and ends.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "src/base/result.h"
#include "src/shell/builder.h"
#include "src/shell/gtk/glib_ptr.h"

namespace tessway::shell::gtk {

// What the running instance answers a launch it did not take (any answer but 0 is one): its launcher waits
// for the instance to go and then starts the program itself (75, "try again").
inline constexpr int LAUNCH_REFUSED = 75;

struct InstanceOptions {
  std::string identifier;
  // Without the guard every launch runs on its own.
  bool single_instance = true;
  // Whether GTK answers the desktop's session manager for the application.
  bool register_session = false;
  // This launch's arguments, the program path first.
  std::vector<std::string> arguments;
  // How long a launch waits for an instance in the last moment of its end to leave the bus.
  std::chrono::milliseconds ending_instance_bound{};
};

// The application this launch runs as the instance, registered on the session bus (it handles command lines,
// and its signals are the caller's to connect), or the hand-over of this launch to the instance that runs.
// An instance in the last moment of its end may take the launch neither way: the launch then waits for it to
// leave the bus and tries again, within the bound. Where there is no session bus, the launch runs as the only
// instance.
using Registered = std::variant<GObjectPtr<GtkApplication>, HandedOver>;
Result<Registered> register_or_hand_over(const InstanceOptions& options);

}  // namespace tessway::shell::gtk
