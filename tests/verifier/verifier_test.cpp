/*
 * Runs whole verifications between a source and a destination replica set and checks the verdict,
 * the final phases and the logged differences. A test fills the clusters, starts Run in a thread,
 * usually waits until both sides hash their change streams and then asks for a result at a final
 * time taken from each cluster. Two tests run on the fake clock instead, where a failed command
 * holds one auditor in a retry pause until the test advances the time, so that events fall in a
 * fixed order. The documents are small and numbered, so a reported _id points straight at the
 * change that was made.
 */
#include "verifier/verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <tuple>

#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/database.h"
#include "testing/support/clusters/clusters.h"
#include "verifier/digest/digest.h"
#include "verifier/fixture.h"

namespace verifier {
namespace {

using quarn::bson::primitive::A;
using quarn::bson::primitive::D;

// A source and a destination replica set, and a verifier over them run in a task of its own.
struct verifierFixture : testing::LogFixture {
  std::unique_ptr<testsupport::Clusters> clusters;
  std::unique_ptr<Verifier> v;
  std::thread runner;
  // Written by the runner thread, so it may be read only after that thread has been joined.
  base::Error runErr;
  base::Context bg = base::Context::Background();
  // The context Run gets (root: on the fake clock).
  base::Context runCtx = bg;

