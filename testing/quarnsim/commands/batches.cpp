/*
 * Assembles cursor replies by copying already encoded documents into one buffer. A caller asks
 * BatchLength, with MaxReplyBytes as the budget, how many pending documents to send, then hands
 * that count to CursorReplyBytes, which indexes the deque with it and so must not get more than
 * the deque holds. CheckResultSize bounds a single computed document by a slightly higher limit.
 */
#include "testing/quarnsim/commands/batches.h"

#include <string>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/server/server_state.h"
#include "testing/quarnsim/storage/errors.h"

#include <fmt/format.h>

namespace quarnsim::commands {

namespace bsoncore = quarn::bsoncore;

size_t BatchLength(const std::deque<storage::OwnedDocument>& pending, int64_t maxDocs, size_t maxBytes) {
  size_t n = 0, bytes = 0;
  // Both 0 and -1 lift the count limit, so a caller that wants an empty batch has to set the count
  // itself.
  while (n < pending.size() && (maxDocs <= 0 || static_cast<int64_t>(n) < maxDocs)) {
    size_t next = pending[n].size();
    // The first document is taken even when it alone exceeds the budget, so a cursor always moves
    // on. With sizes 6, 5, 4 and a budget of 10 the batch is one document: the scan stops at the 5
    // and keeps the order.
    if (n > 0 && bytes + next > maxBytes) break;
    bytes += next;
    ++n;
  }
  return n;
}

size_t MaxReplyBytes(const server::CommandContext& ctx) {
  return static_cast<size_t>(ctx.server.options().maxBsonObjectSize);
}

base::Status CheckResultSize(const server::CommandContext& ctx, const storage::OwnedDocument& result) {
  // The server's internal limit: 16 KiB above the largest document a client may store.
  const size_t limit = MaxReplyBytes(ctx) + 16 * 1024;
  if (result.size() <= limit) return nullptr;
  // Named by its first field only: its value may well be most of the document.
  std::string first;
  // If the first element cannot be read the name stays empty, and the size error is still
  // reported.
  if (auto e = result.View().IndexErr(0); e.ok()) first = e->KeyErr().value_or("");
  return storage::Fail(server::code::kBSONObjectTooLarge,
                       fmt::format("BSONObj size: {} (0x{:X}) is invalid. Size must be between 0 and {}({}MB) First "
                                   "element: {}: ...",
                                   result.size(), result.size(), limit, MaxReplyBytes(ctx) / (1024 * 1024), first));
}

base::Buffer CursorReplyBytes(std::string_view batchName, const std::deque<storage::OwnedDocument>& docs, size_t n,
                              int64_t id, std::string_view ns, const base::Buffer* postBatchResumeToken) {
  // Sized up front: batches reach the message size limit, and regrowing would copy them several times.
  size_t total = 64 + ns.size();
  // Eight spare bytes cover the type byte, the key's closing zero and an index of up to six
  // digits.
  for (size_t k = 0; k < n; ++k) total += docs[k].size() + 8;
  base::Buffer out;
  out.reserve(total);
  // Each start call returns the position its closing call needs, and closing runs from the inside
  // out: batch, cursor, top.
  int32_t top = bsoncore::AppendDocumentStart(out);
  int32_t cursor = bsoncore::AppendDocumentElementStart(out, "cursor");
  int32_t batch = bsoncore::AppendArrayElementStart(out, batchName);
  for (size_t k = 0; k < n; ++k) bsoncore::AppendDocumentElement(out, std::to_string(k), docs[k].bytes());
  bsoncore::CloseArray(out, batch);
  if (postBatchResumeToken != nullptr)
    bsoncore::AppendDocumentElement(out, "postBatchResumeToken", *postBatchResumeToken);
  bsoncore::AppendInt64Element(out, "id", id);
  bsoncore::AppendStringElement(out, "ns", ns);
  bsoncore::CloseDocument(out, cursor);
  bsoncore::CloseDocument(out, top);
  return out;
}

}  // namespace quarnsim::commands
