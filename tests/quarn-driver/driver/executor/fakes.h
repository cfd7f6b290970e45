#pragma once
// In-memory stand-ins for the cluster side of the executor: a connection that answers from a script and
// keeps what was written, a server that hands it out, and a deployment that selects among servers by their
// descriptions. Single-threaded, like one executor call.
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/fake_clock.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/operation.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/driver/wiremessage/wiremessage.h"
#include "quarn-driver/elements.h"
#include "quarn-driver/internal/csot/csot.h"
#include "quarn-driver/internal/logger/logger.h"

namespace quarn::driver::testing {

using quarn::testing::Buffer;
namespace wm = wiremessage;

// An OP_MSG reply to `responseTo` carrying `body`.
inline Buffer MsgReply(int32_t responseTo, const Buffer& body, wm::MsgFlag flags = 0) {
  Buffer out;
  size_t pos = wm::AppendHeaderStart(out, 0, responseTo, wm::OpCode::OpMsg);
  wm::AppendMsgFlags(out, flags);
  wm::AppendMsgSectionType(out, wm::SectionType::SingleDocument);
  out.insert(out.end(), body.begin(), body.end());
  wm::UpdateLength(out, pos);
  return out;
}

inline description::Server ServerDesc(const char* addr, description::ServerKind kind, int32_t maxWire = 21) {
  description::Server s = description::NewDefaultServer(addr);
  s.Kind = kind;
  s.CanonicalAddr = s.Addr;
  s.WireVersion = description::VersionRange{0, maxWire};
  s.SessionTimeoutMinutesPtr = 30;
  s.SessionTimeoutMinutes = 30;
  s.MaxDocumentSize = 16 * 1024 * 1024;
  s.MaxBatchCount = 100000;
  s.MaxMessageSize = 48000000;
  return s;
}

// One scripted answer: a reply body (wrapped in an OP_MSG to the last request), raw message bytes, or a
// transport error.
struct Answer {
  std::variant<Buffer, base::Error> v;
  bool raw = false;
};
inline Answer Body(Buffer b) { return {std::move(b), false}; }
inline Answer Raw(Buffer b) { return {std::move(b), true}; }
inline Answer Fail(base::Error e) { return {std::move(e), false}; }

class FakeConnection : public PinnedConnection {
 public:
  explicit FakeConnection(description::Server d) : desc(std::move(d)) {}

  address::Address Address() const override { return desc.Addr; }
  base::Status Close() override {
    ++closes;
    return nullptr;
  }
  description::Server Description() const override { return desc; }
  uint64_t DriverConnectionID() const override { return 7; }
  std::string ID() const override { return desc.Addr.Text() + "[-7]"; }
  uint64_t OIDCTokenGenID() const override { return 0; }
  base::Result<bsoncore::Buffer> ReadWireMessage(const base::Context&) override {
    ++reads;
    if (script.empty()) return base::NewError("no reply scripted");
    Answer a = std::move(script.front());
    script.pop_front();
    if (auto* e = std::get_if<base::Error>(&a.v)) return *e;
    Buffer& b = std::get<Buffer>(a.v);
    if (a.raw) return b;
    return MsgReply(lastRequestID, b);
  }
  std::optional<int64_t> ServerConnectionID() const override { return serverConnID; }
  void SetOIDCTokenGenID(uint64_t) override {}
  bool Stale() const override { return false; }
  base::Status WriteWireMessage(const base::Context&, bsoncore::ByteView m) override {
    if (writeErr) return writeErr;
    written.emplace_back(m.begin(), m.end());
    auto h = wm::ReadHeader(m);
    lastRequestID = h.value.requestID;
    return nullptr;
  }
  base::Status PinToCursor() override { return nullptr; }
  base::Status PinToTransaction() override {
    ++pins;
    return nullptr;
  }
  base::Status UnpinFromCursor() override { return nullptr; }
  base::Status UnpinFromTransaction() override { return nullptr; }

  // The body document of the n-th written OP_MSG.
  bsoncore::Document SentBody(size_t n) const {
    bsoncore::ByteView m(written.at(n));
    auto parsed = wm::ParseOpMsg(m.subspan(wm::kHeaderSize));
    return parsed.ok() ? bsoncore::Document(parsed->body) : bsoncore::Document();
  }
  wm::MsgFlag SentFlags(size_t n) const {
    return wm::ReadMsgFlags(bsoncore::ByteView(written.at(n)).subspan(16)).value;
  }

