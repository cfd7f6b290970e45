// Command assembly: the fields the executor adds around a command body, and the session and clock updates
// after every reply.
#include <fmt/format.h>

#include "base/bytes.h"
#include "base/format.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/operation.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/internal/csot/csot.h"

namespace quarn::driver {

namespace {

using session::TransactionState;

// Tests only that the wire version is known; addSession checks the session timeout separately.
bool sessionsSupported(const description::Server& desc) { return desc.WireVersion.has_value(); }

// A minimum of 0 or less is no requirement and passes even if the server's wire version is
// unknown. With a real minimum, an unknown version fails.
bool wireVersionAllows(const description::Server& desc, int32_t minimum) {
  if (minimum <= 0) return true;
  return desc.WireVersion && desc.WireVersion->Includes(minimum);
}

// The document's bytes without its closing zero byte, so that elements can be appended and it closed again.
void reopen(bsoncore::Buffer& doc) { doc.pop_back(); }
// Puts the closing zero back and rewrites the leading length, which is stale after an append. An
// empty 5-byte document reopened to 4 bytes, given a 26-byte afterClusterTime element and closed
// again, has length 31.
void close(bsoncore::Buffer& doc) {
  doc.push_back(0);
  base::StoreLE<int32_t>(doc.data(), static_cast<int32_t>(doc.size()));
}

}  // namespace

// Appends the command's own fields to dst, a document that the caller has started and will end.
// Without encryption the batch documents are left to createMsgWireMessage, which sends them as a
// separate section. With encryption they must be inside the document handed to Encrypt, so body
// and batch are first built in a document of their own.
base::Status Operation::addCommandFields(const base::Context& ctx, bsoncore::Buffer& dst,
                                         const description::SelectedServer& desc) const {
  if (!Crypt || Crypt->BypassAutoEncryption()) return CommandFn(dst, desc);
  if (!desc.WireVersion || desc.WireVersion->Max < cryptMinWireVersion) {
    return base::NewError("auto-encryption requires a QuarnDB version of 4.2");
  }
  bsoncore::Buffer body;
  int32_t idx = bsoncore::AppendDocumentStart(body);
  KL_RETURN_IF_ERROR(CommandFn(body, desc));
  addBatchArray(body);
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(body, idx));
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer encrypted, Crypt->Encrypt(ctx, Database, bsoncore::Document(body)));
  if (encrypted.size() < 5) return base::NewError("encrypted command is not a document");
  // Leaves off the 4-byte length and the closing zero, so that only the elements join the open
  // document in dst. The size check above keeps both iterators in range; an encrypted document of
  // 5 bytes adds nothing.
  dst.insert(dst.end(), encrypted.begin() + 4, encrypted.end() - 1);
  return nullptr;
}

// Writes the documents as an ordinary array field with the keys "0", "1" and so on, for messages
// whose documents must be inside the body. A raw Sequence goes before Batches, and an empty
// current batch writes no field at all.
void Operation::addBatchArray(bsoncore::Buffer& dst) const {
  if (Sequence) {
    // The raw sequence's documents, one after another, each led by its length.
    const bsoncore::ByteView docs = Sequence->Documents;
    int32_t idx = bsoncore::AppendArrayElementStart(dst, Sequence->Identifier);
    size_t at = 0;
    for (size_t i = 0; at + 4 <= docs.size(); ++i) {
      const auto len = static_cast<size_t>(base::LoadLE<uint32_t>(docs.data() + at));
      // A document takes at least 5 bytes and must fit in what is left, so subspan stays in range
      // and the loop moves forward. Documents of 12 and 20 bytes are taken at offsets 0 and 12,
      // and the loop ends at 32.
      if (len < 5 || len > docs.size() - at) break;
      bsoncore::AppendDocumentElement(dst, std::to_string(i), docs.subspan(at, len));
      at += len;
    }
    bsoncore::CloseArray(dst, idx);
    return;
  }
  if (!Batches || Batches->Current.empty()) return;
  int32_t idx = bsoncore::AppendArrayElementStart(dst, Batches->Identifier);
  for (size_t i = 0; i < Batches->Current.size(); ++i) {
    bsoncore::AppendDocumentElement(dst, std::to_string(i), Batches->Current[i].bytes());
  }
  bsoncore::CloseArray(dst, idx);
}

