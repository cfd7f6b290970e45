// Whole migrations through the real binary with the embedded verifier on by default (a replica set to a replica
// set of recent versions): the progress report's "verification" member checked at every poll, the verdict at
// commit, and both clusters compared at the end; the same run interrupted once by a SIGKILL restart or a pause and
// resume, after which the verifier starts again from the beginning; and a document changed on the destination
// behind the sync's back, which the verdict turns into a failed migration with a report of the difference.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/database.h"
#include "testing/support/clusters/clusters.h"
#include "testing/support/kelvaneapi/kelvaneapi.h"
#include "testing/support/kelvaneprocess/kelvaneprocess.h"
#include "testing/support/migration/fixture.h"
#include "testing/support/migration/migration.h"

namespace kelvane::testing {
namespace {

namespace bp = quarn::bson::primitive;
using json = nlohmann::ordered_json;
using testsupport::KelvaneApi;
using testsupport::KelvaneProcess;
using testsupport::PhaseIndex;

// No "verification" member: the default turns it on.
const std::string kStart = R"({"source": "cluster0", "destination": "cluster1"})";

// The verified start refuses a host with less memory than a base of 10 GB plus an estimate per document; the
// base is a hidden flag, set to nothing here. The verifier's steps are logged at debug level.
const std::vector<std::string> kFlags = {"--retryTime",       "30", "--syncStartDelay",    "0",
                                         "--baseMemoryRequirementGB", "0", "--verifierVerbosity", "DEBUG"};

// What happens to a verified run once the replay runs and both clusters are hashed.
enum class Interrupt { nothing, killInReplay, killWhileCommitting, pauseInReplay };

class Verification : public testsupport::migration::ClusterPairTest {
 protected:
  void SetUp() override { StartClusters(); }

  void StartProcess(std::vector<std::string> extra = {}) {
    std::vector<std::string> flags = kFlags;
    flags.insert(flags.end(), extra.begin(), extra.end());
    auto k = KelvaneProcess::Start({.cluster0 = clusters->source->ConnectionString(),
                                    .cluster1 = clusters->destination->ConnectionString(),
                                    .verbosity = "INFO",
                                    .extraArgs = flags});
    ASSERT_TRUE(k.ok()) << k.error().Message();
    proc = std::move(k).value();
    ASSERT_TRUE(proc->WaitForMessage("Running webserver.")) << proc->Stderr();
    api = std::make_unique<KelvaneApi>(proc->Port());
  }

  void Restart() {
    ASSERT_TRUE(proc->Restart().ok());
    ASSERT_TRUE(proc->WaitForMessage("Running webserver.")) << Tail();
  }

  // One poll: the document checked against the state table and its "verification" member against the verifier's
  // shape, the phases recorded; null while a restarted process is still starting.
  json Poll(const testsupport::ProgressExpect& expect) {
    json p = api->Progress();
    if (p.is_null()) return p;
    for (const auto& problem : testsupport::ProgressProblems(p, expect)) ADD_FAILURE() << problem;
    const std::string info = p.value("info", "");
    if (phasesSeen.empty() || phasesSeen.back() != info) {
      // A phase never goes back, also across a restart or a pause.
      if (!phasesSeen.empty() && PhaseIndex(info) >= 0) {
        EXPECT_GE(PhaseIndex(info), PhaseIndex(phasesSeen.back())) << info;
      }
      phasesSeen.push_back(info);
    }
    if (p.contains("verification")) {
      for (const char* side : {"source", "destination"}) {
        std::vector<std::string>& seen = verifierPhasesSeen[side];
        const std::string ph = p["verification"][side].value("phase", "");
        if (seen.empty() || seen.back() != ph) seen.push_back(ph);
      }
    }
    return p;
  }

  static bool BothStreaming(const json& p) {
    return p.contains("verification") && p["verification"]["source"]["phase"] == "stream hashing" &&
           p["verification"]["destination"]["phase"] == "stream hashing";
  }

