#pragma once
// Cursor replies built straight from stored bytes, so documents are not decoded again to be sent:
// {cursor: {firstBatch|nextBatch: [...], id, ns}}. Pure helpers; thread-safe.
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "testing/quarnsim/server/command.h"
#include "testing/quarnsim/storage/engine.h"

namespace quarnsim::commands {

// A batch size that sets no count limit.
inline constexpr int64_t kNoBatchLimit = -1;

// How many documents a batch takes from the front of `pending`: at most `maxDocs` (0: no count limit) and
// no more than `maxBytes` in total, but always one when any is pending and maxDocs allows.
size_t BatchLength(const std::deque<storage::OwnedDocument>& pending, int64_t maxDocs, size_t maxBytes);

// The byte budget of one reply batch: the server's largest document.
size_t MaxReplyBytes(const server::CommandContext& ctx);

// A result a command built (not a stored document) may not be larger than the server's largest document plus
// the room it keeps for its own wrapping: BSONObjectTooLarge (10334) beyond that, as no reply could carry it.
base::Status CheckResultSize(const server::CommandContext& ctx, const storage::OwnedDocument& result);

// `postBatchResumeToken` (a whole document, a change stream's) follows the batch when given.
base::Buffer CursorReplyBytes(std::string_view batchName, const std::deque<storage::OwnedDocument>& docs, size_t n,
                              int64_t id, std::string_view ns, const base::Buffer* postBatchResumeToken = nullptr);

}  // namespace quarnsim::commands