// Starts from the operation's own read concern. The CurrentRc of a starting transaction replaces
// it, a new one is made if there is still none but an operation time has to be carried, and a
// snapshot session overrides them all. The session's times are then added to the marshalled
// document.
base::Status Operation::addReadConcern(bsoncore::Buffer& dst, const description::SelectedServer& desc) const {
  if (!wireVersionAllows(desc, MinimumReadConcernWireVersion)) return nullptr;
  std::shared_ptr<const readconcern::ReadConcern> rc = ReadConcern;
  session::Client* c = Client.get();
  if (c && c->TransactionStarting() && c->CurrentRc) rc = c->CurrentRc;
  if (!rc && c && c->TransactionStarting() && c->Consistent && c->OperationTime) rc = readconcern::New();
  if (c && c->Snapshot) {
    if (!desc.WireVersion || desc.WireVersion->Max < readSnapshotMinWireVersion) {
      return base::NewError("snapshot reads require QuarnDB 5.0 or later");
    }
    rc = readconcern::Snapshot();
  }
  if (!rc) return nullptr;
  KL_ASSIGN_OR_RETURN(auto marshalled, readconcern::MarshalBSONValue(rc.get()));
  bsoncore::Buffer& doc = marshalled.second;
  if (sessionsSupported(desc) && c) {
    if (c->Consistent && c->OperationTime) {
      reopen(doc);
      bsoncore::AppendTimestampElement(doc, "afterClusterTime", c->OperationTime->T, c->OperationTime->I);
      close(doc);
    }
    if (c->Snapshot && c->SnapshotTime) {
      reopen(doc);
      bsoncore::AppendTimestampElement(doc, "atClusterTime", c->SnapshotTime->T, c->SnapshotTime->I);
      close(doc);
    }
  }
  // Five bytes is an empty document: the concern had no fields and no time was added, so there is
  // nothing to send.
  if (doc.size() == 5) return nullptr;
  bsoncore::AppendDocumentElement(dst, "readConcern", doc);
  return nullptr;
}

base::Status Operation::addWriteConcern(bsoncore::Buffer& dst, const description::SelectedServer& desc) const {
  if (!wireVersionAllows(desc, MinimumWriteConcernWireVersion) || !WriteConcern) return nullptr;
  auto marshalled = writeconcern::MarshalBSONValue(WriteConcern.get());
  if (!marshalled.ok()) {
    // This error only says that the write concern has nothing set, so the field is left out and
    // the command goes on.
    if (marshalled.error() == writeconcern::ErrEmptyWriteConcern()) return nullptr;
    return marshalled.error();
  }
  bsoncore::AppendDocumentElement(dst, "writeConcern", marshalled->second);
  return nullptr;
}

// Adds the session id and the transaction fields. Where the server has no session timeout, an
// implicit session is left out quietly, while an explicit one is an error because the caller asked
// for it.
base::Status Operation::addSession(bsoncore::Buffer& dst, const description::SelectedServer& desc) const {
  session::Client* c = Client.get();
  if (!c) return nullptr;
  if (!c->IsImplicit && !desc.SessionTimeoutMinutesPtr) {
    return base::NewError("current topology does not support sessions");
  }
  if (!desc.WireVersion || !desc.SessionTimeoutMinutesPtr) return nullptr;
  KL_RETURN_IF_ERROR(c->UpdateUseTime());
  bsoncore::AppendDocumentElement(dst, "lsid", c->Server->SessionID.bytes());
  // A retryable write and a transaction both need txnNumber; the flag keeps it from being appended
  // twice when both apply.
  bool txnAdded = false;
  if (Type == driver::Type::Write && c->RetryWrite) {
    bsoncore::AppendInt64Element(dst, "txnNumber", c->Server->TxnNumber);
    txnAdded = true;
  }
  // RetryingCommit keeps these fields on a commit that is sent again, even if TransactionRunning
  // no longer holds.
  if (session::TransactionRunning(c) || c->RetryingCommit) {
    if (!txnAdded) bsoncore::AppendInt64Element(dst, "txnNumber", c->Server->TxnNumber);
    if (c->TransactionStarting()) bsoncore::AppendBooleanElement(dst, "startTransaction", true);
    bsoncore::AppendBooleanElement(dst, "autocommit", false);
  }
  // Comes last, so that the session learns of the command only after TransactionStarting has been
  // read, here for startTransaction and earlier in addReadConcern.
  return c->ApplyCommand(desc);
}

