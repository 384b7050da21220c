/*
 * Builds the texts of the consent dialogs and turns the dialog facility's callbacks into awaitable
 * answers. Each prompt joins fixed texts from consent_texts with members of the request.
 * ask_consent and pick_folder give the facility a copyable callback that wraps a one-shot sender,
 * then suspend on the matching receiver. A closed channel means the dialog was dropped and maps to
 * stopped; an answer maps to ok, cancel, cancelled or the picked item. replace_invalid_utf8 stands
 * apart and repairs byte strings before they are shown as text.
 */
#include "src/main/consent.h"

#include <functional>
#include <memory>

#include "src/base/oneshot.h"

namespace tessway {

namespace {

// The member as text: a string as it is, anything else (missing included) as empty text.
std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value& member = json::get(object, key);
  // For example, "company":42 prints as "Organization: " followed by nothing.
  return member.is_string() ? std::string(member.get_string()) : std::string();
}

// std::function must be copyable and a sender is not; whichever copy the facility keeps, the last one to
// go unsent closes the channel.
template <class T>
std::function<void(T)> send_once(OneShotSender<T> sender) {
  auto shared = std::make_shared<OneShotSender<T>>(std::move(sender));
  // The sender lives in a shared_ptr, so copies of the std::function share one channel. It closes
  // only when the last copy is destroyed unsent.
  return [shared](T answer) { std::move(*shared).send(std::move(answer)); };
}

}  // namespace

ConsentPrompt disconnect_prompt() {
  return {std::string(consent_texts::DISCONNECT_TITLE), std::string(consent_texts::DISCONNECT_MESSAGE)};
}

ConsentPrompt runtime_access_prompt(const json::Value& request) {
  const json::Value& scope = json::get(request, "scope");
  // Only the exact string "folder" selects folder scope. "Folder", "folder " or a non-string such
  // as ["folder"] give file scope.
  const bool folder = scope.is_string() && scope.get_string() == "folder";

  std::string message = "Allow " + text_member(request, "runtimeName");
  message += folder ? " to list and read" : " to read";
  message += ' ';
  // In folder scope the path is left out and the fixed sentence takes its place. In file scope the
  // path itself follows "to read ".
  message += folder ? "every shared file in the whole folder, now and as files are added or changed. Access is "
                      "read-only: Tessway never changes, moves or deletes your files"
                    : text_member(request, "path");
  message += "?\n\nOrganization: " + text_member(request, "company");
  message += "\nTarget identity: " + text_member(request, "runtimeId");
  message +=
      "\n\nThis permission is separate from sharing the folder's file list. You can take it back in Tessway at "
      "any time.";
  return {std::string(folder ? consent_texts::RUNTIME_FOLDER_TITLE : consent_texts::RUNTIME_FILE_TITLE),
          std::move(message)};
}

std::string format_tally_consent_prompt(std::string_view company_name, std::string_view company_guid,
                                        std::string_view posting_sentence) {
  // For example, "Acme", "G-1" and "Posting stays disabled." give "Enable local Tally access for
  // Acme (G-1)? Posting stays disabled. Separate installation authorization is required." An empty
  // guid prints as "()".
  std::string message = "Enable local Tally access for ";
  message += company_name;
  message += " (";
  message += company_guid;
  message += ")? ";
  message += posting_sentence;
  message += " Separate installation authorization is required.";
  return message;
}

ConsentPrompt tally_prompt(std::string_view company_name, std::string_view company_guid, bool posting_enabled) {
  return {std::string(consent_texts::TALLY_TITLE),
          format_tally_consent_prompt(
              company_name, company_guid,
              posting_enabled ? consent_texts::POSTING_ENABLED : consent_texts::POSTING_DISABLED)};
}

Result<std::optional<shell::NativeWindow>> main_window_parent(shell::App& app) {
  std::shared_ptr<shell::Window> main = app.window(MAIN_WINDOW_LABEL);
  // A missing "main" window is an error rather than no parent, so the caller can refuse instead of
  // showing an unparented dialog.
  if (!main) return MessageError{std::string(consent_texts::WINDOW_UNAVAILABLE)};
  return main->native_window();
}

Task<ConsentAnswer> ask_consent(shell::DialogFacility& dialogs, ConsentPrompt prompt,
                                std::optional<shell::NativeWindow> parent) {
  auto [sender, receiver] = make_oneshot<bool>();
  dialogs.show_message(
      shell::MessageDialog{std::move(prompt.title), std::move(prompt.message), shell::MessageKind::warning, parent},
      send_once(std::move(sender)));
  // nullopt means every copy of the callback was destroyed without being called.
  std::optional<bool> ok = co_await std::move(receiver).receive();
  if (!ok) co_return ConsentAnswer::stopped;
  co_return *ok ? ConsentAnswer::ok : ConsentAnswer::cancel;
}

Task<FolderPick> pick_folder(shell::DialogFacility& dialogs, std::optional<shell::NativeWindow> parent) {
  using Answer = std::optional<shell::PickedItem>;
  auto [sender, receiver] = make_oneshot<Answer>();
  dialogs.pick_folder(shell::FolderPicker{std::string(consent_texts::PICKER_TITLE), parent},
                      send_once(std::move(sender)));
  std::optional<Answer> answer = co_await std::move(receiver).receive();
  // The outer optional is the channel and the inner one is the picker's answer. A closed channel
  // means stopped, an empty answer means cancelled, and anything else is the picked item moved
  // out.
  if (!answer) co_return PickerStopped{};
  if (!*answer) co_return PickerCancelled{};
  co_return std::move(**answer);
}

std::string replace_invalid_utf8(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string text;
  // Valid input comes out at the same size. Each replacement turns up to three bytes into three,
  // and a single bad byte into three.
  text.reserve(bytes.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    // ASCII bytes, NUL included, are copied one at a time and never start a sequence.
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    // The length of the sequence this lead byte starts, and the range its second byte must fall in
    // (narrower than 80..BF where that excludes overlong forms, surrogates and values past U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // C0, C1 and F5 to FF can only start overlong or out-of-range forms, and 80 to BF are
    // continuation bytes. All of them leave length at 0, so each becomes one replacement.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // E0 takes a second byte of at least A0, which rules out overlong forms, and ED takes one of
      // at most 9F, which rules out surrogates. F0 and F4 do the same for four-byte overlongs and
      // values past U+10FFFF.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // The longest prefix of a valid sequence: the maximal subpart that one U+FFFD replaces.
    std::size_t valid = 1;
    // The scan also stops at the end of the input, so a sequence cut off at the end counts as one
    // subpart.
    while (length != 0 && valid < length && i + valid < bytes.size()) {
      const unsigned char next = byte(i + valid);
      const bool in_range = valid == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!in_range) break;
      ++valid;
    }
    // For example, with "\xE2\x82x" the lead E2 needs 3 bytes, but the scan stops at 'x' with
    // valid at 2. One U+FFFD replaces both bytes, i moves on by 2, and 'x' is then copied.
    if (length != 0 && valid == length) {
      text.append(bytes.substr(i, length));
    } else {
      text += REPLACEMENT;
    }
    // With "\xE0\x80\xAF", 80 is below A0, so valid stays 1. The lead and then each of the two
    // stray continuation bytes is replaced on its own, giving three replacements.
    i += valid;
  }
  return text;
}

}  // namespace tessway
