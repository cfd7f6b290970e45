/*
 * Carries out the parts of a collection rename that crosses databases. ParseRenameArgs and
 * CheckRenameSource refuse bad requests before any change; ReadRenameSource then takes a full copy
 * of the source, and CopyIntoDatabase writes it to the target database under a temporary name and
 * renames it into place at the end. The copy holds no reference to the source collection, so
 * reading and writing may happen in separate engine calls. Dropping the source is left to the
 * caller and must come after a successful copy.
 */
#include "testing/quarnsim/commands/rename_across.h"

#include "testing/quarnsim/commands/args.h"
#include "testing/quarnsim/commands/collection_uuid.h"
#include "testing/quarnsim/commands/select.h"
#include "testing/quarnsim/commands/views.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::commands {

namespace code = server::code;
using storage::Fail;

namespace {

base::Result<Namespace> renameNamespace(const std::string& ns) {
  // Only the first dot separates the database, as collection names may contain dots:
  // "app.logs.old" is collection "logs.old" in "app".
  size_t dot = ns.find('.');
  if (dot == std::string::npos) return Fail(code::kInvalidNamespace, "Invalid namespace specified '" + ns + "'");
  Namespace out{ns.substr(0, dot), ns.substr(dot + 1)};
  KL_RETURN_IF_ERROR(CheckCollectionName(out.db, out.coll));
  return out;
}

}  // namespace

base::Result<RenameArgs> ParseRenameArgs(const storage::Value& cmd, const server::CommandContext& ctx) {
  Args args(cmd, "renameCollection");
  KL_ASSIGN_OR_RETURN(auto from, args.String("renameCollection", true));
  KL_ASSIGN_OR_RETURN(auto to, args.String("to", true));
  KL_ASSIGN_OR_RETURN(auto dropTarget, args.Bool("dropTarget"));
  RenameArgs out;
  KL_ASSIGN_OR_RETURN(out.from, renameNamespace(*from));
  KL_ASSIGN_OR_RETURN(out.to, renameNamespace(*to));
  if (out.from == out.to) return Fail(code::kIllegalOperation, "Can't rename a collection to itself");
  out.dropTarget = dropTarget.value_or(false);
  KL_ASSIGN_OR_RETURN(out.uuid, CollectionUUIDArg(args, ctx));
  return out;
}

// The order decides which error a client sees when several apply: a UUID mismatch comes before the
// view check, and that before a missing source. A null Status is success.
base::Status CheckRenameSource(const storage::Catalog& cat, const RenameArgs& args) {
  KL_RETURN_IF_ERROR(CheckCollectionUUID(cat, args.from.db, args.from.coll, args.uuid));
  KL_RETURN_IF_ERROR(CheckNotView(cat, args.from.db, args.from.coll));
  if (cat.find(args.from.db, args.from.coll) == nullptr) {
    return Fail(code::kNamespaceNotFound, "Source collection " + args.from.ns() + " does not exist");
  }
  return nullptr;
}

RenameSource ReadRenameSource(const storage::Collection& c) {
  RenameSource out;
  out.options = c.options;
  out.searchIndexes = c.searchIndexes;
  for (const storage::Index& ix : c.indexes) out.indexes.push_back(ix.spec);
  // Each document is copied, since the result must stay valid after the engine's lock is released.
  // Returning true keeps the walk going to the last record.
  ForEachRecord(c, 1, [&](int64_t, const storage::OwnedDocument& d) {
    out.documents.push_back(d);
    return true;
  });
  return out;
}

std::string TemporaryCollectionName(const storage::Catalog& cat, std::string_view db, std::string_view suffix) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (;;) {
    std::string name = "tmp";
    const storage::Uuid random = storage::Engine::NewUuid();
    // The subtracted 1 leaves out the literal's closing null character, so an index runs from 0 to
    // 35.
    for (size_t k = 0; k < 5; ++k) name += kChars[random[k] % (sizeof(kChars) - 1)];
    name += suffix;
    // The name is free only in the catalog as seen now, so the collection must be created within
    // the same engine write.
    if (cat.find(db, name) == nullptr) return name;
  }
}

base::Status CopyIntoDatabase(storage::Writer& w, const RenameSource& source, const Namespace& target,
                              bool dropTarget) {
  // This is tested before anything is created, so a refusal leaves nothing to clean up.
  if (w.find(target.db, target.coll) != nullptr && !dropTarget) {
    return Fail(code::kNamespaceExists, "target namespace exists");
  }
  const std::string tmp = TemporaryCollectionName(w.catalog(), target.db, ".renameCollection");
  KL_ASSIGN_OR_RETURN(storage::Collection * c, w.CreateCollection(target.db, tmp, source.options, true));
  // The `_id` index is made with the collection; a clustered one only takes its name and entry.
  c->indexes.front().spec = source.indexes.front();
  c->searchIndexes = source.searchIndexes;
  // The steps sit in a lambda so that an early return from any of them still reaches the clean-up
  // below.
  auto copy = [&]() -> base::Status {
    // An index that only prepares uniqueness keeps the duplicates it already has but refuses new ones: it is
    // built once the documents are in, as the source's was over the documents it had.
    auto build = [&](bool afterCopy) -> base::Status {
      // Starts at 1 because index 0, the `_id` or clustered one, already exists.
      for (size_t k = 1; k < source.indexes.size(); ++k) {
        const storage::IndexSpec& spec = source.indexes[k];
        // Each index is built in exactly one of the two passes: build(true) takes those with
        // prepareUnique but not unique, build(false) all others.
        if ((spec.prepareUnique && !spec.unique) != afterCopy) continue;
        KL_RETURN_IF_ERROR(w.CreateIndex(*w.find(target.db, tmp), spec));
      }
      return nullptr;
    };
    KL_RETURN_IF_ERROR(build(false));
    for (const storage::OwnedDocument& d : source.documents) KL_RETURN_IF_ERROR(w.InsertStored(target.db, tmp, d));
    KL_RETURN_IF_ERROR(build(true));
    // The rename comes last, so an existing target is kept until the copy is complete.
    return w.Rename(target.db, tmp, target.db, target.coll, dropTarget);
  };
  base::Status done = copy();
  // The source's documents and indexes fit the same collection again, so a failure here is unexpected; the
  // temporary collection does not outlive it.
  if (!done.ok()) (void)w.DropCollection(target.db, tmp);
  return done;
}

}  // namespace quarnsim::commands
