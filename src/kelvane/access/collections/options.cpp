/*
 * Turns a collection's raw options into what its creation on the destination needs.
 * GetCollationBson decodes a single field through a one-field record, while
 * GetCreateCmdFromCollOpts decodes the whole document, edits it and appends it to the create key.
 * Both return an empty document beside the error when decoding fails.
 */
#include "kelvane/access/collections/options.h"

#include <algorithm>
#include <string>

#include "quarn-driver/bson/bsoncodec/record.h"
#include "quarn-driver/bson/marshal.h"
#include "quarnlib/qbson/qbson.h"

namespace kelvane::access::collections {

namespace {

namespace primitive = quarn::bson::primitive;

struct CollationDesc {
  primitive::D Collation;
};
QUARN_BSON_RECORD(CollationDesc, (Collation, R"(bson:"collation")"));

// 2^50 bytes, or 1 PiB. The operand is widened before the shift because a 32-bit int could not
// hold the result.
constexpr int64_t kDestinationCappedSize = int64_t{1} << 50;

}  // namespace

std::pair<primitive::D, labelederror::LabeledError> GetCollationBson(const quarn::bson::Raw& doc) {
  CollationDesc desc;
  if (base::Status s = quarn::bson::Unmarshal(doc.bytes(), desc); !s.ok()) {
    return {primitive::D{}, labelederror::NewFromErrorWithMsg(
                                s.error(), "failed to umarshal event operation description field into collation information")};
  }
  return {std::move(desc.Collation), nullptr};
}

std::pair<primitive::D, labelederror::LabeledError> GetCreateCmdFromCollOpts(std::string_view collName,
                                                                             const quarn::bson::Raw& options) {
  primitive::D opts;
  if (base::Status s = quarn::bson::Unmarshal(options.bytes(), opts); !s.ok()) {
    return {primitive::D{},
            labelederror::NewFromErrorWithMsg(s.error(), "failed to unmarshal collection options").WithCollection(collName)};
  }
  quarnlib::qbson::RemoveKeysFromD({"temp", "autoIndexId"}, &opts);
  // Only a boolean true counts; with capped: false, size and max stay as they are.
  const bool capped = std::any_of(opts.begin(), opts.end(), [](const primitive::E& e) {
    const bool* b = e.Value.Get<bool>();
    return e.Key == "capped" && b != nullptr && *b;
  });
  if (capped) {
    auto size = std::find_if(opts.begin(), opts.end(), [](const primitive::E& e) { return e.Key == "size"; });
    // Overwriting in place avoids a second size key: {capped: true, size: 4096, max: 10} becomes
    // {capped: true, size: 2^50}.
    if (size != opts.end()) {
      size->Value = kDestinationCappedSize;
    } else {
      opts.push_back({"size", kDestinationCappedSize});
    }
    // A document limit would still evict documents, however large the size.
    quarnlib::qbson::RemoveKeysFromD({"max"}, &opts);
  }
  // The server takes the command's name from the first key, so create must precede the options.
  primitive::D cmd{{"create", std::string(collName)}};
  cmd.insert(cmd.end(), std::make_move_iterator(opts.begin()), std::make_move_iterator(opts.end()));
  return {std::move(cmd), nullptr};
}

}  // namespace kelvane::access::collections
