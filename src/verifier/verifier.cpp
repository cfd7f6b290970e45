/*
 * Runs an auditor for each cluster and turns what they hashed into one verdict. New builds the
 * pair, Run starts both in a shared task group, and GenerateResult adds the finishing tasks to
 * that group, waits for it and for Run to end, and only then compares the aggregators. While the
 * comparison runs, two watchers look for changes made after the final times, and such a change
 * overrides even a matching comparison. Run and GenerateResult meet through two contexts used as
 * signals: groupReady_ says the group exists, runDone_ says Run's error is stored.
 */
#include "verifier/verifier.h"

#include <fmt/format.h>

#include <set>
#include <string>

#include "base/wait_any.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/logviews/quarnlib_views.h"
#include "kelvane/log/logger/event.h"
#include "quarnlib/ctxutil/ctxutil.h"
#include "quarnlib/qbson/qbson.h"
#include "verifier/components/components.h"

namespace verifier {

namespace {

using verifier::events::TimestampFieldsText;

// The auditor's name in the verifier's lines: "srcAuditor" for the source.
std::string auditorName(const auditor::ClusterAuditor& a) { return a.ClientType().IsSource() ? "srcAuditor" : "dstAuditor"; }

kelvane::logger::Logger withField(const kelvane::logger::Logger& l, std::string_view key, std::string_view value) {
  return l.WithSubLogger([&](kelvane::logger::FacilityLogger z) { return z.With().Str(key, value).Logger(); });
}

// The fields of every line about a pair of collections.
struct pairFields final : kelvane::logger::LogObject {
  // Held by reference: the collection options and the aggregator must outlive this object, which
  // is built on the stack for one comparison.
  const components::CollectionOptions& src;
  const aggregator::HashAggregator& dst;
  pairFields(const components::CollectionOptions& s, const aggregator::HashAggregator& d) : src(s), dst(d) {}
  void MarshalLogObject(kelvane::logger::Event& e) const override {
    e.Str("database", src.DBName)
        .Str("collection", src.CollName)
        .Str("srcCollectionUUID", src.CollUUID.String())
        .Str("dstCollectionUUID", dst.CollectionUUID().String());
  }
};

// The key's _id as short Extended JSON, or the conversion's error in its place.
void marshalKeyToLogEvent(kelvane::logger::Event& e, const verifier::digest::Key& key) {
  base::Result<std::string> json = quarnlib::qbson::ShortRawJSON(key.ID().String());
  if (json.ok()) {
    e.RawJSON("_id", *json);
  } else {
    e.AnErr("bsonMarshalingError", json.error());
  }
}

// The result of a verification that could not be completed.
std::pair<std::shared_ptr<const Result>, base::Error> failedResult(base::Error err) {
  return std::make_pair(std::shared_ptr<const Result>(std::make_shared<resultImpl>(false)), std::move(err));
}

// Finishes one auditor's hashing at its final time.
base::Error finishAuditorHashing(const base::Context& ctx, const kelvane::logger::Logger& logger,
                                 auditor::ClusterAuditor& a, Timestamp ts) {
  const std::string name = auditorName(a);
  logger.Debug().Msgf("Asking {} to finish hashing.", name);
  // A verdict asked right after the start (a commit resumed by a restart) waits for the auditor to be
  // through its initialisation: it has no reader to finish before.
  base::Error err = a.AwaitRunStarted(ctx);
  // Skipped when the wait above failed, so either error takes the same path below and gets the
  // same wrapping.
  if (!err) err = a.FinishHashing(ctx, ts);
  if (err) {
    logger.Debug().Err(err).Msgf("The {} finished hashing.", name);
    return base::Wrap(err, fmt::format("error returned by the {} FinishHashing method", name));
  }
  logger.Debug().Msgf("The {} finished hashing.", name);
  return nullptr;
}

// The watch of both clusters for changes after their final times, which runs while the auditors are
// compared: each watcher ends once its stream reaches the end time it is given, or when `watch` is cancelled.
struct lateChangeWatchers {
  // The end times are shared pointers because each watcher task holds its own copy, while this
  // struct is handed back to the caller and fills them in later.
  std::unique_ptr<quarnlib::errgroup::Group> group;
  base::CancelableContext watch;
  std::shared_ptr<verifier::changestream::WatchEnd> srcEnd = std::make_shared<verifier::changestream::WatchEnd>();
  std::shared_ptr<verifier::changestream::WatchEnd> dstEnd = std::make_shared<verifier::changestream::WatchEnd>();
};

lateChangeWatchers watchForLateChanges(const base::Context& ctx, const kelvane::logger::Logger& logger,
                                       auditor::ClusterAuditor& src, auditor::ClusterAuditor& dst,
                                       Timestamp srcClusterTime, Timestamp dstClusterTime) {
  // The watch context is a child of the group's, so cancelling it stops the two watchers and
  // leaves the caller's context running.
  auto [group, gctx] = quarnlib::errgroup::WithContext(ctx, kelvane::logviews::GroupLogger(logger));
  lateChangeWatchers w{std::move(group), base::WithCancel(gctx)};
  // The tasks capture copies of the context and of the end time, never a reference to w, which is
  // returned by value while they already run. The auditors are captured by reference and must
  // outlive the group.
  w.group->NewRoutine(
      "srcAuditor.ErrorOnChangeEventsAfterClusterTime", [&src, c = w.watch.ctx, srcClusterTime, end = w.srcEnd] {
        base::Error err = src.ErrorOnChangeEventsAfterClusterTime(c, srcClusterTime, end);
        return err ? base::Wrap(err, "error while watching for change stream events on the source cluster") : err;
      });
  w.group->NewRoutine(
      "dstAuditor.ErrorOnChangeEventsAfterClusterTime", [&dst, c = w.watch.ctx, dstClusterTime, end = w.dstEnd] {
        base::Error err = dst.ErrorOnChangeEventsAfterClusterTime(c, dstClusterTime, end);
        return err ? base::Wrap(err, "error while watching for change stream events on the destination cluster") : err;
      });
  return w;
}

// The watchers cover the clusters up to times read now, after the comparison: a change made while it ran is
// seen however quickly it returned, and however late a watcher read its first batch. Without both times the
// watchers are cancelled, and the error that kept a time from being read is returned.
base::Error endWatchersAfterComparison(const kelvane::logger::Logger& logger, lateChangeWatchers& w,
                                       auditor::ClusterAuditor& src, auditor::ClusterAuditor& dst) {
  base::Result<Timestamp> srcEndTime = src.CurrentClusterTime(w.watch.ctx);
  // When the source's time can't be read, the destination isn't asked and this takes over the
  // source's failed result. So dstEndTime.error() below is the right error in both cases: the
  // source's if that read failed, otherwise the destination's.
  base::Result<Timestamp> dstEndTime = srcEndTime.ok() ? dst.CurrentClusterTime(w.watch.ctx) : srcEndTime;
  if (!srcEndTime.ok() || !dstEndTime.ok()) {
    logger.Debug().Msg("Canceling both change stream watchers because auditor comparison finished.");
    // Without an end time a watcher has no point at which to stop, and the later Wait on the group
    // would not return; cancelling releases both.
    w.watch.cancel(base::NewError("auditor comparison finished"));
    return dstEndTime.error();
  }
  logger.Debug()
      .Str("srcEndTime", TimestampFieldsText(*srcEndTime))
      .Str("dstEndTime", TimestampFieldsText(*dstEndTime))
      .Msg("Auditor comparison finished; both change stream watchers end once they reach these times.");
  // Set only once both times are known, so the watchers are never left with one bounded and the
  // other not.
  w.srcEnd->Set(*srcEndTime);
  w.dstEnd->Set(*dstEndTime);
  return nullptr;
}

// Waits for the watchers: the change one of them saw after its final time, or, without the end times or with
// the watchers stopped before them, the reason no change after the final times is ruled out.
base::Error awaitLateChangeWatchers(const base::Context& ctx, lateChangeWatchers& w, const base::Error& endTimesErr) {
  // The wait comes before any return, so no watcher still runs when the result is decided.
  base::Error werr = w.group->Wait();
  // A real watcher error goes first, as it may be a change after the final time. Cancellation is
  // let through to the checks below, since endWatchersAfterComparison causes it itself when a time
  // can't be read.
  if (werr && !kelvane::errors::IsContextCanceledError(werr) && !base::Is(werr, base::ContextCanceled())) return werr;
  if (endTimesErr) return base::Wrap(endTimesErr, "failed to read the clusters' times after the comparison");
  // If the caller's context ended, the watchers may have stopped early with just a cancellation,
  // which was passed over above. Without this check that would count as having seen no late
  // change.
  if (ctx.Err()) return base::Wrap(quarnlib::ctxutil::Err(ctx), "stopped watching for changes after the final times");
  return nullptr;
}

}  // namespace

base::Result<std::unique_ptr<Verifier>> Verifier::New(const base::Context& ctx, Options opts) {
  kelvane::logger::Logger logger = opts.Logger;
  // Done before the loggers of the auditors are derived, so the replaced level reaches both of
  // them as well as the verifier's own lines.
  if (opts.LogLevel) {
    const kelvane::logger::Level level = *opts.LogLevel;
    logger = logger.WithSubLogger([level](kelvane::logger::FacilityLogger z) {
      return kelvane::logger::FacilityLogger(z.GetWriter(), level);
    });
  }
  namespacefilter::Filter filter(opts.IncludeNamespaces, opts.ExcludeNamespaces);

  auditor::Options src;
  src.Logger = withField(logger, "auditorID", "srcAuditor");
  src.WatcherConnString = opts.SrcClusterURI;
  // The source auditor watches the source but gets the destination's address for its metadata. The
  // destination auditor, copied from these options below, uses the destination for both.
  src.MetadataConnString = opts.DstClusterURI;
  src.MaxNumInitialHashers = opts.MaxNumInitialHashers;
  src.ClientType = quarnlib::clienttype::Source;
  src.IsPre60GA = opts.IsPre60GA;
  src.NamespaceFilter = filter;
  src.FailOnTTLIndex = opts.FailOnTTLIndex;
  src.ClientSettings = opts.ClientSettings;
  base::Result<std::unique_ptr<auditor::ClusterAuditor>> srcAuditor = auditor::ClusterAuditor::New(ctx, src);
  if (!srcAuditor.ok()) return srcAuditor.error();

  // A copy, so an option set above applies to both auditors unless it is replaced here. A new
  // option that differs by cluster needs its own line below.
  auditor::Options dst = src;
  dst.Logger = withField(logger, "auditorID", "dstAuditor");
  dst.WatcherConnString = opts.DstClusterURI;
  dst.ClientType = quarnlib::clienttype::Destination;
  // The include and exclude lists restrict the source auditor only; the destination's gets no
  // filter.
  dst.NamespaceFilter = std::nullopt;
  base::Result<std::unique_ptr<auditor::ClusterAuditor>> dstAuditor = auditor::ClusterAuditor::New(ctx, dst);
  if (!dstAuditor.ok()) return dstAuditor.error();

  return std::unique_ptr<Verifier>(new Verifier(components::WithComponentField(logger, "verifier"),
                                                std::move(*srcAuditor), std::move(*dstAuditor)));
}

Verifier::Verifier(kelvane::logger::Logger logger, std::unique_ptr<auditor::ClusterAuditor> src,
                   std::unique_ptr<auditor::ClusterAuditor> dst)
    : logger_(std::move(logger)), srcAuditor_(std::move(src)), dstAuditor_(std::move(dst)) {}

Verifier::~Verifier() {
  // The group's tasks use the auditors: end them first.
  std::unique_ptr<quarnlib::errgroup::Group> g;
  {
    // Only the move happens under the lock. The group is destroyed after its release, so mu_ isn't
    // held while the tasks are ended.
    base::MutexLock lock(mu_);
    g = std::move(runGroup_);
  }
  g.reset();
}

quarnlib::errgroup::Group* Verifier::runGroup(const base::Context& ctx) {
  (void)base::WaitAny({groupReady_.ctx, ctx});
  // The pointer, not the context that ended, decides the outcome: it is null if ctx ended before
  // Run stored the group, and valid if the group is there, even when ctx has ended too. The
  // Verifier keeps ownership.
  base::MutexLock lock(mu_);
  return runGroup_.get();
}

base::Error Verifier::Run(const base::Context& ctx) {
  quarnlib::errgroup::Group* group = nullptr;
  base::Context gctx;
  {
    auto [g, c] = quarnlib::errgroup::WithContext(ctx, kelvane::logviews::GroupLogger(logger_));
    gctx = c;
    base::MutexLock lock(mu_);
    runGroup_ = std::move(g);
    group = runGroup_.get();
  }
  // Signalled only after the group is stored, so a caller of runGroup woken by it finds a group
  // and not null.
  groupReady_.cancel();
  // A GenerateResult released by the signal may add its finishing tasks before these two. That
  // order does no harm, because finishAuditorHashing first waits in AwaitRunStarted.
  group->NewRoutine("srcAuditor.Run", [this, gctx] { return srcAuditor_->Run(gctx); });
  group->NewRoutine("dstAuditor.Run", [this, gctx] { return dstAuditor_->Run(gctx); });
  base::Error err = group->Wait();
  // Written before runDone_ ends and read by finishAuditors only after it has ended. That order is
  // what protects runErr_, which no mutex guards.
  runErr_ = err;
  runDone_.cancel();
  return err;
}

void Verifier::setPhase(const verifier::controller::Phase& phase) {
  srcAuditor_->ForcePhase(phase);
  dstAuditor_->ForcePhase(phase);
}

std::pair<std::shared_ptr<const Result>, base::Error> Verifier::GenerateResult(const base::Context& ctx,
                                                                               Timestamp srcClusterTime,
                                                                               Timestamp dstClusterTime) {
  logger_.Debug()
      .Str("srcClusterTime", TimestampFieldsText(srcClusterTime))
      .Str("dstClusterTime", TimestampFieldsText(dstClusterTime))
      .Msg("GenerateResult was called with the given timestamps.");
  // This return leaves the phase as it was; only a failure after the comparison forces
  // PhaseFoundVerificationProblem.
  if (base::Error err = finishAuditors(ctx, srcClusterTime, dstClusterTime)) return failedResult(std::move(err));

  // Started before the comparison and given the same final times the auditors finished at, so
  // changes made while the aggregators are compared are covered too.
  lateChangeWatchers watchers =
      watchForLateChanges(ctx, logger_, *srcAuditor_, *dstAuditor_, srcClusterTime, dstClusterTime);
  setPhase(verifier::controller::PhaseGeneratingResult);
  // Not final yet: a late change or an unread end time below still turns a true verdict into a
  // failed result.
  const bool verdict = compareAuditors();
  const base::Error endTimesErr = endWatchersAfterComparison(logger_, watchers, *srcAuditor_, *dstAuditor_);
  if (base::Error err = awaitLateChangeWatchers(ctx, watchers, endTimesErr)) {
    setPhase(verifier::controller::PhaseFoundVerificationProblem);
    return failedResult(std::move(err));
  }
  // A mismatch is a completed verification, not an error: the caller gets a false result with a
  // null error, whereas failedResult pairs false with an error.
  setPhase(verdict ? verifier::controller::PhaseComplete : verifier::controller::PhaseFoundVerificationProblem);
  return {std::make_shared<resultImpl>(verdict), nullptr};
}

base::Error Verifier::finishAuditors(const base::Context& ctx, Timestamp srcClusterTime, Timestamp dstClusterTime) {
  quarnlib::errgroup::Group* group = runGroup(ctx);
  // The group is null only when ctx ended first, so ctx has an error to wrap here.
  if (group == nullptr) return base::Wrap(quarnlib::ctxutil::Err(ctx), "failed to await the verifier's start");
  // The raw auditor pointer stays valid because the destructor ends the group before the auditors
  // are destroyed.
  group->NewRoutine("srcAuditor.FinishHashing", [this, ctx, a = srcAuditor_.get(), srcClusterTime] {
    return finishAuditorHashing(ctx, logger_, *a, srcClusterTime);
  });
  group->NewRoutine("dstAuditor.FinishHashing", [this, ctx, a = dstAuditor_.get(), dstClusterTime] {
    return finishAuditorHashing(ctx, logger_, *a, dstClusterTime);
  });
  // This is Run's own group, so the wait covers the auditors' Run tasks as well as the two
  // finishing tasks. No auditor task is left to change the aggregators during the comparison.
  base::Error err = group->Wait();
  // Run's own wait may still be joining the auditors' tasks: the comparison starts once it has returned.
  runDone_.ctx.WaitDone();
  // The group's error is preferred, and Run's is taken only when this wait reported none.
  if (!err) err = runErr_;
  if (err) {
    logger_.Debug().AnErr("runGroupErr", err).Msg("Skipping result generation because of an error from the auditors.");
  }
  return err;
}

bool Verifier::compareAuditors() {
  logger_.Debug().Msg("Comparing hash aggregators for source and destination clusters.");
  bool verdict = true;
  // Collections are matched by namespace, since each cluster has its own UUIDs. With a.x and a.y
  // on the source and a.y and a.z on the destination, the first pass warns of a.x and compares
  // a.y, and the second warns of a.z alone.
  std::set<std::string> seen;
  srcAuditor_->ForEachHashAggregator([&](const components::CollectionOptions& coll, aggregator::HashAggregator& src) {
    seen.insert(coll.NS());
    aggregator::HashAggregator* dst = dstAuditor_->HashAggregatorForCollection(coll);
    if (dst == nullptr) {
      logger_.Warn()
          .Str("database", coll.DBName)
          .Str("collection", coll.CollName)
          .Str("srcCollectionUUID", coll.CollUUID.String())
          .Msg("The source cluster has a collection that does not exist on the destination.");
      verdict = false;
      // Leaves only this callback: the walk goes on, so one run logs the differences of all
      // collections and not just the first.
      return;
    }
    if (!compareHashAggregators(src, *dst, coll)) verdict = false;
  });
  dstAuditor_->ForEachHashAggregator([&](const components::CollectionOptions& coll, aggregator::HashAggregator&) {
    if (seen.contains(coll.NS())) return;
    logger_.Warn()
        .Str("database", coll.DBName)
        .Str("collection", coll.CollName)
        .Str("dstCollectionUUID", coll.CollUUID.String())
        .Msg("The destination cluster has a collection that does not exist on the source.");
    verdict = false;
  });
  return verdict;
}

bool Verifier::compareHashAggregators(aggregator::HashAggregator& src, aggregator::HashAggregator& dst,
                                      const components::CollectionOptions& srcColl) {
  // Equal sums and equal counts settle the pair without touching single documents; a difference in
  // either leads to the document comparison, which names the keys at fault.
  if (src.Checksum() == dst.Checksum() && src.DocumentCount() == dst.DocumentCount()) return true;
  const pairFields fields(srcColl, dst);
  logger_.Warn()
      .EmbedObject(fields)
      .Uint64("sourceChecksum", src.Checksum().Value)
      .Uint64("destinationChecksum", dst.Checksum().Value)
      .Msg("The collection checksum does not match.");
  // Both sides are prepared before the first walk, because each walk reads the documents of one
  // aggregator and looks up keys in the other.
  src.PrepareForDocumentComparison();
  dst.PrepareForDocumentComparison();
  bool result = true;
  src.ForEachDocument([&](const verifier::digest::Key& key, verifier::digest::Sum sum) {
    std::optional<verifier::digest::Sum> other = dst.ChecksumForKey(key);
    if (other && *other == sum) return;
    result = false;
    kelvane::logger::Event e = logger_.Warn();
    e.EmbedObject(fields);
    marshalKeyToLogEvent(e, key);
    // No value means the destination lacks the key; a value here means the key exists on both
    // sides with different sums, as equal ones returned above.
    if (other) {
      e.Str("srcChecksum", sum.String())
          .Str("dstChecksum", other->String())
          .Msg("The source and destination clusters have different contents for this document.");
    } else {
      e.Msg("The source collection has a document that does not exist in the destination collection.");
    }
  });
  // Looks only for keys the source lacks. Keys present on both sides had their sums compared in
  // the first walk, so checking them again would log each difference twice.
  dst.ForEachDocument([&](const verifier::digest::Key& key, verifier::digest::Sum) {
    // Tests whether the key is present, not what its sum is.
    if (src.ChecksumForKey(key)) return;
    result = false;
    kelvane::logger::Event e = logger_.Warn();
    e.EmbedObject(fields);
    marshalKeyToLogEvent(e, key);
    e.Msg("The destination collection has a document that does not exist in the source collection.");
  });
  return result;
}

std::pair<std::shared_ptr<const verifier::Progress>, std::shared_ptr<const verifier::Progress>> Verifier::Progress()
    const {
  // The two snapshots are taken one after the other, so they may be of slightly different moments.
  // Each returned object holds its own copy and does not change as the auditors go on.
  return {std::make_shared<progressImpl>(srcAuditor_->Progress()),
          std::make_shared<progressImpl>(dstAuditor_->Progress())};
}

}  // namespace verifier
