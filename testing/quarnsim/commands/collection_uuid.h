#pragma once
// The collectionUUID argument of the commands that name one collection: the command runs only when the named
// collection is the one with that UUID, and is refused with CollectionUUIDMismatch (361) otherwise, naming the
// collection that has the UUID in the same database ("actualCollection", null when none has it). Call the check
// inside the engine callback that runs the command, so that it holds for the command's whole run. Thread-safe as
// the engine is.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "testing/quarnsim/commands/args.h"
#include "testing/quarnsim/storage/engine.h"

namespace quarnsim::commands {

// The UUID the command pins its collection to: absent, or a binary of subtype 4 holding 16 bytes (TypeMismatch,
// 14, otherwise). Servers older than 6.0 do not know the field (40415).
base::Result<std::optional<storage::Uuid>> CollectionUUIDArg(const Args& args, const server::CommandContext& ctx);

// Nothing when `uuid` is absent or names db.coll; otherwise the mismatch, whose reply fields are db,
// collectionUUID, expectedCollection and actualCollection.
base::Status CheckCollectionUUID(const storage::Catalog& cat, std::string_view db, std::string_view coll,
                                 const std::optional<storage::Uuid>& uuid);

// The UUID in its 36-character text form.
std::string UuidText(const storage::Uuid& u);

}  // namespace quarnsim::commands
