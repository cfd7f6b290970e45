// The coordinator's usage events against quarnsim replica sets and a loopback analytics double: every event's
// properties as the double receives them, the reads behind them (write counters, host information, the
// source's size at the commit timestamp), the failures that only end in a debug line, and what an event must
// never carry (connection strings, host names, namespaces of the start request).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "kelvane/access/access_fixture.h"
#include "kelvane/coordinator/instance/kelvane.h"
#include "kelvane/coordinator/usage/usageevents.h"
#include "quarn-driver/bson/marshal.h"
#include "testing/support/analytics/analytics.h"

namespace kelvane::coordinator::usage {
namespace {

using coordinator::verification::VerificationResult;
using coordinator::verification::Verifier;
using coordinator::verification::VerifierProgress;

using ::testing::HasSubstr;
using labelederror::LabeledError;
using json = nlohmann::ordered_json;
namespace bp = quarn::bson::primitive;

// Holds the replication task until it is cancelled, or ends it with the given error.
class usagePhases final : public coordinator::phases::PhaseMachine {
 public:
  explicit usagePhases(LabeledError fail = nullptr) : fail_(std::move(fail)) {}
  LabeledError Run(const opcontext::C& ctx, coordinator::record::MigrationRecord&) override {
    // The null check picks the behaviour: an error given to the constructor is returned at once,
    // before the context is looked at. With the default null, Run blocks until cancellation and
    // then returns the context's error, so replication does not end by itself while a test sends
    // events.
    if (fail_) return fail_;
    ctx.Context().WaitDone();
    return labelederror::NewFromError(ctx.Err());
  }

 private:
  const LabeledError fail_;
};

// Throws on a malformed document instead of returning a status, so it can stand inside an
// expression; googletest reports the exception as a failure of the running test.
bp::D usageDoc(const std::string& extJSON) {
  bp::D d;
  base::Status st = quarn::bson::UnmarshalExtJSON(extJSON, /*canonical=*/false, d);
  if (!st.ok()) throw std::runtime_error("bad test document: " + extJSON);
  return d;
}

// Writes through a raw client straight to one cluster, without passing through the coordinator.
// The ASSERT forms leave this helper only: the test is marked failed, but its next line still
// runs.
void usageRun(testsupport::Cluster& c, const std::string& db, const std::string& cmd) {
  auto raw = c.RawClient();
  ASSERT_TRUE(raw.ok());
  base::Error err = (*raw)->Database(db).RunCommand(base::Context::Background(), usageDoc(cmd)).Err();
  ASSERT_FALSE(err) << cmd << ": " << err.Message();
}

// Every text value inside a JSON value, keys excluded.
void collectStrings(const json& v, std::vector<std::string>& out) {
  // Strings and structured values exclude each other, so numbers, booleans and nulls simply fall
  // through. Iterating over an object yields its values, which is what leaves the keys out: {"a":
  // "x", "b": ["y", 1]} gives x and y.
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_structured()) {
    for (const auto& el : v) collectStrings(el, out);
  }
}

// The keys that the events in the shared table below have in common, including those whose value
// may be null. estimated_copied_bytes is absent because the commit and reverse events do not carry
// it; the table adds it per case. Callers share one static set, so they copy it before adding
// keys.
const std::set<std::string>& sharedKeys() {
  static const std::set<std::string> k = {
      "kl_id",           "kl_version",         "kl_coordinator_id",     "orchestrator",
      "session_uuid",    "src_is_vantor",      "dst_is_vantor",         "src_estimated_num_writes",
      "dst_num_writes",  "num_total_events_applied", "num_total_events_received",
      "num_total_events_received_per_optype", "src_cluster_id", "dst_cluster_id", "migration_name",
      "vantor_live_migrate_id", "srcEstimatedDocumentCount", "dstEstimatedDocumentCount",
      "srcHashedDocumentCount", "dstHashedDocumentCount"};
  return k;
}

// Top-level keys only. Returning a sorted set makes comparisons independent of the order in which
// the event lists its properties, and lets a mismatch print both sides in the same order.
std::set<std::string> keysOf(const json& o) {
  std::set<std::string> out;
  for (const auto& [k, v] : o.items()) out.insert(k);
  return out;
}

// Gives each test a pair of clusters and an analytics double, and builds coordinators wired to
// both. A test usually calls Started(), sends an event through Events() with a context from Ctx(),
// then reads the result with Only() for events that arrived or FailureCauses() for those that did
// not.
class UsageEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { StartClusters({}, {}); }

  // May be called again to replace the pair from SetUp, as the started-event test does to get a
  // newer destination. The old pair is destroyed by the assignment, so this must come before
  // Make(), which takes the connection strings of the current pair.
  void StartClusters(testsupport::ClusterSpec src, testsupport::ClusterSpec dst) {
    auto c = testsupport::Clusters::Start(std::move(src), std::move(dst));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    clusters = std::move(c).value();
  }

