// The native dialog facility on GTK: a GtkMessageDialog with OK and Cancel, and a folder chooser.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <set>

#include "src/shell/dialogs.h"
#include "src/shell/gtk/main_queue.h"

namespace tessway::shell::gtk {

class GtkDialogs final : public DialogFacility {
 public:
  // `parent_of` turns a handle the program passed back into a live toolkit window, on the main thread.
  GtkDialogs(std::shared_ptr<MainQueue> queue, std::function<GtkWindow*(NativeWindow)> parent_of);
  // On the main thread: closes what is still open; its callbacks are dropped uncalled.
  ~GtkDialogs() override;
  void close_all();

  void show_message(MessageDialog dialog, std::function<void(bool ok)> answer) override;
  void pick_folder(FolderPicker picker, std::function<void(std::optional<PickedItem>)> answer) override;

 private:
  struct Open;
  void open_message(MessageDialog dialog, std::function<void(bool)> answer);
  void open_picker(FolderPicker picker, std::function<void(std::optional<PickedItem>)> answer);
  GtkWindow* parent(const std::optional<NativeWindow>& handle) const;

  std::shared_ptr<MainQueue> queue_;
  std::function<GtkWindow*(NativeWindow)> parent_of_;
  // Whatever is shown now, so that it can be closed when the application goes.
  std::shared_ptr<std::set<GObject*>> open_;
};

}  // namespace tessway::shell::gtk
