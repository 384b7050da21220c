// The consent texts byte for byte, and the one-shot channel that brings a dialog's answer back from the
// thread the facility answers on.
#include "src/main/consent.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/oneshot.h"
#include "src/main/command_test_fixture.h"

namespace tessway {
namespace {

using command_testing::js;

// A non-string "company" and a missing "runtimeId" both print as empty text, and folder scope
// leaves out the path.
TEST(ConsentTexts, RuntimeFolderAccessWithMissingAndNonTextMembers) {
  ConsentPrompt prompt = runtime_access_prompt(js(R"({"scope":"folder","runtimeName":"Sync","company":42})"));
  EXPECT_EQ(prompt.title, "Allow runtime folder access");
  EXPECT_EQ(prompt.message,
            "Allow Sync to list and read every shared file in the whole folder, now and as files are added or "
            "changed. Access is read-only: Tessway never changes, moves or deletes your files?\n"
            "\n"
            "Organization: \n"
            "Target identity: \n"
            "\n"
            "This permission is separate from sharing the folder's file list. You can take it back in Tessway at "
            "any time.");
}

TEST(ConsentTexts, RuntimeFileAccessForEveryScopeButTheExactWordFolder) {
  const std::string expected =
      "Allow Reader to read docs/a b.pdf?\n\nOrganization: Acme\nTarget identity: rt-1\n\nThis permission is "
      "separate from sharing the folder's file list. You can take it back in Tessway at any time.";
  // Each scope that is not exactly the string "folder", whether it differs in case, has a trailing
  // blank, or is null, a number or an array, gives the file prompt.
  for (std::string_view scope : {R"("file")", R"("Folder")", R"("folder ")", "null", "1", R"(["folder"])"}) {
    const std::string request = R"({"runtimeName":"Reader","company":"Acme","runtimeId":"rt-1","path":"docs/a b.pdf",)"
                                R"("scope":)" + std::string(scope) + "}";
    ConsentPrompt prompt = runtime_access_prompt(js(request));
    EXPECT_EQ(prompt.title, "Allow runtime file access") << scope;
    EXPECT_EQ(prompt.message, expected) << scope;
  }
  // A missing name prints as nothing between the two blanks, and an object as the path prints as
  // empty text before "?".
  ConsentPrompt no_scope = runtime_access_prompt(js(R"({"path":{"p":1}})"));
  EXPECT_EQ(no_scope.title, "Allow runtime file access");
  EXPECT_THAT(no_scope.message, ::testing::StartsWith("Allow  to read ?\n\nOrganization: \nTarget identity: \n\n"));
}

TEST(ConsentTexts, TallyAndDisconnect) {
  EXPECT_EQ(format_tally_consent_prompt("Acme", "G-1", "Posting stays disabled."),
            "Enable local Tally access for Acme (G-1)? Posting stays disabled. Separate installation authorization "
            "is required.");
  // An empty guid still keeps its parentheses, and "&" is written as it is, with no escaping.
  ConsentPrompt posting = tally_prompt("Acme & Sons", "", true);
  EXPECT_EQ(posting.title, "Enable Ostrel Tally access");
  EXPECT_EQ(posting.message,
            "Enable local Tally access for Acme & Sons ()? Approved postings will be permitted after the configured "
            "live gates pass. Separate installation authorization is required.");
  ConsentPrompt disconnect = disconnect_prompt();
  EXPECT_EQ(disconnect.title, "Disconnect this computer");
  EXPECT_EQ(disconnect.message,
            "Stop sharing this computer with Calvion? You will need a new connection code to reconnect.");
}

TEST(ReplaceInvalidUtf8, ReplacesEachMaximalIllFormedSubsequence) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  const Row rows[] = {
      {"", ""},
      {"/home/ana", "/home/ana"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x81 \xEF\xBF\xBD",  // valid, U+FFFD itself included
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x81 \xEF\xBF\xBD"},
      {"caf\xE9", "caf\xEF\xBF\xBD"},
      {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong, second byte out of range
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated at the end: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xF0\x9F\x93/", "\xEF\xBF\xBD/"},
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  // The input is printed through PrintToString so that a failure shows the escaped bytes and not
  // raw invalid text.
  for (const Row& row : rows) {
    EXPECT_EQ(replace_invalid_utf8(row.in), row.out) << ::testing::PrintToString(std::string(row.in));
  }
}

// A dialog facility that hands each callback to the test, which answers (or drops it) from a thread of its
// own, as the main thread would.
class HandOverDialogs final : public shell::DialogFacility {
 public:
  // Each show_message and pick_folder uses up its sender, so the constructor opens the first pair
  // of channels, and next() must run before a second dialog of the same kind.
  HandOverDialogs() { next(); }
  // Rather than answering, the facility hands the callback itself to the test through the channel.
  void show_message(shell::MessageDialog dialog, std::function<void(bool)> answer) override {
    std::move(message_sender_).send(std::move(answer));
  }
  void pick_folder(shell::FolderPicker, std::function<void(std::optional<shell::PickedItem>)> answer) override {
    std::move(picker_sender_).send(std::move(answer));
  }
  void next() {
    std::tie(message_sender_, message_receiver_) = make_oneshot<std::function<void(bool)>>();
    std::tie(picker_sender_, picker_receiver_) = make_oneshot<std::function<void(std::optional<shell::PickedItem>)>>();
  }

  // The fields are public so that the tests can take the receivers directly.
  OneShotSender<std::function<void(bool)>> message_sender_;
  OneShotReceiver<std::function<void(bool)>> message_receiver_;
  OneShotSender<std::function<void(std::optional<shell::PickedItem>)>> picker_sender_;
  OneShotReceiver<std::function<void(std::optional<shell::PickedItem>)>> picker_receiver_;
};

class ConsentChannel : public ::testing::Test {
 protected:
  Runtime runtime{4};
  HandOverDialogs dialogs;

  // Starts the wait, takes the callback the facility was handed and, on a thread of its own, either calls
  // it with `answer` or drops it; returns what the waiting task saw.
  ConsentAnswer answer_message(std::optional<bool> answer) {
    auto [done_sender, done] = make_oneshot<ConsentAnswer>();
    // The asking task runs on the runtime, and its answer comes back through a one-shot channel of
    // its own.
    runtime.spawn([this, done_sender = std::move(done_sender)]() mutable -> Task<void> {
      std::move(done_sender).send(co_await ask_consent(dialogs, disconnect_prompt(), std::nullopt));
    });
    // Returns once ask_consent has called show_message, so the callback exists before the thread
    // starts.
    auto callback = runtime.run(std::move(dialogs.message_receiver_).receive());
    EXPECT_TRUE(callback.has_value());
    // A plain std::thread, outside the runtime, answers the dialog as the main thread would.
    std::thread main_thread([&, callback = std::move(callback)]() mutable {
      if (answer) (*callback)(*answer);
      // When no answer is given, this reset destroys the only copy unsent, which closes the
      // channel and yields stopped.
      callback.reset();
    });
    main_thread.join();
    auto seen = runtime.run(std::move(done).receive());
    // The senders and receivers used by this dialog are spent, so the next call needs fresh ones.
    dialogs.next();
    // stopped also covers a task that ended without sending its answer.
    return seen.value_or(ConsentAnswer::stopped);
  }
};

TEST_F(ConsentChannel, CarriesOkCancelAndADroppedDialogFromAnotherThread) {
  EXPECT_EQ(answer_message(true), ConsentAnswer::ok);
  EXPECT_EQ(answer_message(false), ConsentAnswer::cancel);
  EXPECT_EQ(answer_message(std::nullopt), ConsentAnswer::stopped);
}

// The original callback is destroyed first, but the copy still holds the shared sender. The
// channel stays open, and the copy's answer from another thread still arrives as ok.
TEST_F(ConsentChannel, ACopiedCallbackClosesTheChannelOnlyWhenTheLastCopyGoes) {
  auto [done_sender, done] = make_oneshot<ConsentAnswer>();
  runtime.spawn([this, done_sender = std::move(done_sender)]() mutable -> Task<void> {
    std::move(done_sender).send(co_await ask_consent(dialogs, disconnect_prompt(), std::nullopt));
  });
  auto callback = runtime.run(std::move(dialogs.message_receiver_).receive());
  ASSERT_TRUE(callback.has_value());
  std::function<void(bool)> copy = *callback;
  callback.reset();
  std::thread([copy = std::move(copy)] { copy(true); }).join();
  EXPECT_EQ(runtime.run(std::move(done).receive()), ConsentAnswer::ok);
}

TEST_F(ConsentChannel, CarriesEachFolderPickerAnswer) {
  using Answer = std::optional<shell::PickedItem>;
  // The three answers are a picked path, a cancel (an empty inner optional) and a dropped picker
  // (an empty outer optional).
  const std::optional<Answer> answers[] = {Answer(shell::PickedItem(std::filesystem::path("/srv/a"))), Answer(),
                                           std::nullopt};
  for (const std::optional<Answer>& answer : answers) {
    auto [done_sender, done] = make_oneshot<FolderPick>();
    runtime.spawn([this, done_sender = std::move(done_sender)]() mutable -> Task<void> {
      std::move(done_sender).send(co_await pick_folder(dialogs, std::nullopt));
    });
    auto callback = runtime.run(std::move(dialogs.picker_receiver_).receive());
    ASSERT_TRUE(callback.has_value());
    std::thread([&, callback = std::move(callback)]() mutable {
      // The callback is called only when there is an outer answer. Otherwise it is just destroyed,
      // which closes the channel.
      if (answer) (*callback)(*answer);
      callback.reset();
    }).join();
    std::optional<FolderPick> pick = runtime.run(std::move(done).receive());
    ASSERT_TRUE(pick.has_value());
    if (!answer) {
      EXPECT_TRUE(std::holds_alternative<PickerStopped>(*pick));
    } else if (!*answer) {
      EXPECT_TRUE(std::holds_alternative<PickerCancelled>(*pick));
    } else {
      ASSERT_TRUE(std::holds_alternative<shell::PickedItem>(*pick));
      // The picked item must arrive as the facility gave it.
      EXPECT_EQ(std::get<shell::PickedItem>(*pick), **answer);
    }
    dialogs.next();
  }
}

}  // namespace
}  // namespace tessway
