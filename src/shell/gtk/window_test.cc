// Native dialogs answered with real input, and the window's requests and close events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "src/base/oneshot.h"
#include "src/shell/gtk/testing/desktop.h"
#include "src/shell/gtk/testing/page_driver.h"
#include "src/shell/gtk/testing/scenario.h"

namespace tessway::shell::gtk {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using testing::run_command;
using testing::run_scenario;
using testing::value_of;
using testing::wait_for_window;

// An answer of a dialog's callback, and whether it came on the main thread.
template <class T>
struct Answered {
  T value;
  bool on_main_thread = false;
};

// A callback for the facility that hands its answer to the waiting step; it counts its calls. Only the
// callback holds the sender, so a dialog that drops its callback wakes the step.
template <class T>
struct AnswerChannel {
  explicit AnswerChannel(std::thread::id main_thread) : main_thread(main_thread) {
    auto [sender, receiver] = make_oneshot<Answered<T>>();
    this->sender.emplace(std::move(sender));
    this->receiver = std::move(receiver);
  }
  std::function<void(T)> callback() {
    auto shared = std::make_shared<OneShotSender<Answered<T>>>(std::move(*std::exchange(sender, std::nullopt)));
    return [shared, calls = calls, main_thread = main_thread](T value) {
      ++*calls;
      std::move(*shared).send({std::move(value), std::this_thread::get_id() == main_thread});
    };
  }
  std::thread::id main_thread;
  std::optional<OneShotSender<Answered<T>>> sender;
  OneShotReceiver<Answered<T>> receiver;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
};

// Keys typed into the window with this title once it is on screen and has the keyboard focus.
void type_into(const std::string& title, const std::vector<std::string>& keys) {
  const std::string window = std::to_string(wait_for_window(title));
  EXPECT_EQ(run_command({"xdotool", "windowfocus", "--sync", window}).status, 0);
  std::vector<std::string> command{"xdotool", "key", "--clearmodifiers", "--delay", "50"};
  command.insert(command.end(), keys.begin(), keys.end());
  EXPECT_EQ(run_command(command).status, 0);
}

enum class Way { ok_button, cancel_button, escape, window_manager_close };

void answer_by(Way way, const std::string& title, std::string_view accept_key) {
  switch (way) {
    case Way::ok_button:
      type_into(title, {std::string(accept_key)});
      break;
    case Way::cancel_button:
      type_into(title, {"alt+c"});
      break;
    case Way::escape:
      type_into(title, {"Escape"});
      break;
    case Way::window_manager_close:
      testing::close_like_a_window_manager(wait_for_window(title));
      break;
  }
}

class ShellWindowBehaviour : public ::testing::Test {
 protected:
  void SetUp() override { testing::expect_desktop_session(); }
  const std::thread::id main_thread_ = std::this_thread::get_id();
};

AppContext program_context() { return generate_context(embedded_asset_set()); }

testing::ScenarioHooks with_dialogs() {
  return {.configure = [](AppBuilder& builder) { builder.dialogs(); }};
}

TEST_F(ShellWindowBehaviour, AMessageDialogAnswersTrueForOkAndFalseForEveryOtherWayOfClosingIt) {
  struct Case {
    Way way;
    bool with_parent;
    bool expected;
  };
  const Case cases[] = {
      {Way::ok_button, true, true},
      {Way::cancel_button, true, false},
      {Way::escape, true, false},
      {Way::window_manager_close, true, false},
      {Way::ok_button, false, true},
      {Way::window_manager_close, false, false},
  };
  std::vector<std::optional<Answered<bool>>> answers;
  std::vector<int> calls;
  run_scenario(program_context(), with_dialogs(), [&](App& app) -> Task<void> {
    app.window("main")->show();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const std::string title = "Consent " + std::to_string(i);
      AnswerChannel<bool> channel(main_thread_);
      MessageDialog dialog{title, "Allow this computer to share the folder?", MessageKind::warning, std::nullopt};
      if (cases[i].with_parent) dialog.parent = app.window("main")->native_window();
      app.dialogs().show_message(std::move(dialog), channel.callback());
      answer_by(cases[i].way, title, "alt+o");
      answers.push_back(co_await std::move(channel.receiver).receive());
      calls.push_back(*channel.calls);
    }
  });
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    ASSERT_TRUE(answers[i].has_value()) << "the dialog never answered";
    EXPECT_EQ(answers[i]->value, cases[i].expected);
    EXPECT_TRUE(answers[i]->on_main_thread);
    EXPECT_EQ(calls[i], 1);
  }
}