  verifierFixture() {
    auto c = testsupport::Clusters::Start({}, {});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    clusters = std::move(*c);
  }
  // The thread is joined already when result() was called and was never started when no run was
  // made, hence the test. It must be joined before v is released, since Run works on that object,
  // and destroying a thread that is still joinable ends the program.
  ~verifierFixture() {
    if (runner.joinable()) runner.join();
    v.reset();
  }
  quarn::Collection coll(testsupport::Cluster& c, const std::string& name) {
    return c.RawClient().value()->Database("db").Collection(name);
  }
  // Writes the same documents {_id: i, v: i} for i from 0 to n - 1 to both clusters, so that a
  // later difference comes only from what the test changes itself.
  void insertBoth(const std::string& name, int32_t n) {
    for (testsupport::Cluster* c : {clusters->source.get(), clusters->destination.get()}) {
      // Encodables refer to their documents, which must outlive the insert.
      std::vector<D> values;
      for (int32_t i = 0; i < n; ++i) values.push_back(D{{"_id", i}, {"v", i}});
      std::vector<quarn::Encodable> docs(values.begin(), values.end());
      ASSERT_FALSE(coll(*c, name).InsertMany(bg, docs).Err);
    }
  }
  // Returns a time that the cluster has reached, taken from the reply to a no-op note written now.
  // Call it after the writes that the verdict has to cover. The note is a command too, so a
  // failure armed for appendOplogNote would hit it.
  Timestamp now(testsupport::Cluster& c) {
    auto [raw, err] =
        c.RawClient().value()->Database("admin").RunCommand(bg, D{{"appendOplogNote", 1}, {"data", D{{"t", 1}}}}).Raw();
    EXPECT_FALSE(err);
    auto ts = raw.Lookup("operationTime").TimestampOK();
    return ts ? Timestamp{ts->first, ts->second} : Timestamp{};
  }
  // Fills in the logger and the two addresses and leaves the caller's other options as they are.
  // The new thread reads runCtx, so a test that wants the fake clock has to set it before this
  // call.
  void start(Options o = {}) {
    o.Logger = log;
    o.SrcClusterURI = clusters->source->ConnectionString();
    o.DstClusterURI = clusters->destination->ConnectionString();
    auto made = Verifier::New(bg, o);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    v = std::move(*made);
    runner = std::thread([this] { runErr = v->Run(runCtx); });
  }
  // Returns once both sides are seen in stream hashing in the same look. It sleeps in real time
  // and never moves the fake clock, so the tests that run on f.root use loops of their own.
  void waitUntilStreaming() {
    for (;;) {
      auto [src, dst] = v->Progress();
      if (src->Phase() == verifier::controller::PhaseStreamHashing && dst->Phase() == verifier::controller::PhaseStreamHashing) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Asks for the verdict at the clusters' current times and then waits for Run to return, so that
  // the phases and runErr are final afterwards. Call it at most once per run: joining the thread a
  // second time throws.
  std::pair<std::shared_ptr<const Result>, base::Error> result() {
    auto out = v->GenerateResult(bg, now(*clusters->source), now(*clusters->destination));
    runner.join();
    return out;
  }
  std::pair<verifier::controller::Phase, verifier::controller::Phase> phases() {
    auto [src, dst] = v->Progress();
    return {src->Phase(), dst->Phase()};
  }
};

TEST(Verifier, EqualClustersMatchAndEndComplete) {
  verifierFixture f;
  f.insertBoth("a", 20);
  f.start();
  f.waitUntilStreaming();
  // A change made on both sides during verification keeps them equal.
  for (testsupport::Cluster* c : {f.clusters->source.get(), f.clusters->destination.get()}) {
    // The update arrives through the change streams after the initial scans, so both sides have to
    // replace the digest of document 3 in the same way.
    ASSERT_FALSE(f.coll(*c, "a").UpdateOne(f.bg, D{{"_id", 3}}, D{{"$set", D{{"v", 300}}}}).Err);
  }
  auto [res, err] = f.result();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res->IsSuccess());
  EXPECT_FALSE(f.runErr);
  EXPECT_EQ(f.phases(), std::make_pair(verifier::controller::PhaseComplete, verifier::controller::PhaseComplete));
  EXPECT_EQ(f.Count("The collection checksum does not match."), 0u);
  auto [src, dst] = f.v->Progress();
  // The update replaced a document and added none, so the count is still the 20 inserted ones.
  EXPECT_EQ(src->HashedDocumentCount(), 20u);
  EXPECT_EQ(dst->TotalCollectionCount(), 1);
  EXPECT_FALSE(src->LagTimeSeconds().has_value());  // a forced phase hides the lag
}

TEST(Verifier, DifferencesAreLoggedOnceEachAndFailTheVerdict) {
  verifierFixture f;
  f.insertBoth("a", 10);
  f.insertBoth("dstonly", 1);
  // One collection for each side alone: srconly is created on the source only, while dstonly was
  // written to both and is then dropped from the source.
  ASSERT_FALSE(f.coll(*f.clusters->source, "srconly").InsertOne(f.bg, D{{"_id", 1}}).Err);
  ASSERT_TRUE(f.coll(*f.clusters->source, "dstonly").Drop(f.bg).ok());
  // Behind the sync's back: one document changed, one missing on the destination, one only there.
  ASSERT_FALSE(f.coll(*f.clusters->destination, "a").UpdateOne(f.bg, D{{"_id", 1}}, D{{"$set", D{{"v", -1}}}}).Err);
  ASSERT_FALSE(f.coll(*f.clusters->destination, "a").DeleteOne(f.bg, D{{"_id", 2}}).Err);
  ASSERT_FALSE(f.coll(*f.clusters->destination, "a").InsertOne(f.bg, D{{"_id", 99}}).Err);
  f.start();
  f.waitUntilStreaming();
  auto [res, err] = f.result();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(res->IsSuccess());
  EXPECT_EQ(f.phases(), std::make_pair(verifier::controller::PhaseFoundVerificationProblem,
                                       verifier::controller::PhaseFoundVerificationProblem));

  // Only the collection present on both sides gets a checksum line. The two that exist on one side
  // have messages of their own, checked further down.
  auto checksum = f.LinesWithMessage("The collection checksum does not match.");
  ASSERT_EQ(checksum.size(), 1u);
  EXPECT_EQ(checksum[0]["level"], "warn");
  EXPECT_EQ(checksum[0]["collection"], "a");
  auto differ = f.LinesWithMessage("The source and destination clusters have different contents for this document.");
  ASSERT_EQ(differ.size(), 1u);
  // The log carries the _id as canonical Extended JSON, which keeps the type: the 32-bit integer 1
  // becomes {"$numberInt":"1"}.
  EXPECT_EQ(differ[0]["_id"], nlohmann::json::parse(R"({"$numberInt":"1"})"));
  // A search from the end that may start only at position 0 is a test for a prefix, here that the
  // checksum is written in hexadecimal.
  EXPECT_EQ(differ[0]["srcChecksum"].get<std::string>().rfind("0x", 0), 0u);
  auto missing = f.LinesWithMessage("The source collection has a document that does not exist in the destination collection.");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["_id"], nlohmann::json::parse(R"({"$numberInt":"2"})"));
  auto extra = f.LinesWithMessage("The destination collection has a document that does not exist in the source collection.");
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0]["_id"], nlohmann::json::parse(R"({"$numberInt":"99"})"));
  auto srcOnly = f.LinesWithMessage("The source cluster has a collection that does not exist on the destination.");
  ASSERT_EQ(srcOnly.size(), 1u);
  EXPECT_EQ(srcOnly[0]["collection"], "srconly");
  auto dstOnly = f.LinesWithMessage("The destination cluster has a collection that does not exist on the source.");
  ASSERT_EQ(dstOnly.size(), 1u);
  EXPECT_EQ(dstOnly[0]["collection"], "dstonly");
  EXPECT_TRUE(dstOnly[0].contains("dstCollectionUUID"));
}

