/*
 * Copies the documents of the partitions this instance owns from the source cluster to the
 * destination. After the counts show there is work, one streamer sends the loaded partitions over
 * a shared channel to a set of copiers, and an atomic counter feeds the progress lines. For a
 * partition, a copier stores the started state, runs a cursor routine that fills document buffers
 * beside a routine that inserts them, and then stores the done state. Those stored states make a
 * restart possible: a done partition is skipped, and one in progress is cleared on the
 * destination, where that is possible, and read again from its beginning.
 */
#include "kelvane/copy/run/collection_copy.h"

#include <fmt/format.h>

#include "base/allocator_retention.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "base/thread.h"
#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/handles/database.h"
#include "kelvane/access/handles/single_result.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/core/routinegroup/routinegroup.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::copy::run {

using labelederror::LabeledError;
using copy::partitions::PartitionPtr;

namespace {

// The server's code for a cursor that was killed. Among the retryable codes of a partition read it
// leads to a new attempt over the whole range, since a killed cursor cannot be continued.
constexpr int kCursorKilled = 237;

// Quotes a name for a routine's title. Nothing inside is escaped: database x and collection y give
// `{x y}`, while a name that itself holds a backquote is put in double quotes instead.
std::string backquoted(const std::string& s) {
  if (s.find('`') != std::string::npos) return fmt::format("\"{}\"", s);
  return fmt::format("`{}`", s);
}

}  // namespace

// The thread waits on a context cut off from the caller's cancellation, so cancelling the copy
// does not end it; the destructor does. It keeps a reference to the counter, which must therefore
// outlive this object, and it uses stop_, which must be constructed before the thread starts.
progressLogger::progressLogger(const opcontext::C& ctx, base::Duration interval, const std::atomic<int32_t>& completed,
                               size_t total)
    : stop_(base::WithCancel(base::WithoutCancel(ctx.Context()))),
      thread_("copy-progress", [this, ctx, interval, &completed, total] {
        // Measured by the context's clock, which tests move by hand.
        base::TimePoint next = stop_.ctx.GetClock().Now() + interval;
        // Each deadline is derived from the previous one and not from the current time, so a late
        // line does not shift those after it. With an interval of 30 seconds the deadlines fall at
        // 30, 60 and 90 seconds after the start, even if the line due at 30 was written at 32.
        while (!stop_.ctx.WaitDoneUntil(next)) {
          next += interval;
          ctx.Logger().Info().Msgf("Completed writing {} / {} partitions to destination cluster", completed.load(),
                                   total);
        }
      }) {}

// The cancel has to come before the join: the thread leaves its loop when stop_ is done, and a
// join without it would not return.
progressLogger::~progressLogger() {
  stop_.cancel();
  thread_.Join();
}

// Tells three successful outcomes apart: no partitions at all, partitions of which none belong to
// this instance, and partitions to copy. The error is tested first because a failed count reports
// -1, which would otherwise fall through to the message about unassigned partitions.
LabeledError runCollectionCopy(const CopyRecord& k, const opcontext::C& ctx) {
  auto [n, err] = copy::partitions::GetNumPartitions(ctx, k.DstClient(), k.Retryer(), k.ID());
  if (err) return err;
  if (n.ForAllKelvanes == 0) {
    ctx.Logger().Info().Msg(
        "Found no partitions created for the source cluster. This is because kelvane was started on a source "
        "cluster with no documents. Skipping Collection Copy phase and continuing to Change Event Application "
        "(CEA) phase.");
    return nullptr;
  }
  if (n.ForCurrentKelvane > 0) {
    ctx.Logger().Info().Msgf(
        "Found {} total partitions created for the source cluster, {} of which were assigned to this kelvane. "
        "Continuing with Collection Copy phase.",
        n.ForAllKelvanes, n.ForCurrentKelvane);
    // The copy runs inside the callback, on the list that LoadPartitions supplies, and its result
    // goes back through LoadPartitions.
    return k.LoadPartitions(
        [&](const std::vector<PartitionPtr>& list) { return parallelizePartitions(k, ctx, list); });
  }
  ctx.Logger().Info().Msgf(
      "Found {} total partitions created for the source cluster, but none were assigned to this kelvane. Skipping "
      "Collection Copy phase for this kelvane.",
      n.ForAllKelvanes);
  return nullptr;
}

