// The system's light or dark appearance, mirrored into GTK so that the web view answers the page's
// `prefers-color-scheme` and tells it of changes. The desktop's setting comes from the settings portal
// (`org.freedesktop.appearance` `color-scheme`); without a portal, GTK's own theme decides.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace tessway::shell::gtk {

class AppearanceWatch {
 public:
  // On the main thread: reads the setting once and follows its changes until destroyed.
  explicit AppearanceWatch(GDBusConnection* bus);
  ~AppearanceWatch();

 private:
  GDBusConnection* bus_;
  GCancellable* cancellable_;
  guint subscription_ = 0;
};

}  // namespace tessway::shell::gtk
