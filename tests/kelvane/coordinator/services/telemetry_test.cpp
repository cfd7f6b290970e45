/*
 * Checks that telemetry events turn into the right properties and reach an HTTP analytics service
 * without ever disturbing the migration. An event goes from its struct to JSON, through Track into
 * a queue, and from there a sender thread posts it; Connect has to come first. Several tests use a
 * local HTTP stub in place of the service, including one that holds requests to show that neither
 * reconnecting nor closing waits for an answer. Client option summaries and platform detection are
 * covered too.
 */
#include "kelvane/coordinator/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/thread.h"
#include "kelvane/coordinator/platform/platform.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"
#include "quarn-driver/writeconcern/writeconcern.h"
#include "testing/support/httpstub/httpstub.h"
#include "tests/kelvane/access/access_fixture.h"

namespace kelvane::telemetry {
namespace {

// Fills only some fields, so that one event shows both how set values and how unset ones are
// written.
PausedEvent pausedEvent() {
  PausedEvent e;
  e.KlID = "inst";
  e.SessionUUID = "5f1c0d8e-0000-4000-8000-000000000001";
  e.SrcEstimatedNumWrites = 12;
  e.NumTotalEventsApplied = 7;
  e.NumTotalEventsReceivedPerOptype = {{"insert", 3}};
  e.EstimatedCopiedBytes = 4096;
  return e;
}

TEST(Telemetry, PausedEventPropertiesAreFlat) {
  auto props = ConvertEventToSegmentProperties(pausedEvent());
  ASSERT_TRUE(props.ok());
  auto p = nlohmann::ordered_json::parse(*props);
  EXPECT_EQ(p["kl_id"], "inst");
  EXPECT_EQ(p["session_uuid"], "5f1c0d8e-0000-4000-8000-000000000001");
  EXPECT_EQ(p["src_estimated_num_writes"], 12);
  // An optional number that was not set appears as null and is not left out, so it can be told
  // from a real zero.
  EXPECT_TRUE(p["dst_num_writes"].is_null());
  EXPECT_EQ(p["num_total_events_applied"], 7);
  EXPECT_EQ(p["num_total_events_received_per_optype"]["insert"], 3);
  EXPECT_EQ(p["estimated_copied_bytes"], 4096);
  EXPECT_TRUE(p["srcHashedDocumentCount"].is_null());
  // The shared fields must stand beside the event's own and not inside a nested object. The map of
  // counts per operation type is the one object allowed.
  for (const auto& [k, v] : p.items()) EXPECT_FALSE(v.is_object() && k != "num_total_events_received_per_optype") << k;
  // The ordered JSON type keeps the keys as written, which is what makes these first and last
  // checks possible: shared fields begin, the event's own field ends.
  EXPECT_EQ(p.begin().key(), "kl_id");
  EXPECT_EQ((--p.end()).key(), "estimated_copied_bytes");
}

TEST(Telemetry, EventNamesAndExtraProperties) {
  EnteredCCEvent cc;
  cc.EstimatedTotalBytes = 10;
  cc.NumCollections = 2;
  cc.NumSrcIndexes = 3;
  cc.CollatedCollectionWithPotentialStringIdExists = true;
  auto ccProps = nlohmann::json::parse(ConvertEventToSegmentProperties(cc).value());
  EXPECT_EQ(ccProps["num_src_indexes"], 3);
  EXPECT_EQ(ccProps["collated_collection_with_potential_string_id_exists"], true);
  // Never set here, yet present: an event that has the field writes it even at its default value.
  EXPECT_TRUE(ccProps.contains("estimated_copied_bytes"));

  ExitedWithErrorEvent exited;
  exited.ErrorMessage = "boom";
  exited.ErrorLabels = {"nonTransientError"};
  auto exitedProps = nlohmann::json::parse(ConvertEventToSegmentProperties(exited).value());
  EXPECT_EQ(exitedProps["error_labels"], nlohmann::json::array({"nonTransientError"}));

  CommittedEvent committed;
  auto committedProps = nlohmann::json::parse(ConvertEventToSegmentProperties(committed).value());
  // This event has no such field, so the key must be missing altogether and not appear as zero.
  EXPECT_FALSE(committedProps.contains("estimated_copied_bytes"));

  EXPECT_EQ(cc.Name(), "Entered collection copy");
  EXPECT_EQ(EnteredCEAEvent().Name(), "Entered change event application and can commit");
  EXPECT_EQ(HeartbeatEvent().Name(), "Sent heartbeat");
  EXPECT_EQ(AllowedDstWritesEvent().Name(), "Allowed writes to destination");
  EXPECT_EQ(StartedCommitEvent().Name(), "Started committing to destination");
  EXPECT_EQ(StartedEvent().Name(), "Started sync or migration");
}

// The disabled variant accepts what the real client refuses, such as tracking before connecting or
// a null event, so callers need no special case when telemetry is off.
TEST(Telemetry, NoOperationSendsNothing) {
  NoOperationTelemetry t;
  auto e = pausedEvent();
  EXPECT_FALSE(t.Connect());
  EXPECT_FALSE(t.Track(&e));
  EXPECT_FALSE(t.Track(nullptr));
  // It starts no sender thread, even after a Connect.
  EXPECT_EQ(base::Thread::Count("telemetry-send"), 0);
}

// Runs the real client against a stub whose status a test can change, and offers waits because the
// sending happens on another thread.
class TelemetrySendTest : public ::testing::Test {
 protected:
  // An analytics service that holds every request until released.
  struct HeldService {
    // Read anew for each request, so clearing it affects the requests that arrive afterwards.
    std::atomic<bool> held{true};
    testsupport::HTTPStub stub{[this](const testsupport::HTTPExchange&) {
      return testsupport::HTTPReply{200, "{}", "application/json", held.load()};
    }};
    // Runs action on a thread of its own so that an action waiting for the held request can be told apart from
    // one that returns: the service is released only after the action returned, or after a bound against a hang.
    // Tells whether the action returned while the request was still held.
    bool ReturnsWhileHeld(const std::function<void()>& action) {
      std::atomic<bool> returned{false};
      std::thread runner([&] {
        action();
        returned = true;
      });
      // A bound well above what the action needs. Without it, an action that did wait for the
      // service would hang the test instead of failing it.
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!returned && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Has to be read before the release. Once the held request is let go, an action that was
      // waiting for it returns as well and could no longer be told apart.
      const bool returnedWhileHeld = returned.load();
      // Cleared before the release, so that a request arriving in between is answered at once and
      // not held with nobody left to release it.
      held = false;
      stub.Release();
      // The thread can end now even if the action was blocked, because the request it waited for
      // has been released. The references it uses stay valid until this join.
      runner.join();
      return returnedWhileHeld;
    }
  };

