#pragma once
// What the lifecycle tests share: two quarnsim replica sets, the real binary started against them, its progress
// polled and checked against the member order and state table at every poll, refused operations with their
// exact texts, the commit, and the metadata documents the binary stores on a cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/database.h"
#include "testing/support/clusters/clusters.h"
#include "testing/support/kelvaneapi/kelvaneapi.h"
#include "testing/support/kelvaneprocess/kelvaneprocess.h"
#include "testing/support/migration/fixture.h"
#include "testing/support/migration/migration.h"

namespace kelvane::testing::lifecycle {

namespace bp = quarn::bson::primitive;
using json = nlohmann::ordered_json;

inline const std::string kMetadataDB = "kelvane_reserved_for_internal_use";

inline const std::string kStartPlain =
    R"({"source": "cluster0", "destination": "cluster1", "verification": {"enabled": false}})";
inline const std::string kStartReversible =
    R"({"source": "cluster0", "destination": "cluster1", "reversible": true, "enableUserWriteBlocking": true,
        "verification": {"enabled": false}})";

// The progress of a reversed migration names the old destination as its source.
inline const testsupport::ProgressExpect kReversed{.source = "cluster1", .destination = "cluster0"};

// The refusal of a state transition, as the API answers it.
inline std::string TransitionRefusal(std::string_view current, std::string_view expected, std::string_view target) {
  return fmt::format(
      "the current state: `{0}` is not equal to the expected current state: `{1}` or kelvane cannot transition "
      "from: `{0}` to: `{2}`",
      current, expected, target);
}

// How long a start-up may take on a loaded machine before the test gives up.
inline constexpr std::chrono::seconds kStartUpBound{180};

inline base::Context Bg() { return base::Context::Background(); }

// The value under key in a document; empty when it is not there.
inline bp::Any Field(const bp::D& doc, std::string_view key) {
  for (const auto& e : doc) {
    if (e.Key == key) return e.Value;
  }
  return {};
}

inline bool HasField(const bp::D& doc, std::string_view key) {
  for (const auto& e : doc) {
    if (e.Key == key) return true;
  }
  return false;
}

inline std::string Text(const bp::Any& v) {
  const std::string* s = v.Get<std::string>();
  return s ? *s : std::string("<not a text>");
}

// A document as canonical extended JSON (types kept), for comparisons and messages.
inline std::string ExtJSON(const bp::D& doc) {
  auto text = quarn::bson::MarshalExtJSON(doc, true, false);
  return text.ok() ? *text : std::string("<not encodable>");
}

// A stored integer of either width; -1000 for anything else.
inline int64_t Number(const bp::Any& v) {
  if (const int64_t* n = v.Get<int64_t>()) return *n;
  if (const int32_t* n = v.Get<int32_t>()) return *n;
  return -1000;
}

class Lifecycle : public testsupport::migration::ClusterPairTest {
 protected:
  void SetUp() override { StartClusters({}, {}); }

  // The two replica sets; the binary logs in as the first user of each, when they have users.
  void StartClusters(testsupport::ClusterSpec source, testsupport::ClusterSpec destination) {
    auto loginOf = [](const testsupport::ClusterSpec& spec, const testsupport::Cluster& cluster) {
      if (spec.users.empty()) return cluster.ConnectionString();
      return cluster.ConnectionStringAs(spec.users[0].name, spec.users[0].password, "authSource=admin");
    };
    ASSERT_NO_FATAL_FAILURE(ClusterPairTest::StartClusters(source, destination));
    uri0 = loginOf(source, *clusters->source);
    uri1 = loginOf(destination, *clusters->destination);
  }

  // Starts the binary (start delay of one second: a resume waits it out) and waits until it serves its API.
  void StartKelvane(const std::vector<std::string>& extraFlags = {}) {
    std::vector<std::string> flags = {"--retryTime", "30", "--syncStartDelay", "1"};
    flags.insert(flags.end(), extraFlags.begin(), extraFlags.end());
    auto k = testsupport::KelvaneProcess::Start(
        {.cluster0 = uri0, .cluster1 = uri1, .verbosity = "INFO", .extraArgs = flags});
    ASSERT_TRUE(k.ok()) << k.error().Message();
    proc = std::move(k).value();
    ASSERT_TRUE(proc->WaitForMessage("Running webserver.", kStartUpBound)) << proc->Stderr();
    api = std::make_unique<testsupport::KelvaneApi>(proc->Port());
  }

  // Kills the binary with SIGKILL and starts it again with the same flags.
  void RestartKelvane() {
    ASSERT_TRUE(proc->Restart().ok());
    ASSERT_TRUE(proc->WaitForMessage("Running webserver.", kStartUpBound)) << proc->Stderr();
  }