  // Builds the coordinator without running it. The caller still has to call InitializeAndRun,
  // which leads to the "Initialized" event, and then Start, which leads to "Started sync or
  // migration".
  std::unique_ptr<Kelvane> Make(bool telemetry = true, std::shared_ptr<coordinator::phases::PhaseMachine> phases = nullptr,
                                std::shared_ptr<Verifier> verifier = nullptr) {
    options::Options opts;
    opts.Cluster0 = clusters->source->ConnectionString();
    opts.Cluster1 = clusters->destination->ConnectionString();
    opts.ID = "coordinator";
    opts.Verbosity = "DEBUG";
    opts.DisableTelemetry = !telemetry;
    // The initialized-event test reads this back as 1000000000, the duration in nanoseconds, so
    // changing it here means changing it there.
    opts.RetryDurationLimit = std::chrono::seconds(1);
    auto flags = std::make_shared<flagvalues::HiddenFlagValues>();
    flags->Orchestrator = std::string(flagvalues::kNoOrchestrator);
    flags->VantorLiveMigrateID = "lm-7";
    opts.HiddenFlags = flags;
    KelvaneSettings settings;
    // Without a machine of the test's own, replication holds until cancelled, so no "Exited with
    // error" event comes from a finished task and mixes with those the test sends.
    settings.phaseMachine = phases ? std::move(phases) : std::make_shared<usagePhases>();
    settings.analytics.Endpoint = analytics.URL();
    settings.analytics.WriteKey = "testWriteKey";
    settings.verifier = std::move(verifier);
    // The context that comes with the instance is dropped; tests make theirs with Ctx(). The move
    // is needed because a structured binding is not moved implicitly on return and a unique_ptr
    // cannot be copied.
    auto [kl, ctx] = NewKelvane(lc.Make(), opts, std::move(settings));
    return std::move(kl);
  }

  // The usage events over a coordinator's record and verifier, as the coordinator builds its own; the test's
  // instance owns no partitions.
  UsageEvents Events(Kelvane& kl) { return UsageEvents(kl.Record(), owned, kl.Verification()); }

  // Fatal lines are kept like the others instead of ending the test program.
  opcontext::C Ctx(Kelvane& kl) {
    return kl.NewCtx(base::Context::Background(), lc.log.FatalFunc([](std::string_view) {}));
  }

  coordinator::operations::StartRequest Request() {
    coordinator::operations::StartRequest r;
    r.Source = "cluster0";
    r.Destination = "cluster1";
    // Without a verifier unless a case sets its own: the verifier's counts are null then.
    r.Verification = coordinator::operations::VerificationOptions{.Enabled = false};
    return r;
  }

  // A started migration with a few counts to report.
  std::unique_ptr<Kelvane> Started(coordinator::operations::StartRequest req, std::shared_ptr<Verifier> verifier = nullptr) {
    auto kl = Make(true, nullptr, std::move(verifier));
    // InitializeAndRun has to come before Start. The checks are EXPECT because the ASSERT forms
    // need a function returning void, so after a failed start the caller still receives the
    // instance.
    LabeledError err = kl->InitializeAndRun(Ctx(*kl));
    EXPECT_FALSE(err) << err.Error();
    err = kl->Start(Ctx(*kl), std::move(req));
    EXPECT_FALSE(err) << err.Error();
    return kl;
  }
  std::unique_ptr<Kelvane> Started() { return Started(Request()); }

  // The one event of that name, once it arrived.
  json Only(const std::string& name) {
    // Waiting comes first because sending happens on another thread. The size check then catches a
    // duplicate that has already arrived. If nothing came, null JSON is returned instead of
    // calling back() on an empty list, and the caller's property checks fail without a crash.
    EXPECT_TRUE(analytics.WaitForEvents(name, 1)) << name;
    auto events = analytics.EventsNamed(name);
    EXPECT_EQ(events.size(), 1u) << name;
    return events.empty() ? json() : events.back().properties;
  }

  // The debug line of an event that was not sent.
  std::vector<std::string> FailureCauses(const std::string& label) {
    // The label here is the short one of SharedEventLabel, not the name the double receives: the
    // heartbeat is "heartbeat" in this line but "Sent heartbeat" as an event. The wording must
    // match the logged line exactly, or the result is empty and checks for "no failure" pass for
    // nothing.
    const std::string prefix = "Could not send the following telemetry event, but it will not affect sync "
                               "functionality. EventName: " + label + ", cause: ";
    std::vector<std::string> out;
    for (const auto& l : lc.Lines()) {
      std::string msg = l.value("message", "");
      // Searching backwards from position 0 can match only at the start of the message, so this is
      // a prefix test; what follows the prefix is the cause.
      if (msg.rfind(prefix, 0) == 0) {
        EXPECT_EQ(l.value("level", ""), "debug");
        out.push_back(msg.substr(prefix.size()));
      }
    }
    return out;
  }

  // Reads the state inside the callback and copies the text out, so no pointer into the synced
  // metadata is kept once the call has returned.
  std::string SessionUUID(Kelvane& kl) {
    std::string out;
    kl.Record().GetSyncedMetaData()->CallWithReadData(
        [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
          out = gs->SessionUUID.String();
        });
    return out;
  }