// Sends the greater of the clock's and the session's cluster time. The stored documents hold the
// time under $clusterTime, the form updateClusterTimes builds, so the inner value is looked up and
// appended. Having no time is not an error.
void Operation::addClusterTime(bsoncore::Buffer& dst, const description::SelectedServer& desc) const {
  if ((!Clock && !Client) || !sessionsSupported(desc)) return;
  bsoncore::OwnedDocument candidate;
  if (Clock) candidate = Clock->GetClusterTime();
  if (Client) candidate = session::MaxClusterTime(candidate, Client->ClusterTime);
  if (candidate.empty()) return;
  base::Result<bsoncore::Value> v = candidate.View().LookupErr("$clusterTime");
  if (!v.ok()) return;
  bsoncore::AppendValueElement(dst, "$clusterTime", *v);
}

void Operation::addServerAPI(bsoncore::Buffer& dst) const {
  if (!ServerAPI) return;
  bsoncore::AppendStringElement(dst, "apiVersion", ServerAPI->ServerAPIVersion);
  // An unset option is left out, while one explicitly set to false is sent as false.
  if (ServerAPI->Strict) bsoncore::AppendBooleanElement(dst, "apiStrict", *ServerAPI->Strict);
  if (ServerAPI->DeprecationErrors) {
    bsoncore::AppendBooleanElement(dst, "apiDeprecationErrors", *ServerAPI->DeprecationErrors);
  }
}

// Returns the read preference document, or an empty buffer that tells the caller to leave the
// field out. In a running transaction the session's CurrentRp replaces the operation's own
// preference. isOpQuery marks the legacy handshake, where a server that is not a router is told
// through the secondaryOK flag instead.
base::Result<bsoncore::Buffer> Operation::createReadPref(const description::SelectedServer& desc,
                                                         bool isOpQuery) const {
  using description::ServerKind;
  const description::Server& server = desc;
  bool router = server.Kind == ServerKind::Quarns;
  // An aggregate that writes its output gets a preference only from wire version 13 on; an unknown
  // version counts as too old.
  if (omitReadPreference || server.Kind == ServerKind::Standalone || (isOpQuery && !router) ||
      Type == driver::Type::Write || (IsOutputAggregate && (!server.WireVersion || server.WireVersion->Max < 13))) {
    return bsoncore::Buffer();
  }
  std::shared_ptr<const readpref::ReadPref> rp = ReadPreference;
  if (session::TransactionRunning(Client.get())) {
    rp = Client->CurrentRp;
    // The refusal applies once the transaction is in progress, not while it is only starting.
    if (rp && rp->Mode() != readpref::Mode::Primary && Client->TransactionInProgress()) {
      return ErrNonPrimaryReadPref();
    }
  }
  // Used for a primary or missing preference. On a direct connection to one server that is not a
  // router it sends primaryPreferred, so that the server may answer even as a secondary; otherwise
  // nothing is sent.
  auto primaryPreferredForSingle = [&]() -> base::Result<bsoncore::Buffer> {
    if (desc.Kind == description::TopologyKind::Single && !router) {
      bsoncore::Buffer doc;
      int32_t idx = bsoncore::AppendDocumentStart(doc);
      bsoncore::AppendStringElement(doc, "mode", "primaryPreferred");
      KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(doc, idx));
      return doc;
    }
    return bsoncore::Buffer();
  };
  if (!rp || rp->Mode() == readpref::Mode::Primary) return primaryPreferredForSingle();
  auto [maxStaleness, stalenessSet] = rp->MaxStaleness();
  // In the legacy message the secondaryOK flag already expresses a plain secondaryPreferred. Tags,
  // a staleness limit or a hedge setting, even a false one, need the document.
  if (rp->Mode() == readpref::Mode::SecondaryPreferred && isOpQuery && router && !stalenessSet &&
      rp->TagSets().empty() && !rp->HedgeEnabled()) {
    return bsoncore::Buffer();
  }
  bsoncore::Buffer doc;
  int32_t idx = bsoncore::AppendDocumentStart(doc);
  switch (rp->Mode()) {
    case readpref::Mode::PrimaryPreferred:
    case readpref::Mode::Secondary:
    case readpref::Mode::SecondaryPreferred:
    case readpref::Mode::Nearest:
      bsoncore::AppendStringElement(doc, "mode", readpref::String(rp->Mode()));
      break;
    default:
      break;
  }
  if (!rp->TagSets().empty()) {
    int32_t arr = bsoncore::AppendArrayElementStart(doc, "tags");
    for (size_t i = 0; i < rp->TagSets().size(); ++i) {
      int32_t set = bsoncore::AppendDocumentElementStart(doc, std::to_string(i));
      for (const tag::Tag& t : rp->TagSets()[i]) bsoncore::AppendStringElement(doc, t.Name, t.Value);
      KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(doc, set));
    }
    KL_RETURN_IF_ERROR(bsoncore::AppendArrayEnd(doc, arr));
  }
  if (stalenessSet) {
    // Cut to whole seconds: 90.5 seconds is sent as 90.
    bsoncore::AppendInt32Element(
        doc, "maxStalenessSeconds",
        static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(maxStaleness).count()));
  }
  if (std::optional<bool> hedge = rp->HedgeEnabled()) {
    int32_t h = bsoncore::AppendDocumentElementStart(doc, "hedge");
    bsoncore::AppendBooleanElement(doc, "enabled", *hedge);
    if (base::Status st = bsoncore::AppendDocumentEnd(doc, h); !st.ok()) {
      return base::WrapWithText("error creating hedge document: " + st.error().Message(), {st.error()});
    }
  }
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(doc, idx));
  return doc;
}

