/*
 * Writes the body of an update command and folds the reply to each batch into one running result.
 * The command method holds only the options, because the statements themselves are not written
 * here. After each reply processResponse parses into a batch of its own and then adds that to
 * result_, so counts grow and upserts line up over several replies. Server limits are checked
 * while the body is written, so an option that is refused stops the command before it is sent.
 */
#include "quarn-driver/driver/operation/update.h"

namespace quarn::driver::operation {

namespace {

// Reads one entry of the upserted list. Other keys are skipped, and a missing index leaves
// out.Index at its default of 0.
base::Status decodeUpsert(const bsoncore::Document& doc, Upsert& out) {
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, doc.Elements());
  for (const bsoncore::Element& e : elems) {
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    if (keyMatches(e, "index")) {
      std::optional<int64_t> n = v.AsInt64OK();
      if (!n) return base::NewError("cannot decode " + bson::bsontype::String(v.Type) + " into an int64");
      out.Index = *n;
    } else if (keyMatches(e, "_id")) {
      KL_ASSIGN_OR_RETURN(out.ID, readUpsertedID(v));
    }
  }
  return nullptr;
}

}  // namespace

base::Status Update::command(bsoncore::Buffer& dst, const description::SelectedServer& server) const {
  bsoncore::AppendStringElement(dst, "update", collection_);
  // Older servers do not know the option; it is left out rather than refused.
  if (holdsWireVersion(server, 4)) appendBool(dst, "bypassDocumentValidation", bypassDocumentValidation_);
  appendValue(dst, "comment", comment_);
  appendBool(dst, "ordered", ordered_);
  // Hints and array filters travel inside the statements; the flags only check that the server allows them.
  if (hint_.value_or(false)) KL_RETURN_IF_ERROR(checkHint(server, 5, writeConcern_));
  if (arrayFilters_.value_or(false)) KL_RETURN_IF_ERROR(wireVersionGate(server, 6, "arrayFilters"));
  appendDocument(dst, "let", let_);
  return nullptr;
}

// What was parsed before an error is still added to result_ and the error is returned afterwards,
// so a caller that gets an error can still see the counts read up to that point.
base::Status Update::processResponse(const ResponseInfo& info) {
  UpdateResult batch;
  base::Status st = [&]() -> base::Status {
    KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, info.ServerResponse.Elements());
    for (const bsoncore::Element& e : elems) {
      KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
      if (e.CompareKey("n")) {
        std::optional<int64_t> n = v.AsInt64OK();
        if (!n) return responseFieldError("n", "int32 or int64", v.Type);
        batch.N = *n;
      } else if (e.CompareKey("nModified")) {
        std::optional<int64_t> n = v.AsInt64OK();
        if (!n) return responseFieldError("nModified", "int32 or int64", v.Type);
        batch.NModified = *n;
      } else if (e.CompareKey("upserted")) {
        std::optional<bsoncore::Array> arr = v.Type == bsoncore::Type::Array ? v.ArrayOK() : std::nullopt;
        if (!arr) return responseFieldError("upserted", "array", v.Type);
        // A list that cannot be read hides documents the write inserted: the reply is not read as having none.
        KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Value> values, arr->Values());
        // A repeated field replaces the earlier list, just as a repeated n replaces the earlier
        // count.
        batch.Upserted.clear();
        for (const bsoncore::Value& uv : values) {
          std::optional<bsoncore::Document> d =
              uv.Type == bsoncore::Type::EmbeddedDocument ? uv.DocumentOK() : std::nullopt;
          if (!d)
            return base::NewError("upserted value is type document, but received BSON type " +
                                  bson::bsontype::String(uv.Type));
          Upsert u;
          KL_RETURN_IF_ERROR(decodeUpsert(*d, u));
          batch.Upserted.push_back(std::move(u));
        }
      }
    }
    return nullptr;
  }();
  result_.N += batch.N;
  result_.NModified += batch.NModified;
  for (Upsert& u : batch.Upserted) {
    // The server numbers upserts within the batch it received. With CurrentIndex 1000, index 3
    // becomes 1003 in the whole list; the first batch needs no shift.
    if (info.CurrentIndex > 0) u.Index += info.CurrentIndex;
    result_.Upserted.push_back(std::move(u));
  }
  return st;
}

}  // namespace quarn::driver::operation