  access::testing::LoggedCtx lc;
  testsupport::AnalyticsDouble analytics;
  std::unique_ptr<testsupport::Clusters> clusters;
  // The partitions the events' instance owns: none.
  coordinator::owned_partitions::OwnedPartitions owned;
};

TEST_F(UsageEventsTest, SharedEventsCarryTheirPropertiesAndNothingMore) {
  auto kl = Started();
  ASSERT_TRUE(analytics.WaitForEvents("Started sync or migration", 1));
  // Reported as num_total_events_applied. It differs from the received total of 8 set up below, so
  // the two properties cannot be swapped unnoticed.
  kl->Record().GetStats()->AddTotalEventsApplied(5);
  kl->Record().GetSyncedMetaData()->CallWithWriteData(
      [](state::resumedata::ResumeData* rd, state::globalstate::GlobalState*, auto*) {
        rd->CRUDEventsReceivedPerOpType = state::resumedata::EventsPerOpType{{"insert", 3}, {"update", 2}};
        rd->DDLEventsReceivedPerOpType = state::resumedata::EventsPerOpType{{"update", 4}, {"create", 1}};
      });
  const LabeledError failure = labelederror::New("the copy broke", {labelederror::NonTransientError});

  struct Case {
    std::string name;
    std::function<void(Kelvane&, const opcontext::C&)> send;
    bool withCopiedBytes;
    std::set<std::string> extra;
  };
  // One row per shared event: its name at the double, how to send it, whether it carries
  // estimated_copied_bytes, and the keys it has beyond the common ones. "Allowed writes to
  // destination" has a test of its own because it needs a commit timestamp first.
  const std::vector<Case> cases = {
      {"Entered collection copy", [this](Kelvane& k, const opcontext::C& c) { Events(k).sendEnteredCCEvent(c); }, true,
       {"estimated_total_bytes", "num_collections", "num_src_indexes",
        "collated_collection_with_potential_string_id_exists"}},
      {"Entered change event application and can commit",
       [this](Kelvane& k, const opcontext::C& c) { Events(k).sendEnteredCEAEvent(c); }, true, {}},
      {"Sent heartbeat", [this](Kelvane& k, const opcontext::C& c) { Events(k).sendHeartbeatEvent(c); }, true, {}},
      {"Paused", [this](Kelvane& k, const opcontext::C& c) { Events(k).sendPausedEvent(c); }, true, {}},
      {"Resumed", [this](Kelvane& k, const opcontext::C& c) { Events(k).sendResumedEvent(c); }, true, {}},
      {"Exited with error", [&, this](Kelvane& k, const opcontext::C& c) { Events(k).sendExitedWithErrorEvent(c, failure); }, true,
       {"error_message", "error_labels"}},
      {"Started committing to destination", [this](Kelvane& k, const opcontext::C& c) { Events(k).sendStartedCommitEvent(c); },
       false, {}},
      {"Committed", [this](Kelvane& k, const opcontext::C& c) { Events(k).sendCommittedEvent(c); }, false, {}},
      {"Reversed", [this](Kelvane& k, const opcontext::C& c) { Events(k).sendReversedEvent(c); }, false, {}},
  };
  const std::string session = SessionUUID(*kl);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send(*kl, Ctx(*kl));
    ASSERT_TRUE(analytics.WaitForEvents(c.name, 1));
    auto events = analytics.EventsNamed(c.name);
    ASSERT_EQ(events.size(), 1u);
    const auto& ev = events[0];
    // The sender is identified by the process UUID; the session UUID travels separately, as a
    // property.
    EXPECT_EQ(ev.anonymousId, kl->Record().GetProcessUUID().String());
    EXPECT_EQ(ev.writeKey, "testWriteKey");
    const json& p = ev.properties;

    std::set<std::string> want = sharedKeys();
    if (c.withCopiedBytes) want.insert("estimated_copied_bytes");
    want.insert(c.extra.begin(), c.extra.end());
    // Comparing whole sets fails on a missing key as well as on an added one. A new property on a
    // shared event therefore has to be entered in sharedKeys() or in the row's extra keys.
    EXPECT_EQ(keysOf(p), want);

    EXPECT_EQ(p["kl_id"], "coordinator");
    EXPECT_EQ(p["kl_coordinator_id"], "coordinator");
    EXPECT_EQ(p["session_uuid"], session);
    EXPECT_EQ(p["orchestrator"], "noOrchestrator");
    EXPECT_EQ(p["vantor_live_migrate_id"], "lm-7");
    EXPECT_EQ(p["src_cluster_id"], kl->Record().ClusterIds().Src.Hex());
    EXPECT_EQ(p["dst_cluster_id"], kl->Record().ClusterIds().Dst.Hex());
    // Guards against both ids being read from the same cluster, which the two checks above would
    // miss if the record itself held one id twice.
    EXPECT_NE(p["src_cluster_id"], p["dst_cluster_id"]);
    EXPECT_EQ(p["src_is_vantor"], false);
    EXPECT_TRUE(p["src_estimated_num_writes"].is_number_integer());
    EXPECT_TRUE(p["dst_num_writes"].is_number_integer());
    EXPECT_EQ(p["num_total_events_applied"], 5);
    // The union of both counts, the definition-event count winning for a type in both.
    EXPECT_EQ(p["num_total_events_received_per_optype"], json({{"create", 1}, {"insert", 3}, {"update", 4}}));
    // The total is taken over the merged map: create 1 + insert 3 + update 4 = 8. The 2 updates of
    // the CRUD map are replaced by the 4 of the other map; adding both maps up would give 10.
    EXPECT_EQ(p["num_total_events_received"], 8);
    // Request() turns verification off, so there is no verifier to ask. The key is still sent,
    // with null as its value, as the key comparison above requires.
    EXPECT_TRUE(p["srcHashedDocumentCount"].is_null());
    if (c.withCopiedBytes) {
      // No partitions were assigned to this instance.
      EXPECT_EQ(p["estimated_copied_bytes"], 0);
    }
  }
  json exited = analytics.EventsNamed("Exited with error")[0].properties;
  EXPECT_EQ(exited["error_message"], "the copy broke");
  EXPECT_EQ(exited["error_labels"], json::array({"nonTransientError"}));
  EXPECT_TRUE(FailureCauses("heartbeat").empty());

  // Counts whose sum passes 32 bits are summed without wrapping.
  kl->Record().GetSyncedMetaData()->CallWithWriteData([](state::resumedata::ResumeData* rd,
                                                         state::globalstate::GlobalState*, auto*) {
    // Each count fits an unsigned 32-bit integer, whose largest value is 4294967295, but the sum
    // does not: a 32-bit total would wrap from 5000000000 to 705032704.
    rd->CRUDEventsReceivedPerOpType = state::resumedata::EventsPerOpType{{"insert", 4000000000u}, {"delete", 1000000000u}};
    // With this map absent, the total must come from the other one alone.
    rd->DDLEventsReceivedPerOpType.reset();
  });
  Events(*kl).sendHeartbeatEvent(Ctx(*kl));
  // The table above already sent one heartbeat, so this is the second and is found at index 1.
  ASSERT_TRUE(analytics.WaitForEvents("Sent heartbeat", 2));
  EXPECT_EQ(analytics.EventsNamed("Sent heartbeat")[1].properties["num_total_events_received"], 5000000000LL);

  // 11 lies just past the last kind, 10. This function is called directly because it hands its
  // error back, which lets the test compare the text.
  LabeledError err = Events(*kl).sendSharedEventWithErrMsg(Ctx(*kl), static_cast<usage::SharedEventType>(11), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "failed to get telemetry shared event type as it is invalid");
}