// Blocks until the streamer and the copiers have ended. The channel, the counter and the flags are
// shared with the routines by reference, so no return may be placed between starting the first
// routine and the group's Wait.
LabeledError parallelizePartitions(const CopyRecord& k, const opcontext::C& parent,
                                   const std::vector<PartitionPtr>& allPartitions) {
  const opcontext::C ctx = parent.WithLoggerComponent("Collection Copy");
  ctx.Logger().Info().Msg("Starting Collection Copy components.");
  // With a capacity of zero nothing queues up in the channel: a partition is handed over when a
  // copier is ready for it, so a copier with small partitions simply takes more of them.
  base::Chan<PartitionPtr> partitionChan(0);
  std::atomic<int32_t> numPartitionsCompleted{0};
  const flagvalues::HiddenFlagValues& flags = *ctx.HiddenFlags();
  // There is no use in more copiers than partitions: a flag of 4 gives 4 copiers for 10 partitions
  // but 3 for a list of 3. Done partitions count in the list's size, so after a restart some
  // copiers may receive nothing and end when the channel closes.
  const int64_t numCopiersTotal = std::min<int64_t>(flags.NumParallelPartitions, int64_t(allPartitions.size()));
  base::LimitAllocatorRetention();
  LabeledError err;
  {
    // The inner block fixes the order of the end: the progress thread is joined first, then the
    // group is destroyed, and after that the freed memory is returned. The error is declared
    // outside so that it outlives the block.
    routinegroup::Group copyGroup(ctx, "parallelization of partitions");
    copyGroup.NewRoutine("Partition Streamer", [&](const opcontext::C& rctx) {
      return runPartitionStreamer(rctx, allPartitions, partitionChan, numPartitionsCompleted);
    });
    for (int64_t i = 0; i < numCopiersTotal; ++i) {
      copyGroup.NewRoutine(fmt::format("Partition Copier {}", i), [&, numCopiersTotal](const opcontext::C& rctx) {
        // Written by every copier, yet the figures are those of the whole copy: 4 copiers with 3
        // inserters per partition log 12 inserters four times.
        rctx.Logger().Info().Msgf("Starting {} Partition Copiers with {} total inserters.", numCopiersTotal,
                                  numCopiersTotal * flags.NumInsertersPerPartition);
        return runPartitionCopier(k, rctx, partitionChan, numPartitionsCompleted);
      });
    }
    ctx.Logger().Debug().Msg("Not running Oplog Rollover Resilience.");
    progressLogger progress(ctx, k.ProgressInterval(), numPartitionsCompleted, allPartitions.size());
    ctx.Logger().Info().Msg("Started all Collection Copy components. Processing partitions.");
    err = copyGroup.Wait();
  }
  // The copiers' pools went with them; what the copy's threads freed goes back to the system rather than staying
  // with the allocator for the rest of the process's life.
  base::ReturnFreedMemory();
  ctx.Logger().Info().Err(err).Msg("All Collection Copy components have stopped.");
  if (err) return err;
  // The progress thread writes at its interval, so a copy shorter than one interval has no count
  // in the log until this line. It follows the error check and thus stands for a completed copy.
  ctx.Logger().Info().Msgf("Completed writing {} / {} partitions to destination cluster", numPartitionsCompleted.load(),
                           allPartitions.size());
  return nullptr;
}

// Hands out the list in its order. The channel is closed once the whole list has been dealt with,
// which the copiers take as their normal end; a failed send returns its error and leaves the
// channel open, so a close does not stand for a partial list.
LabeledError runPartitionStreamer(const opcontext::C& ctx, const std::vector<PartitionPtr>& allPartitions,
                                  base::Chan<PartitionPtr>& partitionChan,
                                  std::atomic<int32_t>& numPartitionsCompleted) {
  ctx.Logger().Info().Msg("Streamer starting to send partitions to Copiers.");
  const base::ScopeExit logOnReturn([&ctx] { ctx.Logger().Info().Msg("Streamer stopping."); });
  for (const PartitionPtr& p : allPartitions) {
    // The phase is read before the partition is sent, while no copier holds it. A done partition
    // is counted here because no copier will count it; without that a resumed copy of 10
    // partitions with 4 done would end at 6 / 10.
    if (p->Phase == copy::partitions::PartitionDone) {
      ctx.Logger().Info().EmbedObject(*p).Msg("Streamer skipping partition because it is already done.");
      numPartitionsCompleted.fetch_add(1);
      continue;
    }
    base::Status st = partitionChan.Send(ctx.Context(), p);
    if (!st.ok()) return labelederror::NewFromError(st.error());
  }
  partitionChan.Close();
  return nullptr;
}