TEST_F(ShellWindowBehaviour, AMessageDialogIsModalAndCanBeFoundWhetherItsWindowIsShownHiddenOrNotGiven) {
  enum class Parent { never_shown, not_given, shown, hidden_again };
  const Parent cases[] = {Parent::never_shown, Parent::not_given, Parent::shown, Parent::hidden_again};
  std::vector<testing::WindowFacts> dialogs;
  unsigned long main_x_window = 0;
  run_scenario(program_context(), with_dialogs(), [&](App& app) -> Task<void> {
    auto main = app.window("main");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      if (cases[i] == Parent::shown) {
        main->show();
        value_of(co_await testing::window_shown(app, "main", true), "main is shown");
        main_x_window = wait_for_window("Calvion Tessway");
      } else if (cases[i] == Parent::hidden_again) {
        main->hide();
        value_of(co_await testing::window_shown(app, "main", false), "main is hidden");
      }
      const std::string title = "Consent " + std::to_string(i);
      AnswerChannel<bool> channel(main_thread_);
      MessageDialog dialog{title, "Allow this computer to share the folder?", MessageKind::warning, std::nullopt};
      if (cases[i] != Parent::not_given) dialog.parent = main->native_window();
      app.dialogs().show_message(std::move(dialog), channel.callback());
      dialogs.push_back(testing::window_facts(wait_for_window(title)));
      answer_by(Way::escape, title, "alt+o");
      co_await std::move(channel.receiver).receive();
    }
  });
  ASSERT_EQ(dialogs.size(), std::size(cases));
  ASSERT_NE(main_x_window, 0u);
  const unsigned long program_group = testing::window_facts(main_x_window).group;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const testing::WindowFacts& dialog = dialogs[i];
    // Modal to the window it stands on, or without one to the program's whole window group.
    EXPECT_THAT(dialog.states, Contains("_NET_WM_STATE_MODAL"));
    EXPECT_EQ(dialog.group, program_group);
    EXPECT_TRUE(dialog.viewable);
    EXPECT_GE(dialog.x, 0);
    EXPECT_GE(dialog.y, 0);
    EXPECT_LE(dialog.x + dialog.width, dialog.screen_width);
    EXPECT_LE(dialog.y + dialog.height, dialog.screen_height);
    if (cases[i] == Parent::shown) {
      EXPECT_EQ(dialog.transient_for, main_x_window);
    } else {
      // Standing alone, it is found on its own: in the middle of the screen, and in the taskbar when it
      // is covered.
      EXPECT_EQ(dialog.transient_for, 0u);
      EXPECT_THAT(dialog.states, Not(Contains("_NET_WM_STATE_SKIP_TASKBAR")));
      EXPECT_NEAR(dialog.x + dialog.width / 2, dialog.screen_width / 2, 1);
      EXPECT_NEAR(dialog.y + dialog.height / 2, dialog.screen_height / 2, 1);
    }
  }
}