  // Polls the progress until done holds for it (its last document in *last), checking every document on the
  // way; fails when the process ends or nothing is reached within ten minutes (a bound against a hang only: a
  // loaded machine drains a commit's replay slowly).
  void WaitForProgress(const std::function<bool(const json&)>& done, const testsupport::ProgressExpect& expect = {},
                       json* last = nullptr) {
    WaitForProgressAs(done, [&](const json&) { return expect; }, last);
  }
  // The same, with what each document should show chosen by the document (its state).
  void WaitForProgressAs(const std::function<bool(const json&)>& done,
                         const std::function<testsupport::ProgressExpect(const json&)>& expect, json* last = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    json p;
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "last progress: " << p.dump() << "\n" << Tail();
      ASSERT_TRUE(proc->Running()) << Tail();
      p = api->Progress();
      if (!p.is_null()) {
        for (const auto& problem : testsupport::ProgressProblems(p, expect(p))) ADD_FAILURE() << problem;
        if (done(p)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (last) *last = p;
  }

  static bool CanCommit(const json& p) { return p["canCommit"] == true; }
  static bool Committed(const json& p) { return p["state"] == "COMMITTED" && p["canWrite"] == true; }

  void ExpectSuccess(const std::string& path, const std::string& body = "{}") {
    json r = api->Post(path, body);
    ASSERT_EQ(r["success"], true) << path << ": " << r.dump() << "\n" << Tail();
  }

  // The operation is refused with that error and text, and the process goes on serving.
  void ExpectRefused(const std::string& path, const std::string& error, const std::string& description) {
    json r = api->Post(path, "{}");
    EXPECT_EQ(r["success"], false) << path << ": " << r.dump();
    EXPECT_EQ(r["error"], error) << path << ": " << r.dump();
    EXPECT_EQ(r["errorDescription"], description) << path;
    ASSERT_TRUE(proc->Running()) << path << "\n" << Tail();
  }

  // Waits until the replay runs, stops the writer (nothing is written after the commit time), checks that none
  // of the application's writes was refused, commits and waits for the destination to take writes.
  void CommitWhenReady(testsupport::migration::LiveWriter& writer, const testsupport::ProgressExpect& expect = {}) {
    ASSERT_NO_FATAL_FAILURE(WaitForProgress(CanCommit, expect));
    writer.Stop();
    EXPECT_EQ(writer.Failures(), 0) << fmt::format("{}", fmt::join(writer.FailureTexts(), "\n"));
    ASSERT_NO_FATAL_FAILURE(ExpectSuccess("/commit"));
    ASSERT_NO_FATAL_FAILURE(WaitForProgress(Committed, expect));
  }

  // A new collection of n documents on that cluster.
  static void CreateWithDocs(quarn::Client& client, const std::string& db, const std::string& coll, int n) {
    std::vector<bp::D> docs;
    for (int i = 0; i < n; ++i) docs.push_back(bp::D{{"_id", i}, {"v", fmt::format("{}-{}", coll, i)}});
    // Encodables refer to the documents, which must outlive them.
    std::vector<quarn::Encodable> enc(docs.begin(), docs.end());
    auto res = client.Database(db).Collection(coll).InsertMany(Bg(), enc);
    ASSERT_FALSE(res.Err) << res.Err.Message();
  }

  static int64_t Count(quarn::Client& client, const std::string& db, const std::string& coll) {
    auto n = client.Database(db).Collection(coll).CountDocuments(Bg(), bp::D{});
    return n.ok() ? *n : -1;
  }

  // A stored metadata document; empty when there is none.
  static bp::D Stored(quarn::Client& client, const std::string& coll, const bp::Any& id) {
    bp::D doc;
    (void)client.Database(kMetadataDB).Collection(coll).FindOne(Bg(), bp::D{{"_id", id}}).Decode(doc);
    return doc;
  }

  static std::vector<bp::D> StoredAll(quarn::Client& client, const std::string& coll) {
    std::vector<bp::D> out;
    auto cur = client.Database(kMetadataDB).Collection(coll).Find(Bg(), bp::D{});
    if (!cur.ok()) return out;
    while ((*cur)->Next(Bg())) {
      bp::D doc;
      if ((*cur)->Decode(doc).ok()) out.push_back(std::move(doc));
    }
    return out;
  }

  static bool HasDatabase(quarn::Client& client, const std::string& db) {
    auto names = client.ListDatabaseNames(Bg(), bp::D{});
    return names.ok() && std::find(names->begin(), names->end(), db) != names->end();
  }

  static bool HasCollection(quarn::Client& client, const std::string& db, const std::string& coll) {
    auto names = client.Database(db).ListCollectionNames(Bg(), bp::D{});
    return names.ok() && std::find(names->begin(), names->end(), coll) != names->end();
  }

  // What the binary connects with: cluster0 is the source cluster, cluster1 the destination one.
  std::string uri0, uri1;
  std::unique_ptr<testsupport::KelvaneApi> api;
};

}  // namespace kelvane::testing::lifecycle