// One copier's loop. The buffer service is built once and reused for the partitions it receives in
// turn, so insertPartitionHelper must leave it uninitialized after each. An error ends the copier
// and leaves its partition without the done mark, to be taken up again by a later run.
LabeledError runPartitionCopier(const CopyRecord& k, const opcontext::C& ctx,
                                base::Chan<PartitionPtr>& partitionChan, std::atomic<int32_t>& numPartitionsCompleted) {
  // The replay of a source older than 6.0 records documents it cannot write and copies them from the source
  // once they can be; the copy hands it the documents another document's unique value keeps out.
  std::optional<state::replay_stores::DocConflict> conflicts;
  if (ctx.VersionFlags() != nullptr &&
      ctx.VersionFlags()->IsEnabled(versionflags::GlobalVersionFlag::UseOlderVersionCRUDApplier)) {
    conflicts.emplace(k.DstClient(), k.Retryer());
  }
  copy::buffers::BufferService service(ctx, k.UUIDMap(), k.Retryer(), conflicts);
  for (;;) {
    auto got = partitionChan.Recv(ctx.Context());
    if (!got.ok()) {
      // A closed channel means no more partitions and is success; a failure of another kind, such
      // as a cancelled context, is returned.
      if (base::Is(got.error(), base::ChanClosed())) return nullptr;
      ctx.Logger().Info().HandledError(got.error()).Msg("Partition copier exiting.");
      return labelederror::NewFromError(got.error());
    }
    const PartitionPtr p = *got;
    // A partition already in progress was begun by an earlier run and may have left documents
    // behind, so these are deleted first. It is not marked started again and keeps the start time
    // it has. The others are given the source's latest operation time before their first read.
    if (p->Phase == copy::partitions::PartitionInProgress) {
      if (LabeledError err = MaybeDeletePartitionOnDestination(k, ctx, p, true)) return err;
    } else {
      auto [ts, err] = k.FetchSourceLastOpTimeForPartition(ctx);
      if (err) return err;
      p->MarkStarted(ts);
    }
    if (LabeledError err = access::sharding::EnsureAllBalancersAreOffIfClustersAreSharded(ctx, k.Retryer(), k.SrcClient(),
                                                                                  k.DstClient())) {
      return err;
    }
    // The started state must be stored before the first insert. If the process stops in the middle
    // of the range, the next run sees from it that the destination may hold some of the documents.
    if (LabeledError err = p->Persist(ctx, k.Retryer(), k.DstClient())) return err;
    // Checked before the copy because the statistics are stored at the end of the loop; a missing
    // entry would otherwise show only after the whole partition had been copied.
    if (!k.HasCollectionStats(p->Key.SourceUUID)) {
      return labelederror::Newf("could not find collection statistics for collection with UUID {}",
                                p->Key.SourceUUID.String());
    }
    if (LabeledError err = insertPartitionHelper(k, ctx, service, p)) return err;
    // Taken after both the cursor and the inserters have ended, so the finish time is not earlier
    // than the last read of the partition.
    auto [finished, ferr] = k.FetchSourceLastOpTimeForPartition(ctx);
    if (ferr) return ferr;
    // The second check covers the time of the copy itself. If a balancer was turned on meanwhile,
    // the copier fails here while the partition is still stored as started, and it is not taken
    // for complete.
    if (LabeledError err = access::sharding::EnsureAllBalancersAreOffIfClustersAreSharded(ctx, k.Retryer(), k.SrcClient(),
                                                                                  k.DstClient())) {
      return err;
    }
    p->MarkDone(finished);
    if (LabeledError err = p->Persist(ctx, k.Retryer(), k.DstClient())) return err;
    // Raised after the done state is stored, so the progress lines do not run ahead of what a
    // restart would find. A failure to store the collection's statistics below leaves the
    // partition done.
    numPartitionsCompleted.fetch_add(1);
    if (LabeledError err = k.PersistCollectionStats(ctx, p->Key.SourceUUID)) return err;
  }
}

