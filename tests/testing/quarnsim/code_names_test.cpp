// Every error reply names its code as the server does: a named code by its name, a numbered assertion as
// "Location<code>".
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace quarnsim::testing {
namespace {

// Builds an aggregate on "c" with $changeStream as the first stage, where the server requires it,
// and the stages of rest behind it in the order given.
Buffer ChangeStream(const Buffer& stage, std::vector<Buffer> rest = {}) {
  std::vector<Buffer> pipeline = {Doc().Sub("$changeStream", stage).Build()};
  for (Buffer& b : rest) pipeline.push_back(std::move(b));
  return Doc().String("aggregate", "c").Docs("pipeline", pipeline).Sub("cursor", Doc().Build()).Build();
}

// Reads on from a cursor that ChangeStream opened on "c". The maxTimeMS of 1 keeps the wait for
// new events short when there are none yet.
std::optional<Reply> NextBatch(RawClient& c, int64_t cursor) {
  return c.Command("db", Doc().Int64("getMore", cursor).String("collection", "c").Int64("maxTimeMS", 1).Build());
}

// The errors themselves, provoked as a client would run into them.
TEST(CodeNames, ErrorsTheServerRaisesCarryTheirNames) {
  // Transactions and change streams both need a replica set, so this test cannot use the plain
  // StartSim() of the next one.
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  ASSERT_TRUE(c.Command("db", InsertDoc("c", 1).Build()));

  // An abort after the commit.
  Session s{Lsid('n'), 1};
  ASSERT_TRUE(c.Command("db", s.InTxn(InsertDoc("c", 2), true)));
  ASSERT_TRUE(c.Command("admin", s.Commit()));
  // Same session and transaction number as the commit just above, so the server knows the
  // transaction and answers 256 for it.
  auto late = c.Command("admin", s.Abort());

  // A stream whose pipeline removes the resume token fails when an event comes.
  auto noId = c.Command("db", ChangeStream(Doc().Build(), {Doc().Sub("$project", Doc().Int32("_id", 0).Build()).Build()}));
  ASSERT_TRUE(noId);
  // Opening this stream succeeds although the $project drops _id, which holds the resume token.
  // The cursor is kept because the error comes only with the first event, on the getMore further
  // down.
  const int64_t noIdCursor = Field(*noId, "cursor").Document().Lookup("id").Int64();

  // resumeAfter the invalidate that ends a stream on a dropped collection.
  auto open = c.Command("db", ChangeStream(Doc().Build()));
  ASSERT_TRUE(open);
  const int64_t cursor = Field(*open, "cursor").Document().Lookup("id").Int64();
  // Both streams must be open before the drop, since this one event serves both: it ends the
  // second stream and makes the first one fail.
  ASSERT_TRUE(c.Command("db", Doc().String("drop", "c").Build()));
  auto dropped = NextBatch(c, cursor);
  ASSERT_TRUE(dropped);
  auto events = Field(*dropped, "cursor").Document().Lookup("nextBatch").Array().Values();
  ASSERT_TRUE(events.ok());
  // The drop gives two events in one batch, the drop itself and then the invalidate, so index 1
  // below is the invalidate.
  ASSERT_EQ(events->size(), 2u);
  // An event's _id is its resume token. Its bytes are copied unchanged so that resumeAfter sends
  // back exactly what the server issued.
  const Buffer invalidate((*events)[1].Document().Lookup("_id").Document().bytes().begin(),
                          (*events)[1].Document().Lookup("_id").Document().bytes().end());
  auto resumed = c.Command("db", ChangeStream(Doc().Sub("resumeAfter", invalidate).Build()));
  auto fatal = NextBatch(c, noIdCursor);
  // An insert without its documents array fails with 40414, a code that has no name of its own.
  auto missing = c.Command("db", Doc().String("insert", "c").Build());

  struct Case {
    const char* what;
    std::optional<Reply> reply;
    int32_t code;
    const char* codeName;
  };
  const std::vector<Case> cases = {
      {"abortTransaction after commit", late, 256, "TransactionCommitted"},
      {"resumeAfter an invalidate", resumed, 260, "InvalidResumeToken"},
      {"a pipeline that removes the token", fatal, 280, "ChangeStreamFatalError"},
      {"a missing field", missing, 40414, "Location40414"},
  };
  // The replies were collected unchecked, so one that never arrived is reported here under the
  // name of its case.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(k.reply);
    EXPECT_EQ(Code(*k.reply), k.code);
    EXPECT_EQ(Str(*k.reply, "codeName"), k.codeName);
  }
}

// The same names for any code a failpoint makes a command fail with.
TEST(CodeNames, FailPointErrorsAreNamedLikeTheServersOwn) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  // The last two codes have no name and must come back as "Location" and the number, such as
  // Location4031700.
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {11000, "DuplicateKey"},          {256, "TransactionCommitted"},   {260, "InvalidResumeToken"},
      {261, "TooManyLogicalSessions"},  {280, "ChangeStreamFatalError"}, {16, "InvalidLength"},
      {68, "IndexAlreadyExists"},       {76, "NoReplicationEnabled"},    {352, "UnsupportedOpQueryCommand"},
      {40414, "Location40414"},         {4031700, "Location4031700"},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    // The failpoint fires once and only for ping, so configureFailPoint itself still works in the
    // next round and each round has to arm it again.
    auto set = c.Command("admin", Doc()
                                      .String("configureFailPoint", "failCommand")
                                      .Sub("mode", Doc().Int32("times", 1).Build())
                                      .Sub("data", Doc().Strings("failCommands", {"ping"}).Int32("errorCode", code).Build())
                                      .Build());
    ASSERT_TRUE(set);
    ASSERT_EQ(Ok(*set), 1.0) << Str(*set, "errmsg");
    auto r = c.Command("admin", Doc().Int32("ping", 1).Build());
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(*r), code);
    EXPECT_EQ(Str(*r, "codeName"), name);
  }
}

}  // namespace
}  // namespace quarnsim::testing
