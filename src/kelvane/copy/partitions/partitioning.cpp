/*
 * Turns one source collection into partitions: it measures the collection, reads its smallest and
 * largest _id, samples further _ids in between and cuts a partition between each two neighbouring
 * bounds. PartitionCollection drives these steps in that order and stops early for a dropped,
 * empty or capped collection. The sampling runs from both ends of the _id order at once and meets
 * at an estimated midpoint; the two routines share a counter and a drop flag, and each fills a
 * list of its own that is read once both have ended. Reads run through a retryer that passes in
 * the collection's name for each attempt, and an empty name afterwards means the collection is
 * gone.
 */
#include "kelvane/copy/partitions/partitioning.h"

#include <fmt/format.h>

#include <cmath>
#include <random>

#include "base/context.h"
#include "base/scope_exit.h"
#include "base/thread.h"
#include "kelvane/access/collections/stats.h"
#include "kelvane/access/handles/database.h"
#include "kelvane/access/handles/session.h"
#include "kelvane/core/routinegroup/routinegroup.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"
#include "quarnlib/qbson/qbson.h"

namespace kelvane::copy::partitions {

using labelederror::LabeledError;
using primitive::A;
using primitive::D;

namespace {

// Both codes are added to the retryable ones for the sampling command alone; a new attempt draws a
// new sample and opens a new cursor.
constexpr int kSampleTooManyDuplicates = 28799;
constexpr int kCursorKilled = 237;
constexpr base::Duration checkInterval = std::chrono::milliseconds(100);

// The copy owns its bytes, so a bound taken from a cursor outlives the cursor's next document and
// its closing.
RawValue ownedCopy(const RawValue& v) {
  return RawValue::Owning(v.Type, std::vector<uint8_t>(v.Value.begin(), v.Value.end()));
}

// MinKey sorts before and MaxKey after all other BSON values, and neither carries any value bytes.
// Together they form a range that needs no knowledge of the actual _ids.
RawValue minKeyValue() { return RawValue::Owning(quarn::bson::bsontype::Type::MinKey, {}); }
RawValue maxKeyValue() { return RawValue::Owning(quarn::bson::bsontype::Type::MaxKey, {}); }

retry::Retryer sourceRetryer(const retry::Retryer& r, const state::globalstate::UUIDEntry& e) {
  return r.WithClientTypeLogField(access::handles::SourceClientType)
      .WithDatabaseLogField(e.SrcDBName)
      .WithCollectionUUIDLogField(e.SrcUUID);
}

// The "_id" of a cursor's only document of interest; none when the cursor has no document.
std::pair<std::optional<RawValue>, LabeledError> firstID(const opcontext::C& ctx, quarn::Cursor& cursor) {
  // Next returns false at the end of the results as well as on failure, so the cursor's error has
  // to be looked at to tell the two apart.
  if (!cursor.Next(ctx.Context())) return {std::nullopt, labelederror::NewFromError(cursor.Err())};
  auto id = cursor.Current.LookupErr("_id");
  if (!id.ok()) return {std::nullopt, labelederror::NewFromError(id.error())};
  return {ownedCopy(*id), nullptr};
}

// Both members stay unset for an empty collection, which is how PartitionCollection recognises
// one.
struct outerBounds {
  std::optional<RawValue> min;
  std::optional<RawValue> max;
};

// Both ends are read inside one transaction, so they describe the same state of the collection;
// two separate reads could straddle an insert or a delete.
std::pair<outerBounds, LabeledError> getOuterIDBounds(const opcontext::C& ctx, const primitive::Timestamp& startAt,
                                                      const access::handles::SourceDatabase& srcDB,
                                                      const std::string& collName,
                                                      const quarnlib::uuid::UUID& collUUID) {
  std::pair<access::handles::SourceSession, LabeledError> started = srcDB.Client().StartSession(
      "FetchOuterBounds", {quarn::options::Session()
                               .SetDefaultReadPreference(quarn::readpref::Primary())
                               .SetDefaultReadConcern(quarn::readconcern::Majority())});
  if (started.second) return {{}, labelederror::Wrap(started.second, "failed to start session")};
  access::handles::SourceSession& session = started.first;
  // Declared right after the session has started, so each return below ends it, the error returns
  // included.
  const base::ScopeExit endOnReturn([&session, &ctx] { session.EndSession(ctx.Context()); });
  // Moving the session's operation time up to startAt keeps its reads from being served by a state
  // older than the migration's start.
  if (LabeledError err = session.AdvanceOperationTime(startAt)) {
    return {{}, labelederror::Wrapf(err, "failed to advance {} client's operation time to {{{} {}}}", "source",
                                    startAt.T, startAt.I)};
  }
  outerBounds out;
  LabeledError err =
      session
          .WithTransaction(ctx,
                           [&](const opcontext::C& sctx) -> quarn::TransactionOutcome {
                             // The transaction body may run more than once, so an earlier run's
                             // bounds are cleared first.
                             out = outerBounds{};
                             // Ascending order yields the smallest _id and descending order the
                             // largest. An empty collection already returns in the first pass,
                             // leaving both unset.
                             for (int d : {1, -1}) {
                               // Sort, limit 1 and the hint on the _id index let the server stop
                               // after the first index entry instead of scanning the collection.
                               // No readConcern is given here because the session's defaults
                               // supply it.
                               const D cmd{{"aggregate", collName},
                                           {"collectionUUID", collUUID},
                                           {"pipeline", A{D{{"$sort", D{{"_id", d}}}}, D{{"$limit", int32_t{1}}},
                                                          D{{"$project", D{{"_id", int32_t{1}}}}}}},
                                           {"hint", D{{"_id", int32_t{1}}}},
                                           {"cursor", D{}}};
                               auto [cursor, cerr] = srcDB.RunCommandCursor(sctx, cmd);
                               if (cerr) return {{}, cerr};
                               auto [id, ierr] = firstID(sctx, *cursor);
                               (void)cursor->Close(sctx.Context());
                               if (ierr) return {{}, ierr};
                               if (!id) return {};  // empty collection
                               (d == 1 ? out.min : out.max) = std::move(id);
                             }
                             return {};
                           })
          .second;
  if (err) {
    return {{},
            labelederror::Wrapf(err, "failed to get _id bounds for source collection '{}.{}', UUID {}", srcDB.Name(),
                                collName, collUUID.String())
                .WithDatabase(srcDB.Name())
                .WithCollection(collName)
                .WithCollectionUUID(collUUID)};
  }
  return {std::move(out), nullptr};
}

// (halfway point or none, dropped).
struct halfway {
  // Without an error, the value is missing exactly when dropped is true, so the caller may
  // dereference it after checking dropped.
  std::optional<RawValue> value;
  bool dropped = false;
};

// Estimates the median _id from a small random sample: the sample is sorted and its middle element
// taken. An approximate midpoint will do, since it only decides where the head and tail scans
// meet.
std::pair<halfway, LabeledError> getIndexScanHalfwayPoint(const opcontext::C& ctx, const D& readConcernDoc,
                                                          const retry::Retryer& retryer,
                                                          const access::handles::SourceDatabase& srcDB,
                                                          const state::globalstate::UUIDEntry& e, int64_t collDocCount) {
  // The sample is 4% of the documents, at least 1 and at most 100. For 1,000 documents n is 40, so
  // 20 sorted _ids are skipped and the 21st is taken; from 2,500 documents on, n stays at 100.
  const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(0.04 * static_cast<double>(collDocCount)), 1, 100);
  std::optional<RawValue> point;
  auto [name, err] = sourceRetryer(retryer, e).RunForUUIDAndTransientErrors(
      ctx, "Sampling _id values from source collection to get a midway point.", e.SrcCollName,
      [&](const opcontext::C& actx, retry::State&, const std::string& collName) -> LabeledError {
        // A retried attempt must not leave the point found by an earlier one.
        point.reset();
        const D cmd{{"aggregate", collName},
                    {"collectionUUID", e.SrcUUID},
                    {"pipeline", A{D{{"$sample", D{{"size", n}}}}, D{{"$sort", D{{"_id", int32_t{1}}}}},
                                   D{{"$skip", int64_t{n / 2}}}, D{{"$limit", int32_t{1}}},
                                   D{{"$project", D{{"_id", int32_t{1}}}}}}},
                    {"readConcern", readConcernDoc},
                    {"cursor", D{}}};
        auto [cursor, cerr] = srcDB.RunCommandCursor(actx, cmd);
        if (cerr) {
          return labelederror::Wrapf(cerr,
                                     "failed to get halfway point of documents for source namespace '{}.{}', UUID {}",
                                     e.SrcDBName, collName, e.SrcUUID.String());
        }
        auto [id, ierr] = firstID(actx, *cursor);
        (void)cursor->Close(actx.Context());
        if (ierr) return ierr;
        point = std::move(id);
        return nullptr;
      });
  if (err) {
    return {{},
            labelederror::Wrapf(err,
                                "encountered a problem in the cursor when trying to get a halfway point for source "
                                "namespace '{}.{}', UUID {}",
                                e.SrcDBName, e.SrcCollName, e.SrcUUID.String())};
  }
  // A sample that returned nothing is treated like a drop. The caller then has no inner bounds,
  // which leaves a single partition over the whole range.
  if (!point || name.empty()) return {halfway{std::nullopt, true}, nullptr};
  return {halfway{std::move(point), false}, nullptr};
}

// Decides between the two sampling stages. GetSampleCmd and sampleMidIDBounds both ask here, so
// the stage and the cap on its rate go together.
bool useSample(const access::handles::SourceClient& c) {
  return c.VersionFlagIsEnabled(versionflags::PerClientVersionFlag::UseSampleInsteadOfSampleRate);
}

// Collects evenly spaced _ids strictly between the two given bounds, walking the index upwards for
// order 1 and downwards for -1. The result is ascending in either case. A collection that is gone
// sets dropped and returns an empty list without an error.
std::pair<std::vector<RawValue>, LabeledError> getMidIDBoundsFromOneEndOfIndex(
    const opcontext::C& ctx, const D& readConcernDoc, const retry::Retryer& retryer,
    const access::handles::SourceDatabase& srcDB, const state::globalstate::UUIDEntry& e, double sampleRate, int64_t collDocCount,
    int indexScanOrder, std::atomic<int64_t>& numIDsFetched, int64_t numPartitions, const RawValue& minIDBound,
    const RawValue& maxIDBound, bool& dropped) {
  std::vector<RawValue> ids;
  const retry::Retryer r = sourceRetryer(retryer, e).WithErrorCodes(
      {errors::ErrorCode(kSampleTooManyDuplicates), errors::ErrorCode(kCursorKilled)});
  auto [name, err] = r.RunForUUIDAndTransientErrors(
      ctx, "Sampling _id values from source collection to get partition bounds.", e.SrcCollName,
      [&](const opcontext::C& actx, retry::State& state, const std::string& collName) -> LabeledError {
        // Each attempt starts from an empty list; keeping a failed attempt's _ids would mix two
        // samples and break the order.
        ids.clear();
        ids.reserve(static_cast<size_t>(numPartitions / 2));
        const D cmd = GetSampleCmd(actx, srcDB.Client(), collName, e, readConcernDoc, indexScanOrder, sampleRate,
                                   collDocCount, minIDBound, maxIDBound);
        actx.Logger()
            .Debug()
            .ClientType(access::handles::SourceClientType)
            .Database(e.SrcDBName)
            .Collection(collName)
            .Any("sampleRate", sampleRate)
            .Int("indexScanOrder", indexScanOrder)
            .Int64("collDocCount", collDocCount)
            .Msgf("Created a sample command to sample _ids in range ({}, {}).", minIDBound.String(),
                  maxIDBound.String());
        auto [cursor, cerr] = srcDB.RunCommandCursor(actx, cmd);
        if (cerr) {
          return labelederror::Wrapf(cerr, "failed to sample documents for source namespace '{}.{}', UUID {}",
                                     e.SrcDBName, collName, e.SrcUUID.String());
        }
        // Closed with a background context, so the close still goes out when the attempt's own
        // context has been cancelled.
        const base::ScopeExit closeOnReturn([&c = *cursor] { (void)c.Close(base::Context::Background()); });
        // Spacing between kept _ids, being the sampled documents expected per partition. With
        // 80,000 documents, a rate of 0.25 and 8 partitions it is 20,000 / 8 = 2,500, so the
        // 2,500th, 5,000th and so on become bounds.
        int64_t mth = static_cast<int64_t>(sampleRate * static_cast<double>(collDocCount) /
                                           static_cast<double>(numPartitions));
        // Fewer sampled documents than partitions would round to 0, and the modulo below would
        // divide by zero; 1 keeps each sampled _id.
        if (mth == 0) mth = 1;
        int64_t nth = 0;
        while (cursor->Next(actx.Context())) {
          ++nth;
          if (nth % mth == 0) {
            auto id = cursor->Current.LookupErr("_id");
            invariant::Assert(&actx, id.ok(), "failed to lookup '_id' key in sampled ID document");
            ids.push_back(ownedCopy(*id));
          }
          // Reported for each document, not only for the kept ones, so the retry state sees
          // progress during the long stretches between two bounds.
          state.IterationSuccess();
          // Shared by both scans and not taken back when an attempt is repeated, so it measures
          // documents received and can exceed the planned sample size.
          numIDsFetched.fetch_add(1);
        }
        if (cursor->Err()) {
          return labelederror::NewFromErrorWithMsgf(cursor->Err(),
                                                    "failed to get sampled _ids for source namespace '{}.{}', UUID {}",
                                                    e.SrcDBName, collName, e.SrcUUID.String());
        }
        return nullptr;
      });
  if (err) {
    return {{},
            labelederror::Wrapf(err,
                                "encountered a problem in the cursor when trying to get sampled _ids for source "
                                "namespace '{}.{}', UUID {}",
                                e.SrcDBName, e.SrcCollName, e.SrcUUID.String())};
  }
  if (name.empty()) {
    dropped = true;
    return {{}, nullptr};
  }
  // The tail scan delivers the largest _ids first; reversing makes its list ascending, as
  // trimMidIDBounds needs for joining it behind the head.
  if (indexScanOrder == -1) std::reverse(ids.begin(), ids.end());
  return {std::move(ids), nullptr};
}

// Logs the sampling progress every checkInterval of the context's clock until stopped; it does not watch the
// context itself.
class sampleProgress {
 public:
  // The thread holds a reference to the counter, which must therefore outlive this object; context
  // and names are captured by value. Its stop context is derived from a background one and borrows
  // only the clock, so cancelling the operation does not end the loop.
  sampleProgress(const opcontext::C& ctx, const std::string& db, const std::string& coll,
                 const std::atomic<int64_t>& numIDsFetched, int64_t sampleSize)
      : stop_(base::WithCancel(base::Context::Background(ctx.Context().GetClock()))),
        thread_("sample-progress", [this, ctx, db, coll, &numIDsFetched, sampleSize] {
          double nextPercentageToLog = 0;
          // The sleep fails as soon as the stop context is cancelled, which ends the loop without
          // waiting out the interval.
          while (base::SleepFor(stop_.ctx, checkInterval).ok()) {
            const double fetched = static_cast<double>(numIDsFetched.load());
            // Capped at 99 because the count can pass the sample size while the scans are still
            // running. A sample size of 0 also gives 99 and avoids the division.
            const double curr =
                sampleSize > 0 ? std::min(fetched * 100.0 / static_cast<double>(sampleSize), 99.0) : 99.0;
            // Logs at the first tick and then after each further 5 points: a line at 12% means the
            // next one comes at 17% or later.
            if (curr >= nextPercentageToLog) {
              ctx.Logger().Info().Database(db).Collection(coll).Msgf(
                  "Sampling is {:.0f}% complete for the specified collection.", curr);
              nextPercentageToLog = curr + 5;
            }
          }
        }) {}
  // Cancelling comes first, since a join alone would wait for a loop that has no other end. On the
  // usual path this runs twice, from getMidIDBounds and again from the destructor, so both steps
  // have to bear repetition.
  void Stop() {
    stop_.cancel();
    thread_.Join();
  }
  ~sampleProgress() { Stop(); }