// Copies one partition with two routines that meet in the buffer service: the cursor routine puts
// documents in, the other writes them out. It returns when both have ended, with the group's
// error.
LabeledError insertPartitionHelper(const CopyRecord& k, const opcontext::C& ctx, copy::buffers::BufferService& service,
                                   const PartitionPtr& p) {
  const flagvalues::HiddenFlagValues& flags = *ctx.HiddenFlags();
  // The bound on the channel limits how far the reading can run ahead of the writing, and so the
  // memory in use: 4 inserters with 2 buffers each give room for 8 buffers.
  auto docBufferChan = std::make_shared<copy::buffers::DocBufferChan>(
      static_cast<size_t>(flags.NumInsertersPerPartition * flags.NumDocBuffersPerInserter));
  invariant::Assert(&ctx, !service.IsInitialized(), "failed to initialize buffer service because it is already initialized");
  service.Initialize(docBufferChan);
  // Runs on every return, so the next partition passes the assertion above. The group is declared
  // after it and is therefore destroyed first, before the service loses its channel.
  const base::ScopeExit onReturn([&service] { service.Uninitialize(); });
  std::optional<int32_t> batchSize;
  // A flag of zero leaves the size unset, and then neither the find command nor the cursor is
  // given one.
  if (flags.PartitionCursorBatchSize != 0) batchSize = flags.PartitionCursorBatchSize;
  routinegroup::Group partitionGroup(ctx, fmt::format("cursor and buffer for {}",
                                                        backquoted(fmt::format("{{{} {}}}", p->Ns.DB, p->Ns.Coll))));
  partitionGroup.NewRoutine("Cursor", [&](const opcontext::C& rctx) {
    return RunCursorForPartition(k, rctx, p, service, batchSize);
  });
  partitionGroup.NewRoutine("Buffer Service",
                            [&](const opcontext::C& rctx) { return runBufferServiceForPartition(k, rctx, p, service); });
  return partitionGroup.Wait();
}

// Decides which of two adjoining partitions owns the document at their common bound. With ranges 0
// to 100 and 100 to 200, the first finds a neighbour starting at 100 and leaves that value to it;
// the second, with none starting at 200, reads its own upper bound. A single-document partition
// keeps its bound without a query. The flag has no meaning when an error is returned, so callers
// test the error first.
std::pair<bool, LabeledError> PartitionReadsItsUpperBound(const CopyRecord& k, const opcontext::C& ctx,
                                                          const PartitionPtr& partition) {
  if (partition->IsSingleDocument()) return {true, nullptr};
  auto [neighbour, err] = copy::partitions::HasPartitionStartingAt(ctx, k.Retryer(), k.DstClient(),
                                                             partition->Key.SourceUUID, partition->Upper);
  return {!neighbour, err};
}

// Times the calls that find the current batch empty and so have to ask the server; the rest are
// served from memory and would distort the measurement. With batches of 100 documents, about one
// call in 100 is timed. Success is reported to the retry state when a document was obtained, not
// at the end of the cursor.
bool doNextWithTimer(const opcontext::C& ctx, retry::State& rs, quarn::Cursor& cursor) {
  bool got;
  if (ctx.HasTimedOp() && cursor.RemainingBatchLength() == 0) {
    opcontext::OperationTimer timer(ctx);
    got = cursor.Next(ctx.Context());
    timer.Stop(ctx);
  } else {
    got = cursor.Next(ctx.Context());
  }
  if (got) rs.IterationSuccess();
  return got;
}

