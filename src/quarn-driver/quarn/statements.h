#pragma once
// The byte-level steps the handles take between a caller's value and a command: a document that must be
// present, the _id of a document to insert, the key checks of updates and replacements, pipelines with their
// output-stage test, the counting pipeline and the delete and update statements. Values only; thread-safe.
#include <optional>

#include "base/result.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/driver/batch_cursor.h"
#include "quarn-driver/options/readoptions.h"
#include "quarn-driver/options/writeoptions.h"
#include "quarn-driver/quarn/encodable.h"

namespace quarn {

// The value as a document; ErrNilDocument when there is none.
base::Result<bsoncore::Buffer> marshalDocument(const Encodable& v, const bson::EncodeContext& ec);
// The collation's document as bytes a command can hold (built once: each ToDocument is a buffer of its own).
bsoncore::Buffer collationBytes(const options::Collation& c);
// The value as a single BSON value; ErrNilValue when there is none.
base::Result<driver::OwnedValue> marshalSingleValue(const Encodable& v, const bson::EncodeContext& ec);

// doc with an _id: a new ObjectID first when it had none. Returns the _id value.
base::Result<driver::OwnedValue> ensureID(bsoncore::Buffer& doc);
// "update document must have at least one element" / "update document must contain key beginning with '$'".
base::Status ensureDollarKey(bsoncore::Document doc);
// "replacement document cannot contain keys beginning with '$'" when the first key begins with '$'.
base::Status ensureNoDollarKey(bsoncore::Document doc);

struct encodedPipeline {
  bsoncore::Buffer array;
  bool hasOutputStage = false;
};
// An array of stage documents; the last stage's first key "$out" or "$merge" makes it an output pipeline.
base::Result<encodedPipeline> marshalAggregatePipeline(const Encodable& pipeline, const bson::EncodeContext& ec);
// An update document (dollarKeys: its first key must begin with '$', else must not) or an update pipeline.
base::Result<driver::OwnedValue> marshalUpdateValue(const Encodable& update, const bson::EncodeContext& ec,
                                                    bool dollarKeys);
// [{$match: filter}, {$skip}, {$limit}, {$group: {_id: 1, n: {$sum: 1}}}].
base::Result<bsoncore::Buffer> countDocumentsAggregatePipeline(const Encodable& filter, const bson::EncodeContext& ec,
                                                               const options::CountOptions* opts);
// A hint after the ordered-argument test: ErrMapForOrderedArgument naming param for a multi-key map.
base::Result<driver::OwnedValue> orderedValue(const Encodable& v, const bson::EncodeContext& ec, const char* param);
base::Result<bsoncore::Buffer> orderedDocument(const Encodable& v, const bson::EncodeContext& ec, const char* param);

// The delete statement {q, limit, collation, hint}.
base::Result<bsoncore::Buffer> createDeleteDoc(const Encodable& filter, const options::Collation* collation,
                                               const bson::primitive::Any& hint, bool deleteOne,
                                               const bson::EncodeContext& ec);
// The update statement {q, u, multi, arrayFilters, collation, upsert, hint}; filter already encoded.
base::Result<bsoncore::Buffer> createUpdateDoc(const bsoncore::Buffer& filter, const Encodable& update,
                                               const bson::primitive::Any& hint,
                                               const options::ArrayFilters* arrayFilters,
                                               const options::Collation* collation, std::optional<bool> upsert,
                                               bool multi, bool dollarKeys, const bson::EncodeContext& ec);

std::vector<bsoncore::Document> documentViews(const std::vector<bsoncore::Buffer>& docs);

// An Any that holds a value, as an Encodable (absent when empty).
inline Encodable encodableOf(const bson::primitive::Any& v) { return v.IsEmpty() ? Encodable() : Encodable(v); }

}  // namespace quarn
