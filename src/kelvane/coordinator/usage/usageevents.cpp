/*
 * Gathers figures about the process, the host and both clusters into telemetry events and hands
 * them to the sink held by the coordinator's record. The initialised and started events are each
 * assembled field by field in a function of their own. The other kinds share one path:
 * collectSharedParts fills the common properties, a row of kSharedEvents chooses the builder for
 * the kind, the builder adds what that kind needs, and track passes the finished event on. A step
 * that fails on the way drops the event, and the void senders turn that error into a debug log
 * line, so their callers never learn of it.
 */
#include "kelvane/coordinator/usage/usageevents.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>
#include <type_traits>
#include <variant>

#include "kelvane/access/connect/connect.h"
#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/config/build/build.h"
#include "kelvane/config/hiddenflags/hiddenflags.h"
#include "kelvane/coordinator/clientsetup/clientsetup.h"
#include "kelvane/coordinator/platform/platform.h"
#include "kelvane/coordinator/telemetry/telemetry.h"
#include "kelvane/prep/estimates/estimates.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane::coordinator::usage {

namespace {

using labelederror::LabeledError;
using ojson = nlohmann::ordered_json;
namespace bp = quarn::bson::primitive;

// A map in relaxed Extended JSON, as an object the event can embed; an unreadable map is an error.
std::pair<ojson, LabeledError> mapToJSON(const bp::M& m) {
  // The map goes through text and back so that it nests in the event as an object instead of a
  // quoted string. Relaxed form keeps ordinary numbers plain: a 64-bit 5 is written as 5, where
  // canonical form would give {"$numberLong":"5"}.
  auto text = quarn::bson::MarshalExtJSON(m, /*canonical=*/false, /*escapeHTML=*/false);
  if (!text.ok()) return {ojson(nullptr), labelederror::NewFromError(text.error())};
  // With exceptions off, a parse failure comes back as a discarded value, which has to be tested
  // before the value is used.
  ojson v = ojson::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return {ojson(nullptr), labelederror::New("the host information is not valid JSON")};
  return {std::move(v), nullptr};
}

// Durations enter the JSON as plain integers: 2 seconds becomes 2000000000.
int64_t nanos(std::chrono::nanoseconds d) { return d.count(); }

// The hidden values under their field names, in the record's order; durations as nanosecond counts.
ojson hiddenFlagsJSON(const flagvalues::HiddenFlagValues& h) {
  // An ordered object keeps its keys in the order of insertion, so the order of RecordFields is
  // the order in the text.
  ojson o = ojson::object();
  for (const auto& field : hiddenflags::RecordFields()) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // The branch is chosen at compile time for each type a field can hold. A duration has no
          // JSON form of its own and must become a count first, so 30 seconds is written as
          // 30000000000.
          if constexpr (std::is_same_v<V, std::chrono::nanoseconds>) {
            o[field.name] = nanos(v);
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            o[field.name] = std::string(v);
          } else {
            o[field.name] = v;
          }
        },
        field.read(h));
  }
  return o;
}

}  // namespace

// These labels appear in the debug log line about an event that was not sent; they are not the
// names sent to the service. EnteredCEA, for example, is "entered change event application" here,
// while the event's own Name() adds "and can commit". A new enumerator needs a case here as well
// as a row in kSharedEvents, otherwise its label is empty.
std::string_view SharedEventLabel(SharedEventType t) {
  switch (t) {
    case SharedEventType::AllowedDstWrites:
      return "allowed writes on destination";
    case SharedEventType::Committed:
      return "committed";
    case SharedEventType::EnteredCC:
      return "entered collection copy";
    case SharedEventType::EnteredCEA:
      return "entered change event application";
    case SharedEventType::ExitedWithError:
      return "exited with error";
    case SharedEventType::Heartbeat:
      return "heartbeat";
    case SharedEventType::Paused:
      return "paused";
    case SharedEventType::Resumed:
      return "resumed";
    case SharedEventType::StartedCommit:
      return "started commit";
    case SharedEventType::Reversed:
      return "reversed";
  }
  return "";
}