// Returns the limit in milliseconds, where 0 means that no maxTimeMS is sent. Under a timeout
// context the limit comes from the deadline and MaxTime is ignored, unless OmitCSOTMaxTimeMS is
// set. Otherwise MaxTime is used: 1.5 ms gives 2, and an unset or zero limit gives 0.
base::Result<int64_t> Operation::calculateMaxTimeMS(const base::Context& ctx, const RTTMonitor& rtt) const {
  using std::chrono::nanoseconds;
  if (!internal::csot::IsTimeoutContext(ctx) || OmitCSOTMaxTimeMS) {
    if (!MaxTime) return int64_t{0};
    if (*MaxTime < nanoseconds(0)) return ErrNegativeMaxTime();
    // Rounded up: a limit below a millisecond is still a limit.
    return (MaxTime->count() + 999'999) / 1'000'000;
  }
  std::optional<base::TimePoint> deadline = ctx.Deadline();
  if (!deadline) return int64_t{0};
  nanoseconds remaining = *deadline - ctx.GetClock().Now();
  nanoseconds p90 = rtt.P90();
  // Takes the round trip off the remaining time so that the server gives up before the deadline
  // passes here. With 100 ms left and a P90 of 20 ms the value is 80. With 20 ms or less left it
  // is 0 or below, and the command fails without being sent.
  int64_t value = (remaining - p90 + nanoseconds(999'999)).count() / 1'000'000;
  if (value <= 0) {
    return base::WrapWithText(
        fmt::format("negative maxTimeMS: remaining time {} until context deadline is less than 90th percentile "
                    "network round-trip time ({}): {}",
                    base::FormatDuration(remaining), rtt.Stats(), ErrDeadlineWouldBeExceeded().Message()),
        {ErrDeadlineWouldBeExceeded()});
  }
  // A limit above the int32 range, nearly 25 days, is left out rather than cut down to the
  // maximum.
  if (value > 2'147'483'647) return int64_t{0};
  return value;
}

// Hands the reply's cluster time to the session and the clock. The value is wrapped again under
// $clusterTime in a document with its own bytes, which is the form addClusterTime looks up and
// does not keep the reply's buffer alive.
void Operation::updateClusterTimes(const bsoncore::OwnedDocument& reply) const {
  if (reply.empty() || (!Client && !Clock)) return;
  base::Result<bsoncore::Value> v = reply.View().LookupErr("$clusterTime");
  if (!v.ok()) return;
  bsoncore::Buffer doc;
  int32_t idx = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendValueElement(doc, "$clusterTime", *v);
  bsoncore::CloseDocument(doc, idx);
  bsoncore::OwnedDocument clusterTime = bsoncore::OwnedDocument::Adopt(std::move(doc));
  // Refused only for an ended session, which is checked first.
  if (Client && !Client->Terminated) (void)Client->AdvanceClusterTime(clusterTime);
  if (Clock) Clock->AdvanceClusterTime(clusterTime);
}

// Records the time that addReadConcern later sends as afterClusterTime. A reply without the field
// leaves the session's time as it was.
void Operation::updateOperationTime(const bsoncore::OwnedDocument& reply) const {
  if (!Client || reply.empty()) return;
  base::Result<bsoncore::Value> v = reply.View().LookupErr("operationTime");
  if (!v.ok()) return;
  // Only a timestamp is an operation time; another type is ignored.
  auto ts = v->TimestampOK();
  if (!ts || Client->Terminated) return;
  (void)Client->AdvanceOperationTime(session::Timestamp{ts->first, ts->second});  // not ended: checked above
}

}  // namespace quarn::driver