namespace {

// The source database the partition is read from, through the client with the long timeout.
access::handles::SourceDatabase partitionSourceDatabase(const CopyRecord& k, const opcontext::C& ctx,
                                                        const PartitionPtr& partition) {
  const access::handles::SourceDatabase srcDB = k.LongTimeoutSrcClient().Database(partition->Ns.DB);
  auto timeout = k.LongTimeoutSrcClient().Timeout();
  ctx.Logger().Debug().Msgf("Using longTimeoutSrcClient in RunCursorForPartition with timeout of: {}",
                            timeout ? base::FormatDuration(*timeout) : std::string("<nil>"));
  return srcDB;
}

// The UUID entry of the partition's collection; none, and no error, when the collection was dropped on either
// side, so that the partition is skipped.
std::pair<std::shared_ptr<const state::globalstate::UUIDEntry>, LabeledError> entryOfCollectionToCopy(
    const CopyRecord& k, const opcontext::C& ctx, const PartitionPtr& partition) {
  // A process restored its map when it joined; an entry it lacks may still be in the stored map.
  auto [entry, lerr] = k.UUIDMap()->GetOrLoadEntry(ctx, k.DstClient(), partition->Key.SourceUUID);
  if (lerr) return {nullptr, lerr};
  // An entry that is in neither the cached nor the stored map is an error, unlike a dropped
  // collection, which gives no entry and no error. The caller has to test for both.
  if (!entry) {
    return {nullptr, labelederror::Newf(
                         "copier found no UUID entry for collection {} with source UUID {}; cannot get cursor for "
                         "partition",
                         partition->Ns.Coll, partition->Key.SourceUUID.String())};
  }
  if (entry->IsDroppedOnSource() || entry->IsDroppedOnDestination()) {
    ctx.Logger()
        .Info()
        .Database(partition->Ns.DB)
        .Collection(partition->Ns.Coll)
        .CollectionUUID(partition->Key.SourceUUID)
        .Msg("Collection seems to have been dropped. Skipping partition.");
    return {nullptr, nullptr};
  }
  return {std::move(entry), nullptr};
}

// How the partition's range is read.
struct partitionRead {
  // The destination's _id is unique only per shard: a read that starts again first clears the failed one.
  bool perShard = false;
  // The upper bound is left to the neighbouring partition that starts there.
  bool excludeUpper = false;
};

// On a destination whose _id is unique only per shard, a document written twice is not refused when its
// shard-key value changed between the two reads: it would stay there twice. The partition then leaves its
// upper bound to the neighbouring partition that starts there, and a read that starts again first lets the
// failed read's documents reach the destination and deletes them with the range.
std::pair<partitionRead, LabeledError> planPartitionRead(const CopyRecord& k, const opcontext::C& ctx,
                                                         const PartitionPtr& partition,
                                                         const state::globalstate::UUIDEntry& entry) {
  partitionRead read;
  auto [unique, serr] = access::sharding::IDUniqueOnlyPerShard(ctx, k.Retryer(), k.DstClient(), entry.DstUUID);
  if (serr) return {read, serr};
  read.perShard = unique;
  // The two fields start out false, which fits a destination where _id is unique across shards:
  // the bound is read and a repeated read does not wait for earlier inserts. A capped collection's
  // partition keeps its upper bound even where uniqueness is per shard.
  if (read.perShard && !partition->IsCapped) {
    auto [readsUpper, uerr] = PartitionReadsItsUpperBound(k, ctx, partition);
    if (uerr) return {read, uerr};
    read.excludeUpper = !readsUpper;
  }
  return {read, nullptr};
}

// The extra retryable code applies to this derived retryer alone; the delete on the destination
// builds its own without it.
retry::Retryer partitionReadRetryer(const CopyRecord& k, const PartitionPtr& partition,
                                    const state::globalstate::UUIDEntry& entry) {
  return k.Retryer()
      .WithClientTypeLogField(access::handles::SourceClientType)
      .WithDatabaseLogField(partition->Ns.DB)
      .WithCollectionUUIDLogField(entry.SrcUUID)
      .WithPartitionLogField(partition)
      .WithErrorCodes({errors::ErrorCode(kCursorKilled)});
}

// Before a read starts again: what the failed read wrote is deleted with the range (on a destination whose _id
// is unique only per shard, once all of it has reached the destination).
LabeledError clearFailedPartitionRead(const CopyRecord& k, const opcontext::C& ctx, const PartitionPtr& partition,
                                      copy::buffers::BufferService& service, const partitionRead& read) {
  // The wait must come before the delete. An insert from the failed read that landed after it
  // would survive and, if the shard key changed, stand beside the document read again.
  if (read.perShard) {
    if (LabeledError err = service.DiscardAndAwaitInserts(ctx)) return err;
  }
  // Called without a retryer because this already runs inside an attempt of the read's retry loop;
  // a failed delete fails that attempt.
  return MaybeDeletePartitionOnDestination(k, ctx, partition, false);
}

// Hands every document of the cursor to the buffer service, adding to the partition's copied counts as buffers
// are handed over and once the cursor is exhausted.
LabeledError copyCursorIntoService(const opcontext::C& ctx, const opcontext::C& timed, retry::State& state,
                                   quarn::Cursor& cursor, const PartitionPtr& partition,
                                   copy::buffers::BufferService& service) {
  // These counts cover the documents added since the last hand-over, so the partition's figures do
  // not include documents still waiting in an unfinished buffer.
  int64_t byteCount = 0;
  int64_t docCount = 0;
  for (;;) {
    if (!doNextWithTimer(timed, state, cursor)) {
      // The end of the cursor and a failure look the same until Err is asked. The remaining counts
      // are added in both cases; after a failure the next attempt resets them.
      partition->UpdatePartitionStats(byteCount, docCount);
      if (cursor.Err()) return labelederror::NewFromErrorWithMsg(cursor.Err(), "failed to iterate partition cursor");
      return nullptr;
    }
    auto [flushed, ferr] = service.MakeCopyAndMaybeFlush(ctx, cursor.Current);
    if (ferr) return ferr;
    // The current document is not yet in the counts here and belongs to the next ones. If two
    // documents of 10 bytes were counted and the third causes a flush, 20 bytes and 2 documents
    // are reported, and the third starts again from zero.
    if (flushed) {
      partition->UpdatePartitionStats(byteCount, docCount);
      byteCount = 0;
      docCount = 0;
    }
    if (ctx.Done()) {
      ctx.Logger().Info().HandledError(ctx.Err()).Stack().Msg("partition cursor runner exiting");
      return labelederror::NewFromError(ctx.Err());
    }
    byteCount += static_cast<int64_t>(cursor.Current.size());
    ++docCount;
  }
}

// One attempt at reading the partition's range from the source collection, under its current name.
LabeledError readPartitionOnce(const CopyRecord& k, const opcontext::C& ctx, retry::State& state,
                               const access::handles::SourceDatabase& srcDB, const std::string& collName,
                               const PartitionPtr& partition, copy::buffers::BufferService& service,
                               const partitionRead& read, std::optional<int32_t> batchSize) {
  // Drops what a failed attempt had counted. A read that fails after 500 of 1000 documents and
  // then succeeds would otherwise report 1500.
  partition->ResetPartitionStats();
  // The first attempt is number 0 and has nothing to clear: documents left by an earlier run were
  // dealt with by the copier before it started the read.
  if (state.GetAttemptNumber() > 0) {
    if (LabeledError err = clearFailedPartitionRead(k, ctx, partition, service, read)) return err;
  }
  const CopySettings settings = k.ReadCopySettings();
  const quarn::bson::primitive::D cmd = partition->FindCmd(ctx, collName, partition->StartedAtTs,
                                                           settings.DocumentFilterExpr, batchSize, read.excludeUpper);
  ctx.Logger().Debug().TruncatedCommand(cmd).Msg("Constructed find cmd");
  const opcontext::C timed = ctx.WithTimedOp(opcontext::CollectionCopySourceReadOperation);
  auto [cursor, cerr] = srcDB.RunCommandCursor(timed, cmd);
  if (cerr) return labelederror::Wrapf(cerr, "failed to execute Find query for partition {}.", partition->String());
  // Closes with a background context so that the server's cursor is released even when the copy's
  // own context has been cancelled.
  const base::ScopeExit closeOnReturn([c = cursor.get()] { (void)c->Close(base::Context::Background()); });
  // The size in the find command governs the first batch; this one governs the batches fetched
  // after it.
  if (batchSize) cursor->SetBatchSize(*batchSize);
  return copyCursorIntoService(ctx, timed, state, *cursor, partition, service);
}

// The read's failure, a timeout labelled with its remedy.
LabeledError partitionReadFailed(const opcontext::C& ctx, const PartitionPtr& partition, const LabeledError& err) {
  LabeledError out = err;
  if (quarn::IsTimeout(err)) {
    out = labelederror::Wrap(err,
                             "timed out while reading the documents for the provided partition from the source "
                             "cluster. Please consider increasing the 'timeoutMS' option for the source cluster.")
              .WithLabels({labelederror::TimedOutWhileReadingDocsForPartitionError});
  }
  ctx.Logger().Debug().Partition(*partition).Msg("Failed to copy partition.");
  return out;
}

// After the read: the collection's name as it was last read under (none when it was dropped meanwhile) is
// remembered in the UUID map.
void partitionReadCompleted(const CopyRecord& k, const opcontext::C& ctx, const PartitionPtr& partition,
                            const state::globalstate::UUIDEntry& entry, const std::string& name) {
  ctx.Logger().Debug().Partition(*partition).Msg("Completed copying partition.");
  if (name.empty()) {
    ctx.Logger().Info().Msgf("Copier skipping copying partition for collection {} which has been dropped",
                             partition->Ns.Coll);
  }
  // The entry holds the name from before the read. Storing a changed one lets the next partition
  // of a renamed collection start with its current name.
  if (name != entry.SrcCollName) k.UUIDMap()->UpdateCachedSrcCollName(ctx, partition->Key.SourceUUID, name);
}

}  // namespace

