/*
 * Keeps the partition records of the collection copy in the PartitionsCollName collection of the
 * destination's metadata database, and derives progress figures from them. CreatePartitionColl and
 * CreatePartitionIndexes set up the storage, Persist inserts a prepared list, and the lookups
 * share getPartitionsWithFilter, which decodes documents back into Partition objects through a
 * cursor. Apart from Persist, which issues its insert directly, the functions that talk to the
 * destination run under a retryer from partitionsRetryer, so their callbacks must tolerate running
 * more than once. The two statistics functions at the end work purely on a list in memory.
 */
#include "kelvane/copy/partitions/partitions.h"

#include <fmt/format.h>

#include <map>
#include <tuple>

#include "base/scope_exit.h"
#include "kelvane/access/handles/collection.h"
#include "kelvane/access/handles/database.h"
#include "kelvane/copy/partitions/partition_cursor.h"
#include "kelvane/core/drivererror/driver_error.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/state/globalstate/cursor_walk.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/options/readoptions.h"
#include "quarn-driver/options/writeoptions.h"
#include "quarn-driver/quarn/index_view.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"

namespace kelvane::copy::partitions {

using labelederror::LabeledError;
using primitive::A;
using primitive::D;

namespace {

constexpr int kNamespaceNotFound = 26;

// Derives a retryer whose log fields name the destination client, the metadata database and the
// partitions collection, so retry messages from here can be told apart from those about user data.
// Retry behaviour is otherwise that of the retryer passed in.
retry::Retryer partitionsRetryer(const opcontext::C& ctx, const retry::Retryer& retryer) {
  return retryer.WithClientTypeLogField(access::handles::DestinationClientType)
      .WithDatabaseLogField(ctx.GetMetadataDBName())
      .WithCollectionLogField(PartitionsCollName);
}

// One index to create, with the texts CreatePartitionIndexes needs for it: description labels the
// retried operation, existsLine is the debug message when the index is already there, and wrapper
// prefixes any other error.
struct partitionIndex {
  D keys;
  const char* description;
  const char* existsLine;
  const char* wrapper;
};

// Built once, on the first call, and shared afterwards by reference. Key order matters: the first
// two lead with the phase, so one phase can be read in order of start time ascending or finish
// time descending. The third has exactly the two fields HasPartitionStartingAt filters on.
const std::vector<partitionIndex>& partitionIndexes() {
  static const std::vector<partitionIndex> indexes{
      {D{{"partitionPhase", int32_t{1}}, {"startedAtTs", int32_t{1}}},
       "Creating partition index on the 'partitionPhase' and 'startedAtTs' fields.",
       "Partition index on the 'partitionPhase' and 'startedAtTs' fields already exists. Continuing with sync "
       "operations.",
       "failed to create partition index on the 'partitionPhase' and 'startedAtTs' fields"},
      {D{{"partitionPhase", int32_t{1}}, {"finishedAtTs", int32_t{-1}}},
       "Creating partition index on the 'partitionPhase' and 'finishedAtTs' fields.",
       "Partition index on the 'partitionPhase' and 'finishedAtTs' fields already exists. Continuing with sync "
       "operations.",
       "failed to create partition index on the 'partitionPhase' and 'finishedAtTs' fields"},
      {D{{"_id.srcUUID", int32_t{1}}, {"_id.lowerBound", int32_t{1}}},
       "Creating partitions index on the '_id.srcUUID' and '_id.lowerBound' fields.",
       "Partition index on the '_id.srcUUID' and '_id.lowerBound' fields already exists. Continuing with sync "
       "operations.",
       "failed to create partition index on the '_id.srcUUID' and '_id.lowerBound' fields"},
  };
  return indexes;
}

// Shared by the lookups: runs the filter and decodes every match into memory. On failure the
// caller gets an empty list with the error, not the documents read so far.
std::pair<std::vector<PartitionPtr>, LabeledError> getPartitionsWithFilter(const opcontext::C& ctx,
                                                                           const retry::Retryer& retryer,
                                                                           const access::handles::DestinationClient& dstClient,
                                                                           const D& filter) {
  // A linearizable read must go to the primary, hence the two options together. It makes the
  // lookup reflect majority-acknowledged writes that completed before it began, so a caller does
  // not decide on stale partition state.
  access::handles::DestinationCollection coll =
      dstClient
          .Database(ctx.GetMetadataDBName(), {quarn::options::Database()
                                                  .SetReadConcern(quarn::readconcern::Linearizable())
                                                  .SetReadPreference(quarn::readpref::Primary())})
          .Collection(PartitionsCollName);
  std::vector<PartitionPtr> out;
  LabeledError err = partitionsRetryer(ctx, retryer).RunForTransientErrorsOnly(
      ctx, "Getting assigned partitions.", [&](const opcontext::C& actx, retry::State& state) -> LabeledError {
        // A retried attempt runs the query again from the start; without the clear, partitions
        // appended before a cursor failure would appear twice.
        out.clear();
        auto [cursor, ferr] = coll.Find(actx, filter);
        if (ferr) return ferr;
        return appendPartitionsFromCursor(actx, *cursor, state, out);
      });
  if (err) return {{}, labelederror::Wrap(err, "failed to get assigned partitions from the destination")};
  return {std::move(out), nullptr};
}

// The "n" values of one facet array; "[{N:1} {N:2}]" is how the list prints in the invariant.
std::pair<std::vector<int64_t>, base::Error> facetCounts(const quarn::bson::Raw& doc, std::string_view key) {
  std::vector<int64_t> out;
  auto arr = doc.LookupErr(key);
  if (!arr.ok()) return {out, arr.error()};
  auto list = arr->ArrayOK();
  if (!list) return {out, base::NewError(fmt::format("{} is not an array", key))};
  auto values = list->Values();
  if (!values.ok()) return {out, values.error()};
  for (const quarn::bson::RawValue& v : *values) {
    auto d = v.DocumentOK();
    if (!d) return {out, base::NewError(fmt::format("{} holds a value that is not a document", key))};
    auto n = d->LookupErr("n");
    if (!n.ok()) return {out, n.error()};
    auto count = n->AsInt64OK();
    if (!count) return {out, base::NewError(fmt::format("{}.n is not a number", key))};
    out.push_back(*count);
  }
  return {out, nullptr};
}

// Doubled braces in the format string print as literal ones, and the separator is skipped for
// index 0. An empty list prints as "[]".
std::string countsText(const std::vector<int64_t>& counts) {
  std::string s = "[";
  for (size_t i = 0; i < counts.size(); ++i) s += fmt::format("{}{{N:{}}}", i ? " " : "", counts[i]);
  return s + "]";
}

}  // namespace

// Appends to out without clearing it, and leaves earlier entries there when a later document fails
// to decode, so a caller that retries must empty out itself.
LabeledError appendPartitionsFromCursor(const opcontext::C& ctx, quarn::Cursor& cursor, retry::State& state,
                                        std::vector<PartitionPtr>& out) {
  return state::globalstate::walkCursor(ctx, cursor, [&](const quarn::Cursor& c) -> LabeledError {
    auto p = Partition::Unmarshal(c.Current);
    if (!p.ok()) return labelederror::NewFromErrorWithMsg(p.error(), "failed to decode partition");
    out.push_back(std::move(p).value());
    // Reported per decoded document, so the retry state sees progress while a long result is still
    // being read.
    state.IterationSuccess();
    return nullptr;
  });
}

// Marshals the whole list before sending anything, so an encoding failure leaves the collection
// untouched. An empty list succeeds without contacting the destination.
LabeledError Partitions::Persist(const opcontext::C& ctx, const access::handles::DestinationClient& client) {
  if (list_.empty()) return nullptr;
  std::vector<quarn::bson::Raw> encodedDocs;
  encodedDocs.reserve(list_.size());
  for (const PartitionPtr& p : list_) {
    auto encoded = p->Marshal();
    if (!encoded.ok()) return labelederror::NewFromErrorWithMsg(encoded.error(), "failed to marshal partition");
    encodedDocs.emplace_back(std::move(encoded).value());
  }
  // Encodable refers to its value: the documents stay in encodedDocs while the insert runs.
  const std::vector<quarn::Encodable> docs(encodedDocs.begin(), encodedDocs.end());
  // An ordered insert stops at the first document that fails: with five partitions and a failure
  // on the third, the first two stay stored and the last two are not attempted. An error therefore
  // does not mean that nothing was written.
  LabeledError err = client.Database(ctx.GetMetadataDBName())
                         .Collection(PartitionsCollName)
                         .InsertMany(ctx, docs, {quarn::options::InsertMany().SetOrdered(true)})
                         .second;
  if (err) return labelederror::Wrap(err, "failed to insert all partitions to the partitions map");
  return nullptr;
}

// Only this operation adds kNamespaceNotFound through WithErrorCodes; the others use
// partitionsRetryer unchanged. There is no separate branch for an existing collection: whatever
// error is left after the retries is returned wrapped.
LabeledError CreatePartitionColl(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                 const retry::Retryer& retryer) {
  LabeledError err =
      partitionsRetryer(ctx, retryer)
          .WithErrorCodes({errors::ErrorCode(kNamespaceNotFound)})
          .RunForTransientErrorsOnly(ctx, "Creating partitions metadata collection.",
                                     [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                       return dstClient.Database(actx.GetMetadataDBName())
                                           .CreateCollection(actx, PartitionsCollName);
                                     });
  if (err) return labelederror::Wrap(err, "failed to create partitions collection");
  return nullptr;
}

// Creates the indexes one after another. One that already exists counts as success, so the
// function can be run again after a restart or a partial failure; any other error ends the loop
// and leaves the indexes created before it in place.
LabeledError CreatePartitionIndexes(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                    const retry::Retryer& retryer) {
  const retry::Retryer r = partitionsRetryer(ctx, retryer);
  for (const partitionIndex& idx : partitionIndexes()) {
    LabeledError err =
        r.RunForTransientErrorsOnly(ctx, idx.description, [&](const opcontext::C& actx, retry::State&) -> LabeledError {
          auto created = dstClient.Database(actx.GetMetadataDBName())
                             .Collection(PartitionsCollName)
                             .Indexes()
                             .CreateOne(actx.Context(), quarn::IndexModel{idx.keys, nullptr});
          if (!created.ok()) return drivererror::NewFromDriverCommandError(created.error());
          return nullptr;
        });
    if (!err) continue;
    // Checked after the retryer has returned, so a conflict caused by an earlier attempt that did
    // reach the server is accepted as well.
    if (errors::IsIndexConflictError(err)) {
      ctx.Logger().Debug().Msg(idx.existsLine);
      continue;
    }
    return labelederror::Wrap(err, idx.wrapper);
  }
  return nullptr;
}

// On failure the bool is false as well, so check the error before concluding that no such
// partition exists.
std::pair<bool, LabeledError> HasPartitionStartingAt(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                     const access::handles::DestinationClient& dstClient,
                                                     const quarnlib::uuid::UUID& srcUUID, const RawValue& bound) {
  auto [found, err] =
      getPartitionsWithFilter(ctx, retryer, dstClient, D{{"_id.srcUUID", srcUUID}, {"_id.lowerBound", D{{"$eq", bound}}}});
  return {!found.empty(), err};
}

std::pair<std::vector<PartitionPtr>, LabeledError> GetAssignedPartitions(const opcontext::C& ctx,
                                                                         const std::string& kelvaneID,
                                                                         const retry::Retryer& retryer,
                                                                         const access::handles::DestinationClient& dstClient) {
  return getPartitionsWithFilter(ctx, retryer, dstClient, D{{"_id.id", kelvaneID}});
}

// Counts all partitions and those of one kelvaneID in a single aggregation, so both figures come
// from the same pass over the collection. For example, 12 stored partitions of which 5 carry this
// id give {12, 5}.
std::pair<NumPartitions, LabeledError> GetNumPartitions(const opcontext::C& ctx,
                                                        const access::handles::DestinationClient& dstClient,
                                                        const retry::Retryer& retryer, const std::string& kelvaneID) {
  // Grouping on a constant puts every input document into one group, so each facet yields at most
  // one result, with n as the document count.
  const D group{{"$group", D{{"_id", "null"}, {"n", D{{"$sum", int32_t{1}}}}}}};
  const D cmd{{"aggregate", PartitionsCollName},
              {"pipeline", A{D{{"$facet", D{{"numPartitionsForAllKelvanes", A{group}},
                                            {"numPartitionsForCurrentKelvane",
                                             A{D{{"$match", D{{"_id.id", kelvaneID}}}}, group}}}}}}},
              {"cursor", D{}}};
  std::vector<int64_t> all;
  std::vector<int64_t> current;
  LabeledError err = partitionsRetryer(ctx, retryer).RunForTransientErrorsOnly(
      ctx, "Getting number of partitions for preflight check in Collection Copy.",
      [&](const opcontext::C& actx, retry::State&) -> LabeledError {
        auto [cursor, cerr] = dstClient.Database(actx.GetMetadataDBName()).RunCommandCursor(actx, cmd);
        if (cerr) return cerr;
        // Closes this attempt's cursor on every exit from the callback, including the error
        // returns; the close result is deliberately dropped. It is declared after the cursor, so
        // it runs while the cursor still exists.
        const base::ScopeExit closeOnReturn([&c = *cursor, &actx] { (void)c.Close(actx.Context()); });
        // $facet emits one document even when its sub-pipelines match nothing. No document is
        // therefore an error, not a count of zero, and a cursor error takes precedence over the
        // generic message.
        if (!cursor->Next(actx.Context())) {
          if (cursor->Err()) return labelederror::NewFromError(cursor->Err());
          return labelederror::New("expected one document from $facet when counting partitions, but got nothing");
        }
        base::Error derr;
        // Assignment replaces the whole vector, so values from an earlier attempt do not linger.
        // The second facet is decoded only if the first succeeded, which keeps the first error
        // from being overwritten.
        std::tie(all, derr) = facetCounts(cursor->Current, "numPartitionsForAllKelvanes");
        if (!derr) std::tie(current, derr) = facetCounts(cursor->Current, "numPartitionsForCurrentKelvane");
        return labelederror::NewFromError(derr);
      });
  if (err) {
    return {NumPartitions{},
            labelederror::Wrapf(err, "failed to get partition counts using $facet for kelvane with id '{}'",
                                kelvaneID)};
  }
  invariant::Assert(&ctx, all.size() <= 1, "expected 1 value in the numPartitionsForAllKelvanes field, but got {}: {}",
                    all.size(), countsText(all));
  invariant::Assert(&ctx, current.size() <= 1,
                    "expected 1 value in the numPartitionsForCurrentKelvane field, but got {}: {}", current.size(),
                    countsText(current));
  // $group produces no document for empty input, so an empty facet means zero. An id without
  // partitions among 12 stored ones gives {12, 0}.
  NumPartitions n{all.empty() ? 0 : all[0], current.empty() ? 0 : current[0]};
  invariant::Assert(&ctx, n.ForAllKelvanes >= n.ForCurrentKelvane,
                    "the number of partitions for all kelvanes ({}) cannot be less than the number of partitions for "
                    "the current kelvane with id: `{}` ({})",
                    n.ForAllKelvanes, kelvaneID, n.ForCurrentKelvane);
  return {n, nullptr};
}

// Sums the pair from GetPartitionStats, total bytes first and copied bytes second, and returns
// them in that order. An empty list gives {0, 0}.
std::pair<int64_t, int64_t> GetByteStatsDuringCollectionCopy(const std::vector<PartitionPtr>& partitions) {
  int64_t total = 0;
  int64_t copied = 0;
  for (const PartitionPtr& p : partitions) {
    auto [t, c] = p->GetPartitionStats();
    total += t;
    copied += c;
  }
  return {total, copied};
}

// Returns the number of distinct collections in the list and how many of them are fully copied.
// Only the partitions passed in count: a collection with none in the list is missing from both
// figures. With two done partitions for a.x, and one done and one unfinished for a.y, the result
// is {2, 1}.
std::pair<int64_t, int64_t> GetTotalAndCopiedColls(const std::vector<PartitionPtr>& partitions) {
  struct ColCopyStats {
    int64_t done = 0;
    int64_t notDone = 0;
    int64_t totalPartitions = 0;
  };
  std::map<std::string, ColCopyStats> byNs;
  for (const PartitionPtr& p : partitions) {
    // The first partition of a namespace creates its entry with all counters at zero. Database
    // names cannot contain a dot, so the joined key stays unambiguous even when the collection
    // name has dots.
    ColCopyStats& s = byNs[p->Ns.DB + "." + p->Ns.Coll];
    if (p->CurrentPhase() == copy::partitions::PartitionDone) {
      ++s.done;
    } else {
      ++s.notDone;
    }
    ++s.totalPartitions;
  }
  int64_t copied = 0;
  for (const auto& [ns, s] : byNs) {
    // One unfinished partition is enough to keep the whole collection out of the copied count.
    if (s.done == s.totalPartitions && s.notDone == 0) ++copied;
  }
  return {static_cast<int64_t>(byNs.size()), copied};
}

}  // namespace kelvane::copy::partitions