  // Polls until `done` holds for a progress document (which it returns), failing the test when the process ends
  // or after ten minutes (a guard against a hang only: a loaded machine makes a sanitizer build's replay slow).
  json PollUntil(const testsupport::ProgressExpect& expect, const std::function<bool(const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "timed out; phases seen: " << ::testing::PrintToString(phasesSeen) << "\n" << Tail();
        return nullptr;
      }
      if (!proc->Running()) {
        ADD_FAILURE() << "the process ended\n" << Tail();
        return nullptr;
      }
      json p = Poll(expect);
      if (!p.is_null() && done(p)) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The lines of every run so far with this message, from this auditor ("srcAuditor", "dstAuditor") or any.
  std::vector<nlohmann::json> Lines(const std::string& message, const std::string& auditor = "") {
    std::vector<nlohmann::json> out;
    for (auto& l : proc->LogLines()) {
      if (l.value("message", "") != message) continue;
      if (!auditor.empty() && l.value("auditorID", "") != auditor) continue;
      out.push_back(l);
    }
    return out;
  }

  // Each start of a verifier discovers the source's collections anew, and once the destination holds the
  // migrated collections, the destination auditor discovers them too.
  size_t Discoveries(const std::string& auditor) {
    return Lines("Found a collection named shop0.orders during initialization.", auditor).size();
  }

  static base::Context bg() { return base::Context::Background(); }

  // The whole migration with verification on by default, interrupted once where asked.
  void RunVerifiedMigration(Interrupt interrupt) {
    ASSERT_TRUE(testsupport::migration::Seed(*src, {.databases = 2, .docsPerCollection = 2000}).ok());
    StartProcess();
    if (HasFatalFailure()) return;
    auto writer = std::make_unique<testsupport::migration::LiveWriter>(
        src, testsupport::migration::LiveWriter::Options{.databases = 2, .opsPerSecond = 200});
    json r = api->Post("/start", kStart);
    ASSERT_EQ(r["success"], true) << r.dump() << Tail();
    EXPECT_EQ(Lines("Enabling embedded verification by default.").size(), 1u);
    const testsupport::ProgressExpect expect{.verification = true};

    // The replay runs and both clusters are hashed through their change streams, each reporting its lag once its
    // stream has read a first time (the destination's can come a moment after its phase turns to streaming).
    json p = PollUntil(expect, [](const json& q) {
      return q["canCommit"] == true && BothStreaming(q) && q["verification"]["source"].contains("lagTimeSeconds") &&
             q["verification"]["destination"].contains("lagTimeSeconds");
    });
    ASSERT_FALSE(p.is_null());
    for (const char* side : {"source", "destination"}) {
      EXPECT_GT(p["verification"][side]["totalCollectionCount"], 0) << p.dump();
      EXPECT_EQ(p["verification"][side]["scannedCollectionCount"], p["verification"][side]["totalCollectionCount"]);
    }
    ASSERT_EQ(Discoveries("srcAuditor"), 1u);
    const size_t dstDiscoveries = Discoveries("dstAuditor");

    if (interrupt == Interrupt::killInReplay) {
      Restart();
      if (HasFatalFailure()) return;
      EXPECT_EQ(Lines("Verification will be restarted from scratch.You can check the progress endpoint for more "
                      "information on the verification status.")
                    .size(),
                1u);
    } else if (interrupt == Interrupt::pauseInReplay) {
      r = api->Post("/pause", "{}");
      ASSERT_EQ(r["success"], true) << r.dump() << Tail();
      EXPECT_EQ(Lines("Pausing kelvane. Verification will be restarted from scratch when kelvane is resumed.").size(),
                1u);
      // A paused migration reports no verification (the state table refuses it).
      ASSERT_FALSE(PollUntil(expect, [](const json& q) { return q["state"] == "PAUSED"; }).is_null());
      r = api->Post("/resume", "{}");
      ASSERT_EQ(r["success"], true) << r.dump() << Tail();
    }
    if (interrupt == Interrupt::killInReplay || interrupt == Interrupt::pauseInReplay) {
      // The new verifier starts from the beginning: it discovers the source's collections again, and the
      // destination's, which now hold the migrated data, and hashes both clusters again before the commit.
      p = PollUntil(expect, [&](const json& q) {
        return Discoveries("srcAuditor") == 2 && Discoveries("dstAuditor") == dstDiscoveries + 1 &&
               q["canCommit"] == true && BothStreaming(q);
      });
      ASSERT_FALSE(p.is_null());
      EXPECT_EQ(Lines("Starting main run loop.", "srcAuditor").size(), 2u);
      EXPECT_EQ(Lines("Starting main run loop.", "dstAuditor").size(), 2u);
    }

    // Writes stop before the commit, as the application would: nothing is written after the commit time.
    writer->Stop();
    EXPECT_GT(writer->Ops(), 0);
    r = api->Post("/commit", "{}");
    ASSERT_EQ(r["success"], true) << r.dump() << Tail();
    if (interrupt == Interrupt::killWhileCommitting) {
      // The restarted process finishes the commit at once: the verdict is asked of a verifier that has only just
      // started, which waits for its auditors and hashes both clusters from the beginning.
      Restart();
      if (HasFatalFailure()) return;
    }
    p = PollUntil(expect, [](const json& q) { return q["state"] == "COMMITTED"; });
    ASSERT_FALSE(p.is_null());

    // The verdict: both clusters equal, every collection and document compared.
    for (const char* side : {"source", "destination"}) {
      EXPECT_EQ(p["verification"][side]["phase"], "complete") << p.dump();
      EXPECT_FALSE(p["verification"][side].contains("lagTimeSeconds")) << p.dump();
      EXPECT_GT(p["verification"][side]["hashedDocumentCount"], 0) << p.dump();
      // The verdict's phases, once forced, stay; nothing of a verdict shows before it.
      const auto& seen = verifierPhasesSeen[side];
      auto isFinal = [](const std::string& ph) {
        return ph == "generating result" || ph == "complete" || ph == "found verification problem";
      };
      EXPECT_TRUE(std::all_of(std::find_if(seen.begin(), seen.end(), isFinal), seen.end(), isFinal))
          << ::testing::PrintToString(seen);
      EXPECT_THAT(seen, ::testing::Contains("stream hashing"));
      EXPECT_EQ(seen.back(), "complete") << ::testing::PrintToString(seen);
    }
    EXPECT_EQ(p["verification"]["source"]["hashedDocumentCount"], p["verification"]["destination"]["hashedDocumentCount"]);
    EXPECT_EQ(p["verification"]["source"]["totalCollectionCount"],
              p["verification"]["destination"]["totalCollectionCount"]);
    EXPECT_EQ(Lines("GenerateResult was called with the given timestamps.").size(), 1u);
    EXPECT_THAT(Lines("The collection checksum does not match."), ::testing::IsEmpty());
    for (const char* ph : {"collection copy", "change event application", "commit completed"}) {
      EXPECT_THAT(phasesSeen, ::testing::Contains(ph));
    }
    EXPECT_EQ(proc->Runs(), interrupt == Interrupt::killInReplay || interrupt == Interrupt::killWhileCommitting ? 2 : 1);
    // Documents, collections and their options; the indexes' own options are the whole-migration test's.
    auto diffs = testsupport::migration::Compare(*src, *dst, {.indexKeysOnly = true});
    EXPECT_THAT(diffs, ::testing::IsEmpty());
  }

  // The collections (by UUID) that this auditor hashed with two controllers at once, in these log lines: a
  // controller lives from its creation to its shutdown, or to the finish.
  static std::vector<std::string> CollectionsWithTwoControllers(const std::vector<nlohmann::json>& lines,
                                                                const std::string& auditor) {
    std::map<std::string, int> live;
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.value("auditorID", "") != auditor) continue;
      const std::string msg = l.value("message", ""), uuid = l.value("collectionUUID", "");
      if (msg == "Creating hash controller for this collection.") {
        if (++live[uuid] == 2) out.push_back(uuid + " (" + l.value("database", "") + "." + l.value("collection", "") + ")");
      } else if (msg == "Shutting down the hashing process for this collection.") {
        --live[uuid];
      }
    }
    return out;
  }