// A verifier that only reports fixed progress.
class countingVerifier final : public Verifier {
 public:
  std::pair<std::shared_ptr<const VerificationResult>, LabeledError> GenerateResult(
      const opcontext::C&, const bp::Timestamp&, const bp::Timestamp&) override {
    // No test with this verifier asks for a verdict; if one did, it would get an error and not a
    // null result that looks like success.
    return {nullptr, labelederror::New("not used")};
  }
  std::pair<VerifierProgress, VerifierProgress> Progress() const override {
    VerifierProgress src, dst;
    // The four numbers all differ, so a swap of source and destination, or of estimated and
    // hashed, shows up in the event.
    src.EstimatedDocumentCount = 100;
    src.HashedDocumentCount = 40;
    dst.EstimatedDocumentCount = 90;
    dst.HashedDocumentCount = 30;
    return {src, dst};
  }
  LabeledError Run(const opcontext::C&) override { return nullptr; }
};

TEST_F(UsageEventsTest, AVerifierAddsItsDocumentCounts) {
  // The request still has verification turned off; the counts come from the verifier handed in
  // through the settings.
  auto kl = Started(Request(), std::make_shared<countingVerifier>());
  Events(*kl).sendPausedEvent(Ctx(*kl));
  json p = Only("Paused");
  EXPECT_EQ(p["srcEstimatedDocumentCount"], 100);
  EXPECT_EQ(p["dstEstimatedDocumentCount"], 90);
  EXPECT_EQ(p["srcHashedDocumentCount"], 40);
  EXPECT_EQ(p["dstHashedDocumentCount"], 30);
}

TEST_F(UsageEventsTest, WriteCountersAreTheServersInsertsUpdatesAndDeletes) {
  auto kl = Started();
  // The first heartbeat fixes the starting point. Comparing the difference makes earlier writes to
  // the source irrelevant, but any other write to it between the two heartbeats would change the
  // result.
  Events(*kl).sendHeartbeatEvent(Ctx(*kl));
  json before = Only("Sent heartbeat");
  usageRun(*clusters->source, "shop",
           R"({"insert": "orders", "documents": [{"_id": 1}, {"_id": 2}, {"_id": 3}]})");
  usageRun(*clusters->source, "shop", R"({"update": "orders", "updates": [{"q": {"_id": 1}, "u": {"$set": {"a": 1}}}]})");
  usageRun(*clusters->source, "shop", R"({"delete": "orders", "deletes": [{"q": {"_id": 2}, "limit": 1}]})");
  usageRun(*clusters->source, "shop", R"({"find": "orders", "filter": {}})");
  Events(*kl).sendHeartbeatEvent(Ctx(*kl));
  ASSERT_TRUE(analytics.WaitForEvents("Sent heartbeat", 2));
  json after = analytics.EventsNamed("Sent heartbeat")[1].properties;
  // Reads are not writes.
  EXPECT_EQ(after["src_estimated_num_writes"].get<int64_t>() - before["src_estimated_num_writes"].get<int64_t>(), 5);
}

