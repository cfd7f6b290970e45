/*
 * Encodes and runs the drop and dropDatabase commands. Both follow the same path: prepare an
 * Operation, name it, attach the write concern and execute it. Only the collection form has a
 * timeout to pass on and a reply to parse.
 */
#include "quarn-driver/driver/operation/drop.h"

namespace quarn::driver::operation {

base::Status DropCollection::command(bsoncore::Buffer& dst, const description::SelectedServer&) const {
  bsoncore::AppendStringElement(dst, "drop", collection_);
  return nullptr;
}

base::Status DropCollection::processResponse(const ResponseInfo& info) {
  // Clears the previous outcome, since a key absent from this reply is not written below.
  result_ = DropCollectionResult();
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, info.ServerResponse.Elements());
  for (const bsoncore::Element& e : elems) {
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    if (e.CompareKey("ns")) {
      // The type is checked before decoding, so a wrong type gives an error naming the field.
      std::optional<std::string> s = v.Type == bsoncore::Type::String ? v.StringValueOK() : std::nullopt;
      if (!s) return responseFieldError("ns", "string", v.Type);
      result_.Ns = std::move(*s);
    } else if (e.CompareKey("nIndexesWas")) {
      KL_RETURN_IF_ERROR(readInt32(v, "nIndexesWas", result_.NIndexesWas));
    }
  }
  return nullptr;
}

base::Status DropCollection::Execute(const base::Context& ctx) {
  KL_ASSIGN_OR_RETURN(Operation op, prepare("DropCollection"));
  op.Name = "drop";
  op.WriteConcern = writeConcern_;
  op.Timeout = timeout_;
  return op.Execute(ctx);
}

base::Status DropDatabase::command(bsoncore::Buffer& dst, const description::SelectedServer&) const {
  // There is no collection to name, so the value is just the number 1.
  bsoncore::AppendInt32Element(dst, "dropDatabase", 1);
  return nullptr;
}

base::Status DropDatabase::Execute(const base::Context& ctx) {
  KL_ASSIGN_OR_RETURN(Operation op, prepare("DropDatabase"));
  op.Name = "dropDatabase";
  op.WriteConcern = writeConcern_;
  return op.Execute(ctx);
}

}  // namespace quarn::driver::operation
