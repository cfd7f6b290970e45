/*
 * Builds the count command and reduces its reply to a single number. Execute hands over to the
 * run() of singleReadBase. processResponse accepts two reply shapes, a top-level "n" or a cursor
 * whose first document holds "n", and both end in readN. One server error, the missing namespace,
 * is turned into success before the caller sees it.
 */
#include "quarn-driver/driver/operation/count.h"

#include "quarn-driver/driver/errors.h"

namespace quarn::driver::operation {

namespace {

// Writes out only when the value converts to int64, so a failed read leaves the previous number in
// place.
base::Status readN(const bsoncore::Value& v, int64_t& out) {
  std::optional<int64_t> n = v.AsInt64OK();
  if (!n) return responseFieldError("n", "int64", v.Type);
  out = *n;
  return nullptr;
}

}  // namespace

base::Status Count::command(bsoncore::Buffer& dst, const description::SelectedServer&) const {
  // The server takes the first key as the command name, so this element must stay first.
  bsoncore::AppendStringElement(dst, "count", collection_);
  appendValue(dst, "comment", comment_);
  return nullptr;
}

base::Status Count::processResponse(const ResponseInfo& info) {
  // Starting from 0 keeps an earlier reply's count from showing through when this reply has
  // neither key.
  result_ = CountResult();
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, info.ServerResponse.Elements());
  for (const bsoncore::Element& e : elems) {
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    if (e.CompareKey("n")) {
      KL_RETURN_IF_ERROR(readN(v, result_.N));
    } else if (e.CompareKey("cursor")) {
      // The aggregate form: {cursor: {firstBatch: [{n: …}]}}.
      std::optional<bsoncore::Document> cur =
          v.Type == bsoncore::Type::EmbeddedDocument ? v.DocumentOK() : std::nullopt;
      if (!cur) return base::NewError("count reply's cursor is not a document");
      KL_ASSIGN_OR_RETURN(bsoncore::Value fb, cur->LookupErr("firstBatch"));
      std::optional<bsoncore::Array> batch = fb.Type == bsoncore::Type::Array ? fb.ArrayOK() : std::nullopt;
      if (!batch) return base::NewError("count reply's firstBatch is not an array");
      // Only the first document counts: firstBatch [{n: 7}] gives N = 7. An empty batch is an
      // error, not a count of 0.
      base::Result<bsoncore::Value> first = batch->IndexErr(0);
      if (!first.ok()) return base::NewError("count reply's firstBatch is empty");
      std::optional<bsoncore::Document> doc =
          first->Type == bsoncore::Type::EmbeddedDocument ? first->DocumentOK() : std::nullopt;
      if (!doc) return base::NewError("count reply's firstBatch holds a value that is not a document");
      KL_ASSIGN_OR_RETURN(bsoncore::Value n, doc->LookupErr("n"));
      KL_RETURN_IF_ERROR(readN(n, result_.N));
    }
  }
  return nullptr;
}

base::Status Count::Execute(const base::Context& ctx) {
  base::Status st = run(ctx, "Count", "count");
  // A collection that does not exist has no documents.
  if (!st.ok()) {
    // The cast yields null for other kinds of error, which then fall through and are returned
    // unchanged.
    const auto* de = dynamic_cast<const Error*>(st.error().get());
    if (de && de->Code == kNamespaceNotFoundCode) return nullptr;
  }
  return st;
}

}  // namespace quarn::driver::operation
