// The GTK shell's builder with the updater's trust and platform given by the caller, as a test build of
// the program names its own certificate authority.
#pragma once

#include <memory>

#include "src/shell/builder.h"
#include "src/shell/updater/https_updater.h"

namespace tessway::shell::gtk {

std::unique_ptr<AppBuilder> make_app_builder(updater::UpdaterOptions updater_options);

}  // namespace tessway::shell::gtk
