/*
 * Turns usage events into JSON properties and posts them to an analytics endpoint from a
 * background thread. Track needs a client made by Connect; it converts the event, adds the process
 * UUID and puts the message in that client's queue, so its result tells about queueing and not
 * about delivery. The sender thread takes batches from the queue and passes each message's outcome
 * to a callback, which logs failures at debug level. Callers and sender share the queue and the
 * closing flags under one mutex and condition variable. A second Connect swaps the client and
 * moves its unsent messages over.
 */
#include "kelvane/coordinator/telemetry/telemetry.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>

#include "base/cancel_waker.h"
#include "base/context.h"
#include "base/format.h"
#include "base/thread.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"
#include "quarn-driver/writeconcern/writeconcern.h"

#ifndef KELVANE_TELEMETRY_WRITE_KEY
// Fallback for builds that define no key. Connect uses the built-in value only when the settings
// carry no write key.
#define KELVANE_TELEMETRY_WRITE_KEY "0kelvaneTelemetryWriteKeyUnset00"
#endif

namespace kelvane::telemetry {

namespace {

using ojson = nlohmann::ordered_json;
using labelederror::LabeledError;

// An absent value is written as null instead of being left out, so the property is present in each
// event of that kind.
template <typename T>
ojson optionalJSON(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// Parsing without exceptions lets text that is not valid JSON become null, so one bad field does
// not cost the whole event.
ojson rawJSON(const std::string& text) {
  ojson v = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? ojson(nullptr) : v;
}

// Who sent the event: the first properties of the started event and of every shared one.
template <typename E>
void writeOrigin(ojson& o, const E& e) {
  // ordered_json keeps insertion order, so the order of these assignments, and of the calls to the
  // helpers, is the order of the properties in the output.
  o["kl_id"] = e.KlID;
  o["kl_version"] = e.KlVersion;
  o["kl_coordinator_id"] = e.KlCoordinatorID;
  o["orchestrator"] = e.Orchestrator;
  o["session_uuid"] = e.SessionUUID;
}

template <typename E>
void writeClusterIDs(ojson& o, const E& e) {
  o["src_cluster_id"] = e.SrcClusterID;
  o["dst_cluster_id"] = e.DstClusterID;
}

// The migration's names, which every event carries.
template <typename E>
void writeMigrationNames(ojson& o, const E& e) {
  o["migration_name"] = e.MigrationName;
  o["vantor_live_migrate_id"] = e.VantorLiveMigrateID;
}

void writeShared(ojson& o, const SharedEvent& e) {
  writeOrigin(o, e);
  o["src_is_vantor"] = e.SrcIsVantor;
  o["dst_is_vantor"] = e.DstIsVantor;
  o["src_estimated_num_writes"] = optionalJSON(e.SrcEstimatedNumWrites);
  o["dst_num_writes"] = optionalJSON(e.DstNumWrites);
  o["num_total_events_applied"] = e.NumTotalEventsApplied;
  o["num_total_events_received"] = e.NumTotalEventsReceived;
  // An empty map is sent as null, not as an empty object.
  o["num_total_events_received_per_optype"] = e.NumTotalEventsReceivedPerOptype.empty()
                                                  ? ojson(nullptr)
                                                  : ojson(e.NumTotalEventsReceivedPerOptype);
  writeClusterIDs(o, e);
  writeMigrationNames(o, e);
  o["srcEstimatedDocumentCount"] = optionalJSON(e.SrcEstimatedDocumentCount);
  o["dstEstimatedDocumentCount"] = optionalJSON(e.DstEstimatedDocumentCount);
  o["srcHashedDocumentCount"] = optionalJSON(e.SrcHashedDocumentCount);
  o["dstHashedDocumentCount"] = optionalJSON(e.DstHashedDocumentCount);
}

void writeShared(ojson& o, const SharedProgressEvent& e) {
  // The cast selects the SharedEvent overload; without it this function would call itself without
  // end.
  writeShared(o, static_cast<const SharedEvent&>(e));
  o["estimated_copied_bytes"] = e.EstimatedCopiedBytes;
}

ojson clientOptionsJSON(const ClientOptions& c) {
  ojson o = ojson::object();
  o["read_preference"] = c.ReadPreference;
  o["read_concern"] = c.ReadConcern;
  o["write_concern"] = ojson{{"w", c.WriteConcern.W}, {"j", c.WriteConcern.J}, {"timeout", c.WriteConcern.Timeout}};
  return o;
}

// Compact output. The replace handler swaps invalid UTF-8 for the replacement character, where the
// default handler would throw, so odd bytes in a name or error message cannot stop an event.
std::string dump(const ojson& o) { return o.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// The properties of an event that embeds the shared record `Base`: the shared ones, then what `extra` adds.
template <typename Base, typename Extra>
std::string sharedProperties(const Base& e, Extra extra) {
  ojson o = ojson::object();
  // The static type Base picks the writeShared overload, so estimated_copied_bytes appears only
  // for events built on SharedProgressEvent.
  writeShared(o, e);
  extra(o);
  return dump(o);
}

// The analytics client: events queue here and one thread sends them in batches of BatchSize, each batch as
// soon as it is full or when the flush interval passes, reporting each outcome to the callback.
class analyticsClient final : public SegmentClient {
 public:
  using Callback = std::function<void(const TrackMessage&, const base::Error&)>;
  analyticsClient(AnalyticsSettings settings, Callback callback)
      : settings_(std::move(settings)),
        callback_(std::move(callback)),
        clock_(settings_.Clock ? *settings_.Clock : base::SystemClock()) {
    http_.Timeout = settings_.RequestTimeout;
    base::CancelableContext c = base::WithCancel(base::Context::Background());
    sendCtx_ = std::move(c.ctx);
    cancelSend_ = std::move(c.cancel);
    // Started last, because run uses the HTTP client, the send context and the clock as soon as
    // the thread begins.
    sender_ = base::Thread("telemetry-send", [this] { run(); });
  }
  ~analyticsClient() override { (void)Close(); }

  // Does not wait for the network: a message is queued or refused at once, and refusal means the
  // client is closed or already holds MaxQueuedEvents messages.
  base::Error Enqueue(TrackMessage msg) override {
    base::MutexLock lk(mu_);
    if (closed_) return base::NewError("the analytics client is closed");
    if (queue_.size() >= settings_.MaxQueuedEvents) return base::NewError("too many telemetry events are waiting");
    queue_.push_back(std::move(msg));
    cv_.NotifyAll();
    return nullptr;
  }

  // Setting closed_ makes the sender work through the queue without waiting for full batches. If
  // it has not finished within CloseBudget, abandoned_ stops further batches and the request in
  // flight is cancelled, so the join does not wait out its timeout.
  base::Error Close() override {
    base::CancelableContext budget = base::WithTimeout(base::Context::Background(clock_), settings_.CloseBudget);
    {
      base::CancelWaker waker(budget.ctx, mu_, cv_);
      base::MutexLock lk(mu_);
      closed_ = true;
      cv_.NotifyAll();
      while (!finished_ && !budget.ctx.IsDone()) waker.Wait(mu_);
      if (!finished_) abandoned_ = true;
    }
    budget.cancel();
    if (abandoned()) cancelSend_(base::NewError("the telemetry client closed before it could send"));
    sender_.Join();
    return nullptr;
  }

  // Takes back what is still queued instead of sending it. A batch the sender has already removed
  // is not in the returned messages; its outcome goes to the callback as usual.
  std::deque<TrackMessage> Abandon() override {
    std::deque<TrackMessage> unsent;
    {
      base::MutexLock lk(mu_);
      closed_ = true;
      unsent.swap(queue_);
      cv_.NotifyAll();
    }
    // Cancelled before the join, which could otherwise last as long as the request in flight. The
    // sender then finds an empty queue and closed_ set, and returns.
    cancelSend_(base::NewError("the analytics client was replaced"));
    sender_.Join();
    return unsent;
  }

 private:
  bool abandoned() {
    base::MutexLock lk(mu_);
    return abandoned_;
  }

  void run() {
    sendQueued();
    std::deque<TrackMessage> dropped;
    {
      base::MutexLock lk(mu_);
      // Messages are left here only when the close was abandoned, since sendQueued otherwise
      // returns with an empty queue and closed_ lets nothing new in.
      dropped.swap(queue_);
      finished_ = true;
      cv_.NotifyAll();
    }
    // Reported after mu_ is released, so the callback does not run under the queue's lock.
    for (const TrackMessage& m : dropped) callback_(m, base::NewError("the telemetry client closed before it could send"));
  }

  // With a BatchSize of 3 and 7 messages queued, two batches of 3 go out at once and the last
  // message follows when the flush interval passes or the client closes. The interval starts anew
  // on each round.
  void sendQueued() {
    // At least 1: with 0 the wait would end at once and no message would ever be taken, and a
    // negative number would turn into a huge size.
    const size_t batchSize = static_cast<size_t>(std::max(1, settings_.BatchSize));
    for (;;) {
      std::vector<TrackMessage> batch;
      bool ending = false;
      base::CancelableContext flush = base::WithTimeout(base::Context::Background(clock_), settings_.FlushInterval);
      {
        base::CancelWaker waker(flush.ctx, mu_, cv_);
        base::MutexLock lk(mu_);
        // Once abandoned, nothing more is taken; the batch stays empty and the loop ends below.
        if (!abandoned_) {
          while (queue_.size() < batchSize && !closed_ && !flush.ctx.IsDone()) waker.Wait(mu_);
          while (!queue_.empty() && batch.size() < batchSize) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
          }
        }
        // Copied while mu_ is held, because the decision below is made after it is released.
        ending = abandoned_ || closed_;
      }
      flush.cancel();
      // A closed client still sends a batch it has taken and then looks again, so it stops only at
      // an empty one. An empty batch without closing means the flush interval passed with nothing
      // queued, and the loop goes on.
      if (!batch.empty()) {
        send(batch);
      } else if (ending) {
        return;
      }
    }
  }

  // One request carries the whole batch, so all its messages share one outcome, and a failed batch
  // is not put back in the queue.
  void send(const std::vector<TrackMessage>& batch) {
    ojson messages = ojson::array();
    // UTC in whole seconds, taken once so the messages and sentAt agree. It is the time of
    // sending, not of Track.
    const std::string now =
        fmt::format("{:%FT%TZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(clock_.WallNow())));
    for (const TrackMessage& m : batch) {
      // The properties are parsed back from text so that they nest as an object and not as a
      // quoted string.
      messages.push_back(ojson{{"type", "track"},
                               {"anonymousId", m.AnonymousID},
                               {"event", m.Event},
                               {"properties", rawJSON(m.PropertiesJSON)},
                               {"messageId", quarnlib::uuid::New().String()},
                               {"timestamp", now}});
    }
    quarn::internal::httputil::Request req;
    req.Method = "POST";
    req.URL = settings_.Endpoint + "/v1/batch";
    // Basic authentication with the write key as user name and an empty password, hence the
    // trailing colon.
    req.Header = {{"Content-Type", "application/json"},
                  {"Authorization", "Basic " + base::Base64Encode(settings_.WriteKey + ":")}};
    req.Body = dump(ojson{{"batch", std::move(messages)}, {"sentAt", now}});
    auto res = quarn::internal::httputil::Do(http_, sendCtx_, req);
    base::Error err;
    // Both a failed request and a status outside 200 to 299 count as errors: 204 is a success, 429
    // is not. At most 512 bytes of the response body go into the message.
    if (!res.ok()) {
      err = res.error();
    } else if (res->StatusCode < 200 || res->StatusCode > 299) {
      err = base::NewError(fmt::format("{}: {}", res->Status, res->Body.substr(0, 512)));
    }
    // Called for successes too, with a null error, on the sender thread.
    for (const TrackMessage& m : batch) callback_(m, err);
  }

  const AnalyticsSettings settings_;
  const Callback callback_;
  quarn::internal::httputil::HTTPClient http_;
  // Ends the request in flight when the client is abandoned.
  base::Context sendCtx_;
  base::CancelFunc cancelSend_;
  // Times the flush interval and the close budget, and stamps the batches.
  base::Clock& clock_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<TrackMessage> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;   // the sender has returned
  bool abandoned_ GUARDED_BY(mu_) = false;  // the close budget ran out: send nothing more
  base::Thread sender_;
};

// The analytics client's log, through the program's logger at debug level.
struct segmentLogger {
  logger::Logger log;
  void Logf(const std::string& msg) const { log.Debug().Msg("Telemetry log: " + msg); }
  void Errorf(const std::string& msg) const {
    log.Debug().Msg("Failed to collect telemetry. This will not affect sync functionality. Telemetry log: " + msg);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------

std::string InitializedEvent::JSON() const {
  ojson o = ojson::object();
  o["kl_id"] = KlID;
  o["kl_version"] = KlVersion;
  // The options and the platform arrive as JSON text and are embedded as nested values.
  o["kl_redacted_options"] = rawJSON(KlRedactedOptionsJSON);
  o["kl_platform"] = rawJSON(KlPlatformJSON);
  o["kl_total_memory"] = KlTotalMemory;
  o["kl_free_memory"] = KlFreeMemory;
  o["kl_num_cpus"] = KlNumCPUs;
  o["orchestrator"] = Orchestrator;
  o["cluster0_id"] = Cluster0ID;
  o["cluster0_hostnames"] = Cluster0Hostnames;
  o["cluster1_hostnames"] = Cluster1Hostnames;
  o["cluster1_id"] = Cluster1ID;
  writeMigrationNames(o, *this);
  return dump(o);
}

std::string StartedEvent::JSON() const {
  ojson o = ojson::object();
  writeOrigin(o, *this);
  // The request's own JSON text is parsed so that it becomes a nested object in the event.
  o["start_request"] = rawJSON(StartRequest.JSON());
  o["src_estimated_num_writes"] = SrcEstimatedNumWrites;
  o["dst_num_writes"] = DstNumWrites;
  o["src_version"] = SrcVersion;
  o["dst_version"] = DstVersion;
  o["src_fcv"] = SrcFCV;
  o["dst_fcv"] = DstFCV;
  o["src_is_vantor"] = SrcIsVantor;
  o["dst_is_vantor"] = DstIsVantor;
  o["src_redacted_host_info"] = rawJSON(SrcRedactedHostInfoJSON);
  o["dst_redacted_host_info"] = rawJSON(DstRedactedHostInfoJSON);
  o["src_node_type"] = SrcNodeType;
  o["dst_node_type"] = DstNodeType;
  o["src_num_shards"] = SrcNumShards;
  o["dst_num_shards"] = DstNumShards;
  o["src_rs_num_members_map"] = optionalJSON(SrcRsNumMembersMap);
  o["dst_rs_num_members_map"] = optionalJSON(DstRsNumMembersMap);
  writeClusterIDs(o, *this);
  o["src_client_options"] = clientOptionsJSON(SrcClientOptions);
  o["dst_client_options"] = clientOptionsJSON(DstClientOptions);
  writeMigrationNames(o, *this);
  return dump(o);
}

template <const char* kName, typename Base>
std::string sharedKindEvent<kName, Base>::JSON() const {
  return sharedProperties(static_cast<const Base&>(*this), [](ojson&) {});
}
// The template's JSON is defined here and not in the header, so each event kind needs an
// instantiation in this list or its users fail to link. The second argument decides whether the
// copied bytes are included.
template class sharedKindEvent<kEnteredCEAName, SharedProgressEvent>;
template class sharedKindEvent<kPausedName, SharedProgressEvent>;
template class sharedKindEvent<kResumedName, SharedProgressEvent>;
template class sharedKindEvent<kHeartbeatName, SharedProgressEvent>;
template class sharedKindEvent<kStartedCommitName, SharedEvent>;
template class sharedKindEvent<kCommittedName, SharedEvent>;
template class sharedKindEvent<kReversedName, SharedEvent>;

std::string EnteredCCEvent::JSON() const {
  return sharedProperties(static_cast<const SharedProgressEvent&>(*this), [this](ojson& o) {
    o["estimated_total_bytes"] = EstimatedTotalBytes;
    o["num_collections"] = NumCollections;
    o["num_src_indexes"] = NumSrcIndexes;
    o["collated_collection_with_potential_string_id_exists"] = CollatedCollectionWithPotentialStringIdExists;
  });
}

std::string AllowedDstWritesEvent::JSON() const {
  return sharedProperties(static_cast<const SharedEvent&>(*this), [this](ojson& o) {
    o["estimated_total_bytes"] = EstimatedTotalBytes;
    o["num_collections"] = NumCollections;
  });
}

std::string ExitedWithErrorEvent::JSON() const {
  return sharedProperties(static_cast<const SharedProgressEvent&>(*this), [this](ojson& o) {
    o["error_message"] = ErrorMessage;
    // No labels are written as null, not as an empty array.
    o["error_labels"] = ErrorLabels.empty() ? ojson(nullptr) : ojson(ErrorLabels);
  });
}

// Parsing the event's own output again checks that it is a JSON object before it is queued.
// Exceptions from serializing or parsing become an error result, so they do not escape through
// Track.
base::Result<std::string> ConvertEventToSegmentProperties(const Event& event) {
  try {
    ojson props = ojson::parse(event.JSON());
    if (!props.is_object()) return base::NewError("the event is not a JSON object");
    return dump(props);
  } catch (const std::exception& e) {
    return base::NewError(e.what());
  }
}

ClientOptions NewClientOptionsFromClient(const access::handles::UnsafeClient& client) {
  ClientOptions out;
  const auto& opts = client.GetClientOptions();
  // Options that are not set leave the corresponding fields at their ClientOptions defaults.
  if (!opts) return out;
  if (opts->ReadPreference) out.ReadPreference = std::string(quarn::readpref::String(opts->ReadPreference->Mode()));
  if (opts->ReadConcern) out.ReadConcern = opts->ReadConcern->GetLevel();
  if (const auto& wc = opts->WriteConcern) {
    // W holds either a number or a tag and is reported as text in both cases: the number 1 becomes
    // "1", while "majority" is kept as it is.
    const auto& w = wc->GetW();
    if (const int64_t* n = std::get_if<int64_t>(&w)) out.WriteConcern.W = std::to_string(*n);
    if (const std::string* tag = std::get_if<std::string>(&w)) out.WriteConcern.W = *tag;
    out.WriteConcern.J = wc->GetJ();
    out.WriteConcern.Timeout = base::FormatDuration(wc->GetWTimeout());
  }
  return out;
}

std::string_view BuildWriteKey() { return KELVANE_TELEMETRY_WRITE_KEY; }

SegmentTelemetry::SegmentTelemetry(const logger::Logger& log, quarnlib::uuid::UUID processUUID,
                                   AnalyticsSettings settings)
    : logger_(log.WithComponent("Telemetry Client")), processUUID_(processUUID), settings_(std::move(settings)) {}

SegmentTelemetry::~SegmentTelemetry() {
  std::shared_ptr<SegmentClient> client;
  {
    base::MutexLock lk(mu_);
    // Moved out under the lock but closed after it is released, because Close may wait for the
    // whole close budget.
    client = std::move(Client_);
  }
  if (client) (void)client->Close();
}

LabeledError SegmentTelemetry::Connect() {
  // Works on a copy, so the fallback key is not written into settings_.
  AnalyticsSettings s = settings_;
  if (s.WriteKey.empty()) s.WriteKey = std::string(BuildWriteKey());
  // Checked before a client and its thread are created, so a bad endpoint leaves the current
  // client in place.
  if (!s.Endpoint.starts_with("http://") && !s.Endpoint.starts_with("https://")) {
    return labelederror::NewFromErrorWithMsg(base::NewError(fmt::format("invalid endpoint {}", base::Quote(s.Endpoint))),
                                             "could not instantiate telemetry client");
  }
  segmentLogger adapter{logger_};
  // The callback holds its own copy of the adapter and refers to nothing in this object.
  auto callback = [adapter](const TrackMessage&, const base::Error& err) {
    if (!err) return;
    adapter.Errorf(fmt::format("Segment failed to process telemetry event (error: {}). If you wish to stop sending "
                               "telemetry events, please use the --disableTelemetry flag",
                               err.Message()));
  };
  std::shared_ptr<SegmentClient> fresh = std::make_shared<analyticsClient>(std::move(s), std::move(callback));
  std::shared_ptr<SegmentClient> previous;
  {
    base::MutexLock lk(mu_);
    // From here on Track picks up the fresh client, so messages tracked meanwhile may queue ahead
    // of those moved over below.
    previous = std::exchange(Client_, fresh);
  }
  // The previous client is not drained here: with an unreachable endpoint that would take the request timeout
  // per queued event, and Connect runs under the lock the progress API waits for. Its request in flight is
  // cancelled and what it still held goes out through the fresh client.
  if (previous) {
    for (TrackMessage& m : previous->Abandon()) (void)fresh->Enqueue(std::move(m));
  }
  return nullptr;
}

LabeledError SegmentTelemetry::Track(const Event* event) {
  std::shared_ptr<SegmentClient> client;
  {
    base::MutexLock lk(mu_);
    // The copied pointer keeps the client alive if Connect swaps it during this call. An Enqueue
    // on a client that was replaced in between returns an error.
    client = Client_;
  }
  if (!client) return labelederror::New("telemetry client must be initialized first");
  if (event == nullptr) return labelederror::New("telemetry event cannot be nil");
  auto props = ConvertEventToSegmentProperties(*event);
  if (!props.ok()) {
    return labelederror::NewFromErrorWithMsgf(props.error(), "could not convert `{}` telemetry event to map", event->Name());
  }
  base::Error err = client->Enqueue(TrackMessage{processUUID_.String(), event->Name(), std::move(*props)});
  if (err) {
    return labelederror::NewFromErrorWithMsgf(err, "Segment could not prepare `{}` telemetry event", event->Name());
  }
  return nullptr;
}

}  // namespace kelvane::telemetry