  std::unique_ptr<KelvaneApi> api;
  std::vector<std::string> phasesSeen;
  std::map<std::string, std::vector<std::string>> verifierPhasesSeen;
};

TEST_F(Verification, CommitsVerifiedByDefault) { RunVerifiedMigration(Interrupt::nothing); }
TEST_F(Verification, KilledDuringTheReplayVerifiesAgainFromTheBeginning) {
  RunVerifiedMigration(Interrupt::killInReplay);
}
TEST_F(Verification, KilledWhileCommittingVerifiesRightAfterTheRestart) {
  RunVerifiedMigration(Interrupt::killWhileCommitting);
}
TEST_F(Verification, PausedAndResumedVerifiesAgainFromTheBeginning) { RunVerifiedMigration(Interrupt::pauseInReplay); }

// Many small collections, each with a secondary index, created on the source while the replay runs, with a few
// writes going on: the destination sees each created under a temporary name and renamed into place. Its auditor
// scans two collections at a time here (eight by default), so it soon falls behind the creations and meets many
// of those renames while the collection still waits for its scan. Each collection is hashed by one controller at a
// time and the commit ends verified.
TEST_F(Verification, ManyCollectionsCreatedDuringTheReplayAreVerifiedOnceEach) {
  ASSERT_TRUE(testsupport::migration::Seed(*src, {.databases = 1, .docsPerCollection = 200}).ok());
  StartProcess({"--verifierNumInitialHashers", "2"});
  if (HasFatalFailure()) return;
  json r = api->Post("/start", kStart);
  ASSERT_EQ(r["success"], true) << r.dump() << Tail();
  const testsupport::ProgressExpect expect{.verification = true};
  ASSERT_FALSE(PollUntil(expect, [](const json& q) { return q["canCommit"] == true; }).is_null());

  auto writer = std::make_unique<testsupport::migration::LiveWriter>(
      src, testsupport::migration::LiveWriter::Options{.databases = 1, .opsPerSecond = 100});
  constexpr int kDatabases = 4, kPerDatabase = 100, kDocs = 10;
  for (int d = 0; d < kDatabases; ++d) {
    quarn::Database db = src->Database(fmt::format("many{}", d));
    for (int c = 0; c < kPerDatabase; ++c) {
      const std::string name = fmt::format("c{}", c);
      std::vector<bp::D> docs;
      for (int i = 0; i < kDocs; ++i) docs.push_back(bp::D{{"_id", i}, {"k", c * kDocs + i}, {"s", name}});
      auto ins = db.Collection(name).InsertMany(bg(), std::vector<quarn::Encodable>(docs.begin(), docs.end()));
      ASSERT_FALSE(ins.Err) << ins.Err.Message();
      auto [ix, ierr] =
          db.RunCommand(bg(), bp::D{{"createIndexes", name}, {"indexes", bp::A{bp::D{{"key", bp::D{{"k", 1}}}, {"name", "k_1"}}}}})
              .Raw();
      ASSERT_FALSE(ierr) << ierr.Message();
    }
  }
  // Writes to collections made a moment ago, some of them surely still waiting for their scans.
  for (int c = 0; c < kPerDatabase; c += kPerDatabase / 10) {
    quarn::Collection coll = src->Database(fmt::format("many{}", kDatabases - 1)).Collection(fmt::format("c{}", c));
    ASSERT_FALSE(coll.UpdateOne(bg(), bp::D{{"_id", 0}}, bp::D{{"$set", bp::D{{"s", "changed"}}}}).Err);
    ASSERT_FALSE(coll.InsertOne(bg(), bp::D{{"_id", kDocs}, {"k", -c}}).Err);
  }
  writer->Stop();
  EXPECT_GT(writer->Ops(), 0);

  // Every collection counted and hashed on both sides before the commit, so that the finish has only the
  // change streams left to drain.
  const int64_t created = int64_t{kDatabases} * kPerDatabase;
  json p = PollUntil(expect, [&](const json& q) {
    if (q["canCommit"] != true || !BothStreaming(q)) return false;
    const json& v = q["verification"];
    return v["source"]["totalCollectionCount"].get<int64_t>() > created &&
           v["destination"]["totalCollectionCount"] == v["source"]["totalCollectionCount"] &&
           v["destination"]["scannedCollectionCount"] == v["destination"]["totalCollectionCount"];
  });
  ASSERT_FALSE(p.is_null());
  // Two controllers for one collection leave the finish waiting for a scan nobody reports: that shows here,
  // before the commit would hang. How often the auditor met a rename while the collection still waited is the
  // machine's timing, not the outcome.
  std::vector<nlohmann::json> lines = proc->LogLines();
  for (const char* auditor : {"srcAuditor", "dstAuditor"}) {
    ASSERT_THAT(CollectionsWithTwoControllers(lines, auditor), ::testing::IsEmpty()) << auditor;
  }

  r = api->Post("/commit", "{}");
  ASSERT_EQ(r["success"], true) << r.dump() << Tail();
  p = PollUntil(expect, [](const json& q) { return q["state"] == "COMMITTED"; });
  ASSERT_FALSE(p.is_null());
  for (const char* side : {"source", "destination"}) {
    EXPECT_EQ(p["verification"][side]["phase"], "complete") << p.dump();
  }
  EXPECT_EQ(p["verification"]["source"]["hashedDocumentCount"], p["verification"]["destination"]["hashedDocumentCount"]);
  EXPECT_EQ(p["verification"]["source"]["totalCollectionCount"],
            p["verification"]["destination"]["totalCollectionCount"]);
  EXPECT_THAT(Lines("The collection checksum does not match."), ::testing::IsEmpty());
  auto diffs = testsupport::migration::Compare(*src, *dst, {.indexKeysOnly = true});
  EXPECT_THAT(diffs, ::testing::IsEmpty());
}

// A write to the source after the commit's final time is never copied: the verdict must report it, however
// quickly the comparison of the two clusters' hashes (equal here) ends.
TEST_F(Verification, AWriteToTheSourceAfterTheFinalTimeFailsTheMigration) {
  ASSERT_TRUE(testsupport::migration::Seed(*src, {.databases = 1, .docsPerCollection = 300}).ok());
  StartProcess();
  if (HasFatalFailure()) return;
  json r = api->Post("/start", kStart);
  ASSERT_EQ(r["success"], true) << r.dump() << Tail();
  const testsupport::ProgressExpect expect{.verification = true};
  ASSERT_FALSE(PollUntil(expect, [](const json& q) { return q["canCommit"] == true && BothStreaming(q); }).is_null());

  // The destination's time for the verdict cannot be read until the write below is acknowledged (the commit
  // retries the transient failure), so the verdict is asked only after it.
  ASSERT_TRUE(clusters->destination->FailCommand({"appendOplogNote"}, bp::D{{"errorCode", int32_t(6)}}, -1).ok());
  r = api->Post("/commit", "{}");
  ASSERT_EQ(r["success"], true) << r.dump() << Tail();
  ASSERT_FALSE(src->Database("shop0").Collection("events").InsertOne(bg(), bp::D{{"_id", 5000}, {"kind", "late"}}).Err);
  clusters->destination->ClearFailPoints();

  auto exit = proc->WaitForExit(std::chrono::seconds(120));
  ASSERT_TRUE(exit.has_value()) << Tail();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->status, 1);
  auto fatal = Lines("Got an error during replication.");
  ASSERT_EQ(fatal.size(), 1u) << Tail();
  EXPECT_THAT(fatal[0].dump(), ::testing::HasSubstr("the source cluster was modified after Kelvane final verification "
                                                    "began at "))
      << fatal[0].dump();
  EXPECT_THAT(fatal[0].dump(), ::testing::HasSubstr("saw \\\"insert\\\" event on shop0.events")) << fatal[0].dump();
}