// A part that cannot be converted is written as null and its error is dropped, so one bad part
// does not cost the other two. The replace handler substitutes invalid UTF-8 in the text; the
// default handler would throw.
std::string RedactedHostInfo::JSON() const {
  ojson o = ojson::object();
  const std::pair<const char*, const bp::M*> parts[] = {{"System", &System}, {"Os", &Os}, {"Extra", &Extra}};
  for (const auto& [key, m] : parts) o[key] = mapToJSON(*m).first;
  return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Copies only the system, os and extra parts of the reply and ignores other elements. The result
// is all or nothing: an unreadable key or a matched part that is not a document fails the whole
// call, while a part that is absent leaves its map empty.
std::pair<RedactedHostInfo, LabeledError> RedactHostInfoReply(const quarn::bson::Raw& reply) {
  RedactedHostInfo out;
  auto elements = reply.Elements();
  if (!elements.ok()) {
    return {{}, labelederror::NewFromErrorWithMsg(elements.error(), "could not decode the hostInfo response")};
  }
  // The reply's parts are matched without regard to case, as a record decoder matches field names.
  const std::pair<std::string_view, bp::M*> parts[] = {{"system", &out.System}, {"os", &out.Os}, {"extra", &out.Extra}};
  for (const auto& el : *elements) {
    auto keyOK = el.KeyErr();
    if (!keyOK.ok()) {
      return {{}, labelederror::NewFromErrorWithMsg(keyOK.error(), "could not decode the hostInfo response")};
    }
    std::string key = *keyOK;
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [name, target] : parts) {
      if (key != name) continue;
      // Stays empty both when the value cannot be read and when it is not a document, so the two
      // cases end in the same error.
      std::optional<quarn::bson::Raw> doc;
      if (auto value = el.ValueErr(); value.ok()) doc = value->DocumentOK();
      if (!doc) {
        return {{}, labelederror::NewFromErrorWithMsg(
                        base::NewError(fmt::format("the {} part is not a document", name)),
                        "could not decode the hostInfo response")};
      }
      // If two keys match the same part, say "os" and then "OS", the later one replaces the
      // earlier, and nothing of the first remains.
      target->clear();
      if (base::Status st = quarn::bson::Unmarshal(doc->bytes(), *target); !st.ok()) {
        return {{}, labelederror::NewFromErrorWithMsg(st.error(), "could not decode the hostInfo response")};
      }
    }
  }
  // Set even when the reply had no host name, so that no later reading can add the real one.
  out.System["hostname"] = std::string(kRedacted);
  return {std::move(out), nullptr};
}

// Runs hostInfo on the admin database under the retryer, then decodes the reply once the retries
// are over. A reply that cannot be decoded is therefore not asked for again.
std::pair<RedactedHostInfo, LabeledError> GetRedactedHostInfoForTelemetry(const opcontext::C& ctx,
                                                                          const access::handles::UnsafeClient& client,
                                                                          const retry::Retryer& retryer) {
  quarn::bson::Raw reply;
  access::handles::UnsafeDatabase admin = client.UnsafeDatabase("admin");
  LabeledError err = retryer.WithClientTypeLogField(client.ClientType())
                         .WithDatabaseLogField("admin")
                         .RunForTransientErrorsOnly(ctx, "Getting host info from admin database.",
                                                    [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                                      auto [raw, rerr] =
                                                          admin.RunCommand(actx, bp::D{{"hostInfo", int32_t{1}}}).Raw();
                                                      if (rerr) return rerr;
                                                      // The reply is stored outside the lambda because
                                                      // only an error can be returned through the retryer;
                                                      // it is set only by an attempt that succeeded.
                                                      reply = std::move(raw);
                                                      return nullptr;
                                                    });
  if (err) return {{}, labelederror::Wrap(err, "could not decode the hostInfo response")};
  return RedactHostInfoReply(reply);
}

