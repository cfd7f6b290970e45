/*
 * Runs the initial hasher against a simulated server and checks the commands it sends, the
 * payloads it hands over, its log lines and the error it ends with. Documents are inserted into
 * the simulator, Run reads them through a cursor and puts batches of payloads on a HashQueue, and
 * a receiver task takes them off. Tests that expect payloads call receive() before Run, since the
 * scan waits until its batch is taken, and received() afterwards, which closes the queue and
 * gathers the result. The two cancellation tests leave the receiver out to hold the scan at that
 * wait.
 */
#include "verifier/initialhasher/initialhasher.h"

#include <gtest/gtest.h>

#include <variant>

#include "base/programming_error.h"
#include "testing/quarnsim/commands/commands.h"
#include "verifier/sim_fixture.h"

namespace verifier::initialhasher {
namespace {

using testing::D;

// A scan of one collection, with what reaches the aggregator's inbox collected in order.
struct scanFixture : testing::SimFixture, testing::LogFixture {
  // Room for one message lets a test place a control message before Run starts, with nobody
  // reading yet.
  std::shared_ptr<base::Chan<components::Message>> ctrl = std::make_shared<base::Chan<components::Message>>(1);
  std::shared_ptr<components::HashQueue> q = std::make_shared<components::HashQueue>();
  // Filled by the receiver task without a lock, so read it only after received() has waited for
  // that task.
  std::vector<verifier::digest::Payload> got;
  base::ErrGroup receiver{base::Context::Background()};