TEST(Verifier, ADocumentOnlyOnTheDestinationIsEnoughToFailTheVerdict) {
  verifierFixture f;
  f.insertBoth("a", 10);
  // Each source document has an equal copy on the destination, so a comparison that only looked up
  // the source's documents would find nothing wrong. The eleventh document shows up only from the
  // destination's side.
  ASSERT_FALSE(f.coll(*f.clusters->destination, "a").InsertOne(f.bg, D{{"_id", 99}, {"v", 99}}).Err);
  f.start();
  f.waitUntilStreaming();
  auto [res, err] = f.result();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(res->IsSuccess());
  EXPECT_EQ(f.phases(), std::make_pair(verifier::controller::PhaseFoundVerificationProblem,
                                       verifier::controller::PhaseFoundVerificationProblem));
  EXPECT_EQ(f.Count("The collection checksum does not match."), 1u);
  auto extra = f.LinesWithMessage("The destination collection has a document that does not exist in the source collection.");
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0]["_id"], nlohmann::json::parse(R"({"$numberInt":"99"})"));
  // The extra document must be reported as that and as nothing else.
  for (const char* other : {"The source and destination clusters have different contents for this document.",
                            "The source collection has a document that does not exist in the destination collection.",
                            "The source cluster has a collection that does not exist on the destination.",
                            "The destination cluster has a collection that does not exist on the source."}) {
    EXPECT_EQ(f.Count(other), 0u) << other;
  }
}

// One document of a collection otherwise alike on both sides, with the same _id on both and other bytes on the
// destination: a difference that only the documents' digests show.
struct changedDocument {
  std::string name;
  D src;
  D dst;
  // GoogleTest finds this by argument-dependent lookup and prints the short name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const changedDocument& c, std::ostream* os) { *os << c.name; }
};

// The destination's copy is either different from the start, so that the initial scans see it, or made different
// during stream hashing, so that the destination's change stream brings its new digest.
enum class changedWhen { beforeVerification, duringStreamHashing };
// The text becomes part of a test name, where GoogleTest allows only letters, digits and
// underscores.
std::string whenName(changedWhen w) {
  return w == changedWhen::beforeVerification ? "BeforeVerification" : "DuringStreamHashing";
}
void PrintTo(changedWhen w, std::ostream* os) { *os << whenName(w); }

// Carries the parameters only. The clusters and the verifier live in a verifierFixture inside the
// test body, so each case starts with new ones.
class VerifierChangedDocument : public ::testing::TestWithParam<std::tuple<changedDocument, changedWhen>> {};

