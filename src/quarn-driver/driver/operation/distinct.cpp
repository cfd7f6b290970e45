/*
 * Encodes the distinct command and keeps the reply's "values" without decoding the array. The
 * result owns the reply bytes that the values point into.
 */
#include "quarn-driver/driver/operation/distinct.h"

namespace quarn::driver::operation {

base::Status Distinct::command(bsoncore::Buffer& dst, const description::SelectedServer& server) const {
  bsoncore::AppendStringElement(dst, "distinct", collection_);
  if (!collation_.empty()) {
    KL_RETURN_IF_ERROR(wireVersionGate(server, 5, "collation"));
    appendDocument(dst, "collation", collation_);
  }
  appendValue(dst, "comment", comment_);
  appendString(dst, "key", key_);
  appendDocument(dst, "query", query_);
  return nullptr;
}

base::Status Distinct::processResponse(const ResponseInfo& info) {
  result_ = DistinctResult();
  // Must come before the parsing below: the elements are read from this stored reply, not from
  // info, so Values points at bytes the result keeps alive.
  result_.Reply =
      info.ServerResponseOwner.empty() ? bsoncore::OwnedDocument::Copy(info.ServerResponse) : info.ServerResponseOwner;
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, result_.Reply.View().Elements());
  for (const bsoncore::Element& e : elems) {
    if (e.CompareKey("values")) {
      KL_ASSIGN_OR_RETURN(result_.Values, e.ValueErr());
    }
  }
  return nullptr;
}

}  // namespace quarn::driver::operation