TEST_F(ShellWindowBehaviour, TheFolderPickerReportsThePickedFolderAndNothingWhenCancelledOrClosed) {
  const std::filesystem::path home = std::getenv("HOME");
  const std::filesystem::path folder = home / "Shared with Calvion";
  std::filesystem::create_directories(folder);
  struct Case {
    Way way;
    std::optional<PickedItem> expected;
  };
  const Case cases[] = {
      {Way::ok_button, folder},
      {Way::cancel_button, std::nullopt},
      {Way::escape, std::nullopt},
      {Way::window_manager_close, std::nullopt},
  };
  std::vector<std::optional<Answered<std::optional<PickedItem>>>> answers;
  run_scenario(program_context(), with_dialogs(), [&](App& app) -> Task<void> {
    app.window("main")->show();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const std::string title = "Choose a folder " + std::to_string(i);
      AnswerChannel<std::optional<PickedItem>> channel(main_thread_);
      app.dialogs().pick_folder({title, app.window("main")->native_window()}, channel.callback());
      if (cases[i].way == Way::ok_button) {
        // The chooser opens on recent files, where no folder can be chosen: go home first. Then paste the
        // folder's path over whatever the location bar holds and, once it is there, choose it. Each step
        // waits for the chooser to have taken the last, and the path is pasted at once: typed a key at a
        // time, the chooser's completion races its own folder loading.
        type_into(title, {"alt+Home"});
        value_of(co_await testing::chooser_shows_folder(app, title, home), "the home folder");
        value_of(co_await testing::set_clipboard(app, folder.string()), "the clipboard");
        type_into(title, {"ctrl+l", "ctrl+a", "ctrl+v"});
        value_of(co_await testing::focused_entry_holds(app, title, folder.string()), "the pasted path");
        type_into(title, {"alt+s"});
      } else {
        answer_by(cases[i].way, title, "alt+s");
      }
      answers.push_back(co_await std::move(channel.receiver).receive());
    }
  });
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    ASSERT_TRUE(answers[i].has_value()) << "the picker never answered";
    EXPECT_EQ(answers[i]->value, cases[i].expected);
    EXPECT_TRUE(answers[i]->on_main_thread);
  }
}

TEST_F(ShellWindowBehaviour, OnceTheLoopHasEndedDialogsAndRequestsAreDroppedUncalled) {
  std::optional<bool> message_answer = true;
  // Set to what a cancelled picker would answer, so that only a dropped callback leaves it empty.
  std::optional<std::optional<PickedItem>> picker_answer{std::in_place};
  std::optional<std::string> url_after = "not asked";
  bool exit_accepted = true;
  testing::ScenarioHooks hooks = with_dialogs();
  std::shared_ptr<Window> main;
  hooks.after_loop = [&](App& app) {
    // A dialog that cannot be shown drops its callback, so the waiting task sees the channel closed.
    auto [message_sender, message_receiver] = make_oneshot<bool>();
    app.dialogs().show_message({"Late", "Too late", MessageKind::warning, std::nullopt},
                               [sender = std::make_shared<OneShotSender<bool>>(std::move(message_sender))](
                                   bool ok) { std::move(*sender).send(ok); });
    auto [picker_sender, picker_receiver] = make_oneshot<std::optional<PickedItem>>();
    app.dialogs().pick_folder(
        {"Late", std::nullopt}, [sender = std::make_shared<OneShotSender<std::optional<PickedItem>>>(std::move(picker_sender))](
                      std::optional<PickedItem> item) { std::move(*sender).send(std::move(item)); });
    message_answer = app.runtime().run(std::move(message_receiver).receive());
    picker_answer = app.runtime().run(std::move(picker_receiver).receive());
    url_after = app.runtime().run(main->page_url());
    main->show();
    exit_accepted = app.request_exit(3);
  };
  const int code = run_scenario(program_context(), hooks, [&](App& app) -> Task<void> {
    main = app.window("main");
    co_return;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(message_answer, std::nullopt);
  EXPECT_EQ(picker_answer, std::nullopt);
  EXPECT_EQ(url_after, std::nullopt);
  EXPECT_FALSE(exit_accepted);
  EXPECT_EQ(main->native_window(), std::nullopt);
}

// Once the loop has ended the program may still start itself again and answer launches: a signal then
// must not end the process by its default action, as it would once the shell gave its signals back.
TEST_F(ShellWindowBehaviour, OnceTheLoopHasEndedASignalStillReachesTheShellAndEndsNothing) {
  std::vector<int> defaulted;
  bool survived = false;
  testing::ScenarioHooks hooks;
  hooks.after_loop = [&](App& app) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction now {};
      ::sigaction(signal, nullptr, &now);
      if (now.sa_handler == SIG_DFL) defaulted.push_back(signal);
    }
    if (!defaulted.empty()) return;
    ::raise(SIGTERM);
    survived = !app.request_exit(0);
  };
  EXPECT_EQ(run_scenario(program_context(), hooks, [](App&) -> Task<void> { co_return; }), 0);
  EXPECT_THAT(defaulted, ::testing::IsEmpty()) << "signals at their default action once the loop has ended";
  EXPECT_TRUE(survived);
}

