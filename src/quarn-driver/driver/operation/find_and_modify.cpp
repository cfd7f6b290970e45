/*
 * Encodes the findAndModify command, runs it as a write and unpacks the reply. The command body
 * checks the server before adding array filters, a collation or a hint, so unsupported options
 * fail before anything is sent. The reply parser keeps the returned document and the details under
 * lastErrorObject, and passes over other keys.
 */
#include "quarn-driver/driver/operation/find_and_modify.h"

namespace quarn::driver::operation {

base::Status FindAndModify::command(bsoncore::Buffer& dst, const description::SelectedServer& server) const {
  bsoncore::AppendStringElement(dst, "findAndModify", collection_);
  // Each gated option is checked only when given. Array filters need wire version 6 and a
  // collation 5, so on a server at 5 the filters fail and the collation passes.
  if (!arrayFilters_.empty()) {
    KL_RETURN_IF_ERROR(wireVersionGate(server, 6, "arrayFilters"));
    appendArray(dst, "arrayFilters", arrayFilters_);
  }
  appendBool(dst, "bypassDocumentValidation", bypassDocumentValidation_);
  if (!collation_.empty()) {
    KL_RETURN_IF_ERROR(wireVersionGate(server, 5, "collation"));
    appendDocument(dst, "collation", collation_);
  }
  appendValue(dst, "comment", comment_);
  appendDocument(dst, "fields", fields_);
  appendBool(dst, "new", newDocument_);
  appendDocument(dst, "query", query_);
  appendBool(dst, "remove", remove_);
  appendDocument(dst, "sort", sort_);
  // Without update bytes the key is left out altogether, as when the document is to be removed.
  if (!update_.Data.empty()) appendValue(dst, "update", update_);
  appendBool(dst, "upsert", upsert_);
  // The check also takes the write concern, so whether a hint is accepted does not depend on the
  // server alone.
  if (!hint_.empty()) {
    KL_RETURN_IF_ERROR(checkHint(server, 8, writeConcern_));
    appendValue(dst, "hint", hint_);
  }
  appendDocument(dst, "let", let_);
  return nullptr;
}

base::Status FindAndModify::processResponse(const ResponseInfo& info) {
  // A reply may lack either key, so the old result is dropped first.
  result_ = FindAndModifyResult();
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, info.ServerResponse.Elements());
  for (const bsoncore::Element& e : elems) {
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    if (e.CompareKey("value")) {
      // Null is a normal answer, for example when no document matched, so it leaves Value empty
      // and is not an error. A value of {a: 1} is kept as a document, and a value of 3 is refused.
      if (v.Type == bsoncore::Type::Null) {
        result_.Value = bsoncore::OwnedDocument();
        continue;
      }
      std::optional<bsoncore::Document> d = v.Type == bsoncore::Type::EmbeddedDocument ? v.DocumentOK() : std::nullopt;
      if (!d) return responseFieldError("value", "document or null", v.Type);
      // The parsed document is only a view into the reply. With an owner it shares that owner's
      // bytes; without one it must be copied to outlive the reply.
      result_.Value =
          info.ServerResponseOwner.empty() ? bsoncore::OwnedDocument::Copy(*d) : info.ServerResponseOwner.Share(*d);
    } else if (e.CompareKey("lastErrorObject")) {
      std::optional<bsoncore::Document> d = v.Type == bsoncore::Type::EmbeddedDocument ? v.DocumentOK() : std::nullopt;
      if (!d) return responseFieldError("lastErrorObject", "document", v.Type);
      KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> fields, d->Elements());
      for (const bsoncore::Element& f : fields) {
        KL_ASSIGN_OR_RETURN(bsoncore::Value fv, f.ValueErr());
        if (keyMatches(f, "updatedexisting")) {
          std::optional<bool> b = fv.Type == bsoncore::Type::Boolean ? fv.BooleanOK() : std::nullopt;
          if (!b) return base::NewError("cannot decode " + bson::bsontype::String(fv.Type) + " into a boolean");
          result_.LastErrorObject.UpdatedExisting = *b;
        } else if (keyMatches(f, "upserted")) {
          // The id goes through readUpsertedID without a type check here, since an _id need not
          // have one fixed type.
          KL_ASSIGN_OR_RETURN(result_.LastErrorObject.Upserted, readUpsertedID(fv));
        }
      }
    }
  }
  return nullptr;
}

base::Status FindAndModify::Execute(const base::Context& ctx) {
  KL_ASSIGN_OR_RETURN(Operation op, prepare("FindAndModify"));
  op.Name = "findAndModify";
  // Marks the operation as a write even though it returns a document, and so no read concern or
  // read preference is set.
  op.Type = driver::Type::Write;
  op.WriteConcern = writeConcern_;
  op.RetryMode = retry_;
  op.MaxTime = maxTime_;
  op.Timeout = timeout_;
  return op.Execute(ctx);
}

}  // namespace quarn::driver::operation