// Last stop for a telemetry failure: it is logged at debug level and goes no further. A null err
// is accepted and gives an empty cause.
void logTelemetryError(const opcontext::C& ctx, std::string_view eventLabel, const LabeledError& err) {
  ctx.Logger().Debug().Msg(fmt::format(
      "Could not send the following telemetry event, but it will not affect sync functionality. EventName: {}, "
      "cause: {}.",
      eventLabel, err ? err.Error() : std::string()));
}

// Writes the options exactly as given, both connection strings included. Redaction is the caller's
// part: sendInitializedEvent passes the result of GetRedactedOptionsForTelemetry, and passing the
// plain options would put the connection strings into the event.
std::string OptionsJSON(const options::Options& opts) {
  ojson o = ojson::object();
  o["Cluster0"] = opts.Cluster0;
  o["Cluster1"] = opts.Cluster1;
  o["Verbosity"] = opts.Verbosity;
  // An unset path is written as null, which keeps it apart from a path set to empty text.
  auto [logPath, hasLogPath] = opts.LogPath.Get();
  o["LogPath"] = hasLogPath ? ojson(logPath) : ojson(nullptr);
  o["Port"] = opts.Port;
  o["PprofPort"] = opts.PprofPort;
  o["ID"] = opts.ID;
  o["IsMultipleReplicatorConfiguration"] = opts.IsMultipleReplicatorConfiguration;
  o["RetryDurationLimit"] = nanos(opts.RetryDurationLimit);
  o["RetryRandomly"] = opts.RetryRandomly;
  o["DisableTelemetry"] = opts.DisableTelemetry;
  o["HiddenFlags"] = opts.HiddenFlags ? hiddenFlagsJSON(*opts.HiddenFlags) : ojson(nullptr);
  o["MigrationName"] = opts.MigrationName;
  // The same distinction holds here: unset gives null, an interval set to zero gives 0, and one
  // hour gives 3600000000000.
  auto [orr, hasORR] = opts.OplogRolloverResilienceInterval.Get();
  o["OplogRolloverResilienceInterval"] = hasORR ? ojson(nanos(orr)) : ojson(nullptr);
  return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Reads memory and processor figures for this host. If sysinfo fails, the memory fields keep their
// initial values and the processor count is still filled in; hardware_concurrency may itself
// return 0 when the count is unknown.
HostFigures readHostFigures() {
  HostFigures out;
  struct sysinfo info = {};
  if (::sysinfo(&info) == 0) {
    // sysinfo counts memory in units of mem_unit bytes, so 4194304 units of 4096 bytes are
    // 17179869184 bytes. A unit of 0 is taken as 1, since multiplying by it would wipe out the
    // figure. The counts are widened to 64 bits before the multiplication so that it cannot wrap
    // where unsigned long has 32 bits.
    const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    out.TotalMemory = static_cast<uint64_t>(info.totalram) * unit;
    out.FreeMemory = static_cast<uint64_t>(info.freeram) * unit;
  }
  out.NumCPUs = static_cast<int>(std::thread::hardware_concurrency());
  return out;
}


// ---- The senders -----------------------------------------------------------------------------------------------

namespace {

using labelederror::LabeledError;

// HiddenFlags may be null, so this helper and the next one give empty text in that case rather
// than reading through it.
std::string hiddenOrchestrator(const options::Options& o) { return o.HiddenFlags ? o.HiddenFlags->Orchestrator : ""; }
std::string hiddenVantorLiveMigrateID(const options::Options& o) {
  return o.HiddenFlags ? o.HiddenFlags->VantorLiveMigrateID : "";
}

}  // namespace

// Only a failed platform detection keeps this event from being built; it is logged under the same
// label as a failure to send. The clusters are reported as Cluster0 and Cluster1, with no source
// or destination role.
void UsageEvents::sendInitializedEvent(const opcontext::C& ctx) const {
  auto platform = platform::DetectLocal();
  if (!platform.ok()) {
    usage::logTelemetryError(ctx, usage::kInitializedLabel,
                             labelederror::NewFromErrorWithMsg(platform.error(), "failed to get platform"));
    return;
  }
  const options::Options& opts = record_.GetOptions();
  telemetry::InitializedEvent e;
  e.KlID = opts.ID;
  e.KlVersion = build::Current().version;
  // OptionsJSON must get the redacted copy here, because opts itself still holds the real
  // connection strings.
  e.KlRedactedOptionsJSON = usage::OptionsJSON(opts.GetRedactedOptionsForTelemetry());
  e.KlPlatformJSON = platform->JSON();
  const usage::HostFigures host = usage::readHostFigures();
  e.KlTotalMemory = host.TotalMemory;
  e.KlFreeMemory = host.FreeMemory;
  e.KlNumCPUs = host.NumCPUs;
  e.Orchestrator = hiddenOrchestrator(opts);
  e.Cluster0ID = record_.ClusterIds().Cluster0.Hex();
  e.Cluster1ID = record_.ClusterIds().Cluster1.Hex();
  // These come from the unredacted options, so each connection string has to pass through
  // RedactConnString before it enters the event.
  e.Cluster0Hostnames = access::connect::RedactConnString(opts.Cluster0);
  e.Cluster1Hostnames = access::connect::RedactConnString(opts.Cluster1);
  e.MigrationName = opts.MigrationName;
  e.VantorLiveMigrateID = hiddenVantorLiveMigrateID(opts);
  if (auto err = track(e)) usage::logTelemetryError(ctx, usage::kInitializedLabel, err);
}

// Every event built here leaves through this method. The sink gets a pointer that is good only for
// the duration of the call, since the callers hold the event in a local variable or a unique_ptr
// that is released soon after. A record without a sink yet gives an error, not a crash.
LabeledError UsageEvents::track(const telemetry::Event& event) const {
  const std::shared_ptr<telemetry::Telemetry>& t = record_.GetTelemetry();
  if (!t) return labelederror::New("telemetry client must be initialized first");
  return t->Track(&event);
}

// Strict by design of its returns: the first read that fails ends the method with that error, and
// no partly filled event is sent. Nearly all the values come from live queries to both clusters,
// made one after another with the same retryer.
LabeledError UsageEvents::buildAndSendStartedEvent(const opcontext::C& ctx, int srcNumShards, int dstNumShards,
                                                   const coordinator::operations::StartRequest& req) const {
  const access::handles::SourceClient& src = record_.SrcClient();
  const access::handles::DestinationClient& dst = record_.DstClient();
  const retry::Retryer retryer = record_.Retryer();
  telemetry::StartedEvent e;
  // The request is reduced to its redacted form before it enters the event.
  e.StartRequest = coordinator::operations::RedactedStartRequestForTelemetry(req);
  // Both clients are tested before the first query, because everything below calls into them.
  if (src.IsNil()) return labelederror::New("failed to get srcClient since it is nil");
  if (dst.IsNil()) return labelederror::New("failed to get dstClient since it is nil");
  auto [srcWrites, swErr] = prep::estimates::GetNumWrites(ctx, src, retryer);
  if (swErr) return swErr;
  auto [dstWrites, dwErr] = prep::estimates::GetNumWrites(ctx, dst, retryer);
  if (dwErr) return dwErr;
  e.SrcEstimatedNumWrites = srcWrites;
  e.DstNumWrites = dstWrites;
  auto [srcFCVDoc, sfErr] = clientsetup::GetFeatureCompatibilityVersion(ctx, src, retryer);
  if (sfErr) return sfErr;
  auto [srcFCV, sfvErr] = clientsetup::GetFeatureCompatibilityVersionString(srcFCVDoc);
  if (sfvErr) return sfvErr;
  auto [dstFCVDoc, dfErr] = clientsetup::GetFeatureCompatibilityVersion(ctx, dst, retryer);
  if (dfErr) return dfErr;
  auto [dstFCV, dfvErr] = clientsetup::GetFeatureCompatibilityVersionString(dstFCVDoc);
  if (dfvErr) return dfvErr;
  e.SrcFCV = srcFCV;
  e.DstFCV = dstFCV;
  auto [srcHost, shErr] = usage::GetRedactedHostInfoForTelemetry(ctx, src, retryer);
  if (shErr) return shErr;
  auto [dstHost, dhErr] = usage::GetRedactedHostInfoForTelemetry(ctx, dst, retryer);
  if (dhErr) return dhErr;
  e.SrcRedactedHostInfoJSON = srcHost.JSON();
  e.DstRedactedHostInfoJSON = dstHost.JSON();
  // The node types are read before the member maps because GetNumDataBearingMembersMap takes the
  // type as an argument.
  auto [srcType, stErr] = access::cluster::GetNodeType(ctx, src, retryer);
  if (stErr) return stErr;
  auto [dstType, dtErr] = access::cluster::GetNodeType(ctx, dst, retryer);
  if (dtErr) return dtErr;
  e.SrcNodeType = srcType.String();
  e.DstNodeType = dstType.String();
  auto [srcMembers, smErr] = access::cluster::GetNumDataBearingMembersMap(ctx, src, retryer, srcType);
  if (smErr) return smErr;
  auto [dstMembers, dmErr] = access::cluster::GetNumDataBearingMembersMap(ctx, dst, retryer, dstType);
  if (dmErr) return dmErr;
  e.SrcRsNumMembersMap = srcMembers;
  e.DstRsNumMembersMap = dstMembers;
  // The values are copied out inside the callback, and the global state pointer is not kept beyond
  // it. Without a global state the two ids stay empty and the event is still sent.
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        if (!gs) return;
        e.KlCoordinatorID = gs->BootstrapData.Coordinator;
        e.SessionUUID = gs->SessionUUID.String();
      });
  const options::Options& opts = record_.GetOptions();
  e.KlID = opts.ID;
  e.KlVersion = build::Current().version;
  e.Orchestrator = hiddenOrchestrator(opts);
  e.SrcVersion = src.GetVersion().String();
  e.DstVersion = dst.GetVersion().String();
  e.SrcIsVantor = src.IsConnectedToVantor();
  e.DstIsVantor = dst.IsConnectedToVantor();
  e.SrcNumShards = srcNumShards;
  e.DstNumShards = dstNumShards;
  e.SrcClusterID = record_.ClusterIds().Src.Hex();
  e.DstClusterID = record_.ClusterIds().Dst.Hex();
  e.SrcClientOptions = telemetry::NewClientOptionsFromClient(src);
  e.DstClientOptions = telemetry::NewClientOptionsFromClient(dst);
  e.MigrationName = opts.MigrationName;
  e.VantorLiveMigrateID = hiddenVantorLiveMigrateID(opts);
  return track(e);
}