LabeledError RunCursorForPartition(const CopyRecord& k, const opcontext::C& ctx, const PartitionPtr& partition,
                                   copy::buffers::BufferService& service, std::optional<int32_t> batchSize) {
  // Tells the service that no more documents will come, on every return, including a skipped
  // partition and a failure. Without it the routine that writes the buffers would have no sign of
  // the end, and the group would go on waiting for it.
  const base::ScopeExit onReturn([&service] { service.FinalizeCopy(); });
  const access::handles::SourceDatabase srcDB = partitionSourceDatabase(k, ctx, partition);
  auto [entry, eerr] = entryOfCollectionToCopy(k, ctx, partition);
  // With no entry and no error this returns success, so the copier goes on to mark the partition
  // of a dropped collection as done.
  if (eerr || !entry) return eerr;
  // Not a structured binding: the attempts' lambda captures it.
  auto planned = planPartitionRead(k, ctx, partition, *entry);
  if (planned.second) return planned.second;
  const partitionRead read = planned.first;
  const retry::Retryer r = partitionReadRetryer(k, partition, *entry);
  // Each attempt is given the collection's name to use, so a rename on the source is followed
  // between attempts. The read plan is made once, before the loop, and holds for all of them.
  auto [name, err] = r.RunForUUIDAndTransientErrors(
      ctx, "Retrieving and iterating cursor for partition.", entry->SrcCollName,
      [&](const opcontext::C& actx, retry::State& state, const std::string& collName) {
        return readPartitionOnce(k, actx, state, srcDB, collName, partition, service, read, batchSize);
      });
  if (err) return partitionReadFailed(ctx, partition, err);
  partitionReadCompleted(k, ctx, partition, *entry, name);
  return nullptr;
}