TEST_F(ShellWindowBehaviour, RequestsFromAWorkerAreCarriedOutInTheOrderPosted) {
  std::vector<json::Value> visible;
  std::optional<std::string> url;
  run_scenario(program_context(), {}, [&](App& app) -> Task<void> {
    auto main = app.window("main");
    value_of(co_await testing::loaded(app, "main"), "the page loads");
    const std::string is_visible = "return await window.__shell__.window.isVisible();";
    // Each answer comes back through the same queue, after the requests posted before it.
    main->show();
    main->hide();
    main->show();
    main->unminimize();
    main->set_focus();
    visible.push_back(value_of(co_await testing::evaluate(app, "main", is_visible), "visible after show"));
    main->hide();
    main->show();
    main->hide();
    visible.push_back(value_of(co_await testing::evaluate(app, "main", is_visible), "visible after hide"));
    url = co_await main->page_url();
  });
  EXPECT_THAT(visible, ElementsAre(json::Value(true), json::Value(false)));
  EXPECT_EQ(url, "tessway://localhost/index.html");
}

TEST_F(ShellWindowBehaviour, ACloseTheHookPreventsKeepsTheWindowAndTheLastCloseAsksToQuit) {
  // The hook tells the steps of each close request it saw, in order: main (held), main, second.
  constexpr int kCloses = 3;
  struct Closes {
    std::vector<OneShotSender<bool>> senders;
    std::vector<OneShotReceiver<bool>> receivers;
    std::vector<std::string> labels;
    std::atomic<bool> prevent{true};
  };
  auto closes = std::make_shared<Closes>();
  for (int i = 0; i < kCloses; ++i) {
    auto [sender, receiver] = make_oneshot<bool>();
    closes->senders.push_back(std::move(sender));
    closes->receivers.push_back(std::move(receiver));
  }
  auto exits = std::make_shared<std::vector<std::optional<int>>>();
  testing::ScenarioHooks hooks;
  hooks.window_event = [closes](Window& window, WindowEvent& event) {
    if (event.kind() != WindowEvent::Kind::close_requested) return;
    if (closes->prevent.load()) event.prevent_close();
    const std::size_t seen = closes->labels.size();
    closes->labels.push_back(window.label());
    if (seen < closes->senders.size()) std::move(closes->senders[seen]).send(true);
  };
  hooks.run_event = [exits](App&, RunEvent& event) {
    if (event.kind() == RunEvent::Kind::exit_requested) exits->push_back(event.exit_code());
  };

  json::Value kept;
  std::optional<std::string> url_of_closed = "not asked";
  bool main_found_after_close = true;
  std::size_t exits_while_second_open = 99;
  const int code = run_scenario(testing::two_window_context(embedded_asset_set()), hooks, [&](App& app) -> Task<void> {
    auto main = app.window("main");
    main->show();
    app.window("second")->show();
    value_of(co_await testing::loaded(app, "main"), "the page loads");

    testing::close_like_a_window_manager(wait_for_window("Calvion Tessway"));
    co_await std::move(closes->receivers[0]).receive();
    kept = value_of(co_await testing::evaluate(app, "main", "return document.title;"), "the kept window's page");

    closes->prevent = false;
    testing::close_like_a_window_manager(wait_for_window("Calvion Tessway"));
    co_await std::move(closes->receivers[1]).receive();
    // The handle outlives its window: once the window is gone its page address cannot be had.
    url_of_closed = co_await main->page_url();
    main_found_after_close = app.window("main") != nullptr;
    exits_while_second_open = exits->size();

    testing::close_like_a_window_manager(wait_for_window("Second window"));
    co_await std::move(closes->receivers[2]).receive();
  });
  // Closing the last window asked to quit; the callback let it go, so the loop ended with code 0.
  EXPECT_EQ(code, 0);
  EXPECT_THAT(closes->labels, ElementsAre("main", "main", "second"));
  EXPECT_EQ(kept, json::Value("Calvion Tessway"));
  EXPECT_EQ(url_of_closed, std::nullopt);
  EXPECT_FALSE(main_found_after_close);
  EXPECT_EQ(exits_while_second_open, 0u);
  EXPECT_THAT(*exits, ElementsAre(std::nullopt));
}

}  // namespace
}  // namespace tessway::shell::gtk