// Wraps buildAndSendStartedEvent so that a failed query or a refused event ends as a log line and
// cannot fail the start.
void UsageEvents::sendStartedEvent(const opcontext::C& ctx, int srcNumShards, int dstNumShards,
                                   const coordinator::operations::StartRequest& req) const {
  if (auto err = buildAndSendStartedEvent(ctx, srcNumShards, dstNumShards, req)) {
    usage::logTelemetryError(ctx, usage::kStartedLabel, err);
  }
}

namespace {

// The shared properties and the estimated copied bytes, filled once and copied into the event of the kind.
struct sharedParts {
  telemetry::SharedEvent shared;
  int64_t totalBytes = 0;
  int64_t copiedBytes = 0;
};

// What the events read: the record, the owned partitions and the verifier.
struct coordinatorParts {
  // References only, so the struct must not outlive the objects it names;
  // sendSharedEventWithErrMsg keeps it in a local variable for one event.
  const UsageRecord& record;
  const owned_partitions::OwnedPartitions& partitions;
  const verification::EmbeddedVerification& verification;
};

// Fills the local figures first and queries the clusters for their write counts after that. On an
// error the half-filled parts are returned beside it, but the caller drops them. The type t only
// decides whether a failed count is tolerated.
std::pair<sharedParts, LabeledError> collectSharedParts(const coordinatorParts& k, const opcontext::C& ctx,
                                                        usage::SharedEventType t) {
  sharedParts p;
  // ByteStats gives the total first and the copied bytes second. Both are plain 64-bit integers,
  // so swapping them here would compile and silently misreport progress.
  std::tie(p.totalBytes, p.copiedBytes) = k.partitions.ByteStats();
  const options::Options& opts = k.record.GetOptions();
  telemetry::SharedEvent& s = p.shared;
  s.KlID = opts.ID;
  s.KlVersion = build::Current().version;
  s.Orchestrator = hiddenOrchestrator(opts);
  s.MigrationName = opts.MigrationName;
  s.VantorLiveMigrateID = hiddenVantorLiveMigrateID(opts);
  // The two pointers are checked separately, as either may be null. Whatever is missing leaves its
  // fields empty, and the event goes on without them.
  k.record.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
        if (gs) {
          s.KlCoordinatorID = gs->BootstrapData.Coordinator;
          s.SessionUUID = gs->SessionUUID.String();
        }
        if (rd) s.NumTotalEventsReceivedPerOptype = rd->GetEventsReceivedPerOpType();
      });
  // Adds 32-bit counts into a 64-bit total: 3000000000 inserts and 2000000000 updates give
  // 5000000000, which is more than 32 bits can hold.
  for (const auto& [op, n] : s.NumTotalEventsReceivedPerOptype) s.NumTotalEventsReceived += n;
  if (const auto& stats = k.record.GetStats()) s.NumTotalEventsApplied = stats->GetTotalEventsApplied();
  const access::handles::SourceClient& src = k.record.SrcClient();
  const access::handles::DestinationClient& dst = k.record.DstClient();
  if (!src.IsNil()) s.SrcIsVantor = src.IsConnectedToVantor();
  if (!dst.IsNil()) s.DstIsVantor = dst.IsConnectedToVantor();
  s.SrcClusterID = k.record.ClusterIds().Src.Hex();
  s.DstClusterID = k.record.ClusterIds().Dst.Hex();

  // Only the exited-with-error event goes out without the write counters: it reports a failure that may be
  // the very one keeping the clusters from answering.
  const bool countsOptional = t == usage::SharedEventType::ExitedWithError;
  if (src.IsNil()) return {p, labelederror::New("failed to get srcClient since it is nil")};
  // When a count fails, a heartbeat, for instance, is given up with this error, while an
  // exited-with-error event leaves the optional field empty and carries on to the destination. An
  // empty field is distinct from a count of 0.
  if (auto [n, err] = prep::estimates::GetNumWrites(ctx, src, k.record.Retryer()); !err) {
    s.SrcEstimatedNumWrites = n;
  } else if (!countsOptional) {
    return {p, labelederror::Wrap(err, "failed to get num writes on source")};
  }
  if (dst.IsNil()) return {p, labelederror::New("failed to get dstClient since it is nil")};
  if (auto [n, err] = prep::estimates::GetNumWrites(ctx, dst, k.record.Retryer()); !err) {
    s.DstNumWrites = n;
  } else if (!countsOptional) {
    return {p, labelederror::Wrap(err, "failed to get num writes on dst")};
  }
  // The local shared_ptr keeps the verifier alive while its progress is read. Without a verifier
  // the four document counts stay empty instead of being reported as 0.
  if (std::shared_ptr<coordinator::verification::Verifier> v = k.verification.GetVerifier()) {
    auto [srcProgress, dstProgress] = v->Progress();
    s.SrcEstimatedDocumentCount = srcProgress.EstimatedDocumentCount;
    s.DstEstimatedDocumentCount = dstProgress.EstimatedDocumentCount;
    s.SrcHashedDocumentCount = srcProgress.HashedDocumentCount;
    s.DstHashedDocumentCount = dstProgress.HashedDocumentCount;
  }
  return {p, nullptr};
}