TEST_P(VerifierChangedDocument, IsTheOnlyDifferenceAndFailsTheVerdict) {
  const auto& [c, when] = GetParam();
  verifierFixture f;
  for (testsupport::Cluster* cl : {f.clusters->source.get(), f.clusters->destination.get()}) {
    std::vector<D> values;
    for (int32_t i = 0; i < 10; ++i) {
      // Document 3 is left out here and added below in the version that this side should hold, so
      // both sides have ten documents in each case.
      if (i != 3) values.push_back(D{{"_id", i}, {"v", i}});
    }
    // True for one side in one of the two timings. In the other timing both clusters start out
    // equal with c.src, and the destination is changed only after streaming has begun.
    const bool changedFromTheStart = cl == f.clusters->destination.get() && when == changedWhen::beforeVerification;
    values.push_back(changedFromTheStart ? c.dst : c.src);
    std::vector<quarn::Encodable> docs(values.begin(), values.end());
    ASSERT_FALSE(f.coll(*cl, "a").InsertMany(f.bg, docs).Err);
  }
  f.start();
  f.waitUntilStreaming();
  if (when == changedWhen::duringStreamHashing) {
    // Replaces the whole document, so that the new field order and types are stored as c.dst gives
    // them. An update with $set could not reorder fields that exist already.
    auto r = f.coll(*f.clusters->destination, "a").ReplaceOne(f.bg, D{{"_id", 3}}, c.dst);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    // The server has to count this as a real change even when the values compare equal, as with 3
    // and 3.0. A replacement without effect would bring no change event, and there would be no
    // difference to find.
    ASSERT_EQ(r.Result->ModifiedCount, 1);
  }
  auto [res, err] = f.result();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(res->IsSuccess());
  EXPECT_FALSE(f.runErr);
  EXPECT_EQ(f.phases(), std::make_pair(verifier::controller::PhaseFoundVerificationProblem,
                                       verifier::controller::PhaseFoundVerificationProblem));

  // The report: the collection, then the one document, with the digests of the bytes each side stores.
  auto sumOf = [](const D& d) {
    std::vector<uint8_t> b = testing::Bytes(d);
    return verifier::digest::HashDocument(testing::DocOf(b)).value().Sum.String();
  };
  auto checksum = f.LinesWithMessage("The collection checksum does not match.");
  // Exactly one line, which also makes the index 0 below valid.
  ASSERT_EQ(checksum.size(), 1u);
  EXPECT_EQ(checksum[0]["database"], "db");
  EXPECT_EQ(checksum[0]["collection"], "a");
  auto differ = f.LinesWithMessage("The source and destination clusters have different contents for this document.");
  ASSERT_EQ(differ.size(), 1u);
  EXPECT_EQ(differ[0]["level"], "warn");
  EXPECT_EQ(differ[0]["database"], "db");
  EXPECT_EQ(differ[0]["collection"], "a");
  EXPECT_EQ(differ[0]["_id"], nlohmann::json::parse(R"({"$numberInt":"3"})"));
  EXPECT_EQ(differ[0]["srcChecksum"], sumOf(c.src));
  EXPECT_EQ(differ[0]["dstChecksum"], sumOf(c.dst));
  for (const char* other : {"The source collection has a document that does not exist in the destination collection.",
                            "The destination collection has a document that does not exist in the source collection.",
                            "The source cluster has a collection that does not exist on the destination.",
                            "The destination cluster has a collection that does not exist on the source."}) {
    EXPECT_EQ(f.Count(other), 0u) << other;
  }
  auto [src, dst] = f.v->Progress();
  // Ten on both sides in both timings: the replacement during streaming changes a digest but not
  // the number of documents.
  EXPECT_EQ(src->HashedDocumentCount(), 10u);
  EXPECT_EQ(dst->HashedDocumentCount(), 10u);
}