 private:
  base::CancelableContext stop_;
  base::Thread thread_;  // last: started after the members it uses
};

}  // namespace

// Builds the aggregation for one end of the index: walk the _ids in the given order, stop a little
// past the middle, thin them out at random and keep those strictly between the bounds.
D GetSampleCmd(const opcontext::C& ctx, const access::handles::SourceClient& srcClient, const std::string& collName,
               const state::globalstate::UUIDEntry& uuidEntry, const std::optional<D>& readConcernDoc, int indexScanOrder,
               double sampleRate, int64_t collDocCount, const RawValue& minIDBound, const RawValue& maxIDBound) {
  invariant::Assert(&ctx, indexScanOrder == 1 || indexScanOrder == -1, "indexScanOrder must be 1 or -1");
  const bool sample = useSample(srcClient);
  // Built with statements, not a conditional expression: g++ -O2 misreads the latter's temporaries as
  // possibly uninitialised.
  D samplingStage;
  if (sample) {
    // $sample takes a number of documents, so the rate is converted: 0.25 of 80,000 asks for
    // 20,000. The number is worked out from the whole collection, not from the part left by the
    // limit.
    samplingStage.push_back(
        {"$sample", D{{"size", static_cast<int64_t>(sampleRate * static_cast<double>(collDocCount))}}});
  } else {
    // $sampleRate decides on each document separately, so the number kept varies around the rate,
    // but the documents keep their index order.
    samplingStage.push_back({"$match", D{{"$sampleRate", sampleRate}}});
  }
  // The bounds are _id values: as plain operands a string beginning with "$" would be read as a field path or a
  // variable, so each one is a literal.
  const D inRange{{"$and", A{D{{"$gt", A{"$_id", D{{"$literal", minIDBound}}}}},
                             D{{"$lt", A{"$_id", D{{"$literal", maxIDBound}}}}}}}};
  // The limit is half the documents plus a tenth: 40,000 + 8,000 = 48,000 of 80,000. The extra
  // tenth allows for a midpoint that lies beyond the true middle, and the final $match cuts off
  // what runs past it.
  A pipeline{
      D{{"$sort", D{{"_id", int32_t(indexScanOrder)}}}},
      D{{"$limit", int64_t{collDocCount / 2 + static_cast<int64_t>(0.1 * static_cast<double>(collDocCount))}}},
      D{{"$project", D{{"_id", int32_t{1}}}}},
      samplingStage,
      D{{"$match", D{{"$expr", inRange}}}}};
  // $sample does not keep its input's order, so the _ids are sorted again; picking every mth one
  // gives evenly spaced bounds only from an ordered list.
  if (sample) pipeline.push_back(D{{"$sort", D{{"_id", int32_t(indexScanOrder)}}}});
  D cmd{{"aggregate", collName}, {"collectionUUID", uuidEntry.SrcUUID}, {"pipeline", pipeline}, {"cursor", D{}}};
  if (readConcernDoc) cmd.push_back({"readConcern", *readConcernDoc});
  return cmd;
}

