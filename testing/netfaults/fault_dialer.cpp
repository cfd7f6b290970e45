/*
 * Wraps real TCP connections in a stream that counts bytes and breaks the connection at a
 * configured point. FaultDialer::Dial either refuses before touching the network or hands the
 * inner dialer's connection to a FaultStream, which forwards reads and writes until its byte
 * budget runs out. Each stream keeps its own counters and its own copy of the faults, so budgets
 * are per connection.
 */
#include "testing/netfaults/fault_dialer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace netfaults {

namespace {

using base::IOResult;
using base::net::Conn;

class FaultStream final : public base::net::Stream {
 public:
  FaultStream(std::unique_ptr<Conn> conn, const Faults& faults) : conn_(std::move(conn)), faults_(faults) {}

  IOResult Read(const base::Context& ctx, std::span<uint8_t> p) override {
    if (faults_.onRead) faults_.onRead(p.size());
    if (faults_.stallAfterRead) {
      // The min keeps the unsigned subtraction from wrapping. With a limit of 10 and 7 bytes read,
      // an 8-byte read is cut to 3, and the next non-empty read stalls.
      size_t left = *faults_.stallAfterRead - std::min(*faults_.stallAfterRead, read_.load());
      if (left == 0 && !p.empty()) return stall(ctx);
      p = p.first(std::min(p.size(), left));
    }
    IOResult r = conn_->Read(ctx, p);
    read_ += r.n;
    return r;
  }

  IOResult Write(const base::Context& ctx, base::ByteView p) override {
    if (!faults_.resetAfterWritten) return conn_->Write(ctx, p);
    // Bytes within the budget still reach the peer before the reset: with a limit of 10 and 6
    // written, an 8-byte write sends 4, then aborts and reports 4 with the error. A write that
    // exactly uses up the budget succeeds, and the next non-empty one fails.
    size_t left = *faults_.resetAfterWritten - std::min(*faults_.resetAfterWritten, written_.load());
    IOResult r = conn_->Write(ctx, p.first(std::min(p.size(), left)));
    written_ += r.n;
    if (r.err || r.n == p.size()) return r;
    conn_->Abort();
    return {r.n, base::MakeError<base::net::OpError>("write", RemoteAddress(),
                                                     base::NewError(base::ErrnoText(ECONNRESET)), false)};
  }

  void Close() override { conn_->Close(); }
  std::string RemoteAddress() const override { return conn_->RemoteAddress(); }

 private:
  IOResult stall(const base::Context& ctx) {
    if (faults_.onStall) faults_.onStall();
    // Blocks until the context ends, so a context that never ends blocks the read forever. The
    // error counts as a timeout only when a deadline ended it, not a cancellation.
    ctx.WaitDone();
    conn_->Close();
    return {0, base::MakeError<base::net::OpError>("read", RemoteAddress(), ctx.Err(),
                                                   base::Is(ctx.Err(), base::DeadlineExceeded()))};
  }

  std::unique_ptr<Conn> conn_;
  const Faults faults_;
  std::atomic<size_t> read_{0};
  std::atomic<size_t> written_{0};
};

}  // namespace

base::Result<std::unique_ptr<base::net::Stream>> FaultDialer::Dial(const base::Context& ctx, std::string_view host,
                                                                   uint16_t port) {
  if (faults_.refuse) {
    return base::MakeError<base::net::OpError>("dial", std::string(host) + ":" + std::to_string(port),
                                               base::NewError(base::ErrnoText(ECONNREFUSED)), false);
  }
  auto conn = inner_.DialConn(ctx, host, port);
  if (!conn.ok()) return conn.error();
  return std::unique_ptr<base::net::Stream>(std::make_unique<FaultStream>(std::move(*conn), faults_));
}

}  // namespace netfaults
