#include "testing/quarnsim/server/net_server.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/server/protocol.h"

namespace quarnsim::server {

namespace {

base::Clock& clockOf(const ServerOptions& o) { return o.clock != nullptr ? *o.clock : base::SystemClock(); }

// The counter of the reply's topologyVersion (the server wrote it, so it reads).
std::optional<int64_t> ReportedTopologyCounter(const base::Buffer& reply) {
  auto c = quarn::bsoncore::Document(reply).LookupErr("topologyVersion", "counter");
  return c.ok() ? c->AsInt64OK() : std::nullopt;
}

}  // namespace

NetServer::NetServer(ServerState& state, Dispatcher& dispatcher)
    : state_(state),
      dispatcher_(dispatcher),
      life_(base::WithCancel(base::Context::Background(clockOf(state.options())))) {}

NetServer::~NetServer() { Stop(); }

base::Status NetServer::Start(const std::string& host, uint16_t port) {
  if (state_.options().tls) {
    auto tls = base::net::TLSServerContext::Make(*state_.options().tls);
    if (!tls.ok()) return tls.error();
    tls_ = std::move(*tls);
  }
  auto listener = base::net::Listener::Listen(host, port);
  if (!listener.ok()) return listener.error();
  listener_ = std::move(*listener);
  port_ = listener_->Port();
  state_.setAddress(fmt::format("{}:{}", host, port_));
  acceptThread_ = base::Thread("sim-accept", [this] { acceptLoop(); });
  return nullptr;
}

void NetServer::Stop() {
  if (stopped_.exchange(true)) return;
  state_.BeginStop();
  life_.cancel();
  acceptThread_.Join();
  reap(true);
  listener_.reset();
}

void NetServer::reap(bool all) {
  std::list<std::unique_ptr<Worker>> finished;
  {
    base::MutexLock lock(workersMu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || (*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w->thread.Join();
}

void NetServer::acceptLoop() {
  const int64_t maxOpen = state_.options().maxIncomingConnections;
  while (true) {
    auto accepted = listener_->Accept(life_.ctx);
    if (!accepted.ok()) {
      if (life_.ctx.IsDone()) return;
      // Out of descriptors (or a similar lasting fault): back off instead of spinning on a ready socket.
      state_.WaitUnlessStopping(std::chrono::milliseconds(10));
      continue;
    }
    reap(false);
    if (open_.load() >= maxOpen) {
      // Closed unanswered: the client sees its connection end, the connections already open carry on.
      refused_.fetch_add(1);
      continue;
    }
    auto worker = std::make_unique<Worker>();
    Worker* wp = worker.get();
    base::MutexLock lock(workersMu_);
    workers_.push_back(std::move(worker));
    open_.fetch_add(1);
    wp->thread = base::Thread("sim-conn", [this, wp, conn = std::move(*accepted)]() mutable {
      run(std::move(conn));
      open_.fetch_sub(1);
      wp->done.store(true);
    });
  }
}

void NetServer::run(std::unique_ptr<base::net::Conn> conn) {
  ConnectionState connState(state_.NextConnectionId());
  if (tls_ == nullptr) return serve(*conn, connState);
  // The handshake is bounded like a message: a client that connects and says nothing is cut off by the idle
  // time-out, or by the stop.
  const auto idleTimeout = state_.options().connectionIdleTimeout;
  std::optional<base::CancelableContext> idle;
  if (idleTimeout.count() > 0) idle = base::WithTimeout(life_.ctx, idleTimeout);
  auto secured = base::net::TLSConn::Server(idle ? idle->ctx : life_.ctx, std::move(conn), tls_);
  if (!secured.ok()) {
    rejected_.fetch_add(1);
    return;
  }
  if (idle) idle->cancel();
  const auto& chain = (*secured)->PeerCertificatesDER();
  if (!chain.empty()) connState.setPeerCertificateDER(chain.front());
  serve(**secured, connState);
}

void NetServer::serve(base::net::Stream& conn, ConnectionState& connState) {
  const int32_t maxSize = state_.options().maxMessageSizeBytes;
  const auto idleTimeout = state_.options().connectionIdleTimeout;
  while (true) {
    // The idle time-out bounds the wait for the next message and its arrival in full, so that a peer that
    // stalls mid-message is cut off as well.
    std::optional<base::CancelableContext> idle;
    if (idleTimeout.count() > 0) idle = base::WithTimeout(life_.ctx, idleTimeout);
    const base::Context& ctx = idle ? idle->ctx : life_.ctx;
    uint8_t header[wm::kHeaderSize];
    if (base::net::ReadFull(ctx, conn, header).err) return;
    auto h = wm::ReadHeader(base::ByteView(header, sizeof header));
    // The peer's length is checked before it sizes any buffer.
    if (h.value.length < static_cast<int32_t>(wm::kHeaderSize) || h.value.length > maxSize) {
      rejected_.fetch_add(1);
      return;
    }
    base::Buffer message(static_cast<size_t>(h.value.length));
    std::memcpy(message.data(), header, sizeof header);
    if (base::net::ReadFull(ctx, conn, std::span(message).subspan(sizeof header)).err) return;
    if (idle) idle->cancel();
    auto decoded = DecodeRequest(std::move(message), maxSize);
    if (!decoded.ok()) {
      rejected_.fetch_add(1);
      return;
    }
    Outcome out = dispatcher_.Execute(connState, **decoded);
    // A stopping server closes connections rather than answering (a held hello was released by the stop,
    // not by a change), as a server shutting down does.
    if (out.closeConnection || state_.stopping()) return;
    if (out.noReply) continue;
    // A streamed hello: each reply carries MoreToCome and the next one follows without a request, until
    // the client goes away or the server stops. The connection serves nothing else meanwhile.
    while (out.exhaust && !life_.ctx.IsDone()) {
      auto encoded = EncodeReply(**decoded, out.reply, wm::MoreToCome);
      if (!encoded.ok() || conn.Write(life_.ctx, *encoded).err) return;
      connState.setStreamedTopologyCounter(ReportedTopologyCounter(out.reply));
      out = dispatcher_.Execute(connState, **decoded, true);
      if (out.closeConnection || state_.stopping()) return;
    }
    connState.setStreamedTopologyCounter(std::nullopt);
    auto encoded = EncodeReply(**decoded, out.reply);
    if (!encoded.ok()) return;
    if (conn.Write(life_.ctx, *encoded).err) return;
  }
}

}  // namespace quarnsim::server