  explicit scanFixture(std::string version = "6.0.17") : SimFixture(std::move(version)) {}
  // The queue must be closed before the wait: the receiver's loop ends only when Receive fails, so
  // waiting first would hang.
  ~scanFixture() {
    q->Close();
    receiver.Wait();
  }
  // Receive gets a background context that does not end, which leaves the closing of the queue as
  // the way out. That error is the normal end, so the task reports success.
  void receive() {
    (void)receiver.Go([this] {
      for (;;) {
        base::Result<components::HashQueue::Input> in = q->Receive(base::Context::Background());
        if (!in.ok()) return base::Error();
        // Only payload batches are expected here, as std::get throws for an input of another kind.
        for (auto& p : std::get<components::PayloadBatch>(*in)) got.push_back(p);
      }
    });
  }
  // The middle channel is null, which the hasher accepts; the last test shows that the other two
  // are required.
  InitialHasher hasher(const std::string& name) {
    return InitialHasher(Options{log, watcher, collOpts(name), components::Channels{ctrl, nullptr, q}});
  }
  // Maps each key's text to its checksum. A document that arrives twice folds into one entry, so
  // tests that care about repeats also look at the size of got.
  std::map<std::string, uint64_t> received() {
    q->Close();
    receiver.Wait();
    std::map<std::string, uint64_t> out;
    for (auto& p : got) out[p.Key().String()] = p.Checksum().Value;
    return out;
  }
};

TEST(InitialHasher, DigestsEveryDocumentWithOneFind) {
  for (std::string version : {"6.0.17", "5.0.26"}) {
    SCOPED_TRACE(version);
    scanFixture f(version);
    // 1050 documents go past both the first batch of 101 and the progress line at 1000, yet one
    // find must be enough.
    std::vector<D> docs = testing::Docs(0, 1050);
    f.insert("c", docs);
    // Taken after the insert, so a read after this cluster time has to see all the documents.
    const testing::Timestamp at = f.clusterTime();
    f.receive();
    ASSERT_FALSE(f.hasher("c").Run(f.bg, at));
    EXPECT_EQ(f.received(), testing::Digests(docs));
    // Compares the raw count, since the map above would hide a document digested twice.
    EXPECT_EQ(f.got.size(), docs.size());

    auto finds = f.primary().record().Named("find");
    ASSERT_EQ(finds.size(), 1u);
    // The document is a view over the recorded body, so finds must stay alive while cmd is used.
    quarn::bsoncore::Document cmd(base::ByteView(finds[0].body.data(), finds[0].body.size()));
    EXPECT_EQ(cmd.Lookup("find").StringValue(), "c");
    EXPECT_EQ(cmd.Lookup("readConcern", "level").StringValue(), "majority");
    EXPECT_EQ(cmd.Lookup("readConcern", "afterClusterTime").Timestamp(), std::make_pair(at.T, at.I));
    EXPECT_TRUE(cmd.Lookup("noCursorTimeout").Boolean());
    EXPECT_EQ(cmd.Lookup("sort", "$natural").Int32(), -1);
    for (const char* absent : {"batchSize", "limit", "projection", "filter"}) EXPECT_FALSE(cmd.LookupErr(absent).ok());
    // Only a server of 6.0 or later is asked to check the collection's UUID.
    EXPECT_EQ(cmd.LookupErr("collectionUUID").ok(), version == "6.0.17");
    EXPECT_EQ(f.Count("Completed initial hashing for this collection after hashing 1050 documents."), 1u);
    auto hashing = f.LinesWithMessage("Hashing a document.");
    ASSERT_EQ(hashing.size(), 1050u);
    EXPECT_TRUE(hashing[0]["_id"].contains("$numberInt"));  // the _id's text form, as JSON
    EXPECT_EQ(f.Count("Hashed 1000 documents for this collection so far."), 1u);
    auto started = f.LinesWithMessage("Starting initial hashing for this collection.");
    ASSERT_EQ(started.size(), 1u);
    // Doubled braces are literal ones in fmt, so a time of T 5 and I 1 is expected as {5 1}.
    EXPECT_EQ(started[0]["afterClusterTime"], fmt::format("{{{} {}}}", at.T, at.I));
    EXPECT_EQ(started[0]["component"], "InitialHasher");
    EXPECT_EQ(started[0]["collection"], "c");
  }
}

TEST(InitialHasher, EmptyCollection) {
  scanFixture f;
  // No insert happens here, so the collection has to be created explicitly.
  ASSERT_TRUE(f.coll("e").Database().CreateCollection(f.bg, "e").ok());
  f.receive();
  ASSERT_FALSE(f.hasher("e").Run(f.bg, f.clusterTime()));
  EXPECT_TRUE(f.received().empty());
  EXPECT_EQ(f.Count("Completed initial hashing for this collection after hashing 0 documents."), 1u);
}

TEST(InitialHasher, StopsOnAControlMessageBeforeTheNextDocument) {
  // err points to the sentinel that the returned error must still match after the collection's
  // name has been wrapped around it.
  struct stopCase {
    components::Message msg;
    const base::Error* err;
    const char* line;
  };
  // Ignoring the collection and shutting down end in the same error and line. A drop has its own,
  // so a caller can tell the two outcomes apart.
  const stopCase cases[] = {
      {components::CollectionDroppedMessage(), &ErrCollectionDropped(),
       "This collection has been dropped. Ending initial hashing for this collection."},
      {components::IgnoreCollectionMessage(), &ErrExplicitShutdown(), "Stopping initial hashing for this collection."},
      {components::ShutdownMessage(), &ErrExplicitShutdown(), "Stopping initial hashing for this collection."},
  };
  for (const stopCase& c : cases) {
    SCOPED_TRACE(c.line);
    scanFixture f;
    f.insert("c", testing::Docs(0, 10));
    f.receive();
    // The message is already waiting when Run begins, so not even the first of the ten documents
    // may be handed over.
    ASSERT_TRUE(f.ctrl->TrySend(c.msg));
    base::Error err = f.hasher("c").Run(f.bg, f.clusterTime());
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, *c.err));
    EXPECT_EQ(err.Message(), "failed to scan and hash collection db.c: " + c.err->Message());
    EXPECT_TRUE(f.received().empty());
    EXPECT_EQ(f.Count(c.line), 1u);
  }
  // A message of a type the hasher does not act on is read and ignored.
  scanFixture f;
  f.insert("c", testing::Docs(0, 3));
  f.receive();
  ASSERT_TRUE(f.ctrl->TrySend(components::RawMessage(components::MessageType::InitialHashingDone)));
  ASSERT_FALSE(f.hasher("c").Run(f.bg, f.clusterTime()));
  EXPECT_EQ(f.received().size(), 3u);
}

TEST(InitialHasher, ATransientFailureScansAgainFromTheStart) {
  scanFixture f;
  // A separate clock for this run, reached through the context passed to Run.
  base::FakeClock clock;
  clock.SetAutoAdvance(true);  // the retryer's pause passes at once
  std::vector<D> docs = testing::Docs(0, 300);
  f.insert("c", docs);
  const testing::Timestamp at = f.clusterTime();
  f.failCommand({"getMore"}, D{{"errorCode", int32_t(6)}});  // HostUnreachable, after the first batch of 101
  f.receive();
  ASSERT_FALSE(f.hasher("c").Run(base::Context::Background(clock), at));
  EXPECT_EQ(f.received(), testing::Digests(docs));
  // The first find delivers 101 documents before its getMore fails, and the second starts over and
  // delivers 300. That makes 401 payloads, which the map reduces to 300 keys.
  EXPECT_EQ(f.got.size(), 101u + 300u);  // the first batch twice
  EXPECT_EQ(f.primary().record().Named("find").size(), 2u);
  EXPECT_EQ(f.Count("Initial hashing for this collection failed after hashing 101 documents."), 1u);
}