  AnalyticsSettings Settings() {
    AnalyticsSettings s;
    s.Endpoint = stub.URL();
    s.WriteKey = "testWriteKey";
    return s;
  }
  // Compares only the beginning of each message, so a changing error text at the end does no harm.
  // It polls without a limit: a line that never comes shows as a hanging test.
  void WaitForLine(const std::string& prefix) {
    for (;;) {
      for (const auto& l : lc.Lines()) {
        if (std::string(l.value("message", "")).rfind(prefix, 0) == 0) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Read by the stub when a request arrives, so a test can set it before it tracks anything.
  int status = 200;
  testsupport::HTTPStub stub{[this](const testsupport::HTTPExchange&) { return testsupport::HTTPReply{status, "{}"}; }};
  access::testing::LoggedCtx lc;
  quarnlib::uuid::UUID processUUID = quarnlib::uuid::New();
};

TEST_F(TelemetrySendTest, EventsAreSentOneByOne) {
  SegmentTelemetry t(lc.log, processUUID, Settings());
  auto e = pausedEvent();
  // Before Connect there is no client to queue the event in, so Track reports an error and nothing
  // is sent. The two requests counted below confirm that.
  EXPECT_EQ(t.Track(&e).Error(), "telemetry client must be initialized first");
  ASSERT_FALSE(t.Connect());
  EXPECT_EQ(t.Track(nullptr).Error(), "telemetry event cannot be nil");

  ResumedEvent resumed;
  ASSERT_FALSE(t.Track(&e));
  ASSERT_FALSE(t.Track(&resumed));
  // Track only queues, so its success says nothing about delivery. The requests must have arrived
  // before they are looked at.
  stub.WaitForRequests(2);
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> names;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/batch");
    // Basic authentication with the write key as user name and an empty password, which is why a
    // colon follows the key.
    EXPECT_EQ(r.header("Authorization"), "Basic " + base::Base64Encode("testWriteKey:"));
    auto body = nlohmann::json::parse(r.body);
    // Each event travels in a batch of its own, so two events make two requests.
    ASSERT_EQ(body["batch"].size(), 1u);
    const auto& m = body["batch"][0];
    EXPECT_EQ(m["type"], "track");
    EXPECT_EQ(m["anonymousId"], processUUID.String());
    names.push_back(m["event"]);
    if (m["event"] == "Paused") {
      EXPECT_EQ(m["properties"]["estimated_copied_bytes"], 4096);
    }
  }
  // The test asks for both events but not for an order of arrival, so the names are sorted before
  // comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Paused", "Resumed"}));
}

TEST_F(TelemetrySendTest, SendFailureIsOnlyLogged) {
  // The service now answers every request with a server error. Connect still succeeds, since the
  // status only matters once an event is sent.
  status = 500;
  SegmentTelemetry t(lc.log, processUUID, Settings());
  ASSERT_FALSE(t.Connect());
  auto e = pausedEvent();
  // The failure cannot be reported here: the event is merely queued, and the error appears later
  // in the log.
  ASSERT_FALSE(t.Track(&e));
  WaitForLine("Failed to collect telemetry. This will not affect sync functionality. Telemetry log: Segment failed to "
              "process telemetry event (error: ");
  for (const auto& l : lc.Lines()) {
    if (std::string(l.value("message", "")).find("Segment failed") != std::string::npos) {
      // At debug level a user with a blocked analytics service sees no warnings, while the message
      // still tells how to turn telemetry off.
      EXPECT_EQ(l["level"], "debug");
      EXPECT_NE(std::string(l["message"]).find("please use the --disableTelemetry flag"), std::string::npos);
    }
  }
}

TEST_F(TelemetrySendTest, ReconnectClosesThePreviousClient) {
  // Senders are counted against this starting value, so threads that already exist in the test
  // process do not matter.
  const int before = base::Thread::Count("telemetry-send");
  {
    SegmentTelemetry t(lc.log, processUUID, Settings());
    ASSERT_FALSE(t.Connect());
    ASSERT_FALSE(t.Connect());
    ASSERT_FALSE(t.Connect());
    // Three connects must leave one sender. More would mean that a replaced client had been left
    // running.
    EXPECT_EQ(base::Thread::Count("telemetry-send"), before + 1);
    auto e = pausedEvent();
    ASSERT_FALSE(t.Track(&e));
    // Also shows that the third client works, before the scope ends and destroys it.
    stub.WaitForRequests(1);
  }
  // Back to the starting count right after the scope, without polling: the destructor returns only
  // when the sender has ended.
  EXPECT_EQ(base::Thread::Count("telemetry-send"), before);

  AnalyticsSettings bad = Settings();
  // An endpoint with the wrong scheme is refused by Connect itself, before any event is tracked.
  bad.Endpoint = "ftp://127.0.0.1";
  SegmentTelemetry refused(lc.log, processUUID, bad);
  EXPECT_EQ(refused.Connect().Error(), "could not instantiate telemetry client: invalid endpoint \"ftp://127.0.0.1\"");
}

// A reconnect while the analytics service holds a request does not wait for it: the request is given up and
// the events still queued go out through the new client once the service answers again.
TEST_F(TelemetrySendTest, ReconnectDoesNotWaitForTheService) {
  HeldService hanging;
  AnalyticsSettings s = Settings();
  s.Endpoint = hanging.stub.URL();
  // With an hour allowed for each request, a quick return from Connect cannot be owed to a
  // timeout.
  s.RequestTimeout = std::chrono::hours(1);
  SegmentTelemetry t(lc.log, processUUID, s);
  ASSERT_FALSE(t.Connect());
  auto paused = pausedEvent();
  ResumedEvent resumed;
  ASSERT_FALSE(t.Track(&paused));
  // The first event must already be held by the service before the second is queued. Otherwise the
  // second could still be the one in flight.
  hanging.stub.WaitForRequests(1);
  ASSERT_FALSE(t.Track(&resumed));

  EXPECT_TRUE(hanging.ReturnsWhileHeld([&] { EXPECT_FALSE(t.Connect()); })) << "Connect waited for the analytics service";

  // The event queued behind the held one is sent by the new client.
  hanging.stub.WaitForRequests(2);
  auto reqs = hanging.stub.Requests();
  // At least two, since the test leaves open whether further requests follow. The second one must
  // carry the queued event.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["batch"][0]["event"], "Resumed");
}

// At shutdown the client sends what is queued only for its close budget: an analytics service that never answers
// must not hold the process's exit. The held request is cancelled and what is still queued is dropped.
TEST_F(TelemetrySendTest, ClosingGivesUpOnAServiceThatDoesNotAnswer) {
  HeldService hanging;
  AnalyticsSettings s = Settings();
  s.Endpoint = hanging.stub.URL();
  s.RequestTimeout = std::chrono::hours(1);
  // No time at all for the remaining queue, so closing has to cancel the held request and drop the
  // rest at once.
  s.CloseBudget = std::chrono::milliseconds(0);
  // Held by pointer so that the destructor can be run as the measured action.
  auto t = std::make_unique<SegmentTelemetry>(lc.log, processUUID, s);
  ASSERT_FALSE(t->Connect());
  auto paused = pausedEvent();
  ResumedEvent resumed;
  ASSERT_FALSE(t->Track(&paused));
  hanging.stub.WaitForRequests(1);
  // Stays queued behind the held request. It would be sent after the release if closing did not
  // drop it.
  ASSERT_FALSE(t->Track(&resumed));

  EXPECT_TRUE(hanging.ReturnsWhileHeld([&] { t.reset(); })) << "closing waited for the analytics service";
  // The event queued behind the held one was dropped, not sent.
  EXPECT_EQ(hanging.stub.Requests().size(), 1u);
}

TEST(Telemetry, ClientOptionsSummary) {
  auto withWC = std::make_shared<quarn::options::ClientOptions>();
  auto wc = std::make_shared<quarn::writeconcern::WriteConcern>();
  wc->W = std::string("majority");
  wc->Journal = true;
  wc->WTimeout = std::chrono::seconds(120);
  withWC->WriteConcern = wc;
  withWC->ReadConcern = std::make_shared<quarn::readconcern::ReadConcern>(quarn::readconcern::ReadConcern{"majority"});
  withWC->ReadPreference = quarn::readpref::Primary();
  // The client itself is null: the summary is taken from the options alone, so no connection is
  // needed.
  ClientOptions got = NewClientOptionsFromClient(access::handles::NewSourceClient(nullptr, withWC, {}, false));
  EXPECT_EQ(got.ReadPreference, "primary");
  EXPECT_EQ(got.ReadConcern, "majority");
  EXPECT_EQ(got.WriteConcern.W, "majority");
  EXPECT_TRUE(got.WriteConcern.J);
  // The 120 seconds are written as minutes and seconds, "2m0s".
  EXPECT_EQ(got.WriteConcern.Timeout, "2m0s");

  // Options with nothing set must give empty texts and false; the absent concerns and preference
  // must not be followed as pointers.
  ClientOptions none =
      NewClientOptionsFromClient(access::handles::NewSourceClient(nullptr, std::make_shared<quarn::options::ClientOptions>(), {}, false));
  EXPECT_EQ(none.WriteConcern.W, "");
  EXPECT_EQ(none.WriteConcern.Timeout, "");
  EXPECT_FALSE(none.WriteConcern.J);
  EXPECT_EQ(none.ReadPreference, "");
}

TEST(Platform, KernelNames) {
  struct Case {
    std::string kernel;
    std::string variant;  // empty: refused
  };
  // The newline that a system command leaves at the end is trimmed. Names starting with CYGWIN
  // count as Windows whatever follows, while "CYGWI" is one letter short. The comparison is
  // case-sensitive, so "linux" is refused.
  const std::vector<Case> cases = {
      {"Linux\n", "ubuntu2004"}, {"Darwin", "macos"}, {"CYGWIN_NT-10.0", "windows"}, {"CYGWIN", "windows"},
      {"CYGWI", ""},             {"FreeBSD", ""},     {"linux", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    auto p = platform::FromKernelName(c.kernel);
    if (c.variant.empty()) {
      ASSERT_FALSE(p.ok());
      // The message quotes the name as it was compared, that is, after trimming.
      EXPECT_EQ(p.error().Message(), "failed to detect local platform from kernel name " +
                                         base::Quote(c.kernel == "Linux\n" ? "Linux" : c.kernel));
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(p->variant(), c.variant);
  }
  auto local = platform::DetectLocal();
  ASSERT_TRUE(local.ok()) << local.error().Message();
  // Holds only where the tests run on a Linux kernel, which the mapping above turns into this
  // variant.
  EXPECT_EQ(local->Name, "ubuntu2004");
  EXPECT_EQ(local->ArtifactExtensions(), (std::vector<std::string>{"tgz", "tgz.sig"}));
  EXPECT_EQ(platform::GetByVariant("windows")->BinaryExt, ".exe");
  EXPECT_EQ(platform::GetByVariant("ubuntu2004-aarch64")->Arch, "aarch64");
  // The architecture is part of a variant's name only for some variants: the plain "ubuntu2004"
  // exists, and no entry has this longer name.
  EXPECT_FALSE(platform::GetByVariant("ubuntu2004-x86_64"));
  // Adding or removing a platform changes this count, so the number has to be updated with the
  // table.
  EXPECT_EQ(platform::platforms().size(), 12u);
}


// Every field of the shared properties set, each value its own, so that a key written from the wrong field, left
// out or out of place changes the bytes below.
template <typename E>
E filledShared() {
  E e;
  // The number in each value is the field's position among the shared keys, 1 for kl_id up to 20
  // for the last one, so a mismatch tells at once which field was used.
  e.KlID = "id1";
  e.KlVersion = "v2";
  e.KlCoordinatorID = "coord3";
  e.Orchestrator = "orch4";
  e.SessionUUID = "sess5";
  // Positions 6 and 7 are booleans and cannot carry a number. Opposite values still reveal the two
  // being swapped.
  e.SrcIsVantor = true;
  e.DstIsVantor = false;
  e.SrcEstimatedNumWrites = 8;
  e.DstNumWrites = 9;
  e.NumTotalEventsApplied = 10;
  e.NumTotalEventsReceived = 11;
  e.NumTotalEventsReceivedPerOptype = {{"insert", 12}};
  e.SrcClusterID = "sc13";
  e.DstClusterID = "dc14";
  e.MigrationName = "mig15";
  e.VantorLiveMigrateID = "lm16";
  e.SrcEstimatedDocumentCount = 17;
  e.DstEstimatedDocumentCount = 18;
  e.SrcHashedDocumentCount = 19;
  e.DstHashedDocumentCount = 20;
  return e;
}

// Compares whole strings and not parsed JSON, because parsing would hide a changed key order or a
// number written in another form. Renaming, moving or adding a property therefore breaks this test
// on purpose.
TEST(Telemetry, EveryEventsPropertiesByteForByte) {
  PausedEvent paused = filledShared<PausedEvent>();
  paused.EstimatedCopiedBytes = 21;
  CommittedEvent committed = filledShared<CommittedEvent>();
  EnteredCCEvent cc = filledShared<EnteredCCEvent>();
  cc.EstimatedCopiedBytes = 21;
  cc.EstimatedTotalBytes = 22;
  cc.NumCollections = 23;
  cc.NumSrcIndexes = 24;
  cc.CollatedCollectionWithPotentialStringIdExists = true;
  AllowedDstWritesEvent allowed = filledShared<AllowedDstWritesEvent>();
  allowed.EstimatedTotalBytes = 22;
  allowed.NumCollections = 23;
  ExitedWithErrorEvent exited = filledShared<ExitedWithErrorEvent>();
  exited.EstimatedCopiedBytes = 21;
  exited.ErrorMessage = "boom";
  exited.ErrorLabels = {"l1", "l2"};
  // Its own fields stay unset, which shows their defaults: zero copied bytes, an empty message and
  // null labels, not an empty list.
  ExitedWithErrorEvent unlabelled = filledShared<ExitedWithErrorEvent>();

  InitializedEvent init;
  init.KlID = "id1";
  init.KlVersion = "v2";
  // Text that is already JSON must be embedded as an object and not as a quoted string.
  init.KlRedactedOptionsJSON = R"({"a":1})";
  // Text that does not parse becomes null, so one bad value cannot make the whole event invalid.
  init.KlPlatformJSON = "not json";
  init.KlTotalMemory = 3;
  init.KlFreeMemory = 4;
  init.KlNumCPUs = 5;
  init.Orchestrator = "orch6";
  init.Cluster0ID = "c07";
  init.Cluster0Hostnames = "h08";
  init.Cluster1Hostnames = "h19";
  init.Cluster1ID = "c110";
  init.MigrationName = "mig11";
  init.VantorLiveMigrateID = "lm12";

  // The start request is left unset on purpose. The expected text below shows how its defaults
  // look, with null for each absent list or option.
  StartedEvent started;
  started.KlID = "id1";
  started.KlVersion = "v2";
  started.KlCoordinatorID = "coord3";
  started.Orchestrator = "orch4";
  started.SessionUUID = "sess5";
  started.SrcEstimatedNumWrites = 6;
  started.DstNumWrites = 7;
  started.SrcVersion = "sv8";
  started.DstVersion = "dv9";
  started.SrcFCV = "sf10";
  started.DstFCV = "df11";
  started.SrcIsVantor = true;
  started.SrcRedactedHostInfoJSON = R"({"System":{}})";
  started.SrcNodeType = "sn14";
  started.DstNodeType = "dn15";
  started.SrcNumShards = 16;
  started.DstNumShards = 17;
  // Set for the source only; the destination's map stays absent and must come out as null.
  started.SrcRsNumMembersMap = std::map<std::string, int64_t>{{"rs", 18}};
  started.SrcClusterID = "sc19";
  started.DstClusterID = "dc20";
  // The two sides have different options filled in, so a mix-up of source and destination would
  // show, as would an unset text that is not written as empty.
  started.SrcClientOptions.ReadPreference = "primary";
  started.SrcClientOptions.WriteConcern = {"majority", true, "1s"};
  started.DstClientOptions.ReadConcern = "local";
  started.MigrationName = "mig21";
  started.VantorLiveMigrateID = "lm22";

  // What every shared event begins with, filled as filledShared fills it.
  const std::string kShared =
      R"({"kl_id":"id1","kl_version":"v2","kl_coordinator_id":"coord3","orchestrator":"orch4",)"
      R"("session_uuid":"sess5","src_is_vantor":true,"dst_is_vantor":false,"src_estimated_num_writes":8,)"
      R"("dst_num_writes":9,"num_total_events_applied":10,"num_total_events_received":11,)"
      R"("num_total_events_received_per_optype":{"insert":12},"src_cluster_id":"sc13",)"
      R"("dst_cluster_id":"dc14","migration_name":"mig15","vantor_live_migrate_id":"lm16",)"
      R"("srcEstimatedDocumentCount":17,"dstEstimatedDocumentCount":18,"srcHashedDocumentCount":19,)"
      R"("dstHashedDocumentCount":20)";
  // The shared part has no closing brace, so each case adds its own keys and closes the object.
  // The initialized and started events have other leading fields and are spelled out in full.
  const std::pair<const Event*, std::string> cases[] = {
      {&paused, kShared + R"(,"estimated_copied_bytes":21})"},
      {&committed, kShared + "}"},
      {&cc, kShared + R"(,"estimated_copied_bytes":21,"estimated_total_bytes":22,"num_collections":23,)"
                      R"("num_src_indexes":24,"collated_collection_with_potential_string_id_exists":true})"},
      {&allowed, kShared + R"(,"estimated_total_bytes":22,"num_collections":23})"},
      {&exited, kShared + R"(,"estimated_copied_bytes":21,"error_message":"boom","error_labels":["l1","l2"]})"},
      {&unlabelled, kShared + R"(,"estimated_copied_bytes":0,"error_message":"","error_labels":null})"},
      {&init,
       R"({"kl_id":"id1","kl_version":"v2","kl_redacted_options":{"a":1},"kl_platform":null,)"
       R"("kl_total_memory":3,"kl_free_memory":4,"kl_num_cpus":5,"orchestrator":"orch6",)"
       R"("cluster0_id":"c07","cluster0_hostnames":"h08","cluster1_hostnames":"h19","cluster1_id":"c110",)"
       R"("migration_name":"mig11","vantor_live_migrate_id":"lm12"})"},
      {&started,
       R"({"kl_id":"id1","kl_version":"v2","kl_coordinator_id":"coord3","orchestrator":"orch4",)"
       R"("session_uuid":"sess5","start_request":{"source":"","destination":"","reversible":false,)"
       R"("enableUserWriteBlocking":false,"includeNamespaces":null,"excludeNamespaces":null,)"
       R"("buildIndexes":null,"supportOlderVersions":false,"destinationDataHandling":null,)"
       R"("document_filter_stats":null,"namespace_remap_stats":null,"verification":null},)"
       R"("src_estimated_num_writes":6,"dst_num_writes":7,"src_version":"sv8","dst_version":"dv9",)"
       R"("src_fcv":"sf10","dst_fcv":"df11","src_is_vantor":true,"dst_is_vantor":false,)"
       R"("src_redacted_host_info":{"System":{}},"dst_redacted_host_info":null,"src_node_type":"sn14",)"
       R"("dst_node_type":"dn15","src_num_shards":16,"dst_num_shards":17,)"
       R"("src_rs_num_members_map":{"rs":18},"dst_rs_num_members_map":null,"src_cluster_id":"sc19",)"
       R"("dst_cluster_id":"dc20","src_client_options":{"read_preference":"primary","read_concern":"",)"
       R"("write_concern":{"w":"majority","j":true,"timeout":"1s"}},)"
       R"("dst_client_options":{"read_preference":"","read_concern":"local","write_concern":{"w":"",)"
       R"("j":false,"timeout":""}},"migration_name":"mig21","vantor_live_migrate_id":"lm22"})"},
  };
  // The event's name is added to a failure, since the long strings alone are hard to tell apart.
  for (const auto& [event, want] : cases) EXPECT_EQ(event->JSON(), want) << event->Name();
}

}  // namespace
}  // namespace kelvane::telemetry
