// The consent dialogs and the folder picker of the command: their texts, and the one-shot channel that
// carries the answer from the main thread, where the dialog facility shows them, back to the waiting task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/base/json.h"
#include "src/base/result.h"
#include "src/base/runtime.h"
#include "src/shell/app.h"
#include "src/shell/dialogs.h"

namespace tessway {

namespace consent_texts {
inline constexpr std::string_view WINDOW_UNAVAILABLE = "Tessway window is unavailable";
inline constexpr std::string_view CONFIRMATION_STOPPED = "Confirmation stopped";
inline constexpr std::string_view LOCAL_CONFIRMATION_STOPPED = "Local confirmation stopped.";
inline constexpr std::string_view TALLY_NOT_ENABLED = "Tally access was not enabled.";
inline constexpr std::string_view FOLDER_SELECTION_STOPPED = "Folder selection stopped";
inline constexpr std::string_view CHOOSE_LOCAL_FOLDER = "Choose a local folder";

inline constexpr std::string_view PICKER_TITLE = "Choose a folder";
inline constexpr std::string_view DISCONNECT_TITLE = "Disconnect this computer";
inline constexpr std::string_view RUNTIME_FOLDER_TITLE = "Allow runtime folder access";
inline constexpr std::string_view RUNTIME_FILE_TITLE = "Allow runtime file access";
inline constexpr std::string_view TALLY_TITLE = "Enable Ostrel Tally access";

inline constexpr std::string_view DISCONNECT_MESSAGE =
    "Stop sharing this computer with Calvion? You will need a new connection code to reconnect.";
inline constexpr std::string_view POSTING_ENABLED =
    "Approved postings will be permitted after the configured live gates pass.";
inline constexpr std::string_view POSTING_DISABLED = "Posting stays disabled.";
}  // namespace consent_texts

// What a consent dialog shows.
struct ConsentPrompt {
  std::string title;
  std::string message;
};

ConsentPrompt disconnect_prompt();

// For approving `request`, an element of the agent's "runtimeRequests" as the agent sent it: folder
// scope only for the exact string "folder"; a key that is missing or not a string prints as empty text.
ConsentPrompt runtime_access_prompt(const json::Value& request);

// The Tally message: company name, guid and the posting sentence.
std::string format_tally_consent_prompt(std::string_view company_name, std::string_view company_guid,
                                        std::string_view posting_sentence);
ConsentPrompt tally_prompt(std::string_view company_name, std::string_view company_guid, bool posting_enabled);

// The parent for a dialog that needs the window "main": its toolkit window when it has one, no parent when
// it has none; WINDOW_UNAVAILABLE when "main" is gone or shows no page.
Result<std::optional<shell::NativeWindow>> main_window_parent(shell::App& app);

enum class ConsentAnswer {
  ok,
  // Cancel, or the dialog closed any other way.
  cancel,
  // The answer never came: the facility dropped the dialog.
  stopped,
};

// Shows a warning dialog with OK and Cancel and waits for its answer, as long as the user takes. No lock is
// held meanwhile.
Task<ConsentAnswer> ask_consent(shell::DialogFacility& dialogs, ConsentPrompt prompt,
                                std::optional<shell::NativeWindow> parent);

// What the folder picker gave.
struct PickerStopped {};
struct PickerCancelled {};
using FolderPick = std::variant<PickerStopped, PickerCancelled, shell::PickedItem>;

// Shows the folder picker titled "Choose a folder" and waits for its answer.
Task<FolderPick> pick_folder(shell::DialogFacility& dialogs, std::optional<shell::NativeWindow> parent);

// `bytes` with every maximal ill-formed UTF-8 subsequence replaced by U+FFFD, as Unicode recommends.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace tessway