// What a row's event adds to the shared properties, from the coordinator, the context and the error reported.
struct sharedInputs {
  // References again, valid for one call of a row's builder. Only fillExitedWithError reads
  // errMsg.
  const coordinatorParts& k;
  const opcontext::C& ctx;
  const LabeledError& errMsg;
};

// Needs the commit timestamp from the global state; without one there is no estimate and the event
// is not sent. The timestamp is copied out of the callback, so the estimate runs after the
// metadata read has returned.
LabeledError fillAllowedDstWrites(telemetry::AllowedDstWritesEvent& e, const sharedInputs& in) {
  std::optional<quarn::bson::primitive::Timestamp> commitTs;
  in.k.record.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        if (gs) commitTs = gs->ChangeStreamCommitTs;
      });
  if (!commitTs) return labelederror::New("failed to get commitTs since it is nil");
  auto [estimate, err] = prep::estimates::GetSrcEstimatedTotalBytesAndNumCollections(in.k.record.Prep(), in.ctx, commitTs);
  if (err) return labelederror::Wrap(err, "failed to get src estimated total bytes and number of collections");
  e.EstimatedTotalBytes = estimate.TotalBytes;
  e.NumCollections = estimate.NumCollections;
  return nullptr;
}

// Reads only what the coordinator already holds and has no failing path. Without statistics both
// counts stay 0, and without a global state the flag stays false.
LabeledError fillEnteredCC(telemetry::EnteredCCEvent& e, const sharedInputs& in) {
  e.EstimatedTotalBytes = in.k.partitions.ByteStats().first;
  if (const auto& stats = in.k.record.GetStats()) {
    e.NumCollections = stats->GetNumCollections();
    e.NumSrcIndexes = stats->GetNumSrcIndexes();
  }
  in.k.record.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        if (gs) e.CollatedCollectionWithPotentialStringIdExists = gs->CollatedCollectionWithPotentialStringIDExists;
      });
  return nullptr;
}

