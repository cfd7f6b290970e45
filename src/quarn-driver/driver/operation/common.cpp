/*
 * Gives the command types their shared pieces for building bodies and reading replies. On the way
 * out, the gates compare an option with the selected server's wire versions and the appenders
 * write only values that are set. On the way back, the readers check BSON types and turn
 * mismatches into errors that name the field. Cursor commands first store the parsed reply through
 * readCursorReply and later open a cursor from it through cursorResult.
 */
#include "quarn-driver/driver/operation/common.h"

#include <fmt/format.h>

#include "base/error.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/driver/errors.h"

namespace quarn::driver::operation {

bool holdsWireVersion(const description::Server& server, int32_t n) {
  // A server whose range is not known yet fails the test, so a gated option is refused and not
  // sent on a guess.
  return server.WireVersion && server.WireVersion->Includes(n);
}

base::Status wireVersionGate(const description::Server& server, int32_t n, std::string_view option) {
  if (holdsWireVersion(server, n)) return nullptr;
  return base::NewError(
      fmt::format("the '{}' command parameter requires a minimum server wire version of {}", option, n));
}

KL_FIXED_ERROR(ErrUnacknowledgedHint, "the 'hint' command parameter cannot be used with unacknowledged writes")

base::Status checkHint(const description::Server& server, int32_t n,
                       const std::shared_ptr<const writeconcern::WriteConcern>& wc) {
  // The version gate comes first, so a server outside the range gives the version error even when
  // the write is unacknowledged too.
  KL_RETURN_IF_ERROR(wireVersionGate(server, n, "hint"));
  // A null write concern passes: only one that is set can be refused here.
  if (wc && !writeconcern::Acknowledged(wc.get())) return ErrUnacknowledgedHint();
  return nullptr;
}

base::Error responseFieldError(std::string_view key, std::string_view expected, bsoncore::Type got) {
  return base::NewError(fmt::format("response field '{}' is type {}, but received BSON type {}", key, expected,
                                    bson::bsontype::String(got)));
}

base::Error deploymentError(std::string_view typeName) {
  return base::NewError(
      fmt::format("the {} operation must have a Deployment set before Execute can be called", typeName));
}

void appendBool(bsoncore::Buffer& dst, std::string_view key, const std::optional<bool>& v) {
  // Tests presence and not the value, so an explicit false is still written.
  if (v) bsoncore::AppendBooleanElement(dst, key, *v);
}
void appendInt32(bsoncore::Buffer& dst, std::string_view key, const std::optional<int32_t>& v) {
  if (v) bsoncore::AppendInt32Element(dst, key, *v);
}
void appendInt64(bsoncore::Buffer& dst, std::string_view key, const std::optional<int64_t>& v) {
  if (v) bsoncore::AppendInt64Element(dst, key, *v);
}
void appendString(bsoncore::Buffer& dst, std::string_view key, const std::optional<std::string>& v) {
  if (v) bsoncore::AppendStringElement(dst, key, *v);
}
void appendDocument(bsoncore::Buffer& dst, std::string_view key, const RawDocument& v) {
  // Only a buffer with no bytes counts as unset; an encoded empty document has 5 bytes and is
  // written.
  if (!v.empty()) bsoncore::AppendDocumentElement(dst, key, v);
}
void appendArray(bsoncore::Buffer& dst, std::string_view key, const RawDocument& v) {
  if (!v.empty()) bsoncore::AppendArrayElement(dst, key, v);
}
void appendValue(bsoncore::Buffer& dst, std::string_view key, const OwnedValue& v) {
  if (!v.empty()) bsoncore::AppendValueElement(dst, key, v.View());
}

base::Status appendCursor(bsoncore::Buffer& dst, const std::optional<int32_t>& batchSize) {
  // The start call returns the position of the sub-document's length, which the end call needs to
  // fill it in. With no batch size the result is cursor: {}, so the key is present either way.
  int32_t idx = bsoncore::AppendDocumentElementStart(dst, "cursor");
  appendInt32(dst, "batchSize", batchSize);
  return bsoncore::AppendDocumentEnd(dst, idx);
}

std::shared_ptr<Batches> newBatches(std::string identifier, const std::vector<bsoncore::Document>& docs,
                                    std::optional<bool> ordered) {
  auto b = std::make_shared<Batches>();
  b->Identifier = std::move(identifier);
  // Copies the list of views, not the bytes behind them, so the caller's buffers must outlive the
  // batches.
  b->Documents = docs;
  b->Ordered = ordered;
  return b;
}

base::Status readCount(const bsoncore::Document& reply, std::string_view key, int64_t& out) {
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, reply.Elements());
  // The scan does not stop at the first match. With n: 2 followed by n: "x", out is already 2 when
  // the type error is returned.
  for (const bsoncore::Element& e : elems) {
    if (!e.CompareKey(key)) continue;
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    std::optional<int64_t> n = v.AsInt64OK();
    if (!n) return responseFieldError(key, "int32 or int64", v.Type);
    out = *n;
  }
  return nullptr;
}

base::Status readInt32(const bsoncore::Value& v, std::string_view key, int32_t& out) {
  std::optional<int32_t> n = v.AsInt32OK();
  if (!n) return responseFieldError(key, "int32", v.Type);
  out = *n;
  return nullptr;
}

bool keyMatches(const bsoncore::Element& e, std::string_view key) {
  // Only the reply's key is lowered, never the wanted one: "nmodified" matches a reply key
  // "nModified", but "nModified" does not match "NMODIFIED".
  if (e.CompareKey(key)) return true;
  base::Result<std::string> name = e.KeyErr();
  // A key that cannot be read counts as no match and raises no error here.
  if (!name.ok()) return false;
  std::string k = std::move(*name);
  // The cast to unsigned char matters because tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k == key;
}

base::Result<bson::primitive::Any> readUpsertedID(const bsoncore::Value& v) {
  base::Result<bson::primitive::Any> id = bson::UnmarshalAny(v);
  if (!id.ok()) return base::MakeError<ResponseError>("malformed upserted _id in server reply", id.error());
  return id;
}

base::Status addCount(const ResponseInfo& info, int64_t& sum) {
  // Starts at zero so that a reply without "n" adds nothing. Replies of 1000 and 500 bring a sum
  // of 0 to 1500.
  int64_t n = 0;
  base::Status st = readCount(info.ServerResponse, "n", n);
  sum += n;
  return st;
}

base::Result<std::vector<bsoncore::Element>> replyElements(const bsoncore::Document& reply) { return reply.Elements(); }

base::Status readCursorReply(const ResponseInfo& info, CursorResponse& out) {
  base::Result<CursorResponse> cr = NewCursorResponse(info);
  if (!cr.ok()) {
    // Clears the stored reply so that a reused command cannot open a cursor from an earlier one.
    out = CursorResponse();
    return cr.error();
  }
  out = std::move(*cr);
  return nullptr;
}

base::Result<std::unique_ptr<BatchCursor>> cursorResult(const CursorResponse& cr, std::shared_ptr<session::Client> s,
                                                        std::shared_ptr<session::ClusterClock> clock,
                                                        CursorOptions opts,
                                                        const std::optional<ServerAPIOptions>& serverAPI) {
  // opts is a by-value copy, so the override does not reach the caller's options.
  opts.ServerAPI = serverAPI;
  return BatchCursor::New(cr, std::move(s), std::move(clock), opts);
}

}  // namespace quarn::driver::operation
