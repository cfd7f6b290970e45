/*
 * Checks three parts of the simulated server on their own, with no server running: the table that
 * maps command names and aliases to handlers, the reply that carries an error, and the logical
 * clock. Handlers are registered here but never called, so only lookup and refusal are under test.
 * The clock test is one sequence: each expectation starts from the state the step before it left.
 */
#include <gtest/gtest.h>

#include "base/programming_error.h"
#include "testing/quarnsim/server/command.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/server/logical_clock.h"

namespace quarnsim::server {
namespace {

CommandReply replyWith(uint8_t marker) { return CommandReply::Success({5, 0, 0, 0, marker}); }

TEST(CommandTable, FindsNamesAndAliasesExactly) {
  CommandTable table;
  table.Register({.name = "isMaster",
                  .handler = [](CommandContext&, const CommandRequest&) { return replyWith(1); },
                  .aliases = {"ismaster"}});
  table.Register({.name = "ping", .handler = [](CommandContext&, const CommandRequest&) { return replyWith(2); }});
  // Must be non-null first: the next check compares two lookups and would also pass if both
  // failed.
  ASSERT_NE(table.Find("isMaster"), nullptr);
  EXPECT_EQ(table.Find("ismaster"), table.Find("isMaster"));
  EXPECT_EQ(table.Find("ISMASTER"), nullptr);
  EXPECT_EQ(table.Find("pin"), nullptr);
  // An alias gets no entry of its own in the list: ismaster is absent.
  EXPECT_EQ(table.Names(), (std::vector<std::string>{"isMaster", "ping"}));
}

TEST(CommandTable, RefusesATakenNameOrAlias) {
  CommandTable table;
  auto h = [](CommandContext&, const CommandRequest&) { return replyWith(1); };
  table.Register({.name = "find", .handler = h, .aliases = {"query"}});
  EXPECT_THROW(table.Register({.name = "find", .handler = h}), base::ProgrammingError);
  // Here the name is free and only the alias collides.
  EXPECT_THROW(table.Register({.name = "other", .handler = h, .aliases = {"query"}}), base::ProgrammingError);
  EXPECT_THROW(table.Register({.name = "nohandler"}), base::ProgrammingError);
  // A refused registration leaves nothing half-registered.
  EXPECT_EQ(table.Find("other"), nullptr);
}

TEST(CommandReply, FailureFillsCodeName) {
  struct Case {
    int32_t code;
    std::string name;
  };
  // A code without a known name gets Location plus the number, as 123456 does.
  for (const Case& c : std::vector<Case>{{18, "AuthenticationFailed"},
                                         {11000, "DuplicateKey"},
                                         {59, "CommandNotFound"},
                                         {123456, "Location123456"}}) {
    CommandReply r = CommandReply::Failure(c.code, "boom");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->codeName, c.name) << c.code;
    EXPECT_EQ(r.error()->errmsg, "boom");
  }
  CommandError own{.code = 2, .errmsg = "x", .codeName = "Custom"};
  EXPECT_EQ(CommandReply::Failure(own).error()->codeName, "Custom");
}

TEST(LogicalClock, TicksStrictlyAndFollowsTheWallClock) {
  uint32_t wall = 100;
  // Captures wall by reference, so the assignments below change the time the clock reads.
  LogicalClock clock([&] { return wall; });
  EXPECT_EQ(clock.Now(), (Timestamp{100, 1}));
  EXPECT_EQ(clock.Tick(), (Timestamp{100, 2}));
  EXPECT_EQ(clock.Tick(), (Timestamp{100, 3}));
  EXPECT_EQ(clock.Now(), (Timestamp{100, 3}));
  wall = 101;
  EXPECT_EQ(clock.Tick(), (Timestamp{101, 1}));
  // A wall clock that goes back never moves the logical clock back.
  wall = 50;
  EXPECT_EQ(clock.Tick(), (Timestamp{101, 2}));
  clock.Advance({200, 7});
  // The wall clock still says 50, so the tick counts on from the advanced time: {200, 7} becomes
  // {200, 8}.
  EXPECT_EQ(clock.Tick(), (Timestamp{200, 8}));
  clock.Advance({150, 1});
  EXPECT_EQ(clock.Now(), (Timestamp{200, 8}));
}

}  // namespace
}  // namespace quarnsim::server