// Takes the message and the labels, as text, from the reported error. A null error leaves both
// empty and the event is still built.
LabeledError fillExitedWithError(telemetry::ExitedWithErrorEvent& e, const sharedInputs& in) {
  if (in.errMsg) {
    e.ErrorMessage = in.errMsg.Error();
    for (const auto& l : in.errMsg.Labels()) e.ErrorLabels.push_back(l.String());
  }
  return nullptr;
}

using builtEvent = std::pair<std::unique_ptr<telemetry::Event>, LabeledError>;

// A row's event: the shared properties, the estimated copied bytes when it reports progress, and what the row
// adds (nothing without a fill).
template <typename Event, bool kWithProgress, LabeledError (*Fill)(Event&, const sharedInputs&) = nullptr>
builtEvent buildShared(const sharedParts& p, const sharedInputs& in) {
  auto e = std::make_unique<Event>();
  // Assigns only the shared base of the new event, leaving the members of the derived type at
  // their defaults. It comes before Fill, so a fill may rely on the shared properties or override
  // them.
  static_cast<telemetry::SharedEvent&>(*e) = p.shared;
  // Has to be decided at compile time: events based on SharedEvent alone have no
  // EstimatedCopiedBytes, and an ordinary if would not compile for them.
  if constexpr (kWithProgress) e->EstimatedCopiedBytes = p.copiedBytes;
  if constexpr (Fill != nullptr) {
    // A fill that fails discards the event, so one that lacks its own figures is never sent.
    if (LabeledError err = Fill(*e, in)) return {nullptr, err};
  }
  return {std::move(e), nullptr};
}

