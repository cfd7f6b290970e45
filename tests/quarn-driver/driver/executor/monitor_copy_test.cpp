// The monitored command copies a raw sequence's documents only for someone who reads them: not without a
// monitor or a debug command log, and not for a monitor that reads only the name: no allocation of the call is
// as large as the documents.
#include <gtest/gtest.h>

#include <span>

#include "base/alloc_watch.h"
#include "quarn-driver/driver/executor/fakes.h"

namespace quarn::driver::monitor_copy_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::testing;

// Takes a message in pieces without joining them, as a socket's gathered write does, and compresses nothing,
// so that the only copy of the documents a call could make is the monitored command's.
class GatheringConnection final : public FakeConnection {
 public:
  using FakeConnection::FakeConnection;
  base::Result<bool> CompressWireMessagePieces(std::span<const bsoncore::ByteView>, bsoncore::Buffer&) override {
    return false;
  }
  base::Status WriteWireMessagePieces(const base::Context&, std::span<const bsoncore::ByteView> pieces) override {
    lastRequestID = wm::ReadHeader(pieces[0]).value.requestID;
    for (bsoncore::ByteView p : pieces) sent += p.size();
    return nullptr;
  }
  size_t sent = 0;
};

TEST(MonitoredCommand, TheDocumentsAreCopiedOnlyForAReader) {
  const Buffer bytes = Doc({Str("_id", "big"), Str("payload", std::string(1 << 20, 'x'))});
  struct Case {
    const char* name;
    bool monitor;
    bool readsCommand;
    internal::logger::Level logLevel;  // of the command component; LevelOff: no logger
    bool copied;
  } cases[] = {
      {"no monitor and no command log", false, false, internal::logger::LevelOff, false},
      {"a monitor that reads only the name", true, false, internal::logger::LevelOff, false},
      {"a command log below debug", false, false, internal::logger::LevelInfo, false},
      {"a monitor that reads the command", true, true, internal::logger::LevelOff, true},
      {"the command log at debug", false, false, internal::logger::LevelDebug, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneServer one;
    auto conn = std::make_shared<GatheringConnection>(ServerDesc("a:1", description::ServerKind::RSPrimary));
    conn->script = {Body(Doc({I32("ok", 1), I32("n", 1)}))};
    one.server->conn = conn;
    Operation op = RawInsert(one, bytes);
    std::string name;
    size_t shownBytes = 0;
    if (c.monitor) {
      auto monitor = std::make_shared<event::CommandMonitor>();
      bool reads = c.readsCommand;
      monitor->Started = [&name, &shownBytes, reads](const base::Context&, const event::CommandStartedEvent& e) {
        name = e.CommandName;
        if (reads) shownBytes = e.Command.View().Lookup("documents").Array().Index(0).Document().size();
      };
      op.CommandMonitor = monitor;
    }
    if (c.logLevel != internal::logger::LevelOff) {
      auto logger = std::make_shared<internal::logger::Logger>();
      logger->ComponentLevels[internal::logger::ComponentCommand] = c.logLevel;
      logger->Sink = std::make_shared<CapturingSink>();
      logger->MaxDocumentLength = 1000;
      op.Logger = logger;
    }
    base::Status st;
    base::testing::Allocations seen =
        base::testing::WatchAllocations([&] { st = op.Execute(base::Context::Background()); });
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_GT(conn->sent, bytes.size());  // the documents went out
    EXPECT_EQ(seen.largest >= bytes.size(), c.copied) << "largest allocation " << seen.largest;
    if (c.monitor) {
      EXPECT_EQ(name, "insert");
    }
    if (c.readsCommand) {
      EXPECT_EQ(shownBytes, bytes.size());
    }
  }
}

}  // namespace
}  // namespace quarn::driver::monitor_copy_test
