// Document refetch: reading a document's current state from the source when an event cannot be applied as it
// stands, and revising the event into a replace of that state or a delete.
#include <fmt/format.h>

#include <regex>

#include "base/scope_exit.h"
#include "kelvane/access/collections/lookup.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/log/util/timestamp_text.h"
#include "kelvane/replay/apply/crud_applier.h"
#include "kelvane/replay/apply/event_writes.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bsoncore/errors.h"

namespace kelvane::replay::apply {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;
using quarn::bson::primitive::Timestamp;

// Built once, on the first call, because compiling a regex for each path component would be
// costly. At least one digit is required, so the empty component in "a..b" does not match, and
// neither does "b1".
const std::regex& isNumericRegexp() {
  static const std::regex re("^[0-9]+$");
  return re;
}

// Tells a key that is simply absent, which is a normal answer, from a document that cannot be
// parsed, which has to fail the event.
bool notFound(const base::Error& err) { return base::Is(err, quarn::bsoncore::ErrElementNotFound()); }

// Whether a 4.4 source's update description unsets a field or sets a path with a numeric component: the
// description cannot then be replayed with the source's field order.
std::pair<bool, LabeledError> updateHasUnsetOrNumericFieldName(const quarn::bson::Raw& desc) {
  // The presence of $unset is enough: its value is not looked at, so an empty one also answers
  // true.
  auto unset = desc.LookupErr("$unset");
  if (unset.ok()) return {true, nullptr};
  if (!notFound(unset.error())) {
    return {false, labelederror::NewFromErrorWithMsg(unset.error(), "failed to lookup $unset from 4.4 update event")};
  }
  auto set = desc.LookupErr("$set");
  if (!set.ok()) {
    // With neither $unset nor $set there is no path to object to, and the event can be applied as
    // it stands.
    if (notFound(set.error())) return {false, nullptr};
    return {false, labelederror::NewFromErrorWithMsg(set.error(), "failed to lookup $set from 4.4 update event")};
  }
  auto doc = set->DocumentOK();
  if (!doc) return {false, labelederror::New("failed to lookup $set from 4.4 update event: $set is not a document")};
  auto elems = doc->Elements();
  if (!elems.ok()) {
    return {false, labelederror::NewFromErrorWithMsg(elems.error(), "failed to lookup $set from 4.4 update event")};
  }
  for (const auto& e : *elems) {
    auto keyOr = e.KeyErr();
    if (!keyOr.ok()) {
      return {false, labelederror::NewFromErrorWithMsg(keyOr.error(), "failed to lookup $set from 4.4 update event")};
    }
    const std::string& key = *keyOr;
    size_t from = 0;
    // Walks the path one component at a time. "a.0.b" gives "a", then "0", which matches and ends
    // the search; "a.b1" gives "a" and "b1" and the loop ends at the missing dot. A top-level
    // field named "7" matches too, as no dot is needed.
    while (true) {
      size_t dot = key.find('.', from);
      std::string part(key.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
      if (std::regex_match(part, isNumericRegexp())) return {true, nullptr};
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
  }
  return {false, nullptr};
}

void logRefetchReason(const opcontext::C& ctx, const std::string& applier, const event::ParsedEvent& event,
                      std::string_view msg,
                      const std::function<void(logger::Event&)>& extra = nullptr) {
  auto line = ctx.Logger().Debug();
  line.Str("applier", applier)
      .Str("collectionUUID", event.CollUUID ? event.CollUUID->String() : "")
      .Str("maybeTruncatedDocID", event.GetTruncatedDocIDForLogging())
      .Str("event", event.String());
  // The extra fields have to be added before Msg, which finishes the log line.
  if (extra) extra(line);
  line.Msg(msg);
}

// Tests the reasons in order and stops at the first that holds, so at most one is logged. The
// update description is read first, and a malformed one fails the event even where a later reason
// would have asked for a refetch anyway.
std::pair<bool, LabeledError> shouldRefetch(const opcontext::C& ctx, const std::string& applier,
                                            const event::ParsedEvent& event, Timestamp lwsTsOfLastApply,
                                            bool prevTxnFailed) {
  const bool pre60GA = ctx.HiddenFlags() != nullptr && ctx.HiddenFlags()->Pre60GA;
  const bool flag15 = ctx.VersionFlags() != nullptr &&
                      ctx.VersionFlags()->IsEnabled(versionflags::GlobalVersionFlag::RefetchToPreserveFieldOrder);
  if (pre60GA && flag15 && event.OpType == "update") {
    auto [has, err] = updateHasUnsetOrNumericFieldName(event.RawUpdateDesc);
    if (err) return {false, err};
    if (has) {
      logRefetchReason(ctx, applier, event,
                       "Refetching document from the 4.4 source because the event has a $unset or a numeric field "
                       "name.");
      return {true, nullptr};
    }
  }
  // Equality counts as old. With a last apply at (100, 2), an event at (100, 2) is refetched and
  // one at (100, 3) is not. An event without a cluster time skips this test, but RefetchDocument
  // rejects it if another reason asks for the refetch.
  if (event.ClusterTime && event.ClusterTime->Compare(lwsTsOfLastApply) <= 0) {
    const std::string evTs = util::TimestampFields(event.ClusterTime);
    const std::string lastTs = util::TimestampFields(lwsTsOfLastApply);
    logRefetchReason(ctx, applier, event,
                     fmt::format("Refetching document from the source because the event's timestamp ({}) is older "
                                 "than (or equal to) the timestamp of the last event applied for the document ({}).",
                                 evTs, lastTs),
                     [&](logger::Event& e) { e.Str("eventTs", evTs).Str("tsOfLastApply", lastTs); });
    return {true, nullptr};
  }
  if (event.HasCriticalDocFieldMissing()) {
    logRefetchReason(ctx, applier, event,
                     "Refetching document from the source because the event has large fields missing. This means the "
                     "event was received from a `compressed change stream`, which intentionally hides some critical "
                     "fields with large sizes.");
    return {true, nullptr};
  }
  // Set by the caller after the destination refused a write, since sending the same content again
  // would meet the same refusal.
  if (prevTxnFailed) {
    logRefetchReason(ctx, applier, event,
                     "Refetching document from the source because the applier previously failed to apply this event.");
    return {true, nullptr};
  }
  return {false, nullptr};
}
}  // namespace

// An empty optional without an error means the event is untouched and is to be written as
// delivered. Otherwise the event has been changed in place, and the caller gets the timestamp the
// read was made at and the name the collection was found under.
std::pair<std::optional<refetchTsAndSrcCollName>, LabeledError> CRUDEventApplier::MaybeRefetchAndUpdateEvent(
    const opcontext::C& nonSessionCtx, event::ParsedEvent& event, Timestamp lwsTsOfLastApply,
    bool prevTxnFailed) const {
  auto [refetch, err] = shouldRefetch(nonSessionCtx, String(), event, lwsTsOfLastApply, prevTxnFailed);
  if (err) return {std::nullopt, err};
  if (!refetch) return {std::nullopt, nullptr};
  auto [got, rerr] = RefetchDocument(nonSessionCtx, event, lwsTsOfLastApply);
  if (rerr) return {std::nullopt, rerr};
  const std::string db = event.Ns ? std::string(event.Ns->DB) : std::string();
  if (got.doc) {
    event.OpType = "replace";
    event.FullDoc = *got.doc;
  } else {
    nonSessionCtx.Logger()
        .Debug()
        .Str("database", db)
        .Str("collection", got.srcCollName)
        .Str("collectionUUID", event.CollUUID ? event.CollUUID->String() : "")
        .Str("maybeTruncatedDocID", event.GetTruncatedDocIDForLogging())
        .Str("event", event.String())
        .Msg("No document was returned by the refetch. Converting the event to a `delete` event.");
    // A missing document is reported only after the read by _id, which has by then replaced the
    // event's document key, so the delete goes by _id and not by shard key values that may be out
    // of date.
    event.OpType = "delete";
  }
  nonSessionCtx.Logger()
      .Debug()
      .Str("applier", String())
      .Str("database", db)
      .Str("collection", got.srcCollName)
      .Str("collectionUUID", event.CollUUID ? event.CollUUID->String() : "")
      .Str("maybeTruncatedDocID", event.GetTruncatedDocIDForLogging())
      .Str("event", event.String())
      .Msg("Revised the event with the newly refetched document.");
  return {refetchTsAndSrcCollName{got.refetchTs, got.srcCollName}, nullptr};
}

// Reads by the full document key first when it has several fields, then by _id alone if that gave
// an error or nothing. Only the second read decides that the document is gone, and only its error
// is returned.
std::pair<CRUDEventApplier::RefetchResult, LabeledError> CRUDEventApplier::RefetchDocument(
    const opcontext::C& ctx, event::ParsedEvent& event, Timestamp lwsTsOfLastApply) const {
  RefetchResult out;
  if (!event.ClusterTime) return {out, labelederror::Newf("event has no clusterTime, event: {}", event.String())};
  if (!event.Ns) return {out, labelederror::Newf("event has no namespace, event: {}", event.String())};
  auto [multi, kerr] = event.HasMultiFieldDocKey();
  if (kerr) return {out, labelederror::NewFromErrorWithMsg(kerr, "failed to parse document key for refetch")};
  // The later of the two times, so that the read shows at least this event and everything already
  // applied to the document. For an event at (100, 1) and a last apply at (100, 5) the read is
  // made at (100, 5).
  out.refetchTs = event.ClusterTime->Compare(lwsTsOfLastApply) >= 0 ? *event.ClusterTime : lwsTsOfLastApply;

  const std::string dbName(event.Ns->DB);
  access::handles::SourceDatabase srcDB = srcClient_.Database(dbName);
  // One read: by the document key, or by _id (which then becomes the event's document key).
  auto readOnce = [&](bool useDocKey) -> std::tuple<std::optional<quarn::bson::Raw>, std::string, LabeledError> {
    Any filter;
    if (useDocKey) {
      filter = event.DocKey;
    } else {
      auto f = event.GetDocumentIDFilter();
      if (!f.ok()) return {std::nullopt, "", labelederror::NewFromError(f.error())};
      // Changes the caller's event, not a copy. It is set before docFilter_ is brought in, so the
      // key stays the bare _id filter.
      event.DocKey = *f;
      filter = *f;
    }
    filter = WithDocFilter(docFilter_, std::move(filter));
    std::optional<quarn::bson::Raw> doc;
    auto [name, err] =
        // A find under a name that another collection holds on some shard is answered without the collection's
        // name: the source as a whole is asked before the document counts as gone with its collection.
        access::collections::FollowingCollectionUUID(
            retryer_.WithClientTypeLogField(access::handles::SourceClientType).WithDatabaseLogField(dbName), srcClient_,
            dbName, event.CollUUID.value_or(quarnlib::uuid::UUID{}))
            .RunForUUIDAndTransientErrors(
                ctx, "Refetching document from the source.", event.Ns->Coll,
                [&](const opcontext::C& actx, retry::State&, const std::string& collName) -> LabeledError {
                  // The callback can run several times. A document taken by an attempt that then
                  // failed on its cursor must not pass for the result of a later attempt that
                  // found none.
                  doc.reset();
                  // The UUID ties the read to the collection itself, so another one that has since
                  // taken the name is not read by mistake. afterClusterTime makes the server wait
                  // until its majority view has reached refetchTs, instead of answering from an
                  // older state.
                  D cmd{{"find", collName},
                        {"filter", filter},
                        {"collectionUUID", event.CollUUID.value_or(quarnlib::uuid::UUID{})},
                        {"readConcern", D{{"level", "majority"}, {"afterClusterTime", out.refetchTs}}},
                        {"limit", int32_t{1}}};
                  // The key's values must match exactly. Under a default collation that ignores
                  // case, "ab" would also find "AB". The read by _id sets no collation, so the
                  // collection's own applies.
                  if (useDocKey) cmd.push_back({"collation", D{{"locale", "simple"}}});
                  auto [cursor, cerr] =
                      srcDB.RunCommandCursor(actx.WithTimedOp(opcontext::CEASourceReadOperation), cmd);
                  if (cerr) {
                    return labelederror::Wrap(cerr, "failed to execute find command for refetch")
                        .WithCollection(collName)
                        .WithCollectionUUID(event.CollUUID.value_or(quarnlib::uuid::UUID{}));
                  }
                  // Named, as not every compiler we build with captures a structured binding.
                  quarn::Cursor& c = *cursor;
                  // Runs on every return below, the cursor error included. A failure to close is
                  // ignored, as the document has been copied by then.
                  const base::ScopeExit closeOnReturn([&] { (void)c.Close(actx.Context()); });
                  if (cursor->Next(actx.Context())) {
                    // Copied into a buffer of its own, because doc outlives the cursor, which is
                    // closed when this callback returns.
                    auto bytes = cursor->Current.bytes();
                    doc = quarn::bson::Raw(std::vector<uint8_t>(bytes.begin(), bytes.end()));
                  }
                  // Next returns false both at the end of the results and on a failure. Without
                  // this check a failed read would look like a missing document, and the event
                  // would become a delete.
                  if (cursor->Err()) {
                    return labelederror::NewFromErrorWithMsg(cursor->Err(), "find command cursor failure during refetch");
                  }
                  return nullptr;
                });
    return {std::move(doc), std::move(name), err};
  };

  // Finding nothing here is not final: the shard key values may have changed since the event. If
  // the event's key is {region: "a", _id: 7} and the document now has region "b", this read misses
  // it and the one by _id finds it.
  if (multi) {
    auto [doc, name, err] = readOnce(true);
    if (!err && doc) {
      out.doc = std::move(doc);
      out.srcCollName = std::move(name);
      return {std::move(out), nullptr};
    }
    auto line = ctx.Logger().Debug();
    // The error is only logged, since the read by _id can still succeed.
    if (err) line.HandledError(err);
    line.Str("applier", String())
        .Str("event", event.String())
        .Msg(std::string(err ? "Optimized refetch attempt failed." : "Optimized refetch returned no documents.") +
             " Kelvane will retry using just the document ID.");
  }
  const std::string idText = event.GetDocumentID().String();
  auto [doc, name, err] = readOnce(false);
  if (err) {
    return {std::move(out), labelederror::Wrapf(err, "failed to refetch document from the source using _id ({})", idText)
                                .WithDatabase(dbName)
                                .WithCollection(event.Ns->Coll)};
  }
  // May be empty without an error: the document no longer exists, and MaybeRefetchAndUpdateEvent
  // turns that into a delete.
  out.doc = std::move(doc);
  out.srcCollName = std::move(name);
  return {std::move(out), nullptr};
}

}  // namespace kelvane::replay::apply