// Ties a type to one instantiation of buildShared. Every instantiation has the same signature
// whatever event it makes, which lets them share a table.
struct sharedEventRow {
  usage::SharedEventType type;
  builtEvent (*build)(const sharedParts&, const sharedInputs&);
};

using SharedType = usage::SharedEventType;
// The flag must agree with the event's base. True for an event without EstimatedCopiedBytes does
// not compile, but false for a progress event does, and would report 0 copied bytes. A type left
// out of the table is noticed only at run time, as the error at the end of
// sendSharedEventWithErrMsg.
constexpr sharedEventRow kSharedEvents[] = {
    {SharedType::AllowedDstWrites, &buildShared<telemetry::AllowedDstWritesEvent, false, &fillAllowedDstWrites>},
    {SharedType::Committed, &buildShared<telemetry::CommittedEvent, false>},
    {SharedType::EnteredCC, &buildShared<telemetry::EnteredCCEvent, true, &fillEnteredCC>},
    {SharedType::EnteredCEA, &buildShared<telemetry::EnteredCEAEvent, true>},
    {SharedType::ExitedWithError, &buildShared<telemetry::ExitedWithErrorEvent, true, &fillExitedWithError>},
    {SharedType::Heartbeat, &buildShared<telemetry::HeartbeatEvent, true>},
    {SharedType::Paused, &buildShared<telemetry::PausedEvent, true>},
    {SharedType::Resumed, &buildShared<telemetry::ResumedEvent, true>},
    {SharedType::StartedCommit, &buildShared<telemetry::StartedCommitEvent, false>},
    {SharedType::Reversed, &buildShared<telemetry::ReversedEvent, false>},
};

}  // namespace