// Clears a partition's range so that it can be read again. The copier calls it with a retryer for
// a partition left in progress; a repeated read calls it without one. Success does not mean that
// documents were deleted: capped collections, some mixed-type ranges, some single documents and
// dropped collections are left as they are.
LabeledError MaybeDeletePartitionOnDestination(const CopyRecord& k, const opcontext::C& ctx,
                                               const PartitionPtr& partition, bool withRetryer) {
  const std::string dstDBName = k.ReadCopySettings().NamespaceRemap.GetDstDB(partition->Ns.DB);
  const access::handles::DestinationDatabase dstDB = k.LongTimeoutDstClient().Database(dstDBName);
  auto timeout = k.LongTimeoutDstClient().Timeout();
  ctx.Logger().Debug().Msgf("Using longTimeoutDstClient in MaybeDeletePartitionOnDestination with timeout of: {}",
                            timeout ? base::FormatDuration(*timeout) : std::string("<nil>"));
  auto skipLine = [&](std::string_view msg) {
    ctx.Logger()
        .Debug()
        .ClientType(access::handles::DestinationClientType)
        .SourceAndDestinationDatabase(partition->Ns.DB, dstDBName)
        .Collection(partition->Ns.Coll)
        .Partition(*partition)
        .Msg(msg);
  };
  if (partition->IsCapped) {
    skipLine("Skipping deletion for capped collection partition.");
    return nullptr;
  }
  // Where _id is unique only per shard, whatever the partition may have written is deleted, or a document read
  // again with another shard-key value would be there twice.
  std::shared_ptr<const state::globalstate::UUIDEntry> known = k.UUIDMap()->GetCachedEntry(ctx, partition->Key.SourceUUID);
  copy::partitions::Partition::DeleteOptions wholeRange;
  if (known && !known->IsDroppedOnSource() && !known->IsDroppedOnDestination()) {
    auto [perShard, serr] = access::sharding::IDUniqueOnlyPerShard(ctx, k.Retryer(), k.DstClient(), known->DstUUID);
    if (serr) return serr;
    if (perShard) {
      auto [readsUpper, uerr] = PartitionReadsItsUpperBound(k, ctx, partition);
      if (uerr) return uerr;
      // The delete has to cover the same range as the read. If a neighbour starts at the upper
      // bound, the document there is the neighbour's and may already have been copied, so it must
      // stay; if none does, it was read here and has to go.
      wholeRange = {.includeUpper = readsUpper, .mixedTypesByExpr = true};
    }
  }
  // Applies to a range whose bounds differ in type, such as a number below and a string above.
  // Where uniqueness is per shard the options set above bypass this skip, since leaving the
  // documents could lead to duplicates.
  if (!wholeRange.mixedTypesByExpr && ctx.VersionFlags() != nullptr &&
      ctx.VersionFlags()->IsEnabled(versionflags::GlobalVersionFlag::MixedTypeIdsPartitionDeletionNotSupported) &&
      partition->Key.Lower.Type != partition->Upper.Type) {
    skipLine(
        "Skipping deletion for partition with mixed type _ids. Deletions with mixed type _ids require the use of "
        "$expr, which in server versions earlier than v5.0 will force a collection scan or a full index scan when "
        "using `hint`.");
    return nullptr;
  }
  if (partition->IsSingleDocument() && !wholeRange.includeUpper) return nullptr;
  const std::shared_ptr<const state::globalstate::UUIDEntry>& entry = known;
  // A missing entry becomes an error only at this point, because the skips above need none.
  if (!entry) {
    return labelederror::Newf(
               "copier found no UUID entry for collection {} with source UUID {}; cannot get delete partition on "
               "destination",
               partition->Ns.Coll, partition->Key.SourceUUID.String())
        .WithSourceAndDestinationDatabase(partition->Ns.DB, dstDBName)
        .WithCollection(partition->Ns.Coll)
        .WithCollectionUUID(partition->Key.SourceUUID)
        .WithPartition(partition);
  }
  if (entry->IsDroppedOnSource() || entry->IsDroppedOnDestination()) {
    ctx.Logger().Info().Msgf("Skipping deletion for collection {} which has been dropped", partition->Ns.Coll);
    return nullptr;
  }
  ctx.Logger().Debug().Partition(*partition).Msg("deleting partial partition");
  if (!withRetryer) {
    // One try under the cached name; if the collection was renamed, the error goes back to the
    // caller's retry loop.
    return runPartitionDeleteCommand(ctx, partition, dstDB, entry->DstCollName, entry->DstUUID, wholeRange);
  }
  const retry::Retryer r = k.Retryer()
                               .WithClientTypeLogField(access::handles::DestinationClientType)
                               .WithSourceAndDestinationDatabase(partition->Ns.DB, dstDBName)
                               .WithCollectionUUIDLogField(entry->DstUUID)
                               .WithPartitionLogField(partition);
  auto [name, err] = r.RunForUUIDAndTransientErrors(
      ctx, "Deleting documents for partition.", entry->DstCollName,
      [&](const opcontext::C& actx, retry::State&, const std::string& collName) {
        return runPartitionDeleteCommand(actx, partition, dstDB, collName, entry->DstUUID, wholeRange);
      });
  if (err) return err;
  if (name.empty()) {
    ctx.Logger().Info().Msgf("Skipping deletion for collection {} which has been dropped", partition->Ns.Coll);
  }
  if (name != entry->DstCollName) k.UUIDMap()->UpdateCachedDstCollName(ctx, partition->Key.SourceUUID, name);
  return nullptr;
}

