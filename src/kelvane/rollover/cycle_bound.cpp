/*
 * Turns the persisted partition records into timestamps by running small aggregations on the
 * destination's metadata database. Both public questions share one path: a labelled retryer runs
 * the aggregation, the reply is copied out of the cursor, its document count is checked, and one
 * timestamp field is decoded. Only the decision on that timestamp differs: the stop check compares
 * it with the change stream start, while the upper bound tries phases in a fixed order and falls
 * back to that start. Nothing is kept between calls, so an answer reflects the records as they
 * stood when read.
 */
#include "kelvane/rollover/cycle_bound.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kelvane/access/handles/database.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/state/globalstate/cursor_walk.h"
#include "quarn-driver/bson/bsontype/bsontype.h"

namespace kelvane::rollover {

using labelederror::LabeledError;
namespace primitive = quarn::bson::primitive;
using copy::partitions::PartitionPtr;
using copy::partitions::PartitionsCollName;
using copy::partitions::RawValue;
using primitive::A;
using primitive::D;
using primitive::Timestamp;

namespace {

// Every result document of the aggregation, each owning its bytes.
LabeledError aggregatePartitions(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                 const A& pipeline, std::vector<quarn::bson::Raw>& out) {
  // Emptied before the command runs, so a failed command leaves no earlier results in the caller's
  // vector.
  out.clear();
  // The aggregate command requires a cursor field; an empty document asks for the server's default
  // batch size.
  const D cmd{{"aggregate", PartitionsCollName}, {"pipeline", pipeline}, {"cursor", D{}}};
  auto [cursor, err] = dstClient.Database(ctx.GetMetadataDBName()).RunCommandCursor(ctx, cmd);
  if (err) return err;
  return state::globalstate::walkCursor(ctx, *cursor, [&](const quarn::Cursor& c) -> LabeledError {
    // The cursor's current document is copied because callers decode the results after the cursor
    // is gone.
    out.emplace_back(std::vector<uint8_t>(c.Current.bytes().begin(), c.Current.bytes().end()));
    return nullptr;
  });
}

// Both partition reads go through these labels, so their retry log lines name the same client
// type, database and collection.
retry::Retryer partitionsReadRetryer(const opcontext::C& ctx, const retry::Retryer& retryer) {
  return retryer.WithClientTypeLogField(access::handles::DestinationClientType)
      .WithDatabaseLogField(ctx.GetMetadataDBName())
      .WithCollectionLogField(PartitionsCollName);
}

// Used in the errors about an unexpected document count: two documents print as "[first second]"
// and an empty list as "[]".
std::string docsText(const std::vector<quarn::bson::Raw>& docs) {
  std::string s = "[";
  for (size_t i = 0; i < docs.size(); ++i) s += (i ? " " : "") + docs[i].String();
  return s + "]";
}

// The timestamp under key, or the error built by mismatch from the BSON type's name.
template <typename Mismatch>
std::pair<Timestamp, LabeledError> timestampOf(const quarn::bson::Raw& doc, std::string_view key,
                                               const Mismatch& mismatch, std::string_view undecodable) {
  // A missing key is reported as the lookup's own error, separate from a value of the wrong type.
  auto v = doc.LookupErr(key);
  if (!v.ok()) return {{}, labelederror::NewFromError(v.error())};
  // The type is checked before decoding so that the caller's message can name what was found, such
  // as null when $min met no value at all.
  if (v->Type != quarn::bson::bsontype::Type::Timestamp) return {{}, mismatch(quarn::bson::bsontype::String(v->Type))};
  auto ts = v->TimestampOK();
  if (!ts) return {{}, labelederror::New(std::string(undecodable))};
  return {Timestamp{ts->first, ts->second}, nullptr};
}

}  // namespace

std::pair<bool, LabeledError> ShouldORRStop(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                            const retry::Retryer& retryer,
                                            const std::optional<Timestamp>& changeStreamStartAtTs) {
  // The start time is dereferenced for the comparison after the read, so a caller must have one by
  // now.
  invariant::Assert(&ctx, changeStreamStartAtTs.has_value(),
                    "cannot check whether ORR can stop with a nil changeStreamStartAtTs");
  // The constant _id puts the partitions of all instances into one group. An empty collection
  // yields no group at all, which the count check below turns into an error rather than a "stop".
  const A pipeline{D{{"$group", D{{"_id", "null"}, {"minFinishedAtTs", D{{"$min", "$finishedAtTs"}}}}}}};
  Timestamp minFinished;
  LabeledError err =
      partitionsReadRetryer(ctx, retryer)
          .RunForTransientErrorsOnly(
              ctx, "Checking whether ORR can stop.", [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                std::vector<quarn::bson::Raw> docs;
                if (LabeledError aerr = aggregatePartitions(actx, dstClient, pipeline, docs)) return aerr;
                // A single-key grouping gives one document; anything else is a reply we cannot
                // decide on, answered as an error rather than a crash.
                if (docs.size() != 1) {
                  return labelederror::Newf(
                      "expected to compute exactly one minFinishedAtTs document, but computed {}: {}", docs.size(),
                      docsText(docs));
                }
                LabeledError terr;
                // Written through std::tie into the variable outside the lambda, because the
                // retryer hands back only an error. On a failed decode it holds an empty
                // timestamp, which the error return keeps from being compared.
                std::tie(minFinished, terr) = timestampOf(
                    docs[0], "minFinishedAtTs",
                    [](const std::string& type) {
                      return labelederror::Newf("expected a timestamp when checking whether ORR can stop, but got {}",
                                                type);
                    },
                    "failed to decode minFinishedAtTs document");
                return terr;
              });
  if (err) return {false, labelederror::Wrap(err, "failed to check whether ORR cycle can stop")};
  // With a start at T 100, a minimum finish at T 160 gives true, a minimum at exactly the start
  // gives false because some partition is still unfinished, and a minimum at T 90 is an error.
  const int cmp = changeStreamStartAtTs->Compare(minFinished);
  if (cmp > 0) {
    // A partition cannot finish before the change stream starts: the stored records are not ours to trust.
    return {false,
            labelederror::Newf("changeStreamStartAtTs {{{} {}}} cannot be greater than the minFinishedAtTs "
                               "{{T:{} I:{}}}",
                               changeStreamStartAtTs->T, changeStreamStartAtTs->I, minFinished.T, minFinished.I)};
  }
  return {cmp < 0, nullptr};
}

// Matching on the phase comes before grouping, so a phase without partitions produces no document
// instead of a null timestamp. That is how "none" stays distinct from a malformed record.
std::pair<std::optional<Timestamp>, LabeledError> getORRCycleUpperBoundUsingPartitionsWithPhase(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer,
    const copy::partitions::PartitionPhase& partitionPhase) {
  D accumulator;
  if (partitionPhase == copy::partitions::PartitionDone) {
    // Done partitions that finished at T 100 and T 140 give 140.
    accumulator = D{{"$max", "$finishedAtTs"}};
  } else if (partitionPhase == copy::partitions::PartitionInProgress) {
    // Partitions in progress since T 120 and T 150 give 120, so the bound does not pass the start
    // of either copy.
    accumulator = D{{"$min", "$startedAtTs"}};
  } else {
    // "Not started" partitions offer no time to aggregate; GetORRCycleUpperBound handles that case
    // itself with the change stream start and does not ask for it here.
    invariant::Assert(&ctx, false, "cannot get ORR cycle upper bound using '{}' partitions", partitionPhase);
  }
  const A pipeline{D{{"$match", D{{"partitionPhase", partitionPhase}}}},
                   D{{"$group", D{{"_id", "null"}, {"partitionTs", accumulator}}}}};
  std::optional<Timestamp> bound;
  LabeledError err =
      partitionsReadRetryer(ctx, retryer)
          .RunForTransientErrorsOnly(
              ctx, fmt::format("Computing ORR cycle upper bound using '{}' partitions.", partitionPhase),
              [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                // A retry runs this lambda again, and the empty-result return below leaves the
                // bound as it finds it, so each attempt begins with none.
                bound.reset();
                std::vector<quarn::bson::Raw> docs;
                if (LabeledError aerr = aggregatePartitions(actx, dstClient, pipeline, docs)) return aerr;
                // No partition has the phase: a success without a bound, on which the caller moves
                // to its next choice.
                if (docs.empty()) return nullptr;
                // Grouping on a constant _id cannot give two documents, so a longer reply is
                // refused rather than having its first entry picked.
                if (docs.size() > 1) {
                  return labelederror::Newf("expected to compute at most one ORR upper bound, but computed {}: {}",
                                            docs.size(), docsText(docs));
                }
                auto [ts, terr] = timestampOf(
                    docs[0], "partitionTs",
                    [&](const std::string& type) {
                      return labelederror::Newf(
                          "expected a timestamp when computing ORR cycle upper bound using '{}' partitions, but got "
                          "a {}",
                          partitionPhase, type);
                    },
                    "failed to decode partitionTs document");
                if (terr) return terr;
                bound = ts;
                return nullptr;
              });
  if (err) {
    return {std::nullopt,
            labelederror::Wrapf(err, "failed to compute ORR cycle upper bound using '{}' partitions", partitionPhase)};
  }
  return {bound, nullptr};
}

// An "in progress" bound wins over a "done" one whenever either of its two reads finds it. On an
// error the timestamp and phase are empty placeholders, so callers must check the error first.
std::tuple<Timestamp, copy::partitions::PartitionPhase, LabeledError> GetORRCycleUpperBound(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer,
    const std::optional<Timestamp>& changeStreamStartAtTs) {
  invariant::Assert(&ctx, changeStreamStartAtTs.has_value(),
                    "cannot provide a nil changeStreamStartAtTs when computing ORR cycle upper bound");
  auto found = [&](const Timestamp& ts, const copy::partitions::PartitionPhase& ph) {
    ctx.Logger().Info().Timestamp(&ts).Msgf("Computed ORR cycle upper bound using '{}' partitions.", ph);
    return std::tuple<Timestamp, copy::partitions::PartitionPhase, LabeledError>{ts, ph, nullptr};
  };
  // When a partition is being copied this single read settles the bound, and the other two are
  // skipped.
  auto [inProgress, err] =
      getORRCycleUpperBoundUsingPartitionsWithPhase(ctx, dstClient, retryer, copy::partitions::PartitionInProgress);
  if (err) return {{}, {}, err};
  if (inProgress) return found(*inProgress, copy::partitions::PartitionInProgress);

  ctx.Logger().Info().Msgf(
      "Found no '{}' partitions when computing ORR cycle upper bound. Attempting to compute from '{}' partitions "
      "followed by '{}' partitions one more time.",
      copy::partitions::PartitionInProgress, copy::partitions::PartitionDone, copy::partitions::PartitionInProgress);
  // This read must come before the repeated "in progress" read. Suppose one partition starts at T
  // 150 just after the first read and another finishes at T 170: the done bound alone would be
  // 170, past a copy still running, and the later read brings it back to 150.
  auto [done, derr] = getORRCycleUpperBoundUsingPartitionsWithPhase(ctx, dstClient, retryer, copy::partitions::PartitionDone);
  if (derr) return {{}, {}, derr};
  // A partition may have entered "in progress" since the first read: its start time then bounds the cycle.
  auto [again, aerr] =
      getORRCycleUpperBoundUsingPartitionsWithPhase(ctx, dstClient, retryer, copy::partitions::PartitionInProgress);
  if (aerr) return {{}, {}, aerr};
  if (again) return found(*again, copy::partitions::PartitionInProgress);
  // Reached only when both "in progress" reads were empty, so no running copy was seen that would
  // ask for an earlier bound.
  if (done) return found(*done, copy::partitions::PartitionDone);

  ctx.Logger()
      .Info()
      .Timestamp(&*changeStreamStartAtTs)
      .Msgf(
          "Found no '{}' or '{}' partitions from which to compute ORR cycle upper bound. This is due to all partitions "
          "having phase '{}'. Using the provided changeStreamStartAtTs as the ORR cycle upper bound.",
          copy::partitions::PartitionInProgress, copy::partitions::PartitionDone, copy::partitions::PartitionNotStarted);
  // If no event time was persisted, this equals the runner's initial lower bound, so the runner
  // finds no window and waits for its interval.
  return {*changeStreamStartAtTs, copy::partitions::PartitionNotStarted, nullptr};
}

}  // namespace kelvane::rollover
