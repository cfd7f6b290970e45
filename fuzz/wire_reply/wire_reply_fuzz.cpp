// Arbitrary bytes as a whole reply message read by the executor: header checks, OP_COMPRESSED, OP_MSG and
// OP_REPLY decoding, document validation and the reply's error, then the session and clock updates. Every
// outcome must be a value: no crash, no exception, no read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/context.h"
#include "quarn-driver/driver/operation.h"
#include "quarn-driver/driver/session/cluster_clock.h"

using namespace quarn;
using namespace quarn::driver;

namespace {

class OneReply final : public Connection {
 public:
  explicit OneReply(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  address::Address Address() const override { return "a:1"; }
  base::Status Close() override { return nullptr; }
  description::Server Description() const override { return {}; }
  uint64_t DriverConnectionID() const override { return 1; }
  std::string ID() const override { return "a:1[-1]"; }
  uint64_t OIDCTokenGenID() const override { return 0; }
  base::Result<bsoncore::Buffer> ReadWireMessage(const base::Context&) override { return bytes_; }
  std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
  void SetOIDCTokenGenID(uint64_t) override {}
  bool Stale() const override { return false; }
  base::Status WriteWireMessage(const base::Context&, bsoncore::ByteView) override { return nullptr; }

 private:
  bsoncore::Buffer bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OneReply conn(data, size);
  Operation op;
  op.Database = "admin";
  op.Name = "find";
  op.Clock = std::make_shared<session::ClusterClock>();
  Operation::Reply r = op.readWireMessage(base::Context::Background(), conn);
  if (r.err) (void)r.err.Message();
  if (!r.doc.empty()) (void)r.doc.View().String();
  (void)op.Clock->GetClusterTime();
  return 0;
}