TEST_F(UsageEventsTest, UnreadableWriteCountersStopEveryEventButTheExitedOne) {
  struct Case {
    std::string failing;  // "source" or "destination"
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"source", "failed to get num writes on source: could not decode the serverStatus response"},
      {"destination", "failed to get num writes on dst: could not decode the serverStatus response"},
  };
  auto kl = Started();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // Starts the log afresh for this case. Both cases run against the same instance and log the
    // same heartbeat label, so without the mark the second would find two causes where one is
    // expected.
    lc.Mark();
    testsupport::Cluster& failing = c.failing == "source" ? *clusters->source : *clusters->destination;
    // 8000 is not a transient error: no retry hides it.
    ASSERT_TRUE(failing.FailCommand({"serverStatus"}, bp::D{{"errorCode", int32_t{8000}}}, -1).ok());
    // The double keeps the events of the earlier case, so both counts are taken before sending and
    // compared relative to these values.
    const size_t exitedBefore = analytics.EventsNamed("Exited with error").size();
    const size_t heartbeatsBefore = analytics.EventsNamed("Sent heartbeat").size();
    Events(*kl).sendHeartbeatEvent(Ctx(*kl));
    Events(*kl).sendExitedWithErrorEvent(Ctx(*kl), labelederror::New("the replay broke"));
    ASSERT_TRUE(analytics.WaitForEvents("Exited with error", exitedBefore + 1));
    failing.ClearFailPoints();

    // One sending thread sends in order: a heartbeat tracked before the exited event would be here by now.
    EXPECT_EQ(analytics.EventsNamed("Sent heartbeat").size(), heartbeatsBefore);
    auto causes = FailureCauses("heartbeat");
    ASSERT_EQ(causes.size(), 1u);
    // Only the beginning is fixed here; the text of the underlying error may follow it.
    EXPECT_THAT(causes[0], ::testing::StartsWith(c.cause));

    json exited = analytics.EventsNamed("Exited with error").back().properties;
    EXPECT_EQ(exited["error_message"], "the replay broke");
    // Each side is read on its own: with the source failing, its counter is null while the
    // destination's is still reported, and the other way round.
    EXPECT_EQ(exited["src_estimated_num_writes"].is_null(), c.failing == "source");
    EXPECT_EQ(exited["dst_num_writes"].is_null(), c.failing == "destination");
    // is_null() above cannot tell a null from a missing key, because operator[] on a non-const
    // object inserts a null for a key it does not find. This needs its own check for the key, and
    // it holds in both cases.
    EXPECT_TRUE(exited.contains("src_estimated_num_writes"));
  }
}

TEST_F(UsageEventsTest, AllowedWritesReportsTheSourceAtTheCommitTimestamp) {
  usageRun(*clusters->source, "shop", R"({"insert": "orders", "documents": [{"_id": 1, "item": "pen"}]})");
  usageRun(*clusters->source, "shop", R"({"insert": "items", "documents": [{"_id": 1}, {"_id": 2}]})");
  // A collection without documents, which must be counted too: orders, items and people make the 3
  // expected below.
  usageRun(*clusters->source, "crm", R"({"create": "people"})");
  auto kl = Started();

  // No commit timestamp yet: nothing is sent, a debug line says why.
  Events(*kl).sendAllowedDstWritesEvent(Ctx(*kl));
  // Read without waiting, since the debug line is logged by the time the send call returns. Note
  // that this label says "on destination" while the event is named "Allowed writes to
  // destination".
  EXPECT_EQ(FailureCauses("allowed writes on destination"),
            std::vector<std::string>{"failed to get commitTs since it is nil."});

  kl->Record().GetSyncedMetaData()->CallWithWriteData(
      [](state::resumedata::ResumeData*, state::globalstate::GlobalState* gs, auto*) {
        // The stream's start timestamp stands in for a real commit timestamp. It was taken when
        // the migration started, after the writes above, so a read at that time finds all three
        // collections.
        gs->ChangeStreamCommitTs = gs->ChangeStreamStartAtTs;
      });
  Events(*kl).sendAllowedDstWritesEvent(Ctx(*kl));
  json p = Only("Allowed writes to destination");
  EXPECT_EQ(p["num_collections"], 3);
  EXPECT_GT(p["estimated_total_bytes"].get<int64_t>(), 0);
  EXPECT_FALSE(p.contains("estimated_copied_bytes"));
}

