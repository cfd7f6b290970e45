#pragma once
// A minimal client for quarnsim tests and benchmarks: builds documents and wire messages by hand (bsoncore +
// wiremessage), talks over a real loopback socket and decodes the replies. Reads give up after a generous bound so that
// a server fault fails the test instead of hanging it. Not thread-safe.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net/net.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/driver/wiremessage/compression.h"
#include "quarn-driver/driver/wiremessage/wiremessage.h"

namespace quarnsim::testing {

namespace bsoncore = quarn::bsoncore;
namespace wm = quarn::driver::wiremessage;

// Chained document building for tests: Doc().Int32("ping", 1).String("$db", "admin").Build().
class Doc {
 public:
  Doc();
  Doc& Int32(std::string_view k, int32_t v);
  Doc& Int64(std::string_view k, int64_t v);
  Doc& Double(std::string_view k, double v);
  Doc& String(std::string_view k, std::string_view v);
  Doc& Bool(std::string_view k, bool v);
  Doc& Binary(std::string_view k, std::string_view v);
  Doc& Sub(std::string_view k, const base::Buffer& doc);
  Doc& Strings(std::string_view k, const std::vector<std::string>& v);
  Doc& Docs(std::string_view k, const std::vector<base::Buffer>& v);
  Doc& Raw(std::string_view k, bsoncore::Type t, const base::Buffer& valueBytes);
  base::Buffer Build();

 private:
  base::Buffer b_;
  int32_t start_;  // where the document's length goes
};

struct Reply {
  wm::OpCode opcode{};
  int32_t responseTo = 0;
  uint32_t flags = 0;  // OP_MSG flag word or OP_REPLY responseFlags
  int32_t numberReturned = 0;
  bool compressed = false;
  wm::CompressorID compressor = wm::CompressorID::CompressorNoOp;
  // The reply document; it keeps the received message alive.
  bsoncore::OwnedDocument doc;
  bsoncore::Document document() const { return doc.View(); }
  // The keys of the reply document, in order.
  std::vector<std::string> keys() const;
};

class RawClient {
 public:
  explicit RawClient(uint16_t port);
  // Over a stream the test set up itself (a TLS connection); null stands for a failed connect.
  explicit RawClient(std::unique_ptr<base::net::Stream> stream);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return conn_ != nullptr; }

  // Builds an OP_MSG; returns the request id used.
  static base::Buffer Msg(int32_t requestID, const base::Buffer& body, uint32_t flags = 0,
                          const std::vector<std::pair<std::string, std::vector<base::Buffer>>>& sequences = {});
  static base::Buffer Query(int32_t requestID, std::string_view ns, const base::Buffer& query, uint32_t flags = 0);

  bool Send(const base::Buffer& message);
  // The next message from the server, decoded; nullopt when the connection closed (or nothing came).
  std::optional<Reply> Read();
  // Sends `body` (with "$db" added) as an OP_MSG, optionally compressed, and reads the reply.
  std::optional<Reply> Command(std::string_view db, const base::Buffer& body,
                               std::optional<wm::CompressorID> compressor = std::nullopt);
  // True when the server closed the connection (EOF) rather than answering.
  bool WaitClosed();

 private:
  std::unique_ptr<base::net::Stream> conn_;
};

// The body with "$db" appended.
base::Buffer WithDb(const base::Buffer& body, std::string_view db);

}  // namespace quarnsim::testing