  description::Server desc;
  std::deque<Answer> script;
  std::vector<Buffer> written;
  base::Error writeErr;
  int32_t lastRequestID = 0;
  int closes = 0, reads = 0, pins = 0;
  std::optional<int64_t> serverConnID;
};

class FakeRTT final : public RTTMonitor {
 public:
  std::chrono::nanoseconds EWMA() const override { return min; }
  std::chrono::nanoseconds Min() const override { return min; }
  std::chrono::nanoseconds P90() const override { return p90; }
  std::string Stats() const override { return "rtt stats"; }
  std::chrono::nanoseconds min{0}, p90{0};
};

class FakeServer : public Server, public ErrorProcessor {
 public:
  explicit FakeServer(std::shared_ptr<FakeConnection> c) : conn(std::move(c)) {}
  base::Result<std::shared_ptr<driver::Connection>> Connection(const base::Context&) override {
    ++checkouts;
    if (checkoutErr) {
      base::Error e = checkoutErr;
      if (--checkoutErrTimes <= 0) checkoutErr = nullptr;
      return e;
    }
    return std::shared_ptr<driver::Connection>(conn);
  }
  driver::RTTMonitor& RTTMonitor() override { return rtt; }
  ProcessErrorResult ProcessError(const base::Error& err, driver::Connection&) override {
    processed.push_back(err);
    return ProcessErrorResult::NoChange;
  }
  std::shared_ptr<FakeConnection> conn;
  FakeRTT rtt;
  int checkouts = 0;
  base::Error checkoutErr;
  int checkoutErrTimes = 0;
  std::vector<base::Error> processed;
};

// Selects with the given selector over its servers' descriptions; each description maps to its server.
class FakeDeployment : public Deployment {
 public:
  description::TopologyKind Kind() const override { return kind; }
  base::Result<std::shared_ptr<driver::Server>> SelectServer(const base::Context&,
                                                             const description::ServerSelector& sel) override {
    ++selections;
    description::Topology topo;
    topo.Kind = kind;
    for (const auto& s : servers) topo.Servers.push_back(s->conn->desc);
    description::ServerList all;
    for (const auto& s : topo.Servers) all.push_back(&s);
    KL_ASSIGN_OR_RETURN(description::ServerList chosen, sel.SelectServer(topo, all));
    if (chosen.empty()) return base::NewError("no suitable server");
    for (size_t i = 0; i < topo.Servers.size(); ++i) {
      if (&topo.Servers[i] == chosen.front()) return std::shared_ptr<driver::Server>(servers[i]);
    }
    return base::NewError("selected an unknown server");
  }
  description::TopologyKind kind = description::TopologyKind::ReplicaSetWithPrimary;
  std::vector<std::shared_ptr<FakeServer>> servers;
  int selections = 0;
};

// A deployment of one primary with one scripted connection.
struct OneServer {
  std::shared_ptr<FakeConnection> conn;
  std::shared_ptr<FakeServer> server;
  std::shared_ptr<FakeDeployment> deployment = std::make_shared<FakeDeployment>();

  explicit OneServer(description::Server d = ServerDesc("a:1", description::ServerKind::RSPrimary)) {
    conn = std::make_shared<FakeConnection>(std::move(d));
    server = std::make_shared<FakeServer>(conn);
    deployment->servers.push_back(server);
  }

  Operation Op(std::string db = "db") const {
    Operation op;
    op.Database = std::move(db);
    op.Deployment = deployment;
    op.CommandFn = [](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
      bsoncore::AppendInt32Element(dst, "ping", 1);
      return nullptr;
    };
    return op;
  }
};

// An insert into "c" of the documents in `bytes` (concatenated), sent as a raw sequence.
inline Operation RawInsert(const OneServer& one, const Buffer& bytes) {
  Operation op = one.Op();
  op.CommandFn = [](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
    bsoncore::AppendStringElement(dst, "insert", "c");
    return nullptr;
  };
  op.Sequence = RawSequence{"documents", bytes};
  return op;
}

// Client sessions over a pool of their own; `New` makes an implicit one unless told otherwise.
struct Sessions {
  base::FakeClock clock;
  std::shared_ptr<base::Chan<description::Topology>> chan = std::make_shared<base::Chan<description::Topology>>(1);
  std::shared_ptr<session::Pool> pool = std::make_shared<session::Pool>(chan, clock);
  std::shared_ptr<session::Client> New(bool implicit = true) {
    auto c = std::move(session::NewClientSession(pool, {})).value();
    c->IsImplicit = implicit;
    return c;
  }
};

// The keys of a document in order, joined by commas.
inline std::string Keys(const bsoncore::Document& d) {
  std::string out;
  std::vector<bsoncore::Element> elems;
  if (!d.Elements(&elems).ok()) return "<malformed>";
  for (const auto& e : elems) out += (out.empty() ? "" : ",") + e.Key();
  return out;
}

inline std::string Keys(const Buffer& doc) { return Keys(bsoncore::Document(doc)); }

// A driver log sink that keeps every line it is given.
class CapturingSink final : public internal::logger::LogSink {
 public:
  void Error(const base::Error&, std::string_view, const internal::logger::KeyValues&) override {}
  void Info(int level, std::string_view message, const internal::logger::KeyValues& pairs) override {
    lines.push_back({level, std::string(message), pairs});
  }
  struct Line {
    int level;
    std::string message;
    internal::logger::KeyValues pairs;
  };
  std::vector<Line> lines;
};

// The keys of a log line, in order, joined by commas.
inline std::string KeysOf(const internal::logger::KeyValues& kv) {
  std::string out;
  for (const auto& [k, v] : kv.pairs()) out += (out.empty() ? "" : ",") + k;
  return out;
}

// The text under a log line's key; "<absent>" when there is none.
inline std::string TextOf(const internal::logger::KeyValues& kv, std::string_view key) {
  for (const auto& [k, v] : kv.pairs()) {
    if (k == key) {
      if (const auto* s = std::get_if<std::string>(&v)) return *s;
    }
  }
  return "<absent>";
}

}  // namespace quarn::driver::testing
