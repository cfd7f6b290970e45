#include "base/net/net.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "base/fake_clock.h"
#include "testing/netfaults/fault_dialer.h"

namespace base::net::net_test {
namespace {

using namespace std::chrono_literals;

// A listener on loopback and the server side of one connection to it.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Stream> client;
  std::unique_ptr<Conn> server;
};

Pair connect(Dialer& dialer = DefaultDialer()) {
  Pair p;
  auto l = Listener::Listen("127.0.0.1", 0);
  EXPECT_TRUE(l.ok()) << l.error().Message();
  p.listener = std::move(*l);
  auto c = dialer.Dial(Context::Background(), "127.0.0.1", p.listener->Port());
  EXPECT_TRUE(c.ok()) << c.error().Message();
  p.client = std::move(*c);
  auto s = p.listener->Accept(Context::Background());
  EXPECT_TRUE(s.ok()) << s.error().Message();
  p.server = std::move(*s);
  return p;
}

Buffer pattern(size_t n) {
  Buffer b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

bool isNetError(const Error& err, bool timeout) {
  const auto* ne = As<NetError>(err);
  return ne != nullptr && ne->Timeout() == timeout;
}

TEST(NetTest, BytesGoBothWaysAndEndOfStreamIsReported) {
  Pair p = connect();
  const Buffer out = pattern(100000);
  std::thread writer([&] { EXPECT_FALSE(p.client->Write(Context::Background(), out).err); });
  Buffer in(out.size());
  IOResult r = ReadFull(Context::Background(), *p.server, in);
  writer.join();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(in, out);
  EXPECT_EQ(p.server->RemoteAddress().rfind("127.0.0.1:", 0), 0u);

  // The peer closes after half of what the reader wants: unexpected EOF, with what did arrive counted.
  ASSERT_FALSE(p.server->Write(Context::Background(), ByteView(out).first(10)).err);
  p.server->Close();
  Buffer want(20);
  r = ReadFull(Context::Background(), *p.client, want);
  EXPECT_EQ(r.n, 10u);
  EXPECT_TRUE(Is(r.err, ErrUnexpectedEOF())) << r.err.Message();
  r = ReadFull(Context::Background(), *p.client, want);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Is(r.err, ErrEOF())) << r.err.Message();
}

// A peer that sends half a message and then nothing is cut off when the read's deadline passes.
TEST(NetTest, PeerStallingMidMessageIsCutOffAtTheDeadline) {
  FakeClock clock;
  Pair p = connect();
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 30s);
  const Buffer message = pattern(20);
  ASSERT_FALSE(p.server->Write(Context::Background(), ByteView(message).first(10)).err);
  Buffer got(20);
  IOResult first = ReadFull(ctx, *p.client, std::span(got).first(10));
  ASSERT_FALSE(first.err);
  std::jthread deadline([&] { clock.Advance(30s); });
  IOResult rest = ReadFull(ctx, *p.client, std::span(got).subspan(10));
  EXPECT_EQ(rest.n, 0u);
  EXPECT_TRUE(Is(rest.err, DeadlineExceeded())) << rest.err.Message();
  EXPECT_TRUE(isNetError(rest.err, /*timeout=*/true)) << rest.err.Message();
  // The connection is finished: the rest of the message, had it come, must not be read as a new one.
  EXPECT_TRUE(Is(p.client->Read(Context::Background(), got).err, ErrClosed()));
  // And the peer sees it closed.
  EXPECT_TRUE(Is(p.server->Read(Context::Background(), got).err, ErrEOF()));
}

TEST(NetTest, CancelledContextEndsABlockedRead) {
  Pair p = connect();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] { cancel(); });
  Buffer b(16);
  IOResult r = p.client->Read(ctx, b);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Is(r.err, ContextCanceled())) << r.err.Message();
  EXPECT_TRUE(isNetError(r.err, /*timeout=*/false)) << r.err.Message();
  // A context that was cancelled before the call ends it at once too, for writes as well.
  Pair q = connect();
  EXPECT_TRUE(Is(q.client->Write(ctx, b).err, ContextCanceled()));
  EXPECT_TRUE(Is(q.server->Read(Context::Background(), b).err, ErrEOF()));
}

TEST(NetTest, ResetMidWriteIsANetworkError) {
  Pair p = connect();
  // The server takes a little, then leaves with unread data: the kernel answers with a reset.
  std::jthread server([&] {
    Buffer some(100);
    EXPECT_FALSE(ReadFull(Context::Background(), *p.server, some).err);
    p.server.reset();
  });
  const Buffer big(16 << 20, 0x5A);  // far more than the socket buffers hold
  IOResult r = p.client->Write(Context::Background(), big);
  EXPECT_LT(r.n, big.size());
  EXPECT_TRUE(isNetError(r.err, /*timeout=*/false)) << r.err.Message();
  EXPECT_EQ(As<OpError>(r.err)->Op(), "write");
}

TEST(NetTest, DialFailures) {
  uint16_t port;
  {
    auto l = Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    port = (*l)->Port();
  }
  auto refused = DefaultDialer().Dial(Context::Background(), "127.0.0.1", port);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(isNetError(refused.error(), false));
  EXPECT_NE(refused.error().Message().find("refused"), std::string::npos) << refused.error().Message();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = DefaultDialer().Dial(ctx, "127.0.0.1", port);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(Is(cancelled.error(), ContextCanceled()));

  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(Is((*l)->Accept(ctx).error(), ContextCanceled()));
  EXPECT_FALSE(Listener::Listen("not-an-address", 0).ok());
}

TEST(FaultDialerTest, RefusesResetsAndStalls) {
  netfaults::FaultDialer refusing(DefaultDialer(), {.refuse = true});
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  auto refused = refusing.Dial(Context::Background(), "127.0.0.1", (*l)->Port());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(isNetError(refused.error(), false));

  // Reset after 10 bytes: the write says how far it got, and the peer sees a reset, not a clean end.
  netfaults::FaultDialer resetting(DefaultDialer(), {.resetAfterWritten = 10});
  Pair r = connect(resetting);
  IOResult w = r.client->Write(Context::Background(), pattern(100));
  EXPECT_EQ(w.n, 10u);
  EXPECT_TRUE(isNetError(w.err, false)) << w.err.Message();
  Buffer got(100);
  IOResult seen = ReadFull(Context::Background(), *r.server, got);
  EXPECT_EQ(seen.n, 10u);
  EXPECT_TRUE(isNetError(seen.err, false)) << seen.err.Message();

  // Stall after 10 bytes although the peer sent 20: the reader waits until its deadline.
  FakeClock clock;
  std::latch stalled(1);
  netfaults::FaultDialer stalling(DefaultDialer(), {.stallAfterRead = 10, .onStall = [&] { stalled.count_down(); }});
  Pair s = connect(stalling);
  ASSERT_FALSE(s.server->Write(Context::Background(), pattern(20)).err);
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 5s);
  auto reading = std::async(std::launch::async, [&, ctx = ctx] {
    Buffer b(20);
    return ReadFull(ctx, *s.client, b);
  });
  stalled.wait();
  clock.Advance(5s);
  IOResult cut = reading.get();
  EXPECT_EQ(cut.n, 10u);
  EXPECT_TRUE(Is(cut.err, DeadlineExceeded())) << cut.err.Message();
}

}  // namespace
}  // namespace base::net::net_test