TEST_F(UsageEventsTest, StartedEventReadsBothClustersAndRedactsWhatIsPrivate) {
  // The two versions must differ here; between equal clusters, a source value reported under a
  // destination key would go unnoticed.
  StartClusters({}, {.version = "7.0.13"});
  coordinator::operations::StartRequest req = Request();
  publicapi::NamespaceFilterEntry include;
  include.Database = "secretdb";
  include.Collections = std::vector<std::string>{"secretcoll"};
  req.IncludeNamespaces = std::vector<publicapi::NamespaceFilterEntry>{include};
  usageRun(*clusters->source, "secretdb", R"({"create": "secretcoll"})");
  auto kl = Started(req);
  json p = Only("Started sync or migration");

  EXPECT_EQ(p["kl_id"], "coordinator");
  EXPECT_EQ(p["kl_coordinator_id"], "coordinator");
  EXPECT_EQ(p["session_uuid"], SessionUUID(*kl));
  EXPECT_EQ(p["src_version"], "6.0");
  // The patch number is dropped: 7.0.13 is reported as 7.0.
  EXPECT_EQ(p["dst_version"], "7.0");
  // Each cluster's own feature compatibility version.
  EXPECT_EQ(p["src_fcv"], "6.0");
  EXPECT_EQ(p["dst_fcv"], "7.0");
  EXPECT_EQ(p["src_node_type"], "replset");
  EXPECT_EQ(p["dst_node_type"], "replset");
  EXPECT_EQ(p["src_num_shards"], 0);
  // A replica set has no shards, hence 0 above, and appears in this map as a single entry under
  // "replset" with its number of members.
  EXPECT_EQ(p["src_rs_num_members_map"], json({{"replset", 1}}));
  EXPECT_EQ(p["src_cluster_id"], kl->Record().ClusterIds().Src.Hex());
  EXPECT_TRUE(p["src_estimated_num_writes"].is_number_integer());
  EXPECT_EQ(p["src_client_options"]["write_concern"]["w"], "majority");
  for (const char* side : {"src_redacted_host_info", "dst_redacted_host_info"}) {
    SCOPED_TRACE(side);
    EXPECT_EQ(keysOf(p[side]), (std::set<std::string>{"System", "Os", "Extra"}));
    EXPECT_EQ(p[side]["System"]["hostname"], "<REDACTED>");
    EXPECT_TRUE(p[side]["System"].contains("numCores"));
  }
  const std::string request = p["start_request"].dump();
  EXPECT_THAT(request, HasSubstr("<DB names are REDACTED>"));
  // "secret" is part of both the database and the collection name, so one search covers both.
  EXPECT_THAT(request, ::testing::Not(HasSubstr("secret")));

  // The buffer is zeroed and one byte is held back from the call, so the text ends in a null even
  // if a long host name is cut off.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::vector<std::string> texts;
  // Walks nested values as well, so the host information, client options and start request are all
  // searched, not just the top level.
  collectStrings(p, texts);
  for (const std::string& t : texts) {
    EXPECT_NE(t, host);
    EXPECT_THAT(t, ::testing::Not(HasSubstr("quarndb://")));
  }
}

TEST_F(UsageEventsTest, InitializedEventDescribesTheProcessWithoutItsConnectionStrings) {
  auto kl = Make();
  // Start is not called: this event belongs to initialization. That is why its keys speak of
  // cluster0 and cluster1 and have no session, source or destination.
  ASSERT_FALSE(kl->InitializeAndRun(Ctx(*kl)));
  json p = Only("Initialized");
  EXPECT_EQ(keysOf(p), (std::set<std::string>{"kl_id", "kl_version", "kl_redacted_options", "kl_platform",
                                              "kl_total_memory", "kl_free_memory", "kl_num_cpus", "orchestrator",
                                              "cluster0_id", "cluster0_hostnames", "cluster1_hostnames",
                                              "cluster1_id", "migration_name", "vantor_live_migrate_id"}));
  const json& o = p["kl_redacted_options"];
  EXPECT_EQ(o["Cluster0"], "<REDACTED>");
  EXPECT_EQ(o["Cluster1"], "<REDACTED>");
  EXPECT_EQ(o["ID"], "coordinator");
  EXPECT_EQ(o["RetryDurationLimit"], 1000000000);
  // Options that were not set appear as null instead of being left out, so the shape of the object
  // stays the same.
  EXPECT_TRUE(o["LogPath"].is_null());
  EXPECT_TRUE(o["OplogRolloverResilienceInterval"].is_null());
  EXPECT_EQ(o["HiddenFlags"]["VantorLiveMigrateID"], "lm-7");
  EXPECT_EQ(p["kl_platform"]["Name"], "ubuntu2004");
  EXPECT_GT(p["kl_num_cpus"].get<int>(), 0);
  EXPECT_GT(p["kl_total_memory"].get<uint64_t>(), 0u);
  EXPECT_LE(p["kl_free_memory"].get<uint64_t>(), p["kl_total_memory"].get<uint64_t>());
  // The hosts are reported in the form RedactConnString gives. The search at the end of this test
  // covers these values too, so that form must not contain the connection scheme.
  EXPECT_EQ(p["cluster0_hostnames"], access::connect::RedactConnString(clusters->source->ConnectionString()));
  EXPECT_EQ(p["cluster1_hostnames"], access::connect::RedactConnString(clusters->destination->ConnectionString()));
  EXPECT_EQ(p["cluster0_id"], kl->Record().ClusterIds().Cluster0.Hex());
  EXPECT_NE(p["cluster0_id"], p["cluster1_id"]);
  EXPECT_EQ(p["orchestrator"], "noOrchestrator");
  std::vector<std::string> texts;
  collectStrings(p, texts);
  for (const std::string& t : texts) EXPECT_THAT(t, ::testing::Not(HasSubstr("quarndb://")));
}