// Combines six pairs of documents with the two timings into twelve tests. The source and
// destination versions share the _id 3, as the test body relies on it when it leaves that document
// out and when it replaces it.
INSTANTIATE_TEST_SUITE_P(
    Contents, VerifierChangedDocument,
    ::testing::Combine(
        ::testing::Values(
            changedDocument{"ChangedValue", D{{"_id", 3}, {"v", 3}}, D{{"_id", 3}, {"v", 4}}},
            changedDocument{"FieldsReordered", D{{"_id", 3}, {"v", 3}, {"w", "x"}},
                            D{{"_id", 3}, {"w", "x"}, {"v", 3}}},
            // Equal as values, stored as other types: a 64-bit integer and a double for a 32-bit integer.
            changedDocument{"Int32BecameInt64", D{{"_id", 3}, {"v", 3}}, D{{"_id", 3}, {"v", int64_t{3}}}},
            changedDocument{"Int32BecameDouble", D{{"_id", 3}, {"v", 3}}, D{{"_id", 3}, {"v", 3.0}}},
            changedDocument{"FieldAdded", D{{"_id", 3}, {"v", 3}},
                            D{{"_id", 3}, {"v", 3}, {"w", quarn::bson::primitive::Null{}}}},
            changedDocument{"FieldRemoved", D{{"_id", 3}, {"v", 3}, {"w", "x"}}, D{{"_id", 3}, {"v", 3}}}),
        ::testing::Values(changedWhen::beforeVerification, changedWhen::duringStreamHashing)),
    [](const ::testing::TestParamInfo<std::tuple<changedDocument, changedWhen>>& i) {
      // Joins the two parts into names such as FieldAddedDuringStreamHashing. The names have to be
      // unique within the suite, so each changedDocument needs a name of its own.
      return std::get<0>(i.param).name + whenName(std::get<1>(i.param));
    });

