/*
 * Reads an optional collection UUID from a command and compares it with the catalog.
 * CollectionUUIDArg decodes the field into a Uuid, and CheckCollectionUUID later takes that value
 * together with the catalog of the running engine callback. An absent UUID passes through both as
 * an empty optional and makes the check a no-op.
 */
#include "testing/quarnsim/commands/collection_uuid.h"

#include <algorithm>

#include <fmt/format.h>

#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::commands {

using storage::Type;
using storage::Value;

base::Result<std::optional<storage::Uuid>> CollectionUUIDArg(const Args& args, const server::CommandContext& ctx) {
  KL_RETURN_IF_ERROR(FieldSince(args, "collectionUUID", ctx, 6, 0));
  KL_ASSIGN_OR_RETURN(const Value* v, args.Get("collectionUUID", {Type::kBinary}));
  if (v == nullptr) return std::optional<storage::Uuid>();
  storage::Uuid u{};
  // The length test also guards the copy below, which writes v->s.size() bytes into the fixed-size
  // array.
  if (v->subtype != 4 || v->s.size() != u.size()) {
    return storage::Fail(kTypeMismatch, "BSON field '" + args.name() +
                                            ".collectionUUID' is the wrong binData type, expected type 'UUID'");
  }
  std::copy(v->s.begin(), v->s.end(), u.begin());
  return std::optional<storage::Uuid>(u);
}

base::Status CheckCollectionUUID(const storage::Catalog& cat, std::string_view db, std::string_view coll,
                                 const std::optional<storage::Uuid>& uuid) {
  if (!uuid) return nullptr;
  const storage::Collection* named = cat.find(db, coll);
  // A name that does not exist is a mismatch too, not a pass.
  if (named != nullptr && named->uuid == *uuid) return nullptr;
  Value actual = Value::Null();
  if (auto d = cat.databases.find(db); d != cat.databases.end()) {
    // Searches only the given database, so a UUID held by a collection elsewhere still leaves
    // actualCollection null.
    for (const auto& [name, c] : d->second.collections) {
      if (c->uuid == *uuid) actual = Value::String(name);
    }
  }
  Value info = Value::Doc({{"db", Value::String(std::string(db))},
                           {"collectionUUID", storage::UuidValue(*uuid)},
                           {"expectedCollection", Value::String(std::string(coll))},
                           {"actualCollection", std::move(actual)}});
  return base::MakeError<storage::CodedError>(
      server::code::kCollectionUUIDMismatch,
      fmt::format("Collection UUID {} does not match that of the collection {}.{}", UuidText(*uuid), db, coll),
      std::move(info));
}

std::string UuidText(const storage::Uuid& u) {
  std::string out;
  for (size_t k = 0; k < u.size(); ++k) {
    // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits: 32 hex digits
    // plus 4 dashes make 36 characters.
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    out += fmt::format("{:02x}", u[k]);
  }
  return out;
}

}  // namespace quarnsim::commands