TEST_F(UsageEventsTest, AReplicationTaskThatFailsReportsItsError) {
  // The machine returns this error as soon as it runs. Start still succeeds, because the failure
  // happens in the replication task, and the event arrives without the test sending it.
  auto kl = Make(true, std::make_shared<usagePhases>(labelederror::New("copy failed", {labelederror::VerifierError})));
  ASSERT_FALSE(kl->InitializeAndRun(Ctx(*kl)));
  ASSERT_FALSE(kl->Start(Ctx(*kl), Request()));
  json p = Only("Exited with error");
  EXPECT_EQ(p["error_message"], "copy failed");
  EXPECT_EQ(p["error_labels"], json::array({"verifierError"}));
}

TEST_F(UsageEventsTest, DisabledTelemetryStillReadsButSendsNothing) {
  auto kl = Make(/*telemetry=*/false);
  ASSERT_FALSE(kl->InitializeAndRun(Ctx(*kl)));
  ASSERT_FALSE(kl->Start(Ctx(*kl), Request()));
  // Both counts are taken after the start so that its own reads are not mixed with those of the
  // two events below.
  const size_t statusReads = clusters->source->Received("serverStatus").size();
  const size_t hostInfoReads = clusters->source->Received("hostInfo").size();
  EXPECT_GT(hostInfoReads, 0u);  // the started event's
  Events(*kl).sendHeartbeatEvent(Ctx(*kl));
  Events(*kl).sendCommittedEvent(Ctx(*kl));
  // One read of the source's counters for each of the two events: the properties are gathered even
  // though nothing will be sent.
  EXPECT_EQ(clusters->source->Received("serverStatus").size(), statusReads + 2);
  // Covers the whole run, including the events of initialization and start, not just the two sent
  // above.
  EXPECT_EQ(analytics.RequestCount(), 0u);
  EXPECT_TRUE(FailureCauses("heartbeat").empty());
}

// ---- The host information of a reply ----------------------------------------------------------------------

TEST(RedactedHostInfo, RepliesAreDecodedAndTheHostNameReplaced) {
  struct Case {
    std::string reply;
    std::string error;  // empty: decoded
    json system;
  };
  const std::vector<Case> cases = {
      {R"({"system": {"hostname": "db1.internal", "numCores": 4}, "os": {"type": "Linux"}, "extra": {}, "ok": 1})",
       "", json({{"hostname", "<REDACTED>"}, {"numCores", 4}})},
      // Parts are matched without regard to case.
      {R"({"System": {"hostname": "db2.internal"}, "OS": {"type": "Linux"}})", "", json({{"hostname", "<REDACTED>"}})},
      // A reply without the system part cannot slip a host name in later.
      {R"({"os": {"type": "Linux"}})", "", json({{"hostname", "<REDACTED>"}})},
      {R"({"system": "db3.internal"})", "could not decode the hostInfo response: the system part is not a document",
       json()},
      {R"({"extra": [1, 2]})", "could not decode the hostInfo response: the extra part is not a document", json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Turns the JSON row into the binary form of a server reply, which is what the function takes.
    auto bytes = quarn::bson::Marshal(usageDoc(c.reply));
    ASSERT_TRUE(bytes.ok());
    auto [info, err] = usage::RedactHostInfoReply(quarn::bson::Raw(std::move(bytes).value()));
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), c.error);
      // A row that expects an error has no decoded information to compare.
      continue;
    }
    ASSERT_FALSE(err) << err.Error();
    json out = json::parse(info.JSON());
    // The parts come out under fixed names whatever case the reply used, so "system" and "System"
    // are both found here. A reply without that part still gets one, holding only the placeholder.
    EXPECT_EQ(out["System"], c.system);
    EXPECT_EQ(out["Os"]["type"], "Linux") << out.dump();
    EXPECT_THAT(out.dump(), ::testing::Not(HasSubstr(".internal")));
  }
}

TEST(UsageEventLabels, EveryKindHasItsShortNameAndOthersNone) {
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "allowed writes on destination"}, {2, "committed"}, {3, "entered collection copy"},
      {4, "entered change event application"}, {5, "exited with error"}, {6, "heartbeat"}, {7, "paused"},
      {8, "resumed"}, {9, "started commit"}, {10, "reversed"}, {0, ""}, {11, ""}};
  // The numbers are pinned on purpose of the check: reordering the kinds fails here. 0 and 11 lie
  // just outside the valid range on either side and must give an empty label.
  for (const auto& [n, label] : cases) {
    EXPECT_EQ(usage::SharedEventLabel(static_cast<usage::SharedEventType>(n)), label) << n;
  }
}