TEST(Verifier, AWriteAfterTheFinalTimeIsReportedHoweverQuicklyTheComparisonEnds) {
  verifierFixture f;
  f.insertBoth("a", 5);
  f.runCtx = f.root;  // the readers' retry pauses last until the test advances the fake clock
  f.start();
  // Moves the fake clock while it waits, since a retry pause during the start would otherwise
  // never end. It stops as soon as both sides stream, and the clock then stands still until the
  // loop near the end.
  while (f.phases() != std::make_pair(verifier::controller::PhaseStreamHashing, verifier::controller::PhaseStreamHashing)) {
    f.clock.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The destination's reader fails its next round trip and pauses before trying again: the comparison cannot
  // start before the write below, and once it starts the equal checksums make it end at once.
  ASSERT_TRUE(f.clusters->destination->FailCommand({"getMore"}, D{{"errorCode", int32_t(237)}}, 1).ok());
  // Both auditors log the same messages, so the lines are told apart by their auditorID.
  auto linesFrom = [&](const std::string& msg, const std::string& auditor) {
    size_t n = 0;
    for (const auto& l : f.LinesWithMessage(msg)) n += l.value("auditorID", "") == auditor ? 1 : 0;
    return n;
  };
  // Goes on only when the destination's reader has met the failure and logged its retry. From here
  // it stays in its pause, because nothing advances the clock before the write to the source is
  // done.
  while (linesFrom("Retrying on error because it is in our included codes list.", "dstAuditor") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Taken after streaming began and before the late insert, so that the insert lies behind srcTs.
  const Timestamp srcTs = f.now(*f.clusters->source), dstTs = f.now(*f.clusters->destination);
  std::atomic<bool> answered{false};
  std::pair<std::shared_ptr<const Result>, base::Error> out;
  // GenerateResult blocks until the verdict is ready, and this thread is still needed for the
  // write and the clock. The pair out is read only after the asker has been joined.
  std::thread asker([&] {
    out = f.v->GenerateResult(f.root, srcTs, dstTs);
    answered = true;
  });
  // One write to the source after its reader stopped at the final time.
  const std::string exiting =
      "Change stream reader exiting because current timestamp is equal to or after finish timestamp";
  while (linesFrom(exiting, "srcAuditor") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The source's reader has already exited at srcTs and cannot be the one to see this insert. It
  // has to be caught by the watch for writes after the final time, whose message is checked below.
  ASSERT_FALSE(f.coll(*f.clusters->source, "a").InsertOne(f.bg, D{{"_id", 100}, {"v", 100}}).Err);
  // Only now does time move, which lets the destination's reader try again and the comparison run
  // to its end.
  while (!answered) {
    f.clock.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  asker.join();
  f.runner.join();
  ASSERT_TRUE(out.second);
  // Looks for the text anywhere in the message, which leaves room for a prefix. The time in it
  // must be the srcTs that was asked for, and the event must be named with its type and namespace.
  EXPECT_NE(out.second.Message().find("error while watching for change stream events on the source cluster: the "
                                      "source cluster was modified after Kelvane final verification began at " +
                                      verifier::events::TimestampFieldsText(srcTs) + "; saw \"insert\" event on db.a"),
            std::string::npos)
      << out.second.Message();
  // A result comes back along with the error, and it must not claim success although the checksums
  // were equal.
  EXPECT_FALSE(out.first->IsSuccess());
  // The late write is reported through the verdict, while Run itself ends without an error.
  EXPECT_FALSE(f.runErr);
  EXPECT_EQ(f.phases(), std::make_pair(verifier::controller::PhaseFoundVerificationProblem,
                                       verifier::controller::PhaseFoundVerificationProblem));
}

TEST(Verifier, VerdictAskedWhileAnAuditorStillInitialisesWaitsForIt) {
  verifierFixture f;
  f.insertBoth("a", 5);
  // Read before the failure is armed: now() writes an appendOplogNote itself and would use up the
  // single failure meant for the destination's auditor.
  const Timestamp srcTs = f.now(*f.clusters->source), dstTs = f.now(*f.clusters->destination);
  // The destination's first note fails, and the service tries again only one second later on the fake clock,
  // which stands still until the verdict has been asked: the destination auditor is still initialising then.
  ASSERT_TRUE(f.clusters->destination->FailCommand({"appendOplogNote"}, D{{"errorCode", int32_t(8)}}, 1).ok());
  f.runCtx = f.root;
  f.start();
  std::atomic<bool> answered{false};
  std::pair<std::shared_ptr<const Result>, base::Error> out;
  std::thread asker([&] {
    out = f.v->GenerateResult(f.root, srcTs, dstTs);
    answered = true;
  });
  // This line shows that the request has reached the destination's side, so the phase checked next
  // is the one at the moment of asking.
  f.WaitForMessage("Asking dstAuditor to finish hashing.");
  EXPECT_EQ(f.phases().second, verifier::controller::PhaseNotStarted);
  // Advancing the clock ends the retry pause. The auditor can then initialise, hash up to the
  // given time and let the waiting GenerateResult return.
  while (!answered) {
    f.clock.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  asker.join();
  f.runner.join();
  ASSERT_FALSE(out.second) << out.second.Message();
  // The early request must neither fail nor give a verdict on an unread destination: the five
  // equal documents are compared and both sides end complete.
  EXPECT_TRUE(out.first->IsSuccess());
  EXPECT_FALSE(f.runErr);
  EXPECT_EQ(f.phases(), std::make_pair(verifier::controller::PhaseComplete, verifier::controller::PhaseComplete));
}

TEST(Verifier, NewFailsWhenAnAuditorCannotBeBuilt) {
  verifierFixture f;
  Options o;
  o.Logger = f.log;
  // Only the source address is unusable, while the destination's is real, so the failure comes
  // from building one auditor. No thread is started, and the fixture's destructor has nothing to
  // join.
  o.SrcClusterURI = "not a connection string";
  o.DstClusterURI = f.clusters->destination->ConnectionString();
  auto made = Verifier::New(f.bg, o);
  ASSERT_FALSE(made.ok());
  // Only the beginning of the message is compared, and whatever follows the prefix is left open.
  EXPECT_EQ(made.error().Message().rfind("failed to connect to watched cluster: ", 0), 0u) << made.error().Message();
}

}  // namespace
}  // namespace verifier
