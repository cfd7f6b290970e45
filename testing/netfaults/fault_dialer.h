#pragma once
// FaultDialer: wraps another dialer and injects the network faults that code which connects must survive: a
// refused connection, a connection reset once some bytes have been written, and a peer that stalls once some
// bytes have been read. Thread-safe (the streams it makes are as thread-safe as base::net::Conn).
#include <cstddef>
#include <functional>
#include <optional>

#include "base/net/net.h"

namespace netfaults {

struct Faults {
  // Every dial fails as a refused connection would.
  bool refuse = false;
  // After this many bytes written in total, the connection is reset (the peer sees a reset) and the write
  // fails with "connection reset by peer".
  std::optional<size_t> resetAfterWritten{};
  // After this many bytes read in total, reads deliver nothing more until their context ends, as if the peer
  // stopped sending mid-message; the read then fails like any read its context ends.
  std::optional<size_t> stallAfterRead{};
  // Called when a read begins to stall (lets a test move a fake clock only once the reader waits).
  std::function<void()> onStall{};
  // Called with the room each read offers (lets a test see how much a reader set aside before bytes came).
  std::function<void(size_t)> onRead{};
};

class FaultDialer final : public base::net::Dialer {
 public:
  FaultDialer(base::net::TcpDialer& inner, Faults faults) : inner_(inner), faults_(std::move(faults)) {}
  base::Result<std::unique_ptr<base::net::Stream>> Dial(const base::Context& ctx, std::string_view host,
                                                        uint16_t port) override;

 private:
  base::net::TcpDialer& inner_;
  const Faults faults_;
};

}  // namespace netfaults
