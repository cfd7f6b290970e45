/*
 * Builds the usage events that report a migration's life cycle and hands them to the telemetry
 * client. The helpers in the usage namespace turn options, host information and host figures into
 * JSON or plain values, and Kelvane's senders combine these with state read from the clients, the
 * synced metadata, the statistics and the verifier. The initialized and started events have
 * builders of their own, while the other kinds pass through sendSharedEventWithErrMsg, which fills
 * a common part once and then adds what the kind needs. The send methods return nothing: a failure
 * ends as a debug log line and does not reach the sync.
 */
#include "kelvane/coordinator/kelvane/usageevents.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "kelvane/access/clientutil/clientutil.h"
#include "kelvane/access/clustertype/clustertype.h"
#include "kelvane/config/build/build.h"
#include "kelvane/coordinator/clientsetup/clientsetup.h"
#include "kelvane/coordinator/kelvane/kelvane.h"
#include "kelvane/coordinator/platform/platform.h"
#include "kelvane/coordinator/telemetry/telemetry.h"
#include "kelvane/prep/estimates/estimates.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane {

namespace usage {

namespace {

using labelederror::LabeledError;
using ojson = nlohmann::ordered_json;
namespace bp = quarn::bson::primitive;

// A map in relaxed Extended JSON, as an object the event can embed; an unreadable map is an error.
std::pair<ojson, LabeledError> mapToJSON(const bp::M& m) {
  // The map is first written as text and then parsed again, because the event embeds it as an
  // object and not as a quoted string. Parsing without exceptions yields a discarded value on bad
  // input, which is why that state is tested before the value is used.
  auto text = quarn::bson::MarshalExtJSON(m, /*canonical=*/false, /*escapeHTML=*/false);
  if (!text.ok()) return {ojson(nullptr), labelederror::NewFromError(text.error())};
  ojson v = ojson::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return {ojson(nullptr), labelederror::New("the host information is not valid JSON")};
  return {std::move(v), nullptr};
}

// Durations are written as whole nanoseconds, so one second becomes 1000000000.
int64_t nanos(std::chrono::nanoseconds d) { return d.count(); }

// The ordered JSON type keeps keys in insertion order, so the sequence of these assignments is the
// order of members in the output. Moving a line changes the text that is sent. Durations go
// through nanos, and the other values are stored as they are.
ojson hiddenFlagsJSON(const hiddenflags::HiddenFlagValues& h) {
  ojson o = ojson::object();
  o["NumParallelPartitions"] = h.NumParallelPartitions;
  o["NumInsertersPerPartition"] = h.NumInsertersPerPartition;
  o["MaxNumDocsToSamplePerPartition"] = h.MaxNumDocsToSamplePerPartition;
  o["PartitionSizeInBytes"] = h.PartitionSizeInBytes;
  o["DocBufferMaxNumDocs"] = h.DocBufferMaxNumDocs;
  o["DocBufferFlushBytes"] = h.DocBufferFlushBytes;
  o["NumDocBuffersPerInserter"] = h.NumDocBuffersPerInserter;
  o["PartitionCursorBatchSize"] = h.PartitionCursorBatchSize;
  o["NumEventApplierThreads"] = h.NumEventApplierThreads;
  o["CRUDEventBatchFlushInterval"] = nanos(h.CRUDEventBatchFlushInterval);
  o["CEAMaxMemoryGB"] = h.CEAMaxMemoryGB;
  o["ExplicitLoadLevelValue"] = h.ExplicitLoadLevelValue;
  o["SlowOperationWarningThreshold"] = nanos(h.SlowOperationWarningThreshold);
  o["Orchestrator"] = h.Orchestrator;
  o["AcceptRemoteAPIRequest"] = h.AcceptRemoteAPIRequest;
  o["TransactionLifetimeLimitSeconds"] = h.TransactionLifetimeLimitSeconds;
  o["KelvaneSleepBeforeInitDuration"] = nanos(h.KelvaneSleepBeforeInitDuration);
  o["RetainAllMetadataAfterCommit"] = h.RetainAllMetadataAfterCommit;
  o["SkipSrcAndDstVersionsCheck"] = h.SkipSrcAndDstVersionsCheck;
  o["FatalLogPath"] = h.FatalLogPath;
  o["VantorLiveMigrateID"] = h.VantorLiveMigrateID;
  o["VerifierNumInitialHashers"] = h.VerifierNumInitialHashers;
  o["SyncStartDelay"] = nanos(h.SyncStartDelay);
  o["Pre60GA"] = h.Pre60GA;
  o["VerifierV2Test"] = h.VerifierV2Test;
  o["DispatcherCheckpointIntervalSecs"] = h.DispatcherCheckpointIntervalSecs;
  o["VerifierVerbosity"] = h.VerifierVerbosity;
  o["BaseMemoryRequirementGB"] = h.BaseMemoryRequirementGB;
  o["VerifierMemoryRateGBPerMillionDocs"] = h.VerifierMemoryRateGBPerMillionDocs;
  o["DisableVerification"] = h.DisableVerification;
  return o;
}

}  // namespace

// Gives the name that sendSharedEvent puts in the log when an event could not be sent. The switch
// has no default, so a compiler that warns about unhandled enumerators can point out a new kind; a
// value outside the enumeration falls through to the empty string.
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

// A part that cannot be converted appears as null, because only the value of mapToJSON is taken
// and its error is dropped. The output is compact, and invalid UTF-8 is replaced by the Unicode
// replacement character, where the library's default handler would throw.
std::string RedactedHostInfo::JSON() const {
  ojson o = ojson::object();
  const std::pair<const char*, const bp::M*> parts[] = {{"System", &System}, {"Os", &Os}, {"Extra", &Extra}};
  for (const auto& [key, m] : parts) o[key] = mapToJSON(*m).first;
  return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Copies the system, os and extra documents out of the reply and ignores its other elements. A
// part that is missing leaves its map empty and is no error, but a part of the wrong type or one
// that cannot be decoded fails the whole call. The host name is overwritten last, after decoding,
// so that the real one from the reply cannot survive.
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
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [name, target] : parts) {
      if (key != name) continue;
      // An unreadable value and a value that is not a document both leave doc empty, so one test
      // covers the two cases and reports them with the same message.
      std::optional<quarn::bson::Raw> doc;
      if (auto value = el.ValueErr(); value.ok()) doc = value->DocumentOK();
      if (!doc) {
        return {{}, labelederror::NewFromErrorWithMsg(
                        base::NewError(fmt::format("the {} part is not a document", name)),
                        "could not decode the hostInfo response")};
      }
      // Two keys that differ only in case, such as "os" and "OS", reach the same map. Clearing it
      // first makes the later one replace the earlier, with no fields left over from the first.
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

// Runs hostInfo on the admin database under the retryer and passes the raw reply to
// RedactHostInfoReply. The caller therefore receives either an error or a result whose host name
// is already replaced.
std::pair<RedactedHostInfo, LabeledError> GetRedactedHostInfoForTelemetry(const klcontext::C& ctx,
                                                                          const dbtypes::UnsafeClient& client,
                                                                          const retry::Retryer& retryer) {
  quarn::bson::Raw reply;
  dbtypes::UnsafeDatabase admin = client.UnsafeDatabase("admin");
  LabeledError err = retryer.WithClientTypeLogField(client.ClientType())
                         .WithDatabaseLogField("admin")
                         .RunForTransientErrorsOnly(ctx, "Getting host info from admin database.",
                                                    [&](const klcontext::C& actx, retry::State&) -> LabeledError {
                                                      // The reply is moved to the outer variable only when
                                                      // the command succeeded. An attempt that fails
                                                      // returns its error to the retryer and leaves reply
                                                      // untouched.
                                                      auto [raw, rerr] =
                                                          admin.RunCommand(actx, bp::D{{"hostInfo", int32_t{1}}}).Raw();
                                                      if (rerr) return rerr;
                                                      reply = std::move(raw);
                                                      return nullptr;
                                                    });
  if (err) return {{}, labelederror::Wrap(err, "could not decode the hostInfo response")};
  return RedactHostInfoReply(reply);
}

// The common end of failed sends. It logs at debug level and returns nothing, so callers have no
// error to pass on. A nil error is written as an empty cause.
void logTelemetryError(const klcontext::C& ctx, std::string_view eventLabel, const LabeledError& err) {
  ctx.Logger().Debug().Msg(fmt::format(
      "Could not send the following telemetry event, but it will not affect sync functionality. EventName: {}, "
      "cause: {}.",
      eventLabel, err ? err.Error() : std::string()));
}

// Writes the options as given and redacts nothing itself, connection strings included. The caller
// has to pass a copy that is already redacted, as sendInitializedEvent does.
std::string OptionsJSON(const options::Options& opts) {
  ojson o = ojson::object();
  o["Cluster0"] = opts.Cluster0;
  o["Cluster1"] = opts.Cluster1;
  o["Verbosity"] = opts.Verbosity;
  auto [logPath, hasLogPath] = opts.LogPath.Get();
  // An unset log path is written as null and not left out, so the key is present in either case.
  // HiddenFlags and OplogRolloverResilienceInterval follow the same rule.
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
  auto [orr, hasORR] = opts.OplogRolloverResilienceInterval.Get();
  o["OplogRolloverResilienceInterval"] = hasORR ? ojson(nanos(orr)) : ojson(nullptr);
  return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Reads memory and processor figures from the system. If sysinfo fails, the memory fields keep
// their defaults. The processor count may be 0, which the standard library returns when it cannot
// tell.
HostFigures readHostFigures() {
  HostFigures out;
  struct sysinfo info = {};
  if (::sysinfo(&info) == 0) {
    // The kernel reports memory in units of mem_unit bytes, so totalram 4194304 with a unit of
    // 4096 gives 17179869184 bytes. A unit of 0 is taken as 1, since multiplying by it would wipe
    // out the figure. The casts make the multiplication 64 bits wide even where unsigned long is
    // 32.
    const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    out.TotalMemory = static_cast<uint64_t>(info.totalram) * unit;
    out.FreeMemory = static_cast<uint64_t>(info.freeram) * unit;
  }
  out.NumCPUs = static_cast<int>(std::thread::hardware_concurrency());
  return out;
}

}  // namespace usage

// ---- Kelvane's senders ----------------------------------------------------------------------------------------

namespace {

using labelederror::LabeledError;

// Without hidden flags this and the next helper give an empty string, which spares the senders a
// null test of their own.
std::string hiddenOrchestrator(const options::Options& o) { return o.HiddenFlags ? o.HiddenFlags->Orchestrator : ""; }
std::string hiddenVantorLiveMigrateID(const options::Options& o) {
  return o.HiddenFlags ? o.HiddenFlags->VantorLiveMigrateID : "";
}

}  // namespace

// Uses the options, the cluster IDs and the local machine, and neither the source and destination
// clients nor the synced metadata. If the platform cannot be detected, the event is logged as
// failed and not sent in part.
void Kelvane::sendInitializedEvent(const klcontext::C& ctx) {
  auto platform = platform::DetectLocal();
  if (!platform.ok()) {
    usage::logTelemetryError(ctx, usage::kInitializedLabel,
                             labelederror::NewFromErrorWithMsg(platform.error(), "failed to get platform"));
    return;
  }
  telemetry::InitializedEvent e;
  e.KlID = Options.ID;
  e.KlVersion = build::Current().version;
  // Options leave the process only in redacted form, here as JSON and below as connection strings
  // passed through RedactConnString. A new field taken from the options needs the same care.
  e.KlRedactedOptionsJSON = usage::OptionsJSON(Options.GetRedactedOptionsForTelemetry());
  e.KlPlatformJSON = platform->JSON();
  const usage::HostFigures host = usage::readHostFigures();
  e.KlTotalMemory = host.TotalMemory;
  e.KlFreeMemory = host.FreeMemory;
  e.KlNumCPUs = host.NumCPUs;
  e.Orchestrator = hiddenOrchestrator(Options);
  e.Cluster0ID = Cluster0ID.Hex();
  e.Cluster1ID = Cluster1ID.Hex();
  e.Cluster0Hostnames = clientutil::RedactConnString(Options.Cluster0);
  e.Cluster1Hostnames = clientutil::RedactConnString(Options.Cluster1);
  e.MigrationName = Options.MigrationName;
  e.VantorLiveMigrateID = hiddenVantorLiveMigrateID(Options);
  if (auto err = trackUsageEvent(e)) usage::logTelemetryError(ctx, usage::kInitializedLabel, err);
}

// The single way from the senders to the telemetry client. A missing client is an ordinary error,
// which the callers log like any other failed send.
LabeledError Kelvane::trackUsageEvent(const telemetry::Event& event) const {
  if (!Telemetry) return labelederror::New("telemetry client must be initialized first");
  return Telemetry->Track(&event);
}

// Fills the started event from both clusters and sends it once it is complete. The first query
// that fails ends the method with its error, so nothing partial goes out. For each kind of query
// the source is asked before the destination, which means a source failure hides one on the
// destination.
LabeledError Kelvane::buildAndSendStartedEvent(const klcontext::C& ctx, int srcNumShards, int dstNumShards,
                                               const webapi::StartRequest& req) {
  telemetry::StartedEvent e;
  e.StartRequest = webapi::RedactedStartRequestForTelemetry(req);
  // Both clients are checked before the first query, because everything below uses them without a
  // further test.
  if (srcClient_.IsNil()) return labelederror::New("failed to get srcClient since it is nil");
  if (dstClient_.IsNil()) return labelederror::New("failed to get dstClient since it is nil");
  auto [srcWrites, swErr] = prep::estimates::GetNumWrites(ctx, srcClient_, retryer_);
  if (swErr) return swErr;
  auto [dstWrites, dwErr] = prep::estimates::GetNumWrites(ctx, dstClient_, retryer_);
  if (dwErr) return dwErr;
  e.SrcEstimatedNumWrites = srcWrites;
  e.DstNumWrites = dstWrites;
  // The version takes two steps, each with its own error: fetching the document from the cluster,
  // then extracting the version string from it.
  auto [srcFCVDoc, sfErr] = clientsetup::GetFeatureCompatibilityVersion(ctx, srcClient_, retryer_);
  if (sfErr) return sfErr;
  auto [srcFCV, sfvErr] = clientsetup::GetFeatureCompatibilityVersionString(srcFCVDoc);
  if (sfvErr) return sfvErr;
  auto [dstFCVDoc, dfErr] = clientsetup::GetFeatureCompatibilityVersion(ctx, dstClient_, retryer_);
  if (dfErr) return dfErr;
  auto [dstFCV, dfvErr] = clientsetup::GetFeatureCompatibilityVersionString(dstFCVDoc);
  if (dfvErr) return dfvErr;
  e.SrcFCV = srcFCV;
  e.DstFCV = dstFCV;
  auto [srcHost, shErr] = usage::GetRedactedHostInfoForTelemetry(ctx, srcClient_, retryer_);
  if (shErr) return shErr;
  auto [dstHost, dhErr] = usage::GetRedactedHostInfoForTelemetry(ctx, dstClient_, retryer_);
  if (dhErr) return dhErr;
  e.SrcRedactedHostInfoJSON = srcHost.JSON();
  e.DstRedactedHostInfoJSON = dstHost.JSON();
  // The node types are sent as strings, but they are also needed as values by the member count
  // below, so they have to be found first.
  auto [srcType, stErr] = clustertype::GetNodeType(ctx, srcClient_, retryer_);
  if (stErr) return stErr;
  auto [dstType, dtErr] = clustertype::GetNodeType(ctx, dstClient_, retryer_);
  if (dtErr) return dtErr;
  e.SrcNodeType = srcType.String();
  e.DstNodeType = dstType.String();
  auto [srcMembers, smErr] = clustertype::GetNumDataBearingMembersMap(ctx, srcClient_, retryer_, srcType);
  if (smErr) return smErr;
  auto [dstMembers, dmErr] = clustertype::GetNumDataBearingMembersMap(ctx, dstClient_, retryer_, dstType);
  if (dmErr) return dmErr;
  e.SrcRsNumMembersMap = srcMembers;
  e.DstRsNumMembersMap = dstMembers;
  // The coordinator and session IDs are copied as strings within the callback. Without a global
  // state both fields keep their defaults and the event is still sent.
  syncedMetaData_->CallWithReadData([&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
    if (!gs) return;
    e.KlCoordinatorID = gs->BootstrapData.Coordinator;
    e.SessionUUID = gs->SessionUUID.String();
  });
  e.KlID = Options.ID;
  e.KlVersion = build::Current().version;
  e.Orchestrator = hiddenOrchestrator(Options);
  e.SrcVersion = srcClient_.GetVersion().String();
  e.DstVersion = dstClient_.GetVersion().String();
  e.SrcIsVantor = srcClient_.IsConnectedToVantor();
  e.DstIsVantor = dstClient_.IsConnectedToVantor();
  e.SrcNumShards = srcNumShards;
  e.DstNumShards = dstNumShards;
  e.SrcClusterID = SrcClusterID.Hex();
  e.DstClusterID = DstClusterID.Hex();
  e.SrcClientOptions = telemetry::NewClientOptionsFromClient(srcClient_);
  e.DstClientOptions = telemetry::NewClientOptionsFromClient(dstClient_);
  e.MigrationName = Options.MigrationName;
  e.VantorLiveMigrateID = hiddenVantorLiveMigrateID(Options);
  return trackUsageEvent(e);
}

// Turns a failure of the builder into a log line, so starting a migration does not depend on this
// event.
void Kelvane::sendStartedEvent(const klcontext::C& ctx, int srcNumShards, int dstNumShards,
                               const webapi::StartRequest& req) {
  if (auto err = buildAndSendStartedEvent(ctx, srcNumShards, dstNumShards, req)) {
    usage::logTelemetryError(ctx, usage::kStartedLabel, err);
  }
}

namespace {

// The shared properties and the estimated copied bytes, filled once and copied into the event of the kind.
struct sharedParts {
  telemetry::SharedEvent shared;
  // Comes from GetByteStats, which gives a total of 1 and 0 copied bytes while the partition list
  // is empty. Of the events built below, only the one for entering collection copy sends this
  // total.
  int64_t totalBytes = 0;
  int64_t copiedBytes = 0;
};

// The cast assigns just the SharedEvent base of the event, so fields declared by the event type
// itself are not touched. Shared fields set earlier are overwritten, which is why the cases call
// this first. Event has to derive from SharedEvent.
template <typename Event>
void assignShared(Event& e, const sharedParts& p) {
  static_cast<telemetry::SharedEvent&>(e) = p.shared;
}

// For the kinds that also report copy progress: entering collection copy, entering change event
// application, exiting with an error, heartbeat, paused and resumed. The other four use
// assignShared alone.
template <typename Event>
void assignSharedProgress(Event& e, const sharedParts& p) {
  assignShared(e, p);
  e.EstimatedCopiedBytes = p.copiedBytes;
}

}  // namespace

// Fills the shared properties for any kind, then lets the switch build and send the concrete
// event. Here errMsg is the failure to be reported, read only for ExitedWithError, while the
// returned error says why the event itself could not be sent.
LabeledError Kelvane::sendSharedEventWithErrMsg(const klcontext::C& ctx, usage::SharedEventType t,
                                                const LabeledError& errMsg) {
  using usage::SharedEventType;
  sharedParts p;
  std::tie(p.totalBytes, p.copiedBytes) = GetByteStats();

  telemetry::SharedEvent& s = p.shared;
  s.KlID = Options.ID;
  s.KlVersion = build::Current().version;
  s.Orchestrator = hiddenOrchestrator(Options);
  s.MigrationName = Options.MigrationName;
  s.VantorLiveMigrateID = hiddenVantorLiveMigrateID(Options);
  // The two pointers are tested separately, so either half of the metadata may be absent and the
  // other is still used.
  syncedMetaData_->CallWithReadData([&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
    if (gs) {
      s.KlCoordinatorID = gs->BootstrapData.Coordinator;
      s.SessionUUID = gs->SessionUUID.String();
    }
    if (rd) s.NumTotalEventsReceivedPerOptype = rd->GetEventsReceivedPerOpType();
  });
  // The total is summed from the map just copied, so it agrees with the counts sent beside it.
  // With 3 inserts and 2 deletes it grows by 5.
  for (const auto& [op, n] : s.NumTotalEventsReceivedPerOptype) s.NumTotalEventsReceived += n;
  if (Stats) s.NumTotalEventsApplied = Stats->GetTotalEventsApplied();
  if (!srcClient_.IsNil()) s.SrcIsVantor = srcClient_.IsConnectedToVantor();
  if (!dstClient_.IsNil()) s.DstIsVantor = dstClient_.IsConnectedToVantor();
  s.SrcClusterID = SrcClusterID.Hex();
  s.DstClusterID = DstClusterID.Hex();

  // Only the exited-with-error event goes out without the write counters: it reports a failure that may be
  // the very one keeping the clusters from answering.
  const bool countsOptional = t == SharedEventType::ExitedWithError;
  // A nil client ends the method for every kind, ExitedWithError included. What countsOptional
  // forgives is a failed count on a client that exists; the field then keeps its default and the
  // method goes on.
  if (srcClient_.IsNil()) return labelederror::New("failed to get srcClient since it is nil");
  if (auto [n, err] = prep::estimates::GetNumWrites(ctx, srcClient_, retryer_); !err) {
    s.SrcEstimatedNumWrites = n;
  } else if (!countsOptional) {
    return labelederror::Wrap(err, "failed to get num writes on source");
  }
  if (dstClient_.IsNil()) return labelederror::New("failed to get dstClient since it is nil");
  if (auto [n, err] = prep::estimates::GetNumWrites(ctx, dstClient_, retryer_); !err) {
    s.DstNumWrites = n;
  } else if (!countsOptional) {
    return labelederror::Wrap(err, "failed to get num writes on dst");
  }
  // The local shared pointer keeps the verifier alive while its progress is read. Without a
  // verifier the four document counts keep their defaults.
  if (std::shared_ptr<Verifier> v = GetVerifier()) {
    auto [src, dst] = v->Progress();
    s.SrcEstimatedDocumentCount = src.EstimatedDocumentCount;
    s.DstEstimatedDocumentCount = dst.EstimatedDocumentCount;
    s.SrcHashedDocumentCount = src.HashedDocumentCount;
    s.DstHashedDocumentCount = dst.HashedDocumentCount;
  }

  // Each case returns, so the line after the switch is reached only by a value that matches no
  // enumerator. Leaving out a default lets the compiler warn when a new kind has no case.
  switch (t) {
    case SharedEventType::AllowedDstWrites: {
      std::optional<quarn::bson::primitive::Timestamp> commitTs;
      syncedMetaData_->CallWithReadData([&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs) commitTs = gs->ChangeStreamCommitTs;
      });
      // The estimate below is made for the commit timestamp, so without one the event is not sent.
      // The timestamp is copied out first, which keeps the estimate's work outside the metadata
      // callback.
      if (!commitTs) return labelederror::New("failed to get commitTs since it is nil");
      auto [estimate, err] = prep::estimates::GetSrcEstimatedTotalBytesAndNumCollections(*this, ctx, commitTs);
      if (err) return labelederror::Wrap(err, "failed to get src estimated total bytes and number of collections");
      telemetry::AllowedDstWritesEvent e;
      assignShared(e, p);
      // The total comes from the fresh estimate of the source and not from the partitions' figure
      // in p.
      e.EstimatedTotalBytes = estimate.TotalBytes;
      e.NumCollections = estimate.NumCollections;
      return trackUsageEvent(e);
    }
    case SharedEventType::Committed: {
      telemetry::CommittedEvent e;
      assignShared(e, p);
      return trackUsageEvent(e);
    }
    case SharedEventType::EnteredCC: {
      telemetry::EnteredCCEvent e;
      assignSharedProgress(e, p);
      e.EstimatedTotalBytes = p.totalBytes;
      // The statistics may be absent, in which case the collection and index counts keep their
      // defaults and the event still goes out.
      if (Stats) {
        e.NumCollections = Stats->GetNumCollections();
        e.NumSrcIndexes = Stats->GetNumSrcIndexes();
      }
      syncedMetaData_->CallWithReadData([&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs) e.CollatedCollectionWithPotentialStringIdExists = gs->CollatedCollectionWithPotentialStringIDExists;
      });
      return trackUsageEvent(e);
    }
    case SharedEventType::EnteredCEA: {
      telemetry::EnteredCEAEvent e;
      assignSharedProgress(e, p);
      return trackUsageEvent(e);
    }
    case SharedEventType::ExitedWithError: {
      telemetry::ExitedWithErrorEvent e;
      assignSharedProgress(e, p);
      // With a nil error the event is sent with its message and labels unset. Labels are added one
      // by one as strings, in the order the error lists them.
      if (errMsg) {
        e.ErrorMessage = errMsg.Error();
        for (const auto& l : errMsg.Labels()) e.ErrorLabels.push_back(l.String());
      }
      return trackUsageEvent(e);
    }
    case SharedEventType::Heartbeat: {
      telemetry::HeartbeatEvent e;
      assignSharedProgress(e, p);
      return trackUsageEvent(e);
    }
    case SharedEventType::Paused: {
      telemetry::PausedEvent e;
      assignSharedProgress(e, p);
      return trackUsageEvent(e);
    }
    case SharedEventType::Resumed: {
      telemetry::ResumedEvent e;
      assignSharedProgress(e, p);
      return trackUsageEvent(e);
    }
    case SharedEventType::StartedCommit: {
      telemetry::StartedCommitEvent e;
      assignShared(e, p);
      return trackUsageEvent(e);
    }
    case SharedEventType::Reversed: {
      telemetry::ReversedEvent e;
      assignShared(e, p);
      return trackUsageEvent(e);
    }
  }
  return labelederror::New("failed to get telemetry shared event type as it is invalid");
}

