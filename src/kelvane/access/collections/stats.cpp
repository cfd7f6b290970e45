/*
 * Fetches $collStats through a retried aggregate and folds the results into one set of figures.
 * GetSizeDocumentAndIdxCount passes a vector to the GetCollectionStats template, which wraps it in
 * a reader for getCollectionStats; that function builds and runs the command and hands the cursor
 * to the reader. A dropped collection comes back as an empty name with a null error, so a caller
 * must look at the name before it uses the results.
 */
#include "kelvane/access/collections/stats.h"

#include <fmt/format.h>

#include "kelvane/core/errors/classify.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::access::collections {

using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::D;

namespace {

constexpr int kNamespaceNotFound = 26;
constexpr int kCollStatsCannotGiveStorageStats = 40280;

// The second test needs a server error in the chain, so a failure that did not come from the
// server, such as a lost connection, does not pass it.
bool appearsDropped(const base::Error& err) {
  if (errors::GetErrorCode(err) == errors::ErrorCode(kNamespaceNotFound)) return true;
  const quarn::ServerError* se = quarn::FirstServerError(err);
  return se != nullptr && se->HasErrorCode(kCollStatsCannotGiveStorageStats);
}

}  // namespace

std::pair<std::string, LabeledError> getCollectionStats(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::UnsafeDatabase& db,
    const std::string& collName, const quarnlib::option::Option<quarnlib::uuid::UUID>& collUUID,
    const quarnlib::option::Option<quarn::bson::primitive::Timestamp>& startTime, const StatsReader& read) {
  D readConcern{{"level", "majority"}};
  const auto& rc = db.ReadConcern();
  // A database with linearizable read concern gets no afterClusterTime even when startTime is
  // given. The command's own level is majority either way.
  if (startTime.IsSome() && !(rc != nullptr && rc->Level == "linearizable")) {
    readConcern.push_back({"afterClusterTime", startTime.MustGet()});
  }

  bool dropped = false;
  auto [name, err] =
      retryer.WithClientTypeLogField(db.UnsafeClient().ClientType())
          .WithDatabaseLogField(db.Name())
          .WithCollectionUUIDLogField(collUUID.OrZero())
          .RunForUUIDAndTransientErrors(
              ctx, "Fetching collection statistics.", collName,
              [&](const opcontext::C& actx, retry::State&, const std::string& currentName) -> LabeledError {
                // Built anew in each attempt from currentName, the name the retryer supplies, so
                // an attempt after a rename addresses the collection under its new name.
                D cmd{{"aggregate", currentName},
                      {"pipeline", A{D{{"$collStats", D{{"storageStats", D{}}}}}}},
                      {"cursor", D{}},
                      {"readConcern", readConcern}};
                if (collUUID.IsSome()) {
                  const auto& b = collUUID.MustGet().bytes;
                  // Binary subtype 4 marks a UUID. With it the server refuses a name that now
                  // belongs to another collection instead of returning that collection's figures.
                  cmd.push_back({"collectionUUID", quarn::bson::primitive::Binary{4, {b.begin(), b.end()}}});
                }
                auto [cursor, cerr] = db.RunCommandCursor(actx, cmd);
                if (cerr) {
                  if (appearsDropped(cerr)) {
                    actx.Logger().Info().Database(db.Name()).Collection(collName).HandledError(cerr).Msg(
                        "Interpreting server response. Collection appears to have been dropped.");
                    // The null error ends the run as a success, so the flag is what carries the
                    // drop out of the closure.
                    dropped = true;
                    return nullptr;
                  }
                  return labelederror::Wrapf(cerr, "failed to fetch $collStats for {}.{}", db.Name(), currentName);
                }
                // The status is examined after Close, so the cursor is closed whether or not
                // decoding worked.
                base::Status st = read(actx, *cursor);
                (void)cursor->Close(actx.Context());
                if (!st.ok()) {
                  return labelederror::NewFromErrorWithMsgf(
                      st.error(), "failed to decode $collStats response for source namespace {}.{}", db.Name(),
                      currentName);
                }
                return nullptr;
              });
  // The run returns a name even for a dropped collection; clearing it gives callers their signal.
  if (dropped) name.clear();
  return {std::move(name), err};
}

std::pair<SizeDocumentAndIdxCount, LabeledError> GetSizeDocumentAndIdxCount(
    const opcontext::C& ctx, const quarnlib::option::Option<quarn::bson::primitive::Timestamp>& startTime,
    const retry::Retryer& retryer, const access::handles::UnsafeDatabase& db, const std::string& collName,
    const quarnlib::option::Option<quarnlib::uuid::UUID>& collUUID) {
  std::vector<CollStats> stats;
  auto [name, err] = GetCollectionStats(ctx, retryer, db, collName, collUUID, startTime, &stats);
  if (err) {
    return {{}, labelederror::Wrapf(err, "Failed to fetch size & count for collection {}.{}", db.Name(), collName)};
  }
  SizeDocumentAndIdxCount out;
  // Two shards with sizes 100 and 250 and counts 3 and 4 give size 350 and count 7. No results
  // leave all figures at zero.
  for (const CollStats& s : stats) {
    // Figures from the server: a sum beyond the 64-bit range is refused rather than wrapped around.
    if (__builtin_add_overflow(out.size, s.StorageStats.Size, &out.size) ||
        __builtin_add_overflow(out.count, s.StorageStats.Count, &out.count)) {
      return {{},
              labelederror::Newf("the statistics of collection {}.{} exceed the 64-bit range", db.Name(), collName)};
    }
    // Assigned, not added: two shards that each report 3 indexes describe the same 3, not 6.
    out.indexCount = s.StorageStats.Nindexes;
  }
  out.dropped = name.empty();
  // Resets every figure, so a dropped collection reports zeros only.
  if (out.dropped) out = SizeDocumentAndIdxCount{.dropped = true};
  return {out, nullptr};
}

}  // namespace kelvane::access::collections
