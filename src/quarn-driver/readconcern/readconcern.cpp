/*
 * Builds shared, immutable read concerns from fixed level names and encodes one as a BSON embedded
 * document. The named constructors differ only in the text they pass to WithLevel, and each call
 * allocates a new object.
 */
#include "quarn-driver/readconcern/readconcern.h"

namespace quarn::readconcern {

namespace {
std::shared_ptr<const ReadConcern> WithLevel(const char* level) {
  return std::make_shared<const ReadConcern>(ReadConcern{level});
}
}  // namespace

std::shared_ptr<const ReadConcern> New() { return WithLevel(""); }
std::shared_ptr<const ReadConcern> Local() { return WithLevel("local"); }
std::shared_ptr<const ReadConcern> Majority() { return WithLevel("majority"); }
std::shared_ptr<const ReadConcern> Linearizable() { return WithLevel("linearizable"); }
std::shared_ptr<const ReadConcern> Snapshot() { return WithLevel("snapshot"); }

base::Result<std::pair<bsoncore::Type, bsoncore::Buffer>> MarshalBSONValue(const ReadConcern* rc) {
  if (rc == nullptr) return base::NewError("cannot marshal nil ReadConcern");
  bsoncore::Buffer doc;
  int32_t idx = bsoncore::AppendDocumentStart(doc);
  // The default is expressed by leaving the field out: New() encodes as {} and Majority() as
  // {level: "majority"}.
  if (!rc->Level.empty()) bsoncore::AppendStringElement(doc, "level", rc->Level);
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(doc, idx));
  return std::make_pair(bsoncore::Type::EmbeddedDocument, std::move(doc));
}

}  // namespace quarn::readconcern