// Sends the collection's UUID along with its name. A reply without a count is an error, while a
// count that is not an integer is merely logged as 0.
LabeledError runPartitionDeleteCommand(const opcontext::C& ctx, const PartitionPtr& partition,
                                       const access::handles::DestinationDatabase& dstDB, const std::string& collName,
                                       const quarnlib::uuid::UUID& collUUID,
                                       const copy::partitions::Partition::DeleteOptions& opts) {
  const quarn::bson::primitive::D cmd = partition->DeleteCmd(ctx, collName, collUUID, opts);
  ctx.Logger().Debug().TruncatedCommand(cmd).Msg("Constructed delete command.");
  auto [reply, err] = dstDB.RunCommand(ctx, cmd).Raw();
  if (err) return err;
  auto n = reply.LookupErr("n");
  if (!n.ok()) return labelederror::NewFromErrorWithMsg(n.error(), "failed to parse delete result");
  ctx.Logger().Debug().Partition(*partition).Msgf("Deleted {} documents from partition.", n->AsInt64OK().value_or(0));
  return nullptr;
}

// Runs beside the cursor routine and writes its buffers into the remapped database: if source
// database a is mapped to b, the inserts go to b. The collection is identified by its source UUID,
// and the ordinary destination client is used, not the long-timeout one that the deletes use.
LabeledError runBufferServiceForPartition(const CopyRecord& k, const opcontext::C& ctx, const PartitionPtr& partition,
                                          copy::buffers::BufferService& service) {
  const std::string dstDBName = k.ReadCopySettings().NamespaceRemap.GetDstDB(partition->Ns.DB);
  LabeledError err =
      service.RunForCollection(ctx, k.DstClient().Database(dstDBName), partition->Key.SourceUUID, partition->IsCapped);
  if (err) {
    return labelederror::Wrapf(err, "failed to run inserter service for partition {} on namespace {}.{}",
                               partition->String(), dstDBName, partition->Ns.Coll);
  }
  return nullptr;
}

}  // namespace kelvane::copy::run
