/*
 * Walks the validator in a collection's options depth first and gathers the key path of each
 * property that carries "encrypt". GetCSFLEValidatedFields finds the schema and owns the result
 * list; recurseForCSFLE appends to it and calls itself for each property without the mark. An
 * error at any level drops the paths gathered so far.
 */
#include "quarnlib/quarn/csfle.h"

#include <fmt/format.h>

#include <map>

#include "base/stack_error.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bsoncore/errors.h"

namespace quarnlib::quarn {

namespace {

// One level of a JSON schema: only its "properties".
struct schema {
  // Sub-schemas stay raw until the walk enters them. The map yields its keys in sorted order,
  // which sets the order of the paths.
  std::map<std::string, ::quarn::bson::Raw> Properties;
};
QUARN_BSON_RECORD(schema, (Properties, ""));

using Paths = std::vector<std::vector<std::string>>;

std::string pathText(const std::vector<std::string>& path) {
  return "[" + fmt::format("{}", fmt::join(path, " ")) + "]";
}

base::Status recurseForCSFLE(Paths& out, const std::vector<std::string>& path, const ::quarn::bson::Raw& level) {
  // The path holds one key per level above this one: the root has 0, a level reached through 100
  // keys is still read, and one reached through 101 is refused before it is decoded.
  if (static_cast<int>(path.size()) > kMaxSchemaDepth) {
    return base::NewWithStack(
        fmt::format("validator nests properties deeper than {} levels (field: {})", kMaxSchemaDepth, pathText(path)));
  }
  schema s;
  if (base::Status st = ::quarn::bson::Unmarshal(level.bytes(), s); !st.ok()) {
    return base::WrapWithStack(st.error(), "failed to unmarshal validator (field: " + pathText(path) + ")");
  }
  for (const auto& [key, sub] : s.Properties) {
    std::vector<std::string> entry = path;
    entry.push_back(key);
    base::Result<::quarn::bson::RawValue> encrypt = sub.LookupErr("encrypt");
    if (encrypt.ok()) {
      // entry is moved from here, so nothing later in this round may read it.
      out.push_back(std::move(entry));
      continue;
    }
    // Only a missing "encrypt" means the walk goes deeper; another lookup error stops it, since
    // skipping the property could hide an encrypted field.
    if (base::Is(encrypt.error(), ::quarn::bsoncore::ErrElementNotFound())) {
      if (base::Status st = recurseForCSFLE(out, entry, sub); !st.ok()) {
        return base::WrapWithStack(st.error(), "failed to recurse BSON field " + pathText(entry));
      }
      continue;
    }
    return base::WrapWithStack(encrypt.error(), "failed to search BSON (field: " + pathText(entry) + ")");
  }
  return nullptr;
}

}  // namespace

base::Result<Paths> GetCSFLEValidatedFields(const ::quarn::bson::Raw& options) {
  Paths out;
  base::Result<::quarn::bson::RawValue> found = options.LookupErr("validator", "$jsonSchema");
  if (!found.ok()) {
    if (base::Is(found.error(), ::quarn::bsoncore::ErrElementNotFound())) return out;
    return base::WrapWithStack(found.error(), "failed to query collection options for validator");
  }
  // A $jsonSchema that is present but not a document is an error, not an empty list.
  std::optional<::quarn::bsoncore::Document> doc = ::quarn::bsoncore::Value(found->Type, found->Value).DocumentOK();
  if (!doc) {
    return base::NewWithStack(fmt::format("collection validator $jsonSchema is a {}, not a document",
                                          ::quarn::bson::bsontype::TypeName(found->Type)));
  }
  KL_RETURN_IF_ERROR(recurseForCSFLE(out, {}, ::quarn::bson::Raw::View(doc->bytes())));
  return out;
}

}  // namespace quarnlib::quarn