TEST(InitialHasher, QueryPlanKilledIsNeverRetried) {
  scanFixture f;
  f.insert("c", testing::Docs(0, 200));
  f.failCommand({"getMore"}, D{{"errorCode", int32_t(175)}});
  f.receive();
  base::Error err = f.hasher("c").Run(f.bg, f.clusterTime());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to scan and hash collection db.c: ", 0), 0u) << err.Message();
  // One find means no second scan, in contrast to the transient error above.
  EXPECT_EQ(f.primary().record().Named("find").size(), 1u);
}

TEST(InitialHasher, CancelledWhileTheAggregatorDoesNotTakeThePayloads) {
  scanFixture f;  // nobody receives
  f.insert("c", testing::Docs(0, 5));
  const testing::Timestamp at = f.clusterTime();
  base::CancelableContext ctx = base::WithCancel(f.bg);
  base::Error cause = base::NewError("controller shut down");
  // Written by the task and read here only after g.Wait().
  base::Error err;
  base::ErrGroup g(base::Context::Background());
  InitialHasher h = f.hasher("c");
  (void)g.Go([&] {
    err = h.Run(ctx.ctx, at);
    return base::Error();
  });
  // Once the scan waits to hand over its batch, the context ends.
  while (f.LinesWithMessage("Hashing a document.").size() < 5) std::this_thread::yield();
  ctx.cancel(cause);
  g.Wait();
  ASSERT_TRUE(err);
  // The error must carry the cause given to cancel, not just the fact that the context ended.
  EXPECT_TRUE(base::Is(err, cause));
}

TEST(InitialHasher, CancelledScanClosesItsServerCursor) {
  // The scan's cursor never times out on the server: a cancelled scan must still kill it.
  scanFixture f;  // nobody receives: the scan waits to hand over its first batch, the cursor open behind it
  // More than one batch is needed here: with 300 documents the cursor is still open after the
  // first 101.
  f.insert("c", testing::Docs(0, 300));
  const testing::Timestamp at = f.clusterTime();
  base::CancelableContext ctx = base::WithCancel(f.bg);
  base::Error err;
  base::ErrGroup g(base::Context::Background());
  InitialHasher h = f.hasher("c");
  (void)g.Go([&] {
    err = h.Run(ctx.ctx, at);
    return base::Error();
  });
  while (f.LinesWithMessage("Hashing a document.").size() < 101) std::this_thread::yield();
  EXPECT_EQ(f.primary().backend().cursors.size(), 1u);
  ctx.cancel(base::NewError("collection renamed"));
  g.Wait();
  ASSERT_TRUE(err);
  // The cursor must be gone by the time Run has returned. The kill is sent after the scan's
  // context has ended, so it cannot depend on that context.
  EXPECT_EQ(f.primary().backend().cursors.size(), 0u);
  EXPECT_EQ(f.primary().record().Named("killCursors").size(), 1u);
}

TEST(InitialHasher, MissingInputsAreProgrammingErrors) {
  testing::LogFixture logs;
  auto ctrl = std::make_shared<base::Chan<components::Message>>(1);
  auto q = std::make_shared<components::HashQueue>();
  auto opts = quarn::options::Client();
  std::shared_ptr<quarn::Client> client = quarn::Client::NewClient({opts}).value();
  const clusterrole::WatcherClient watcher(client, opts, quarnlib::versions::V60);
  // Complete collection options; the rows below reuse the UUID and spoil one input at a time.
  const components::CollectionOptions coll{"d", "c", quarnlib::uuid::UUID{{1}}};
  struct inputCase {
    Options opts;
    const char* text;
  };
  // Each row leaves out a single input, so the message shows which check fired. The checks run in
  // the constructor, and Run is not called.
  const std::vector<inputCase> cases = {
      {{logs.log, {}, coll, {ctrl, nullptr, q}}, "Options.WatcherClient must not be empty"},
      {{logs.log, watcher, {"", "c", coll.CollUUID}, {ctrl, nullptr, q}}, "Options.CollOpts.DBName must not be empty"},
      {{logs.log, watcher, {"d", "", coll.CollUUID}, {ctrl, nullptr, q}}, "Options.CollOpts.CollName must not be empty"},
      {{logs.log, watcher, {"d", "c", {}}, {ctrl, nullptr, q}}, "Options.CollOpts.CollUUID must not be empty"},
      {{logs.log, watcher, coll, {nullptr, nullptr, q}}, "Options.Channels.CtrlCh must not be nil"},
      {{logs.log, watcher, coll, {ctrl, nullptr, nullptr}}, "Options.Channels.HashCh must not be nil"},
  };
  for (const inputCase& c : cases) {
    try {
      InitialHasher h(c.opts);
      // Reached only if the constructor returns without throwing.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const base::ProgrammingError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace verifier::initialhasher