// A mismatch ends the migration: recorded as FAILED with the hidden flag that asks for the report, otherwise
// through the fatal log of the replication task's error. The destination's shop0 collection is altered behind the
// sync's back: one document changed (its _id kept), and a document added there when asked.
struct mismatchCase {
  std::string name;
  bool recordsFailure = false;
  std::string collection;
  int32_t changedID = 0;
  bp::D change;
  bool addsDocument = false;
  friend void PrintTo(const mismatchCase& c, std::ostream* os) { *os << c.name; }
};

class VerificationMismatch : public Verification, public ::testing::WithParamInterface<mismatchCase> {};

TEST_P(VerificationMismatch, DocumentChangedOnTheDestinationFailsTheMigration) {
  ASSERT_TRUE(testsupport::migration::Seed(*src, {.databases = 2, .docsPerCollection = 300}).ok());
  StartProcess(GetParam().recordsFailure ? std::vector<std::string>{"--verifierV2Test"} : std::vector<std::string>{});
  if (HasFatalFailure()) return;
  json r = api->Post("/start", kStart);
  ASSERT_EQ(r["success"], true) << r.dump() << Tail();
  const testsupport::ProgressExpect expect{.verification = true, .failureAllowed = GetParam().recordsFailure};
  ASSERT_FALSE(PollUntil(expect, [](const json& q) { return q["canCommit"] == true && BothStreaming(q); }).is_null());

  // Behind the sync's back, during the replay, on the destination. The replay never touches these documents
  // again (nothing changes them on the source).
  const mismatchCase& c = GetParam();
  quarn::Collection altered = dst->Database("shop0").Collection(c.collection);
  auto changed = altered.UpdateOne(bg(), bp::D{{"_id", c.changedID}}, c.change);
  ASSERT_FALSE(changed.Err) << changed.Err.Message();
  ASSERT_EQ(changed.Result->ModifiedCount, 1);
  if (c.addsDocument) {
    ASSERT_FALSE(altered.InsertOne(bg(), bp::D{{"_id", 1000}, {"kind", "extra"}}).Err);
  }
  r = api->Post("/commit", "{}");
  ASSERT_EQ(r["success"], true) << r.dump() << Tail();

  if (GetParam().recordsFailure) {
    // "FAILED" comes with the phase of the report, then the last phase; a commit would have taken the mismatch
    // for success.
    json p = PollUntil(
        expect, [](const json& q) { return q["info"] == "synchronization failed" || q["state"] == "COMMITTED"; });
    ASSERT_FALSE(p.is_null());
    EXPECT_EQ(p["state"], "FAILED");
    EXPECT_EQ(p["error"], "verifierMismatch") << p.dump();
    EXPECT_THAT(p.value("errorDescription", ""),
                ::testing::HasSubstr("verifier indicated a mismatch between source & destination"));
    EXPECT_EQ(p["info"], "synchronization failed");
    EXPECT_FALSE(p.contains("verification"));
    EXPECT_EQ(p["canCommit"], false);
    EXPECT_EQ(p["canWrite"], false);
  } else {
    // The verdict ends the process; a commit would have taken the mismatch for success. (The deadline only
    // guards against a hang.)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (proc->Running() && std::chrono::steady_clock::now() < deadline) {
      json q = api->Progress();
      ASSERT_FALSE(!q.is_null() && q["state"] == "COMMITTED") << "committed despite the mismatch\n" << Tail();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto exit = proc->WaitForExit(std::chrono::seconds(120));
    ASSERT_TRUE(exit.has_value()) << Tail();
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, 1);
    auto fatal = Lines("Got an error during replication.");
    ASSERT_EQ(fatal.size(), 1u) << Tail();
    EXPECT_THAT(fatal[0].dump(), ::testing::HasSubstr("verifierMismatch"));
  }

  // The report: the collection, then each differing document, once each; nothing about other collections.
  auto checksum = Lines("The collection checksum does not match.");
  ASSERT_EQ(checksum.size(), 1u) << Tail();
  EXPECT_EQ(checksum[0]["level"], "warn");
  EXPECT_EQ(checksum[0]["database"], "shop0");
  EXPECT_EQ(checksum[0]["collection"], c.collection);
  EXPECT_NE(checksum[0]["sourceChecksum"], checksum[0]["destinationChecksum"]);
  auto differ = Lines("The source and destination clusters have different contents for this document.");
  ASSERT_EQ(differ.size(), 1u);
  EXPECT_EQ(differ[0]["database"], "shop0");
  EXPECT_EQ(differ[0]["collection"], c.collection);
  EXPECT_EQ(differ[0]["_id"], nlohmann::json::parse(fmt::format(R"({{"$numberInt":"{}"}})", c.changedID)));
  EXPECT_NE(differ[0]["srcChecksum"], differ[0]["dstChecksum"]);
  auto extra = Lines("The destination collection has a document that does not exist in the source collection.");
  if (c.addsDocument) {
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(extra[0]["_id"], nlohmann::json::parse(R"({"$numberInt":"1000"})"));
  } else {
    EXPECT_THAT(extra, ::testing::IsEmpty());
  }
  EXPECT_THAT(Lines("The source collection has a document that does not exist in the destination collection."),
              ::testing::IsEmpty());

  if (GetParam().recordsFailure) {
    // A failed migration is not continued: a restarted process ends at once with a fatal log.
    ASSERT_TRUE(proc->Restart().ok());
    auto exit = proc->WaitForExit(std::chrono::seconds(120));
    ASSERT_TRUE(exit.has_value()) << Tail();
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, 1);
  }
}

// A changed value with an added document; and, as the only difference, a number stored as a double in place of the
// equal 32-bit integer (orders {_id: 1} has the amount 1), which only the documents' digests tell apart.
const bp::D kKindChanged{{"$set", bp::D{{"kind", "changed"}}}};
const bp::D kAmountRetyped{{"$set", bp::D{{"amount", 1.0}}}};
INSTANTIATE_TEST_SUITE_P(
    Verdicts, VerificationMismatch,
    ::testing::Values(mismatchCase{"RecordedAsFailed", true, "events", 7, kKindChanged, true},
                      mismatchCase{"EndsTheProcess", false, "events", 7, kKindChanged, true},
                      mismatchCase{"OnlyATypeChangedRecordedAsFailed", true, "orders", 1, kAmountRetyped, false},
                      mismatchCase{"OnlyATypeChangedEndsTheProcess", false, "orders", 1, kAmountRetyped, false}),
    [](const ::testing::TestParamInfo<mismatchCase>& i) { return i.param.name; });

}  // namespace
}  // namespace kelvane::testing
