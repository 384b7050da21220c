// The native dialog facility: a warning message with OK and Cancel, and a folder picker.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "src/shell/window.h"

namespace tessway::shell {

enum class MessageKind { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::warning;
  // The dialog is always modal: to this window while it is shown; while it is hidden, or without one, the
  // dialog stands alone, modal to all of the program's windows.
  std::optional<NativeWindow> parent;
};

struct FolderPicker {
  std::string title;
  std::optional<NativeWindow> parent;
};

// What a picker reports: a file-system path, or an address (a URI) when the toolkit gives one.
using PickedItem = std::variant<std::filesystem::path, std::string>;

// The local path a picked item stands for: a path unchanged; an address only when it is a "file" URI of
// the local host (no host, or "localhost"), percent-decoded; nullopt for anything else.
std::optional<std::filesystem::path> to_local_path(const PickedItem& item);

// The callbacks are called at most once, on the main thread. A dialog that cannot be shown (the event loop
// is gone, the toolkit refuses) drops its callback uncalled, so a sender captured in it goes unsent and the
// waiting task sees the channel closed. Both may be called from any thread.
class DialogFacility {
 public:
  virtual ~DialogFacility() = default;

  // true for OK; Cancel and every other way of closing the dialog answer false.
  virtual void show_message(MessageDialog dialog, std::function<void(bool ok)> answer) = 0;

  // nullopt when the user cancelled.
  virtual void pick_folder(FolderPicker picker, std::function<void(std::optional<PickedItem>)> answer) = 0;
};

}  // namespace tessway::shell
