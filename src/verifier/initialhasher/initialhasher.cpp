/*
 * Reads one collection through a cursor and turns its documents into keys and digests for the hash
 * queue. Run wraps scan in a retryer; scan opens the cursor, hashes, gathers payloads into batches
 * and sends them. Before hashing a document it calls checkForStop, which polls the control queue
 * and turns a drop or stop message into one of two fixed errors. Progress lives in scan's locals,
 * not in the object, so a retry begins afresh.
 */
#include "verifier/initialhasher/initialhasher.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/programming_error.h"
#include "base/scope_exit.h"
#include "base/stack_error.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/log/logger/event.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/quarn/cursor.h"
#include "quarn-driver/quarn/database.h"
#include "quarn-driver/readpref/readpref.h"
#include "quarnlib/ctxutil/ctxutil.h"
#include "quarnlib/versions/versions.h"
#include "verifier/events/events.h"
#include "verifier/retryer/retryer.h"

namespace verifier::initialhasher {

namespace {
namespace bsoncore = quarn::bsoncore;
using quarn::bson::primitive::D;
using quarn::bson::primitive::Timestamp;
}  // namespace

const base::Error& ErrCollectionDropped() {
  // Allocated once and never destroyed, so the reference stays valid even while other statics are
  // torn down at exit.
  static const base::Error* const e = new base::Error(base::NewWithStack("collection was dropped while hashing"));
  return *e;
}

const base::Error& ErrExplicitShutdown() {
  static const base::Error* const e = new base::Error(base::NewWithStack("explicit shutdown"));
  return *e;
}

// Members are initialised in the order the class declares them: logger_ reads opts.CollOpts before
// coll_ moves it away, so coll_ must stay declared after logger_.
InitialHasher::InitialHasher(Options opts)
    : origLogger_(components::WithComponentField(opts.Logger, "InitialHasher")),
      logger_(components::AddCollectionInfoToLogger(origLogger_, opts.CollOpts)),
      watcherClient_(std::move(opts.WatcherClient)),
      coll_(std::move(opts.CollOpts)),
      ctrlCh_(std::move(opts.Channels.CtrlCh)),
      hashCh_(std::move(opts.Channels.HashCh)) {
  // The checks read the members, not opts, whose fields have been moved from by now.
  if (watcherClient_.IsEmpty()) throw base::ProgrammingError("Options.WatcherClient must not be empty");
  if (coll_.DBName.empty()) throw base::ProgrammingError("Options.CollOpts.DBName must not be empty");
  if (coll_.CollName.empty()) throw base::ProgrammingError("Options.CollOpts.CollName must not be empty");
  if (coll_.CollUUID.IsEmpty()) throw base::ProgrammingError("Options.CollOpts.CollUUID must not be empty");
  if (ctrlCh_ == nullptr) throw base::ProgrammingError("Options.Channels.CtrlCh must not be nil");
  if (hashCh_ == nullptr) throw base::ProgrammingError("Options.Channels.HashCh must not be nil");
}

base::Error InitialHasher::Run(const base::Context& ctx, Timestamp afterClusterTime) {
  retryer::Retryer r = retryer::Retryer::New(logger_).WithoutErrorCodes({kelvane::errors::QueryPlanKilled});
  return r.Run(ctx, "Initial scan of collection", [&](const base::Context& actx, retryer::State&) -> base::Error {
    // A failed attempt may already have sent batches, and the next one sends those documents
    // again, so the receiving side can see a key more than once.
    base::Error err = scan(actx, afterClusterTime);
    if (!err) return nullptr;
    return base::Wrap(err, fmt::format("failed to scan and hash collection {}.{}", coll_.DBName, coll_.CollName));
  });
}

// Takes at most one message per call and does not wait for one. An ended context wins over a
// waiting message.
base::Error InitialHasher::checkForStop(const base::Context& ctx) {
  if (ctx.Err()) return quarnlib::ctxutil::Err(ctx);
  std::optional<components::Message> msg = ctrlCh_->TryRecv();
  if (!msg) return nullptr;
  switch (msg->MessageType()) {
    case components::MessageType::CollectionDropped:
      logger_.Info().Msg("This collection has been dropped. Ending initial hashing for this collection.");
      return ErrCollectionDropped();
    case components::MessageType::Shutdown:
    case components::MessageType::IgnoreCollection:
      logger_.Info().Msg("Stopping initial hashing for this collection.");
      return ErrExplicitShutdown();
    default:
      // Another kind of message is used up here and the scan goes on.
      return nullptr;
  }
}

base::Error InitialHasher::scan(const base::Context& ctx, const Timestamp& afterClusterTime) {
  logger_.Info()
      .Str("afterClusterTime", verifier::events::TimestampText(afterClusterTime))
      .Msg("Starting initial hashing for this collection.");

  // The reverse of the storage order, without a batch size: the server's default batches and no cursor
  // time-out, so a slow aggregator only slows the scan and never loses the cursor.
  D cmd{{"find", coll_.CollName},
        {"readConcern", D{{"level", "majority"}, {"afterClusterTime", afterClusterTime}}},
        {"noCursorTimeout", true},
        {"sort", D{{"$natural", int32_t{-1}}}}};
  // Older servers get the command without the UUID, so there the collection is chosen by its name
  // alone.
  if (watcherClient_.Version().AtLeast(quarnlib::versions::V60)) cmd.push_back({"collectionUUID", coll_.CollUUID});

  quarn::Database db = watcherClient_.Database(
      coll_.DBName, {quarn::options::DatabaseOptions().SetReadPreference(quarn::readpref::Primary())});
  base::Result<std::unique_ptr<quarn::Cursor>> opened = db.RunCommandCursor(ctx, cmd);
  if (!opened.ok()) {
    return base::Wrap(quarnlib::ctxutil::RelevantErr(ctx, opened.error()),
                      fmt::format("failed to open a command cursor to find all docs in the {}.{} collection",
                                  coll_.DBName, coll_.CollName));
  }
  // The cursor is owned by opened. The guard below is declared later and so runs first, while the
  // cursor still exists.
  quarn::Cursor& cur = **opened;
  // The cursor never times out on the server: it is closed on a context that is not cancelled, since a scan
  // mostly ends by its context's cancellation, which would keep the close from reaching the server.
  const base::ScopeExit closeOnReturn([&cur, &ctx] { (void)cur.Close(base::WithoutCancel(ctx)); });

  uint64_t count = 0;
  components::PayloadBatch batch;
  while (cur.Next(ctx)) {
    // Stopping here drops the current document and the payloads gathered but not yet sent.
    if (base::Error stop = checkForStop(ctx)) return stop;
    base::Result<verifier::digest::Digest> d = verifier::digest::HashDocument(bsoncore::Document(cur.Current.bytes()));
    if (!d.ok()) {
      return base::Wrap(d.error(),
                        fmt::format("could not hash a document for the {}.{} collection", coll_.DBName, coll_.CollName));
    }
    // The _id text is built only when trace logging is on, and before the key is moved into the
    // batch below.
    if (kelvane::logger::Event e = logger_.Trace(); e.Enabled()) {
      e.RawJSON("_id", d->Key.ID().String()).Msg("Hashing a document.");
    }
    ++count;
    if (count % 1000 == 0) logger_.Debug().Msgf("Hashed {} documents for this collection so far.", count);
    // Room for the current document plus those left in the cursor's batch, up to the send limit.
    // With a cursor batch of 2500 documents, the first reserves min(1024, 2499 + 1) = 1024; sends
    // follow at 1024 and 2048, then document 2049 reserves 451 + 1 = 452, and the last send
    // carries those 452.
    if (batch.empty()) batch.reserve(std::min<size_t>(kMaxPayloadsPerSend, cur.RemainingBatchLength() + 1));
    batch.push_back(InitialPayload{std::move(d->Key), d->Sum});
    // The batch goes to the aggregator before the cursor fetches more, so the aggregator keeps pace with
    // the server's batches.
    if (batch.size() >= kMaxPayloadsPerSend || cur.RemainingBatchLength() == 0) {
      if (base::Error err = hashCh_->SendPayloads(ctx, std::move(batch))) return err;
      // Gives the moved-from batch a known empty state, so that the next document reserves again.
      batch = components::PayloadBatch();
    }
  }
  // Next returns false both at the end of the collection and on a failure; only Err tells them
  // apart. Without this check a broken scan would count as complete.
  if (base::Error err = cur.Err()) {
    logger_.Info().Msgf("Initial hashing for this collection failed after hashing {} documents.", count);
    return quarnlib::ctxutil::RelevantErr(ctx, err);
  }
  // Sends what the loop left over. It comes after the error check, so a failed scan hands over
  // nothing more; an empty collection sends nothing and still succeeds.
  if (!batch.empty()) {
    if (base::Error err = hashCh_->SendPayloads(ctx, std::move(batch))) return err;
  }
  logger_.Info().Msgf("Completed initial hashing for this collection after hashing {} documents.", count);
  return nullptr;
}

}  // namespace verifier::initialhasher
