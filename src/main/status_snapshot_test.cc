// The status snapshot: the agent's object or an error, the native keys over it, and the snapshots of two
// calls reaching the agent one after the other.
#include "src/main/status_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "src/base/oneshot.h"
#include "src/main/command_test_fixture.h"
#include "src/main/update_check.h"

namespace tessway {
namespace {

using namespace command_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace msg = pipe_messages;

class Snapshot : public CommandTest {
 protected:
  json::Value take() { return json::Value(app.runtime().run(status_snapshot(app, host))); }
  // The next "status" is answered with `result`, written as JSON.
  void status_result(std::string_view result) {
    json::Object text;
    text["text"] = R"({"id":{{id}},"result":)" + std::string(result) + "}\n";
    scenario(R"({"rules":[{"method":"status","times":1,"action":"raw",)" + compact(text).substr(1) + "]}");
  }
};

TEST_F(Snapshot, IsTheAgentsStatusWithTheNativeKeysAdded) {
  start_agent();
  json::Value snapshot = take();
  expect_native_keys(snapshot);
  EXPECT_EQ(json::get(snapshot, "connected"), json::Value(false));
  EXPECT_THAT(json::get(snapshot, "runtimeRequests").as_array(), SizeIs(2));
  EXPECT_EQ(json::get(snapshot, "error"), json::Value());
  EXPECT_THAT(sent(), ElementsAre("status null"));
}

TEST_F(Snapshot, ANullStatusGivesExactlyTheSixNativeKeys) {
  start_agent();
  status_result("null");
  json::Value snapshot = take();
  EXPECT_THAT(snapshot.as_object(), SizeIs(6));
  expect_native_keys(snapshot);
}

TEST_F(Snapshot, NativeKeysReplaceTheAgentsOwnAndItsErrorKeyPassesThrough) {
  start_agent();
  status_result(
      R"({"mode":"office","version":"9.9.9","startup":true,"startupManaged":true,"packaged":false,)"
      R"("updates":"stale","error":"Folder offline","paused":true})");
  json::Value snapshot = take();
  expect_native_keys(snapshot);
  EXPECT_EQ(json::get(snapshot, "error"), json::Value("Folder offline"));
  EXPECT_EQ(json::get(snapshot, "paused"), json::Value(true));
  EXPECT_THAT(snapshot.as_object(), SizeIs(8));
}

TEST_F(Snapshot, AStatusThatIsNeitherObjectNorNullIsReportedAsAnError) {
  start_agent();
  for (std::string_view result : {"true", "0", R"("ready")", R"([{"connected":true}])"}) {
    status_result(result);
    json::Value snapshot = take();
    EXPECT_EQ(json::get(snapshot, "error"), json::Value(msg::INVALID_RESPONSE)) << result;
    EXPECT_THAT(snapshot.as_object(), SizeIs(7)) << result;
    expect_native_keys(snapshot);
  }
}

TEST_F(Snapshot, AFailedStatusRequestBecomesTheErrorKey) {
  start_agent();
  scenario(R"({"rules":[{"method":"status","times":1,"action":"error","message":"Storage is locked"}]})");
  json::Value snapshot = take();
  EXPECT_EQ(json::get(snapshot, "error"), json::Value("Storage is locked"));
  EXPECT_THAT(snapshot.as_object(), SizeIs(7));
  expect_native_keys(snapshot);
}

TEST_F(Snapshot, WhileStartingAndAfterAFailedStartTheAgentIsNotAsked) {
  json::Value starting = take();
  EXPECT_EQ(json::get(starting, "error"), json::Value(AGENT_STARTING_MESSAGE));
  expect_native_keys(starting);

  start_agent();
  set_startup_error("Unlock your operating system credential store, then restart Tessway.");
  json::Value failed = take();
  EXPECT_EQ(json::get(failed, "error"),
            json::Value("Unlock your operating system credential store, then restart Tessway."));
  EXPECT_THAT(failed.as_object(), SizeIs(7));
  expect_native_keys(failed);
  EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(Snapshot, CarriesTheLoginItemStateAndFalseWhenItCannotBeRead) {
  app.fake_login_item().set_enabled(true);
  expect_native_keys(take(), true);
  app.fake_login_item().fail_queries(true);
  json::Value snapshot = take();
  expect_native_keys(snapshot, false);
  EXPECT_THAT(snapshot.as_object(), SizeIs(7));
}

TEST_F(Snapshot, CarriesTheCurrentUpdateStatus) {
  set_update_status(std::string(update_texts::CHECKING));
  expect_native_keys(take(), false, "Checking for updates\u2026");
}

// A start-up failure cannot be recorded while a snapshot waits for the agent or talks to it: the snapshot
// holds `startup_error` across its request. The snapshot runs on an io_context of the test's own, which
// the test runs until nothing in it can go on, so each step below is where the code stops, not where a
// timer happened to find it.
TEST_F(Snapshot, HoldsTheStartUpErrorAcrossItsAgentRequest) {
  start_agent();
  // Held by the test, so the snapshot's request waits for it.
  auto slot = app.runtime().run(host.agent->lock());
  asio::io_context steps;
  std::optional<json::Object> snapshot;
  asio::co_spawn(steps, status_snapshot(app, host), [&](std::exception_ptr, json::Object made) {
    snapshot = std::move(made);
  });
  steps.poll();
  ASSERT_FALSE(snapshot.has_value()) << "the snapshot did not wait for the agent slot";

  bool recorded = false;
  asio::co_spawn(
      steps,
      [&]() -> Task<void> {
        *co_await host.startup_error->lock() = "Cannot create a device credential";
        recorded = true;
      },
      asio::detached);
  steps.poll();
  EXPECT_FALSE(recorded) << "a start-up failure was recorded while a snapshot waited for the agent";

  slot.unlock();
  steps.run();
  ASSERT_TRUE(snapshot.has_value());
  // The snapshot is the agent's answer; the failure came after it.
  EXPECT_EQ(json::get(json::Value(*snapshot), "error"), json::Value());
  EXPECT_TRUE(recorded);
  EXPECT_THAT(sent(), ElementsAre("status null"));
}

// Takes a snapshot as its own task; `done` carries it.
Task<void> snapshot_into(shell::App& app, Host host, OneShotSender<json::Object> done) {
  std::move(done).send(co_await status_snapshot(app, std::move(host)));
}

class TwoSnapshots : public Snapshot {
 protected:
  // Starts two snapshots at once and gives what each one's "error" key holds, once both are done.
  std::vector<json::Value> take_two_at_once() {
    auto [first_sender, first] = make_oneshot<json::Object>();
    auto [second_sender, second] = make_oneshot<json::Object>();
    app.runtime().spawn(snapshot_into(app, host, std::move(first_sender)));
    app.runtime().spawn(snapshot_into(app, host, std::move(second_sender)));
    std::vector<json::Value> errors;
    for (std::optional<json::Object> snapshot :
         {app.runtime().run(std::move(first).receive()), app.runtime().run(std::move(second).receive())}) {
      EXPECT_TRUE(snapshot.has_value());
      if (snapshot) expect_native_keys(json::Value(*snapshot));
      errors.push_back(snapshot ? json::get(json::Value(*snapshot), "error") : json::Value("<no snapshot>"));
    }
    return errors;
  }
};

TEST_F(TwoSnapshots, ReachTheAgentOneAfterTheOther) {
  start_agent();
  EXPECT_THAT(take_two_at_once(), ElementsAre(json::Value(), json::Value()));
  EXPECT_THAT(sent(), ElementsAre("status null", "status null"));
}

// The first status is never answered. Had the second been written beside it, the stand-in would have
// logged and answered it; instead it waits until the first has timed out and killed the agent.
TEST_F(TwoSnapshots, TheSecondIsNotSentWhileTheFirstIsUnanswered) {
  start_agent(500ms);
  scenario(R"({"rules":[{"method":"status","times":1,"action":"silent"}]})");
  // Which task reached the lock first is the scheduler's choice; one timed out, the other found it dead.
  EXPECT_THAT(take_two_at_once(),
              ::testing::UnorderedElementsAre(json::Value(msg::TIMED_OUT), json::Value(msg::AGENT_STOPPED)));
  EXPECT_THAT(sent(), ElementsAre("status null"));
}

}  // namespace
}  // namespace tessway