// Logs a failed send under the label of the event's kind. The error logged is the one from
// sending, not errMsg, which travels inside the event.
void Kelvane::sendSharedEvent(const klcontext::C& ctx, usage::SharedEventType t, const LabeledError& errMsg) {
  if (auto err = sendSharedEventWithErrMsg(ctx, t, errMsg)) usage::logTelemetryError(ctx, usage::SharedEventLabel(t), err);
}

// This sender and those below fix the event kind and leave out the error argument, relying on its
// default. They may query both clusters through the shared path, so a call can take as long as
// those queries and their retries.
void Kelvane::sendEnteredCCEvent(const klcontext::C& ctx) { sendSharedEvent(ctx, usage::SharedEventType::EnteredCC); }
void Kelvane::sendEnteredCEAEvent(const klcontext::C& ctx) { sendSharedEvent(ctx, usage::SharedEventType::EnteredCEA); }
void Kelvane::sendPausedEvent(const klcontext::C& ctx) { sendSharedEvent(ctx, usage::SharedEventType::Paused); }
void Kelvane::sendResumedEvent(const klcontext::C& ctx) { sendSharedEvent(ctx, usage::SharedEventType::Resumed); }
void Kelvane::sendStartedCommitEvent(const klcontext::C& ctx) {
  sendSharedEvent(ctx, usage::SharedEventType::StartedCommit);
}
void Kelvane::sendAllowedDstWritesEvent(const klcontext::C& ctx) {
  sendSharedEvent(ctx, usage::SharedEventType::AllowedDstWrites);
}
void Kelvane::sendCommittedEvent(const klcontext::C& ctx) { sendSharedEvent(ctx, usage::SharedEventType::Committed); }
void Kelvane::sendReversedEvent(const klcontext::C& ctx) { sendSharedEvent(ctx, usage::SharedEventType::Reversed); }
void Kelvane::sendHeartbeatEvent(const klcontext::C& ctx) { sendSharedEvent(ctx, usage::SharedEventType::Heartbeat); }
// The one sender that passes an error on. Its kind is also the one that tolerates failed write
// counts, so the error can still be reported when the clusters do not answer those queries.
void Kelvane::sendExitedWithErrorEvent(const klcontext::C& ctx, const LabeledError& err) {
  sendSharedEvent(ctx, usage::SharedEventType::ExitedWithError, err);
}

}  // namespace kelvane