// The options' form in the initialized event, hidden values included, byte for byte: each value differs from
// its default and from the others, so a value under the wrong key, a key missing or one out of place shows.
TEST(OptionsJSON, HiddenValuesStandUnderTheirFieldNamesInTheRecordsOrder) {
  // Numbers follow the position of the field in the expected text: the 14th is "o14", the 16th is
  // 16, the 20th "/p20". A new hidden value therefore needs a place both here and in the expected
  // text.
  auto h = std::make_shared<flagvalues::HiddenFlagValues>();
  h->NumParallelPartitions = 1;
  h->NumInsertersPerPartition = 2;
  h->MaxNumDocsToSamplePerPartition = 3;
  h->PartitionSizeInBytes = 4;
  h->DocBufferMaxNumDocs = 5;
  h->DocBufferFlushBytes = 6;
  h->NumDocBuffersPerInserter = 7;
  h->PartitionCursorBatchSize = 8;
  h->NumEventApplierThreads = 9;
  // Durations are written in nanoseconds whatever unit they were set in: 10 ms becomes 10000000,
  // and the 13 s further down become 13000000000.
  h->CRUDEventBatchFlushInterval = std::chrono::milliseconds(10);
  h->CEAMaxMemoryGB = 11;
  h->ExplicitLoadLevelValue = 12;
  h->SlowOperationWarningThreshold = std::chrono::seconds(13);
  h->Orchestrator = "o14";
  h->AcceptRemoteAPIRequest = true;
  h->TransactionLifetimeLimitSeconds = 16;
  h->KelvaneSleepBeforeInitDuration = std::chrono::milliseconds(17);
  h->RetainAllMetadataAfterCommit = true;
  h->SkipSrcAndDstVersionsCheck = true;
  h->FatalLogPath = "/p20";
  h->VantorLiveMigrateID = "id21";
  h->VerifierNumInitialHashers = 22;
  h->SyncStartDelay = std::chrono::seconds(23);
  h->Pre60GA = true;
  h->VerifierV2Test = true;
  h->DispatcherCheckpointIntervalSecs = 26;
  h->VerifierVerbosity = "warn";
  h->BaseMemoryRequirementGB = 28;
  // 0.25 has an exact binary form, so it prints as the same digits and suits a comparison byte for
  // byte.
  h->VerifierMemoryRateGBPerMillionDocs = 0.25;
  h->DisableVerification = true;
  options::Options opts;
  // These two come out unchanged here; the redaction of connection strings is checked in the
  // initialized-event test. The options left alone show their defaults: empty text, 0, false, or
  // null for those without a value.
  opts.Cluster0 = "c0";
  opts.Cluster1 = "c1";
  opts.HiddenFlags = h;
  EXPECT_EQ(
      usage::OptionsJSON(opts),
      R"({"Cluster0":"c0","Cluster1":"c1","Verbosity":"","LogPath":null,"Port":0,"PprofPort":0,"ID":"",)"
      R"("IsMultipleReplicatorConfiguration":false,"RetryDurationLimit":0,"RetryRandomly":false,)"
      R"("DisableTelemetry":false,"HiddenFlags":{"NumParallelPartitions":1,"NumInsertersPerPartition":2,)"
      R"("MaxNumDocsToSamplePerPartition":3,"PartitionSizeInBytes":4,"DocBufferMaxNumDocs":5,)"
      R"("DocBufferFlushBytes":6,"NumDocBuffersPerInserter":7,"PartitionCursorBatchSize":8,)"
      R"("NumEventApplierThreads":9,"CRUDEventBatchFlushInterval":10000000,"CEAMaxMemoryGB":11,)"
      R"("ExplicitLoadLevelValue":12,"SlowOperationWarningThreshold":13000000000,"Orchestrator":"o14",)"
      R"("AcceptRemoteAPIRequest":true,"TransactionLifetimeLimitSeconds":16,)"
      R"("KelvaneSleepBeforeInitDuration":17000000,"RetainAllMetadataAfterCommit":true,)"
      R"("SkipSrcAndDstVersionsCheck":true,"FatalLogPath":"/p20","VantorLiveMigrateID":"id21",)"
      R"("VerifierNumInitialHashers":22,"SyncStartDelay":23000000000,"Pre60GA":true,"VerifierV2Test":true,)"
      R"("DispatcherCheckpointIntervalSecs":26,"VerifierVerbosity":"warn","BaseMemoryRequirementGB":28,)"
      R"("VerifierMemoryRateGBPerMillionDocs":0.25,"DisableVerification":true},"MigrationName":"",)"
      R"("OplogRolloverResilienceInterval":null})");
}

}  // namespace
}  // namespace kelvane::coordinator::usage