// Joins the two ascending lists into one, aiming at numPartitions - 1 inner bounds. At most one
// bound is dropped or added, so the final number can still differ, and rangePartitions works with
// whatever number it gets. numPartitions must be at least 1, or the unsigned need would wrap
// around; getMidIDBounds passes 2 or more.
std::vector<RawValue> trimMidIDBounds(std::vector<RawValue> head, std::vector<RawValue> tail, const RawValue& halfway,
                                      int64_t numPartitions) {
  const size_t need = static_cast<size_t>(numPartitions - 1);
  // With 8 partitions, 7 bounds are needed. Lists of 4 and 4 are one too many, so the head loses
  // its last, the one nearest the midpoint.
  if (!head.empty() && head.size() + tail.size() > need) head.pop_back();
  // Lists of 3 and 3 fall short of 7, so the midpoint itself becomes a bound. It is larger than
  // all of the head and smaller than all of the tail, so the end of the head is its sorted place.
  if (head.size() + tail.size() < need) head.push_back(halfway);
  head.insert(head.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return head;
}

// Finds the midpoint first, as both scans need it as a limit, and then samples the two halves in
// parallel. An empty list without an error means no division: too few documents, one partition
// wanted, or a collection found to be gone.
std::pair<std::vector<RawValue>, LabeledError> getMidIDBounds(const opcontext::C& ctx,
                                                              const primitive::Timestamp& startAt,
                                                              const retry::Retryer& retryer,
                                                              const access::handles::SourceDatabase& srcDB,
                                                              const state::globalstate::UUIDEntry& e, double sampleRate,
                                                              int64_t collDocCount, int64_t numPartitions,
                                                              const RawValue& minIDBound, const RawValue& maxIDBound) {
  if (numPartitions <= 1 || collDocCount <= 100) return {{}, nullptr};
  const D readConcernDoc{{"level", "majority"}, {"afterClusterTime", startAt}};
  auto [half, herr] = getIndexScanHalfwayPoint(ctx, readConcernDoc, retryer, srcDB, e, collDocCount);
  if (herr) return {{}, herr};
  if (half.dropped) return {{}, nullptr};
  const RawValue halfwayPoint = *half.value;
  // Written by either routine, hence atomic. The head and tail lists need no such care, because
  // each has one writer and is read only after Wait.
  std::atomic<bool> collDroppedAtomic{false};
  std::atomic<int64_t> numIDsFetched{0};
  std::vector<RawValue> head;
  std::vector<RawValue> tail;
  LabeledError err;
  {
    // The routines capture the locals around them by reference, so Wait has to return before this
    // function leaves or touches their results.
    routinegroup::Group group(ctx, fmt::format("determining `{}.{}`\u2019s ID range", e.SrcDBName, e.SrcCollName));
    // The head scan goes upwards from the smallest _id and keeps what lies below the midpoint.
    group.NewRoutine("Partition (Sample Docs From Index Head)", [&](const opcontext::C& rctx) {
      bool dropped = false;
      auto [ids, gerr] = getMidIDBoundsFromOneEndOfIndex(rctx, readConcernDoc, retryer, srcDB, e, sampleRate,
                                                         collDocCount, 1, numIDsFetched, numPartitions, minIDBound,
                                                         halfwayPoint, dropped);
      if (dropped) collDroppedAtomic.store(true);
      head = std::move(ids);
      return gerr;
    });
    // The tail scan goes downwards from the largest _id and keeps what lies above the midpoint;
    // the bounds are swapped accordingly.
    group.NewRoutine("Partition (Sample Docs from Index Tail)", [&](const opcontext::C& rctx) {
      bool dropped = false;
      auto [ids, gerr] = getMidIDBoundsFromOneEndOfIndex(rctx, readConcernDoc, retryer, srcDB, e, sampleRate,
                                                         collDocCount, -1, numIDsFetched, numPartitions, halfwayPoint,
                                                         maxIDBound, dropped);
      if (dropped) collDroppedAtomic.store(true);
      tail = std::move(ids);
      return gerr;
    });
    // Measured against the sample size for the whole collection, since both scans add to the same
    // counter.
    sampleProgress progress(ctx, e.SrcDBName, e.SrcCollName, numIDsFetched,
                            static_cast<int64_t>(static_cast<double>(collDocCount) * sampleRate));
    err = group.Wait();
    // Stopped before the closing log line, so no progress message can follow "Finished sampling
    // collection."
    progress.Stop();
  }
  if (err) return {{}, err};
  ctx.Logger().Info().Int64("numIDsFetched", numIDsFetched.load()).Database(e.SrcDBName).Collection(e.SrcCollName).Msg(
      "Finished sampling collection.");
  // If either scan found the collection gone, the other's bounds are discarded too; half a set
  // would divide the range lopsidedly.
  if (collDroppedAtomic.load()) return {{}, nullptr};
  return {trimMidIDBounds(std::move(head), std::move(tail), halfwayPoint, numPartitions), nullptr};
}

namespace {

// A drop is not an error: the empty result makes initializeAllPartitions pass over the collection
// and go on with the next.
std::pair<PartitionCollectionResult, LabeledError> sourceCollectionDropped(const opcontext::C& ctx,
                                                                           const state::globalstate::UUIDEntry& e) {
  ctx.Logger()
      .Info()
      .Database(e.SrcDBName)
      .Collection(e.SrcCollName)
      .CollectionUUID(e.SrcUUID)
      .Msg("Source collection was dropped.");
  return {{}, nullptr};
}

// The collection's smallest and largest _id as of startAt, followed through renames; `dropped` when the
// collection went meanwhile.
struct idBounds {
  outerBounds bounds;
  bool dropped = false;
};

// Runs the whole transaction again on a transient error, each time with the name the retryer
// supplies, and stores the bounds only after a complete read.
std::pair<idBounds, LabeledError> readOuterIDBounds(const opcontext::C& ctx, const state::globalstate::UUIDEntry& e,
                                                    const primitive::Timestamp& startAt, const retry::Retryer& retryer,
                                                    const access::handles::SourceDatabase& srcDB) {
  idBounds out;
  const retry::Retryer r = sourceRetryer(retryer, e);
  auto [name, err] = r.RunForUUIDAndTransientErrors(
      ctx, "Getting _id partition boundaries for the specified collection.", e.SrcCollName,
      [&](const opcontext::C& actx, retry::State&, const std::string& collName) -> LabeledError {
        auto [b, berr] = getOuterIDBounds(actx, startAt, srcDB, collName, e.SrcUUID);
        if (berr) {
          return labelederror::Wrapf(berr, "failed to fetch source collection {}.{}'s _id bounds", e.SrcDBName,
                                     e.SrcCollName);
        }
        out.bounds = std::move(b);
        return nullptr;
      });
  if (err) return {{}, err};
  out.dropped = name.empty();
  return {std::move(out), nullptr};
}

// Notes in the result a collection with a non-simple collation whose _id bounds leave room for a string, symbol
// or embedded-document _id between them: Oplog Rollover Resilience is then turned off for the copy.
LabeledError noteCollatedStringIDs(const opcontext::C& ctx, const state::globalstate::UUIDEntry& e,
                                   const outerBounds& bounds, PartitionCollectionResult& out) {
  // Without a collation there is nothing to note, and the types of the bounds are not examined.
  if (e.Collation.empty()) return nullptr;
  // Both bounds must be set, which the caller has checked. BSON orders numbers before strings and
  // strings before ObjectIDs, so an int minimum and an ObjectID maximum leave room for a string
  // although neither is one.
  auto can = quarnlib::qbson::CanContainBSONStringOrSymbolOrEmbeddedDocument(bounds.min->Type, bounds.max->Type);
  if (!can.ok()) return labelederror::NewFromError(can.error());
  if (*can) {
    out.collatedCollectionWithPotentialStringIDExists = true;
    ctx.Logger()
        .Info()
        .Database(e.SrcDBName)
        .Collection(e.SrcCollName)
        .Msgf(
            "Source collection has non-simple collation and a potential string _id value between min _id bound {} "
            "and max _id bound {}. Will disable Oplog Rollover Resilience during Collection Copy.",
            bounds.min->String(), bounds.max->String());
  }
  return nullptr;
}

// A capped collection is one partition from MinKey to MaxKey, owned by an instance chosen at random.
PartitionPtr cappedCollectionPartition(const opcontext::C& ctx, const state::globalstate::UUIDEntry& e,
                                       const primitive::Timestamp& startAt,
                                       const std::vector<state::globalstate::Replicator>& replicatorList,
                                       int64_t collSizeInBytes) {
  // One generator per thread, seeded once, so concurrent callers share no state. The modulo below
  // needs at least one replicator.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const size_t owner = static_cast<size_t>(rng() % replicatorList.size());
  return NewPartition(ctx, e.SrcUUID, replicatorList[owner].ID, minKeyValue(), Namespace{e.SrcDBName, e.SrcCollName},
                      copy::partitions::PartitionNotStarted, maxKeyValue(), true, startAt, collSizeInBytes);
}

// The bounds between the outer ones, sampled when the collection is large enough for more than one partition.
std::pair<std::vector<RawValue>, LabeledError> sampleMidIDBounds(
    const opcontext::C& ctx, const state::globalstate::UUIDEntry& e, const primitive::Timestamp& startAt,
    const retry::Retryer& retryer, const access::handles::SourceClient& srcClient,
    const access::handles::SourceDatabase& srcDB, int64_t collDocCount, int64_t numPartitions,
    const outerBounds& bounds) {
  // Also keeps the division below away from small document counts; the caller then gets one
  // partition from the smallest to the largest _id.
  if (collDocCount < kFewestDocsForSampling || numPartitions <= 1) return {{}, nullptr};
  const flagvalues::HiddenFlagValues& flags = *ctx.HiddenFlags();
  // The rate that would bring the wanted number of samples per partition. With 8 partitions, 2,500
  // samples each and 80,000 documents it is 20,000 / 80,000 = 0.25.
  double sampleRate =
      static_cast<double>(numPartitions * flags.MaxNumDocsToSamplePerPartition) / static_cast<double>(collDocCount);
  // The tighter cap applies only where GetSampleCmd will use $sample; a source using $sampleRate
  // is limited just by the 1.0 below.
  if (sampleRate > maxSampleRateFor42 && useSample(srcClient)) sampleRate = maxSampleRateFor42;
  // A small collection can ask for more samples than it has documents, and a rate above 1 has no
  // meaning.
  sampleRate = std::min(sampleRate, 1.0);
  return getMidIDBounds(ctx, startAt, retryer, srcDB, e, sampleRate, collDocCount, numPartitions, *bounds.min,
                        *bounds.max);
}

// One partition between each two consecutive bounds, handed to the instances in contiguous blocks.
std::vector<PartitionPtr> rangePartitions(const opcontext::C& ctx, const state::globalstate::UUIDEntry& e,
                                          const primitive::Timestamp& startAt,
                                          const std::vector<state::globalstate::Replicator>& replicatorList,
                                          const outerBounds& bounds, const std::vector<RawValue>& mid,
                                          int64_t expectedSizePerPartition) {
  // Neighbouring partitions share a bound, so m inner bounds give m + 1 partitions without gaps.
  // No inner bounds give one partition, which has equal ends when the collection holds a single
  // document.
  std::vector<RawValue> all;
  all.push_back(*bounds.min);
  all.insert(all.end(), mid.begin(), mid.end());
  all.push_back(*bounds.max);
  ctx.Logger().Info().Database(e.SrcDBName).Collection(e.SrcCollName).CollectionUUID(e.SrcUUID).Msgf(
      "Creating {} initial partitions for non-capped collection with lower _id bound {} and upper _id bound {}.",
      all.size() - 1, bounds.min->String(), bounds.max->String());
  const Namespace ns{e.SrcDBName, e.SrcCollName};
  const size_t k = all.size() - 1;
  const size_t n = replicatorList.size();
  std::vector<PartitionPtr> out;
  for (size_t i = 0; i < k; ++i) {
    // Integer division spreads k partitions over n instances in order: for n = 3 and k = 7 the
    // owners are 0, 0, 0, 1, 1, 2, 2. As i stays below k, the index stays below n.
    out.push_back(NewPartition(ctx, e.SrcUUID, replicatorList[(n * i) / k].ID, all[i], ns,
                               copy::partitions::PartitionNotStarted, all[i + 1], false, startAt,
                               expectedSizePerPartition));
  }
  return out;
}

// Older clusters read a range with min and max, which leaves its upper bound out: one more partition, owned by
// the last instance, reads the largest _id alone (unless the last partition is already that one document).
void maybeAddLargestIDPartition(const opcontext::C& ctx, const state::globalstate::UUIDEntry& e,
                                const primitive::Timestamp& startAt,
                                const std::vector<state::globalstate::Replicator>& replicatorList,
                                const RawValue& maxIDBound, int64_t expectedSizePerPartition,
                                std::vector<PartitionPtr>& partitions) {
  const bool minMax =
      ctx.VersionFlags() != nullptr &&
      ctx.VersionFlags()->IsEnabled(versionflags::GlobalVersionFlag::SetMinMaxForPartitionFilter);
  // Looks at the last partition, so rangePartitions must have run first; it yields at least one. A
  // last partition with equal bounds is already read by equality and needs no companion.
  if (!minMax || partitions.back()->IsSingleDocument()) return;
  ctx.Logger()
      .Info()
      .Database(e.SrcDBName)
      .Collection(e.SrcCollName)
      .CollectionUUID(e.SrcUUID)
      .Msgf(
          "Creating one additional partition for collection, with upper and lower bound {}. Doing this because "
          "kelvane is running with pre-6.0 clusters.",
          maxIDBound.String());
  // Equal bounds make this a single-document partition, which FindCmd reads by equality and
  // without min and max.
  partitions.push_back(NewPartition(ctx, e.SrcUUID, replicatorList.back().ID, maxIDBound,
                                    Namespace{e.SrcDBName, e.SrcCollName}, copy::partitions::PartitionNotStarted,
                                    maxIDBound, false, startAt, expectedSizePerPartition));
}

}  // namespace

// Size and bounds come from separate reads, so the collection may vanish between them, and each
// step checks for a drop again. An error is returned with an empty result.
std::pair<PartitionCollectionResult, LabeledError> PartitionCollection(
    const opcontext::C& parent, const state::globalstate::UUIDEntry& e, const primitive::Timestamp& startAt,
    const retry::Retryer& retryer, const access::handles::SourceClient& srcClient,
    const std::vector<state::globalstate::Replicator>& replicatorList) {
  invariant::Assert(&parent, e.SrcCollName != "system.views", "we shouldn\u2019t partition the views collection");
  const opcontext::C ctx = parent.WithLoggerComponent("Partition Creation");
  const access::handles::SourceDatabase srcDB = srcClient.Database(e.SrcDBName);
  auto [stats, serr] = access::collections::GetSizeDocumentAndIdxCount(
      ctx, quarnlib::option::Some(startAt), retryer, srcDB, e.SrcCollName, quarnlib::option::Some(e.SrcUUID));
  if (serr) return {{}, serr};
  if (stats.dropped) return sourceCollectionDropped(ctx, e);
  auto [ids, berr] = readOuterIDBounds(ctx, e, startAt, retryer, srcDB);
  if (berr) return {{}, berr};
  if (ids.dropped) return sourceCollectionDropped(ctx, e);
  const outerBounds& bounds = ids.bounds;
  if (!bounds.max || !bounds.min) return {{}, nullptr};  // an empty collection has no partitions

  PartitionCollectionResult out;
  out.collSizeInBytes = stats.size;
  out.collDocCount = stats.count;
  out.collIndexCount = stats.indexCount;
  // Done before the capped branch, so a capped collection with a collation is noted as well.
  if (LabeledError err = noteCollatedStringIDs(ctx, e, bounds, out)) return {{}, err};
  // Capped collections are not divided: FindCmd reads them whole in natural order and ignores the
  // bounds, so several partitions would each read everything.
  if (e.CappedSpec) {
    out.partitions.push_back(cappedCollectionPartition(ctx, e, startAt, replicatorList, stats.size));
    return {std::move(out), nullptr};
  }

  const int64_t partitionSize = ctx.HiddenFlags()->PartitionSizeInBytes;
  // Rounds down and adds one, so there is at least one partition even for size 0. A size of 1,000
  // with a partition size of 400 gives 2 + 1 = 3, and an exact 800 gives 3 too.
  const int64_t numPartitions =
      static_cast<int64_t>(static_cast<double>(stats.size) / static_cast<double>(partitionSize)) + 1;
  // An even share used as each partition's starting estimate: 1,000 over 3 gives 333. It follows
  // the planned number, not the number of bounds sampling finds; copying later raises it or
  // replaces it with the real bytes.
  const auto expectedSizePerPartition =
      static_cast<int64_t>(static_cast<double>(stats.size) / static_cast<double>(numPartitions));
  auto [mid, merr] = sampleMidIDBounds(ctx, e, startAt, retryer, srcClient, srcDB, stats.count, numPartitions, bounds);
  if (merr) return {{}, merr};
  out.partitions = rangePartitions(ctx, e, startAt, replicatorList, bounds, mid, expectedSizePerPartition);
  // Comes last because the extra partition takes its place behind the finished ranges and is
  // needed only if the last of them leaves out the largest _id.
  maybeAddLargestIDPartition(ctx, e, startAt, replicatorList, *bounds.max, expectedSizePerPartition, out.partitions);
  return {std::move(out), nullptr};
}

}  // namespace kelvane::copy::partitions
