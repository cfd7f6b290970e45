/*
 * Writes the bodies of createIndexes and dropIndexes and reads their replies into typed results.
 * Each processResponse starts from a fresh result, so counts of an earlier run do not leak into
 * the next, and it skips fields it does not know. A known field of the wrong type ends the reading
 * with an error.
 */
#include "quarn-driver/driver/operation/indexes.h"

namespace quarn::driver::operation {

base::Status CreateIndexes::command(bsoncore::Buffer& dst, const description::SelectedServer& server) const {
  bsoncore::AppendStringElement(dst, "createIndexes", collection_);
  if (!commitQuorum_.empty()) {
    // An error from the gate ends the command before the option is written, so a requested quorum
    // is not dropped silently.
    KL_RETURN_IF_ERROR(wireVersionGate(server, 9, "commitQuorum"));
    appendValue(dst, "commitQuorum", commitQuorum_);
  }
  appendArray(dst, "indexes", indexes_);
  return nullptr;
}

base::Status CreateIndexes::processResponse(const ResponseInfo& info) {
  result_ = CreateIndexesResult();
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, info.ServerResponse.Elements());
  for (const bsoncore::Element& e : elems) {
    // Decoded before the key is compared, so an undecodable value fails the reply even under an
    // unknown key.
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    if (e.CompareKey("createdCollectionAutomatically")) {
      // The type is checked first: a numeric 1 is refused, not read as true.
      std::optional<bool> b = v.Type == bsoncore::Type::Boolean ? v.BooleanOK() : std::nullopt;
      if (!b) return responseFieldError("createdCollectionAutomatically", "bool", v.Type);
      result_.CreatedCollectionAutomatically = *b;
    } else if (e.CompareKey("indexesAfter")) {
      KL_RETURN_IF_ERROR(readInt32(v, "indexesAfter", result_.IndexesAfter));
    } else if (e.CompareKey("indexesBefore")) {
      KL_RETURN_IF_ERROR(readInt32(v, "indexesBefore", result_.IndexesBefore));
    }
  }
  return nullptr;
}

base::Status DropIndexes::command(bsoncore::Buffer& dst, const description::SelectedServer&) const {
  bsoncore::AppendStringElement(dst, "dropIndexes", collection_);
  // An index of another type, such as an int32, leaves just { dropIndexes: <collection> } in the
  // body.
  if (index_.Type == bsoncore::Type::String || index_.Type == bsoncore::Type::EmbeddedDocument) {
    appendValue(dst, "index", index_);
  }
  return nullptr;
}

base::Status DropIndexes::processResponse(const ResponseInfo& info) {
  result_ = DropIndexesResult();
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, info.ServerResponse.Elements());
  for (const bsoncore::Element& e : elems) {
    // A reply without this field is no error and leaves NIndexesWas at 0.
    if (!e.CompareKey("nIndexesWas")) continue;
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    KL_RETURN_IF_ERROR(readInt32(v, "nIndexesWas", result_.NIndexesWas));
  }
  return nullptr;
}

}  // namespace quarn::driver::operation
