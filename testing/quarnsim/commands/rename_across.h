#pragma once
// renameCollection's arguments and checks, and the steps of a rename into another database. A collection does
// not move between databases in one change: its options, indexes and documents are copied into a temporary
// collection of the target database, which is renamed to the target name within that database; the caller then
// drops the source. Every step is a change of its own (create, createIndexes, inserts, a rename within one
// database, a drop), so no change stream ever sees a rename whose target is in another database, and the new
// collection has a new UUID. A member's renameCollection runs the steps in one engine write; a router whose two
// databases have different primary shards runs them across the two shards. Call the functions taking a catalog
// or a writer inside an engine Read()/Write() callback. Thread-safe as the engine is.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "testing/quarnsim/server/command.h"
#include "testing/quarnsim/storage/engine.h"

namespace quarnsim::commands {

struct Namespace {
  std::string db;
  std::string coll;
  std::string ns() const { return db + "." + coll; }
  bool operator==(const Namespace&) const = default;
};

// {renameCollection: "<db>.<coll>", to: "<db>.<coll>", dropTarget?, collectionUUID?}, with the server's errors
// for a bad namespace (73), a rename onto itself (20) and wrongly typed fields.
struct RenameArgs {
  Namespace from;
  Namespace to;
  bool dropTarget = false;
  std::optional<storage::Uuid> uuid;  // the source's, when the client pins it
};
base::Result<RenameArgs> ParseRenameArgs(const storage::Value& cmd, const server::CommandContext& ctx);

// What the rename checks of its source before any change: the pinned UUID (361), not a view (166), that it
// exists (26).
base::Status CheckRenameSource(const storage::Catalog& cat, const RenameArgs& args);

// What a rename into another database takes of its source, read while the source is locked.
struct RenameSource {
  storage::Value options;
  std::vector<storage::IndexSpec> indexes;  // the `_id` (or clustered) index first
  std::vector<storage::SearchIndex> searchIndexes;
  std::vector<storage::OwnedDocument> documents;  // in natural order
};
RenameSource ReadRenameSource(const storage::Collection& c);

// "tmp<5 random lower-case letters or digits><suffix>", a name no collection of `db` has.
std::string TemporaryCollectionName(const storage::Catalog& cat, std::string_view db, std::string_view suffix);

// Copies the source into a temporary collection of target.db and renames that to target.coll (an existing
// target is dropped first when `dropTarget`, else NamespaceExists 48 before any change). The caller drops the
// source afterwards.
base::Status CopyIntoDatabase(storage::Writer& w, const RenameSource& source, const Namespace& target, bool dropTarget);

}  // namespace quarnsim::commands
