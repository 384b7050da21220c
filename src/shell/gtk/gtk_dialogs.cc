#include "src/shell/gtk/gtk_dialogs.h"

#include "src/shell/gtk/glib_ptr.h"

namespace tessway::shell::gtk {

namespace {

// One shown dialog: its callback, taken by the first answer, and the set it is listed in while shown.
template <class Answer>
struct Shown {
  std::function<Answer> answer;
  std::shared_ptr<std::set<GObject*>> open;
};

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::info:
      return GTK_MESSAGE_INFO;
    case MessageKind::warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::error:
      return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_WARNING;
}

template <class Answer>
void forget(gpointer data, GClosure*) {
  delete static_cast<Shown<Answer>*>(data);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* shown = static_cast<Shown<void(bool)>*>(data);
  auto answer = std::exchange(shown->answer, nullptr);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // OK answers true; Cancel, Escape and a close by the window manager all arrive here as something else.
  if (answer) answer(response == GTK_RESPONSE_OK);
}

void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* shown = static_cast<Shown<void(std::optional<PickedItem>)>*>(data);
  auto answer = std::exchange(shown->answer, nullptr);
  std::optional<PickedItem> item;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GObjectPtr<GFile> file{gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))}) {
      if (GCharPtr path{g_file_get_path(file.get())}) {
        item = std::filesystem::path(path.get());
      } else {
        item = take_text(g_file_get_uri(file.get()));
      }
    }
  }
  shown->open->erase(G_OBJECT(dialog));
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
  if (answer) answer(std::move(item));
}

void on_message_destroyed(GtkWidget* widget, gpointer data) {
  static_cast<Shown<void(bool)>*>(data)->open->erase(G_OBJECT(widget));
}

}  // namespace

GtkDialogs::GtkDialogs(std::shared_ptr<MainQueue> queue, std::function<GtkWindow*(NativeWindow)> parent_of)
    : queue_(std::move(queue)), parent_of_(std::move(parent_of)), open_(std::make_shared<std::set<GObject*>>()) {}

GtkDialogs::~GtkDialogs() { close_all(); }

void GtkDialogs::close_all() {
  const std::set<GObject*> still_open = *open_;
  for (GObject* object : still_open) {
    if (GTK_IS_NATIVE_DIALOG(object)) {
      open_->erase(object);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(object));
      g_object_unref(object);
    } else {
      gtk_widget_destroy(GTK_WIDGET(object));
    }
  }
}

void GtkDialogs::show_message(MessageDialog dialog, std::function<void(bool ok)> answer) {
  queue_->run([this, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
    open_message(std::move(dialog), std::move(answer));
  });
}

void GtkDialogs::pick_folder(FolderPicker picker, std::function<void(std::optional<PickedItem>)> answer) {
  queue_->run([this, picker = std::move(picker), answer = std::move(answer)]() mutable {
    open_picker(std::move(picker), std::move(answer));
  });
}

GtkWindow* GtkDialogs::parent(const std::optional<NativeWindow>& handle) const {
  return handle ? parent_of_(*handle) : nullptr;
}

void GtkDialogs::open_message(MessageDialog dialog, std::function<void(bool)> answer) {
  // A hidden window is no parent: a message dialog leaves the taskbar to its parent, so the dialog of a
  // hidden one could not be found again once something covered it.
  GtkWindow* parent = this->parent(dialog.parent);
  if (parent != nullptr && !gtk_widget_get_visible(GTK_WIDGET(parent))) parent = nullptr;
  const auto flags = parent ? static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT)
                            : GTK_DIALOG_MODAL;
  GtkWidget* widget = gtk_message_dialog_new(parent, flags, message_type(dialog.kind), GTK_BUTTONS_OK_CANCEL,
                                             "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  if (parent == nullptr) {
    // Standing alone it is modal to the program's whole window group, so it must be found on its own:
    // in the middle of the screen and in the taskbar.
    gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(widget), FALSE);
  }
  auto* shown = new Shown<void(bool)>{std::move(answer), open_};
  g_signal_connect_data(widget, "response", G_CALLBACK(on_message_response), shown, forget<void(bool)>,
                        static_cast<GConnectFlags>(0));
  g_signal_connect(widget, "destroy", G_CALLBACK(on_message_destroyed), shown);
  open_->insert(G_OBJECT(widget));
  gtk_window_present(GTK_WINDOW(widget));
}

void GtkDialogs::open_picker(FolderPicker picker, std::function<void(std::optional<PickedItem>)> answer) {
  GtkWindow* parent = this->parent(picker.parent);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      picker.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
  auto* shown = new Shown<void(std::optional<PickedItem>)>{std::move(answer), open_};
  g_signal_connect_data(chooser, "response", G_CALLBACK(on_picker_response), shown,
                        forget<void(std::optional<PickedItem>)>, static_cast<GConnectFlags>(0));
  open_->insert(G_OBJECT(chooser));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace tessway::shell::gtk
