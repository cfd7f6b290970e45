// Connections and servers that lack the optional abilities (pinning, streaming, compression, expiry, learning
// from errors) next to ones that have them: the executor must work with both and pin only what can be pinned.
#include <gtest/gtest.h>

#include "quarn-driver/driver/executor/fakes.h"
#include "quarn-driver/driver/session/client_session.h"

namespace quarn::driver::abilities_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::testing;
using description::ServerKind;

const Buffer kOk = Doc({I32("ok", 1)});

// A connection with only what every connection must have: it keeps each default of the optional abilities.
class PlainConnection final : public driver::Connection {
 public:
  explicit PlainConnection(description::Server d) : inner(std::move(d)) {}
  address::Address Address() const override { return inner.Address(); }
  base::Status Close() override { return inner.Close(); }
  description::Server Description() const override { return inner.Description(); }
  uint64_t DriverConnectionID() const override { return inner.DriverConnectionID(); }
  std::string ID() const override { return inner.ID(); }
  uint64_t OIDCTokenGenID() const override { return 0; }
  base::Result<bsoncore::Buffer> ReadWireMessage(const base::Context& ctx) override {
    return inner.ReadWireMessage(ctx);
  }
  std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
  void SetOIDCTokenGenID(uint64_t) override {}
  bool Stale() const override { return false; }
  base::Status WriteWireMessage(const base::Context& ctx, bsoncore::ByteView wm) override {
    return inner.WriteWireMessage(ctx, wm);
  }
  FakeConnection inner;  // the script and what was written
};

class PlainServer final : public Server {
 public:
  explicit PlainServer(std::shared_ptr<PlainConnection> c) : conn(std::move(c)) {}
  base::Result<std::shared_ptr<driver::Connection>> Connection(const base::Context&) override {
    ++checkouts;
    return std::shared_ptr<driver::Connection>(conn);
  }
  driver::RTTMonitor& RTTMonitor() override { return rtt; }
  std::shared_ptr<PlainConnection> conn;
  FakeRTT rtt;
  int checkouts = 0;
};

Operation PingOn(std::shared_ptr<Deployment> d) {
  Operation op;
  op.Database = "db";
  op.Deployment = std::move(d);
  op.CommandFn = [](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
    bsoncore::AppendInt32Element(dst, "ping", 1);
    return nullptr;
  };
  return op;
}

description::Server BehindLoadBalancer() {
  description::Server d = ServerDesc("a:1", ServerKind::RSPrimary);
  d.ServiceID = bson::primitive::ObjectID{};
  return d;
}

TEST(OptionalAbilities, PlainConnectionAndServer) {
  auto conn = std::make_shared<PlainConnection>(ServerDesc("a:1", ServerKind::RSPrimary));
  auto server = std::make_shared<PlainServer>(conn);
  Operation op = PingOn(std::make_shared<SingleServerDeployment>(server));
  std::string seen;
  op.ProcessResponseFn = [&](const ResponseInfo& info) -> base::Status {
    seen = Keys(info.ServerResponse);
    return nullptr;
  };

  // Sent as built (no compression, no exhaust flag); the reply reaches the reader.
  conn->inner.script = {Body(Doc({I32("ok", 1), I32("n", 2)}))};
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  ASSERT_EQ(conn->inner.written.size(), 1u);
  EXPECT_EQ(wm::ReadHeader(bsoncore::ByteView(conn->inner.written[0])).value.opcode, wm::OpCode::OpMsg);
  EXPECT_EQ(conn->inner.SentFlags(0), 0u);
  EXPECT_EQ(Keys(conn->inner.SentBody(0)).rfind("ping,", 0), 0u) << Keys(conn->inner.SentBody(0));
  EXPECT_EQ(seen, "ok,n");
  EXPECT_EQ(conn->inner.closes, 1);

  // An unreadable reply on a connection that cannot be expired: the call still fails with it, and the
  // connection goes back once, as usual.
  conn->inner.script = {Raw(Buffer(15, 0))};
  EXPECT_EQ(op.Execute(base::Context::Background()).error().Message(),
            "malformed wire message: insufficient bytes");
  EXPECT_EQ(conn->inner.closes, 2);
  EXPECT_EQ(server->checkouts, 2);
}

TEST(OptionalAbilities, StartingATransactionBehindALoadBalancerPins) {
  Sessions s;
  {
    // A connection that can be pinned is pinned once and serves the transaction's later commands.
    OneServer one(BehindLoadBalancer());
    one.conn->script = {Body(kOk), Body(kOk)};
    auto client = s.New(false);
    ASSERT_TRUE(client->StartTransaction(nullptr).ok());
    Operation op = one.Op();
    op.Client = client;
    ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
    EXPECT_EQ(one.conn->pins, 1);
    EXPECT_EQ(client->PinnedConnection.get(), one.conn.get());
    ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
    EXPECT_EQ(one.server->checkouts, 1);
    EXPECT_EQ(one.conn->pins, 1);
    EXPECT_EQ(one.conn->written.size(), 2u);
  }
  {
    // One that cannot be pinned is refused and given back before anything is sent.
    auto conn = std::make_shared<PlainConnection>(BehindLoadBalancer());
    Operation op = PingOn(std::make_shared<SingleServerDeployment>(std::make_shared<PlainServer>(conn)));
    auto client = s.New(false);
    ASSERT_TRUE(client->StartTransaction(nullptr).ok());
    op.Client = client;
    std::string msg = op.Execute(base::Context::Background()).error().Message();
    EXPECT_EQ(msg.rfind("expected Connection used to start a transaction to be a PinnedConnection, but got ", 0), 0u)
        << msg;
    EXPECT_NE(msg.find("PlainConnection"), std::string::npos) << msg;
    EXPECT_TRUE(conn->inner.written.empty());
    EXPECT_EQ(conn->inner.closes, 1);
    EXPECT_FALSE(client->PinnedConnection);
  }
}

}  // namespace
}  // namespace quarn::driver::abilities_test
