#pragma once
// The data commands: catalog (listDatabases, listCollections, listIndexes, create, drop, dropDatabase,
// createIndexes, dropIndexes, renameCollection), writes (insert, update, delete, findAndModify) and reads
// (find, getMore, killCursors, count, distinct), registered into the server's command table over one
// storage engine and one cursor store. Thread-safe: handlers share the Backend, which guards itself.
#include <atomic>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/result.h"

#include "testing/quarnsim/commands/cursors.h"
#include "testing/quarnsim/commands/sessions.h"
#include "testing/quarnsim/repl/replicated_log.h"
#include "testing/quarnsim/server/command.h"
#include "testing/quarnsim/server/server_options.h"
#include "testing/quarnsim/storage/engine.h"

namespace quarnsim::commands {

struct Backend {
  explicit Backend(storage::EngineOptions options = {}, base::Clock* clock = nullptr,
                   base::Duration cursorTimeout = std::chrono::minutes(10),
                   size_t logCapacity = repl::ReplicatedLog::kDefaultCapacity, SessionOptions sessionOptions = {})
      : engine(options), cursors(clock, cursorTimeout), log(logCapacity), sessions(sessionOptions) {
    engine.SetChangeSink([this](std::vector<storage::ChangeEvent>&& events) { log.Append(std::move(events)); });
  }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  // A backend whose limits and cursor time-out follow the server's options.
  static std::shared_ptr<Backend> ForServer(const server::ServerOptions& options) {
    return std::make_shared<Backend>(
        storage::EngineOptions{.maxBsonObjectSize = options.maxBsonObjectSize}, options.clock, options.cursorTimeout,
        options.logCapacity,
        SessionOptions{.clock = options.clock,
                       .sessionTimeout = std::chrono::minutes(options.logicalSessionTimeoutMinutes),
                       .transactionLifetime = std::chrono::seconds(options.transactionLifetimeLimitSeconds),
                       .maxSessions = options.maxSessions});
  }
  storage::Engine engine;
  CursorStore cursors;
  // Every change the engine makes, timed by the server's clock (see UseClock); change streams read it.
  repl::ReplicatedLog log;
  // Retryable writes and transactions; shared by the members of a set like the data.
  SessionStore sessions;
  // setUserWriteBlockMode: while on, user writes are refused unless the client may bypass the block.
  std::atomic<bool> userWritesBlocked{false};
  // The feature compatibility version document in admin.system.version; unset: {_id:
  // "featureCompatibilityVersion", version: "<major.minor>"} of the server's version. Tests set it to provoke an
  // upgrade in progress (targetVersion, previousVersion).
  void SetFeatureCompatibilityDocument(storage::Value doc) {
    base::MutexLock lock(fcvMu_);
    fcv_ = std::move(doc);
  }
  std::optional<storage::Value> FeatureCompatibilityDocument() const {
    base::MutexLock lock(fcvMu_);
    return fcv_;
  }
  // A shard's view of its cluster's sharded collections: the shard key of db.coll, none when it is not
  // sharded (or the backend is no shard). Change events put the key's fields in their documentKey.
  using ShardKeyLookup = std::function<std::optional<storage::Value>(std::string_view db, std::string_view coll)>;
  void SetShardKeyLookup(ShardKeyLookup lookup) {
    base::MutexLock lock(fcvMu_);
    shardKeyOf_ = std::move(lookup);
  }
  std::optional<storage::Value> ShardKeyOf(std::string_view db, std::string_view coll) const {
    ShardKeyLookup lookup;
    {
      base::MutexLock lock(fcvMu_);
      lookup = shardKeyOf_;
    }
    return lookup ? lookup(db, coll) : std::nullopt;
  }

 private:
  mutable base::Mutex fcvMu_;
  std::optional<storage::Value> fcv_ GUARDED_BY(fcvMu_);
  ShardKeyLookup shardKeyOf_ GUARDED_BY(fcvMu_);
};

void RegisterCommands(server::CommandTable& table, std::shared_ptr<Backend> backend);

// The feature compatibility version document that admin.system.version holds without it being stored: the
// backend's when a test set one, else the server version's major.minor. Finds and pipelines over that
// collection see it.
storage::Value FeatureCompatibilityDocument(Backend& b, const server::CommandContext& ctx);

// A handler over the backend that returns a reply or an error; Wrap turns its error (and any exception
// escaping it) into an error reply.
using Handler = base::Result<server::CommandReply> (*)(Backend&, server::CommandContext&,
                                                       const server::CommandRequest&);
server::CommandHandler Wrap(const std::shared_ptr<Backend>& backend, Handler h);
// Wrap for a command that writes user data: refused with UserWritesBlocked (371) while user writes are blocked,
// unless it writes to admin, config or local or the client may bypass the block.
server::CommandHandler WrapUserWrite(const std::shared_ptr<Backend>& backend, Handler h);
// Whether a user write is refused while user writes are `blocked`: it writes outside admin, config and local
// (renameCollection names its databases in its arguments) and the client may not bypass the block.
bool UserWriteRefused(bool blocked, const server::CommandContext& ctx, const server::CommandRequest& req);

// Parts of the registration, one per file.
void RegisterCatalogCommands(server::CommandTable& table, const std::shared_ptr<Backend>& backend);
void RegisterWriteCommands(server::CommandTable& table, const std::shared_ptr<Backend>& backend);
void RegisterReadCommands(server::CommandTable& table, const std::shared_ptr<Backend>& backend);
void RegisterAggregateCommands(server::CommandTable& table, const std::shared_ptr<Backend>& backend);

// The next batch of a change stream's cursor (getMore): waits up to maxTimeMS (default one second) for
// events, and puts the cursor back unless the stream was invalidated.
base::Result<server::CommandReply> ChangeStreamGetMore(Backend& b, server::CommandContext& ctx,
                                                       std::unique_ptr<Cursor> c, std::optional<int64_t> batchSize,
                                                       std::optional<int64_t> maxTimeMS);

}  // namespace quarnsim::commands