// Collects the shared parts, then looks up the row for the type and builds and tracks its event.
// The lookup comes last, so even a type without a row pays for the cluster queries before it is
// rejected.
LabeledError UsageEvents::sendSharedEventWithErrMsg(const opcontext::C& ctx, usage::SharedEventType t,
                                                    const LabeledError& errMsg) const {
  const coordinatorParts held{record_, partitions_, verification_};
  auto [parts, err] = collectSharedParts(held, ctx, t);
  if (err) return err;
  for (const sharedEventRow& row : kSharedEvents) {
    if (row.type != t) continue;
    auto [event, buildErr] = row.build(parts, sharedInputs{held, ctx, errMsg});
    if (buildErr) return buildErr;
    // The unique_ptr from the builder still owns the event here, which keeps it alive until track
    // returns.
    return track(*event);
  }
  return labelederror::New("failed to get telemetry shared event type as it is invalid");
}

// Turns the returned error into a log line carrying the type's label, which is why the senders
// below can return nothing.
void UsageEvents::sendShared(const opcontext::C& ctx, usage::SharedEventType t, const LabeledError& errMsg) const {
  if (auto err = sendSharedEventWithErrMsg(ctx, t, errMsg)) {
    usage::logTelemetryError(ctx, usage::SharedEventLabel(t), err);
  }
}

// The senders from here on differ only in the type they pass. Each call counts writes on both
// clusters before it returns, so it can take as long as those queries do.
void UsageEvents::sendEnteredCCEvent(const opcontext::C& ctx) const { sendShared(ctx, SharedType::EnteredCC); }
void UsageEvents::sendEnteredCEAEvent(const opcontext::C& ctx) const { sendShared(ctx, SharedType::EnteredCEA); }
void UsageEvents::sendPausedEvent(const opcontext::C& ctx) const { sendShared(ctx, SharedType::Paused); }
void UsageEvents::sendResumedEvent(const opcontext::C& ctx) const { sendShared(ctx, SharedType::Resumed); }
void UsageEvents::sendStartedCommitEvent(const opcontext::C& ctx) const { sendShared(ctx, SharedType::StartedCommit); }
void UsageEvents::sendAllowedDstWritesEvent(const opcontext::C& ctx) const { sendShared(ctx, SharedType::AllowedDstWrites); }
void UsageEvents::sendCommittedEvent(const opcontext::C& ctx) const { sendShared(ctx, SharedType::Committed); }
void UsageEvents::sendReversedEvent(const opcontext::C& ctx) const { sendShared(ctx, SharedType::Reversed); }
void UsageEvents::sendHeartbeatEvent(const opcontext::C& ctx) const { sendShared(ctx, SharedType::Heartbeat); }
// The one sender that passes on an error of its caller; its message and labels become properties
// of the event.
void UsageEvents::sendExitedWithErrorEvent(const opcontext::C& ctx, const LabeledError& err) const {
  sendShared(ctx, SharedType::ExitedWithError, err);
}

}  // namespace kelvane::coordinator::usage
