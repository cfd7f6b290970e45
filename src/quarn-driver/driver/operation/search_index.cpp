/*
 * Writes the bodies of the three search-index commands and reads their replies. The create command
 * collects the name of each index reported, while drop and update share readOk, which takes a
 * single number from the reply. Fields that are not looked for are skipped without being decoded.
 */
#include "quarn-driver/driver/operation/search_index.h"

namespace quarn::driver::operation {

namespace {

// The "ok" of a search-index reply.
base::Status readOk(const ResponseInfo& info, int32_t& out) {
  // Cleared first, so a reply without the field, or one that cannot be read, does not leave the
  // number of an earlier run.
  out = 0;
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, info.ServerResponse.Elements());
  for (const bsoncore::Element& e : elems) {
    if (!e.CompareKey("ok")) continue;
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    KL_RETURN_IF_ERROR(readInt32(v, "ok", out));
  }
  return nullptr;
}

}  // namespace

base::Status CreateSearchIndexes::command(bsoncore::Buffer& dst, const description::SelectedServer&) const {
  bsoncore::AppendStringElement(dst, "createSearchIndexes", collection_);
  appendArray(dst, "indexes", indexes_);
  return nullptr;
}

base::Status CreateSearchIndexes::processResponse(const ResponseInfo& info) {
  // Starts afresh, so names from a previous run do not mix with the new ones.
  result_ = CreateSearchIndexesResult();
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, info.ServerResponse.Elements());
  for (const bsoncore::Element& e : elems) {
    // A reply without the field passes as success with an empty list.
    if (!e.CompareKey("indexesCreated")) continue;
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    std::optional<bsoncore::Array> arr = v.Type == bsoncore::Type::Array ? v.ArrayOK() : std::nullopt;
    if (!arr) return responseFieldError("indexesCreated", "array", v.Type);
    // A list that cannot be read is not taken for an empty one: the indexes may have been created.
    KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Value> values, arr->Values());
    for (const bsoncore::Value& iv : values) {
      std::optional<bsoncore::Document> d =
          iv.Type == bsoncore::Type::EmbeddedDocument ? iv.DocumentOK() : std::nullopt;
      if (!d) {
        return base::NewError("indexesCreated value is type document, but received BSON type " +
                              bson::bsontype::String(iv.Type));
      }
      // One record is made for each array entry. An entry without a name still adds a record with
      // an empty Name, so the result keeps the length and order of the array.
      CreateSearchIndexResult r;
      KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> fields, d->Elements());
      for (const bsoncore::Element& f : fields) {
        if (!keyMatches(f, "name")) continue;
        KL_ASSIGN_OR_RETURN(bsoncore::Value fv, f.ValueErr());
        std::optional<std::string> s = fv.Type == bsoncore::Type::String ? fv.StringValueOK() : std::nullopt;
        // One bad name fails the whole reply, but entries already pushed stay in result_.
        if (!s) return base::NewError("cannot decode " + bson::bsontype::String(fv.Type) + " into a string");
        r.Name = std::move(*s);
      }
      result_.IndexesCreated.push_back(std::move(r));
    }
  }
  return nullptr;
}

base::Status DropSearchIndex::command(bsoncore::Buffer& dst, const description::SelectedServer&) const {
  bsoncore::AppendStringElement(dst, "dropSearchIndex", collection_);
  bsoncore::AppendStringElement(dst, "name", index_);
  return nullptr;
}

base::Status DropSearchIndex::processResponse(const ResponseInfo& info) { return readOk(info, result_.Ok); }

// The smallest BSON document takes 5 bytes, 4 for its length and 1 for the terminator, so an empty
// {} passes the size check and a definition with no bytes fails. The check runs after two elements
// were appended, so on error dst holds an unfinished body that must not be sent.
base::Status UpdateSearchIndex::command(bsoncore::Buffer& dst, const description::SelectedServer&) const {
  bsoncore::AppendStringElement(dst, "updateSearchIndex", collection_);
  bsoncore::AppendStringElement(dst, "name", index_);
  // An empty definition would not be a document at all; the caller must give one.
  if (definition_.size() < 5) return base::NewError("the updateSearchIndex command needs an index definition");
  bsoncore::AppendDocumentElement(dst, "definition", definition_);
  return nullptr;
}

base::Status UpdateSearchIndex::processResponse(const ResponseInfo& info) { return readOk(info, result_.Ok); }

}  // namespace quarn::driver::operation
