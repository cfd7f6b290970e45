#pragma once
// Turns a client's message into a CommandRequest and a reply document into the message that answers it.
// Framing faults (lengths, sections, op codes, compression) are errors after which the connection is closed;
// a well-framed request the server refuses (invalid BSON, no "$db", clashing sequences) decodes with
// `refusal` set and is answered with that error. Pure functions; thread-safe.
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "quarn-driver/driver/wiremessage/compression.h"
#include "quarn-driver/driver/wiremessage/wiremessage.h"
#include "testing/quarnsim/server/command.h"
#include "testing/quarnsim/server/limits.h"

namespace quarnsim::server {

namespace wm = quarn::driver::wiremessage;

struct DecodedRequest {
  int32_t requestID = 0;
  // OpMsg or OpQuery, after unwrapping OP_COMPRESSED.
  wm::OpCode opcode = wm::OpCode::OpMsg;
  // Set when the request came compressed: the reply goes back with the same compressor.
  std::optional<wm::CompressorID> compressor;
  // The request; its views point into this object's own buffers, so the object is not copyable or movable
  // (hold it by unique_ptr).
  CommandRequest request;
  std::optional<CommandError> refusal;

  DecodedRequest() = default;
  DecodedRequest(const DecodedRequest&) = delete;
  DecodedRequest& operator=(const DecodedRequest&) = delete;

  base::Buffer message;  // the whole message, or its decompressed body
  base::Buffer merged;   // the body with the sequences appended, when there are sequences
};

// Decodes one whole message (header included) of at most maxMessageSize bytes.
base::Result<std::unique_ptr<DecodedRequest>> DecodeRequest(base::Buffer message, int32_t maxMessageSize);

// Builds a request from parts, as if an OP_MSG had carried them (for in-process use and tests). The body is
// copied; "$db" is appended when the body has none.
std::unique_ptr<DecodedRequest> MakeRequest(
    std::string_view db, base::ByteView body,
    const std::vector<std::pair<std::string, std::vector<base::ByteView>>>& seqs);

// The message answering `req` with `reply`: OP_REPLY for a legacy query, OP_MSG otherwise; compressed with
// the request's compressor unless the command is never compressed.
// `msgFlags` is the OP_MSG flag word of the reply (MoreToCome while hello replies stream).
base::Result<base::Buffer> EncodeReply(const DecodedRequest& req, base::ByteView reply, uint32_t msgFlags = 0);

// Checks a document and everything inside it in full (CheckBSON), to `maxDepth` levels.
base::Status ValidateDeep(base::ByteView doc, int maxDepth = kMaxDocumentDepth);

}  // namespace quarnsim::server
