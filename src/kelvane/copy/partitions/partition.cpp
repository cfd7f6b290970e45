/*
 * Holds one partition's state, turns it into its stored document and back, and builds the commands
 * that read its range from the source and clear it from the destination. Copy progress arrives
 * through small setters under one lock, and readers take the same lock shared, so they see phase
 * and counters as a setter left them. Key, namespace, upper bound and the capped mark are set when
 * the object is made or decoded and no method changes them afterwards, which is why the command
 * builders take no lock.
 */
#include "kelvane/copy/partitions/partition.h"

#include <fmt/format.h>

#include <algorithm>

#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/log/logger/event.h"
#include "quarn-driver/options/writeoptions.h"
#include "quarnlib/qbson/qbson.h"

namespace kelvane::copy::partitions {

using labelederror::LabeledError;
using primitive::A;
using primitive::D;
using versionflags::GlobalVersionFlag;

namespace {

// A context without version flags counts as having each flag off: FindCmd then sends no min and
// max, and DeleteCmd compares by $expr and sends a hint.
bool globalFlag(const opcontext::C& ctx, GlobalVersionFlag f) {
  return ctx.VersionFlags() != nullptr && ctx.VersionFlags()->IsEnabled(f);
}

// "{T I}", the way a timestamp prints as a plain value.
std::string tsText(const primitive::Timestamp& ts) { return fmt::format("{{{} {}}}", ts.T, ts.I); }

// A bound that cannot be rendered is logged as its error under errKey, so one odd _id does not
// cost the rest of the log entry.
void writeBound(logger::Event& e, std::string_view key, std::string_view errKey, const RawValue& bound) {
  auto json = quarnlib::qbson::BSONToShortRawJSON(bound);
  if (json.ok()) {
    e.RawJSON(key, *json);
  } else {
    e.AnErr(errKey, json.error());
  }
}

}  // namespace

// This is equality of bytes, not of meaning: int32 1 and int64 1 differ here. The four-iterator
// std::equal also compares lengths, so a prefix does not match.
bool BoundsEqual(const RawValue& a, const RawValue& b) {
  return a.Type == b.Type && std::equal(a.Value.begin(), a.Value.end(), b.Value.begin(), b.Value.end());
}

std::shared_ptr<Partition> NewPartition(const opcontext::C& ctx, const quarnlib::uuid::UUID& sourceUUID,
                                        std::string kelvaneID, const RawValue& lower, Namespace ns,
                                        copy::partitions::PartitionPhase phase, const RawValue& upper, bool isCapped,
                                        const std::optional<primitive::Timestamp>& changeStreamStartAtTs,
                                        int64_t partitionSizeInBytes) {
  invariant::Assert(&ctx, changeStreamStartAtTs.has_value(), "changeStreamStartAtTs for partition must be non-nil");
  invariant::Assert(&ctx, !lower.IsZero(), "partition lower bound must be non-nil");
  invariant::Assert(&ctx, !upper.IsZero(), "partition upper bound must be non-nil");
  auto p = std::make_shared<Partition>();
  p->Key = partitionKey{sourceUUID, std::move(kelvaneID), lower};
  p->Ns = std::move(ns);
  p->Phase = std::move(phase);
  p->Upper = upper;
  p->IsCapped = isCapped;
  p->StartedAtTs = *changeStreamStartAtTs;
  p->FinishedAtTs = *changeStreamStartAtTs;
  // Nobody else holds the new partition yet, so there is nothing to wait for; the GUARDED_BY
  // annotation on the counter asks for the lock.
  base::WriterLock lock(p->partitionStatsMutex_);
  p->totalByteCount_ = partitionSizeInBytes;
  return p;
}

std::pair<int64_t, int64_t> Partition::GetPartitionStats() const {
  base::ReaderLock lock(partitionStatsMutex_);
  return {totalByteCount_, copiedByteCount_};
}

int64_t Partition::CopiedDocCount() const {
  base::ReaderLock lock(partitionStatsMutex_);
  return copiedDocCount_;
}

void Partition::UpdatePartitionStats(int64_t copiedByteCount, int64_t copiedDocCount) {
  base::WriterLock lock(partitionStatsMutex_);
  copiedByteCount_ += copiedByteCount;
  copiedDocCount_ += copiedDocCount;
  // With an estimate of 100 and 90 bytes copied, another 20 make 110 and lift the estimate to 110,
  // so reported progress does not pass 100%.
  if (totalByteCount_ < copiedByteCount_) totalByteCount_ = copiedByteCount_;
}

void Partition::ReconcilePartitionStats() {
  base::WriterLock lock(partitionStatsMutex_);
  totalByteCount_ = copiedByteCount_;
}

void Partition::MarkStarted(const primitive::Timestamp& startedAt) {
  base::WriterLock lock(partitionStatsMutex_);
  Phase = copy::partitions::PartitionInProgress;
  StartedAtTs = startedAt;
}

void Partition::MarkDone(const primitive::Timestamp& finishedAt) {
  base::WriterLock lock(partitionStatsMutex_);
  Phase = copy::partitions::PartitionDone;
  // Assigned here because ReconcilePartitionStats would take the lock that is already held. With
  // all the changes under one lock, no reader sees the phase "done" beside the old estimate.
  totalByteCount_ = copiedByteCount_;
  FinishedAtTs = finishedAt;
}

copy::partitions::PartitionPhase Partition::CurrentPhase() const {
  base::ReaderLock lock(partitionStatsMutex_);
  return Phase;
}

void Partition::ResetPartitionStats() {
  base::WriterLock lock(partitionStatsMutex_);
  copiedByteCount_ = 0;
  copiedDocCount_ = 0;
}

partitionDoc Partition::docLocked() const {
  // The values are matched to partitionDoc's members by position. The three counters share a type,
  // so swapping two of them would compile and store them under the wrong names.
  return partitionDoc{Key,          Ns,           Phase,           Upper,           IsCapped,
                      StartedAtTs,  FinishedAtTs, copiedByteCount_, totalByteCount_, copiedDocCount_};
}

base::Result<std::vector<uint8_t>> Partition::Marshal() const {
  partitionDoc doc;
  {
    // Only the copy is made under the lock; encoding follows outside it, so a copier updating its
    // counters does not wait for the BSON work.
    base::ReaderLock lock(partitionStatsMutex_);
    doc = docLocked();
  }
  return quarn::bson::Marshal(doc);
}

base::Result<std::shared_ptr<Partition>> Partition::Unmarshal(const quarn::bson::Raw& raw) {
  partitionDoc doc;
  KL_RETURN_IF_ERROR(quarn::bson::Unmarshal(raw.bytes(), doc));
  auto p = std::make_shared<Partition>();
  p->Key = std::move(doc.Key);
  p->Ns = std::move(doc.Ns);
  p->Phase = std::move(doc.Phase);
  p->Upper = std::move(doc.Upper);
  p->IsCapped = doc.IsCapped;
  p->StartedAtTs = doc.StartedAtTs;
  p->FinishedAtTs = doc.FinishedAtTs;
  base::WriterLock lock(p->partitionStatsMutex_);
  p->copiedByteCount_ = doc.CopiedByteCount;
  p->totalByteCount_ = doc.TotalByteCount;
  p->copiedDocCount_ = doc.CopiedDocCount;
  return p;
}

LabeledError Partition::Persist(const opcontext::C& ctx, const retry::Retryer& retryer,
                                const access::handles::DestinationClient& dstClient) const {
  // Encoded once before the retries, so each attempt writes the same snapshot even if the counters
  // move on meanwhile. Replacing by _id with upsert lets a repeated write end in the same
  // document.
  auto encoded = Marshal();
  if (!encoded.ok()) return labelederror::NewFromErrorWithMsg(encoded.error(), "failed to marshal partition");
  quarn::bson::Raw replacement(std::move(encoded).value());
  const std::string metaDB = ctx.GetMetadataDBName();
  // The log field uses shared_from_this, which throws std::bad_weak_ptr unless a std::shared_ptr
  // already owns the partition.
  retry::Retryer r = retryer.WithClientTypeLogField(access::handles::DestinationClientType)
                         .WithDatabaseLogField(metaDB)
                         .WithCollectionLogField(PartitionsCollName)
                         .WithPartitionLogField(shared_from_this());
  LabeledError err = r.RunForTransientErrorsOnly(
      ctx, "Persisting partition.", [&](const opcontext::C& actx, retry::State&) -> LabeledError {
        return dstClient.Database(metaDB)
            .Collection(PartitionsCollName)
            .ReplaceOne(actx, D{{"_id", Key}}, replacement, {quarn::options::Replace().SetUpsert(true)})
            .second;
      });
  if (err) return labelederror::Wrap(err, "failed to persist partition");
  return nullptr;
}

// $expr compares across BSON types, while a plain $gte matches only values comparable with the
// bound's own type; a range from an int to an ObjectID needs the former. $literal keeps a string
// _id such as "$a" from being read as a field path.
D makeFilter(const RawValue& lower, const RawValue& upper, bool excludeUpper) {
  return D{{"$and", A{D{{"$expr", D{{"$gte", A{"$_id", D{{"$literal", lower}}}}}}},
                      D{{"$expr", D{{excludeUpper ? "$lt" : "$lte", A{"$_id", D{{"$literal", upper}}}}}}}}}};
}

D filterSingleDoc(const RawValue& lower) { return D{{"_id", D{{"$eq", lower}}}}; }

D Partition::FindCmd(const opcontext::C& ctx, const std::string& collectionName, const primitive::Timestamp& startAt,
                     const std::optional<D>& docFilter, std::optional<int32_t> batchSize, bool excludeUpper) const {
  // The UUID ties the command to one particular collection, not to whatever bears the name now,
  // and afterClusterTime keeps the read from a state older than startAt.
  D cmd{{"find", collectionName},
        {"collectionUUID", Key.SourceUUID},
        {"readConcern", D{{"level", "majority"}, {"afterClusterTime", startAt}}},
        {"noCursorTimeout", true}};
  if (batchSize) cmd.push_back({"batchSize", *batchSize});
  std::optional<D> rangeCond;
  // A capped collection is read whole in natural order, so its bounds take no part in the command.
  if (IsCapped) {
    cmd.push_back({"sort", D{{"$natural", int32_t{1}}}});
  } else if (IsSingleDocument()) {
    // Equal bounds are handled before the general range because excludeUpper would make that range
    // empty.
    rangeCond = filterSingleDoc(Key.Lower);
  } else {
    rangeCond = makeFilter(Key.Lower, Upper, excludeUpper);
    if (globalFlag(ctx, GlobalVersionFlag::SetMinMaxForPartitionFilter)) {
      invariant::Assert(&ctx, !docFilter.has_value(), "no doc filter for pre-v6 servers");
      // max leaves its own bound out, so the document at Upper has to come from a partition that
      // starts there. The hint names the index to which min and max apply.
      cmd.push_back({"min", D{{"_id", Key.Lower}}});
      cmd.push_back({"max", D{{"_id", Upper}}});
      cmd.push_back({"hint", D{{"_id", int32_t{1}}}});
    }
  }
  std::vector<D> pieces;
  if (docFilter) pieces.push_back(D{{"$expr", *docFilter}});
  if (rangeCond) pieces.push_back(std::move(*rangeCond));
  // With neither a document filter nor a range, as for an unfiltered capped collection, the
  // command carries no filter field.
  if (pieces.size() == 1) {
    cmd.push_back({"filter", std::move(pieces[0])});
  } else if (pieces.size() == 2) {
    cmd.push_back({"filter", D{{"$and", A{std::move(pieces[0]), std::move(pieces[1])}}}});
  }
  return cmd;
}

D Partition::DeleteCmd(const opcontext::C& ctx, const std::string& collectionName,
                       const quarnlib::uuid::UUID& dstUUID, DeleteOptions opts) const {
  invariant::Assert(&ctx, !IsCapped,
                    "this function cannot be run for capped collections, as they don't support delete operations");
  // A range from a bound up to but not including itself is empty, so such a delete would quietly
  // remove nothing.
  invariant::Assert(&ctx, opts.includeUpper || !IsSingleDocument(), "the partition should not have a single document");
  const char* upperOp = opts.includeUpper ? "$lte" : "$lt";
  D query;
  // With the flag on, bounds of one type take the plain comparison. For an int32 lower and a
  // string upper, mixedTypesByExpr selects the $expr form, and without it the assertion below
  // stops the command. With the flag off, the $expr form serves whatever the types.
  if (globalFlag(ctx, GlobalVersionFlag::MixedTypeIdsPartitionDeletionNotSupported) &&
      !(opts.mixedTypesByExpr && Key.Lower.Type != Upper.Type)) {
    invariant::Assert(&ctx, Key.Lower.Type == Upper.Type, "deleting partitions with mixed type _ids is not supported");
    query = D{{"$and", A{D{{"_id", D{{"$gte", Key.Lower}}}}, D{{"_id", D{{upperOp, Upper}}}}}}};
  } else {
    query = D{{"$and", A{D{{"$expr", D{{"$gte", A{"$_id", D{{"$literal", Key.Lower}}}}}}},
                         D{{"$expr", D{{upperOp, A{"$_id", D{{"$literal", Upper}}}}}}}}}};
  }
  // Limit 0 removes every match, where 1 would remove a single document.
  D statement{{"q", std::move(query)}, {"limit", int32_t{0}}};
  if (!globalFlag(ctx, GlobalVersionFlag::HintInPartitionDeletionNotSupported)) {
    statement.push_back({"hint", D{{"_id", int32_t{1}}}});
  }
  return D{{"delete", collectionName},
           {"collectionUUID", dstUUID},
           {"ordered", false},
           {"deletes", A{std::move(statement)}}};
}

std::string Partition::String() const {
  base::ReaderLock lock(partitionStatsMutex_);
  return fmt::format(
      "{{ 'db': '{}', 'coll': '{}', 'collUUID': '{}', 'kelvaneID': '{}', 'lower': '{}', 'upper': '{}', "
      "'phase': '{}', 'isCapped': {}, 'startedAtTs': {}, 'finishedAtTs': {}, 'copiedByteCount': {}, "
      "'copiedDocCount': {}, 'totalByteCount': {} }}",
      Ns.DB, Ns.Coll, Key.SourceUUID.String(), Key.KelvaneID, Key.Lower.String(), Upper.String(), Phase,
      IsCapped ? "true" : "false", tsText(StartedAtTs), tsText(FinishedAtTs), copiedByteCount_, copiedDocCount_,
      totalByteCount_);
}

void Partition::MarshalLogObject(logger::Event& e) const {
  e.Dict("partition", [&](logger::Event& d) {
    d.Str("db", Ns.DB).Str("coll", Ns.Coll).Str("collUUID", Key.SourceUUID.String());
  });
  // Bounds are rendered before the lock is taken, as no method changes them; the lock is held just
  // for the fields that do change.
  writeBound(e, "lower", "lowerMarshalErr", Key.Lower);
  writeBound(e, "upper", "upperMarshalErr", Upper);
  base::ReaderLock lock(partitionStatsMutex_);
  e.Str("phase", Phase).Bool("isCapped", IsCapped).Str("kelvaneID", Key.KelvaneID);
  e.Dict("startedAtTs", [&](logger::Event& d) { d.Uint64("T", StartedAtTs.T).Uint64("I", StartedAtTs.I); });
  e.Dict("finishedAtTs", [&](logger::Event& d) { d.Uint64("T", FinishedAtTs.T).Uint64("I", FinishedAtTs.I); });
  e.Int64("byteCount", copiedByteCount_).Int64("docCount", copiedDocCount_);
}

}  // namespace kelvane::copy::partitions
