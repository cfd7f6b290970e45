/*
 * Answers a snapshot read by rewinding a copy of the data. SnapshotRead settles the read time and
 * the collection, then asks dataAt for a backend to run the command on. dataAt copies the live
 * engine and has undo revert what the replicated log recorded after that time; with nothing to
 * revert, the command runs on the live backend. A successful reply is then rebuilt to carry the
 * read time, and a cursor left open on the copy moves to the live backend.
 */
#include "testing/quarnsim/commands/snapshot.h"

#include <cstdint>
#include <memory>
#include <string>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/commands/args.h"
#include "testing/quarnsim/server/server_state.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::commands {

namespace bsoncore = quarn::bsoncore;
using server::CommandReply;
using server::Timestamp;
using storage::ChangeEvent;
using storage::Fail;
using storage::Type;
using storage::Value;

namespace {

constexpr int32_t kSnapshotTooOld = 239;
constexpr int32_t kSnapshotUnavailable = 246;
// Writes that land while the copy is taken make it start over; a server this busy is told to retry.
constexpr int kCopyAttempts = 8;

base::Error catalogChanged() {
  return Fail(kSnapshotUnavailable,
              "Unable to read from a snapshot due to pending collection catalog changes; "
              "please retry the operation.");
}

// Undoes `entries` (newest first) on the copy. A catalog change of the namespace read cannot be undone.
base::Status undo(Backend& view, const std::vector<repl::LogEntry>& entries, std::string_view db,
                  std::string_view coll) {
  return view.engine.Write([&](storage::Writer& w) -> base::Status {
    // The order matters because each before image fits only the state its own write left. For a
    // document inserted with x: 1, updated to x: 2 and then deleted, the walk inserts x: 2 again,
    // replaces it with x: 1 and finally removes it.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const ChangeEvent& c = it->change;
      using Kind = ChangeEvent::Kind;
      const bool sameDb = c.db == db || (c.kind == Kind::kRename && c.detail().toDb == db);
      // An empty `coll` matches every collection of `db`. A rename counts under both its old and
      // its new name.
      const bool sameColl = coll.empty() || c.coll == coll || (c.kind == Kind::kRename && c.detail().toColl == coll);
      switch (c.kind) {
        case Kind::kInsert:
        case Kind::kUpdate:
        case Kind::kDelete: {
          // Data changes are undone in all namespaces, not just the one read. An insert needs its
          // after image only to find the _id; an update or delete needs the document as it was
          // before.
          Value tree = storage::Tree(c.kind == Kind::kInsert ? c.after : c.before);
          const Value* id = tree.get("_id");
          storage::Collection* col = w.find(c.db, c.coll);
          const int64_t rid = col != nullptr && id != nullptr ? col->findById(*id) : 0;
          if (c.kind == Kind::kInsert) {
            if (rid != 0) w.Delete(*col, rid);
          } else if (c.kind == Kind::kUpdate) {
            if (rid != 0) KL_RETURN_IF_ERROR(w.Replace(*col, rid, tree));
          } else {
            KL_RETURN_IF_ERROR(w.Insert(c.db, c.coll, std::move(tree)));
          }
          break;
        }
        case Kind::kCreate:
        case Kind::kDrop:
        case Kind::kRename:
          if (sameDb && sameColl) return catalogChanged();
          break;
        case Kind::kDropDatabase:
          if (sameDb) return catalogChanged();
          break;
        default:
          break;
      }
    }
    return nullptr;
  });
}

// A copy of the data as it was at `at`; null when nothing was written since.
base::Result<std::shared_ptr<Backend>> dataAt(Backend& main, Timestamp at, std::string_view db, std::string_view coll) {
  const repl::Position after{at, true, UINT32_MAX};
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    repl::ReplicatedLog::Read later = main.log.ReadAfter(after, SIZE_MAX);
    if (!later.complete) {
      return Fail(kSnapshotTooOld, "Read timestamp Timestamp(" + std::to_string(at.t) + ", " + std::to_string(at.i) +
                                       ") is older than the oldest available timestamp.");
    }
    if (later.entries.empty()) return std::shared_ptr<Backend>();
    auto view = std::make_shared<Backend>(main.engine.options());
    main.engine.CopyInto(view->engine);
    // A write may land between the first log read and the copy, which could then hold a change
    // that `later` does not list and undo would leave in. With 3 entries before and 4 now, this
    // copy is dropped and the next attempt starts afresh.
    if (main.log.ReadAfter(after, SIZE_MAX).entries.size() != later.entries.size()) continue;
    KL_RETURN_IF_ERROR(undo(*view, later.entries, db, coll));
    return view;
  }
  return catalogChanged();
}

}  // namespace

bool IsSnapshotRead(const server::CommandRequest& req) {
  if (req.name != "find" && req.name != "aggregate" && req.name != "distinct") return false;
  auto level = bsoncore::Document(req.command).LookupErr("readConcern", "level");
  return level.ok() && level->StringValueOK() == "snapshot";
}

CommandReply SnapshotRead(Backend& main, server::CommandContext& ctx, const server::CommandRequest& req,
                          const std::function<CommandReply(Backend&)>& run) {
  bsoncore::Document cmd(req.command);
  Timestamp at = ctx.server.clock().Now();
  if (auto t = cmd.LookupErr("readConcern", "atClusterTime"); t.ok()) {
    if (auto ts = t->TimestampOK()) at = Timestamp{ts->first, ts->second};
  }
  std::string coll;
  if (auto first = cmd.IndexErr(0); first.ok()) {
    // The command's first field holds the collection name. A value that is no string, as in
    // aggregate: 1, leaves `coll` empty, so a catalog change of any collection in the database
    // refuses the read.
    if (auto v = first->ValueErr(); v.ok()) coll = v->StringValueOK().value_or("");
  }
  auto view = dataAt(main, at, req.db, coll);
  if (!view.ok()) return ErrorReply(view.error());
  Backend& data = *view ? **view : main;
  CommandReply r = run(data);
  if (!r.ok()) return r;

  auto fields = storage::DecodeDocument(r.fields());
  if (!fields.ok()) return r;
  Value ts = Value::Timestamp(at.t, at.i);
  if (Value* cursor = fields->get("cursor"); cursor != nullptr && cursor->isDoc()) {
    cursor->append("atClusterTime", std::move(ts));
    // A cursor opened on the copy lives on where getMore looks for it.
    const Value* id = cursor->get("id");
    // Id 0 means the cursor is exhausted. Without a copy the command ran on `main` itself, so
    // there is nothing to move.
    if (*view && id != nullptr && id->type == Type::kInt64 && id->i != 0) {
      if (auto c = data.cursors.Take(id->i)) main.cursors.Return(std::move(c));
    }
  } else {
    fields->append("atClusterTime", std::move(ts));
  }
  CommandReply out = CommandReply::Success(storage::EncodeDocument(*fields));
  out.operationTime = r.operationTime;
  return out;
}

}  // namespace quarnsim::commands
