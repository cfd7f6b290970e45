/*
 * Writes the listDatabases body, runs it as a read and turns the reply into a list of records with
 * a total size. processResponse walks the top-level fields and passes each entry of the databases
 * array to readDatabase. Errors stop the walk at once and leave in the result whatever was read up
 * to then.
 */
#include "quarn-driver/driver/operation/list_databases.h"

namespace quarn::driver::operation {

namespace {

std::string typeName(bsoncore::Type t) { return bson::bsontype::String(t); }

// Fills rec in place. Unknown fields are skipped and missing ones keep the record's defaults, so {
// name: "a" } gives size 0 and Empty false.
base::Status readDatabase(const bsoncore::Document& doc, databaseRecord& rec) {
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, doc.Elements());
  for (const bsoncore::Element& e : elems) {
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    if (e.CompareKey("name")) {
      std::optional<std::string> s = v.Type == bsoncore::Type::String ? v.StringValueOK() : std::nullopt;
      if (!s) return responseFieldError("name", "string", v.Type);
      rec.Name = std::move(*s);
    } else if (e.CompareKey("sizeOnDisk")) {
      // No exact type is demanded, unlike for name and empty: the value only has to convert
      // through AsInt64OK.
      std::optional<int64_t> n = v.AsInt64OK();
      if (!n) return responseFieldError("sizeOnDisk", "int64", v.Type);
      rec.SizeOnDisk = *n;
    } else if (e.CompareKey("empty")) {
      std::optional<bool> b = v.Type == bsoncore::Type::Boolean ? v.BooleanOK() : std::nullopt;
      if (!b) return responseFieldError("empty", "bool", v.Type);
      rec.Empty = *b;
    }
  }
  return nullptr;
}

}  // namespace

base::Status ListDatabases::command(bsoncore::Buffer& dst, const description::SelectedServer&) const {
  bsoncore::AppendInt32Element(dst, "listDatabases", 1);
  appendDocument(dst, "filter", filter_);
  appendBool(dst, "nameOnly", nameOnly_);
  appendBool(dst, "authorizedDatabases", authorizedDatabases_);
  return nullptr;
}

base::Status ListDatabases::processResponse(const ResponseInfo& info) {
  // Drops the previous reply's records, so a failed read cannot be mistaken for old data.
  result_ = ListDatabasesResult();
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, info.ServerResponse.Elements());
  for (const bsoncore::Element& e : elems) {
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    if (e.CompareKey("databases")) {
      std::optional<bsoncore::Array> arr = v.Type == bsoncore::Type::Array ? v.ArrayOK() : std::nullopt;
      if (!arr) return responseFieldError("databases", "array", v.Type);
      KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Value> values, arr->Values());
      // Should the field occur twice, the later array replaces the earlier one instead of adding
      // to it.
      result_.Databases.clear();
      for (const bsoncore::Value& dv : values) {
        std::optional<bsoncore::Document> d =
            dv.Type == bsoncore::Type::EmbeddedDocument ? dv.DocumentOK() : std::nullopt;
        if (!d)
          return base::NewError("'databases' element is type document, but received BSON type " + typeName(dv.Type));
        // The record is added first and filled in place. If the second of three entries fails, the
        // result holds the first one and a partly filled second.
        result_.Databases.emplace_back();
        KL_RETURN_IF_ERROR(readDatabase(*d, result_.Databases.back()));
      }
    } else if (e.CompareKey("totalSize")) {
      std::optional<int64_t> n = v.AsInt64OK();
      // This message also carries the offending value, not only its type.
      if (!n) {
        return base::NewError("response field 'totalSize' is type int64, but received BSON type " + typeName(v.Type) +
                              ": " + v.String());
      }
      result_.TotalSize = *n;
    }
  }
  return nullptr;
}

base::Status ListDatabases::Execute(const base::Context& ctx) {
  // The operation is a local built for this call; a failed prepare returns before it is run.
  KL_ASSIGN_OR_RETURN(Operation op, prepare("ListDatabases"));
  op.Name = "listDatabases";
  op.Type = driver::Type::Read;
  op.ReadPreference = readPreference_;
  op.RetryMode = retry_;
  op.Timeout = timeout_;
  return op.Execute(ctx);
}

}  // namespace quarn::driver::operation
