/*
 * Pins the exact texts that the driver and topology errors build from their optional fields, and
 * checks that wrapped causes stay reachable through the error chain. Several errors are changed
 * and rendered again, so each text has to follow the current fields.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/topology/errors.h"

namespace quarn::driver {
namespace {

TEST(DriverErrors, Texts) {
  Error noName;
  noName.Msg = "command failed";
  // With no Name the bracketed part is left out but its separating space stays, hence the leading
  // blank.
  EXPECT_EQ(noName.Message(), " command failed");
  Error named;
  named.Code = 13;
  named.Name = "Unauthorized";
  named.Msg = "not allowed";
  named.Wrapped = base::NewError("inner");
  // The cause follows after a colon. The numeric Code is not part of the text.
  EXPECT_EQ(named.Message(), "(Unauthorized) not allowed: inner");
  EXPECT_TRUE(base::Is(base::MakeError<Error>(named), named.Wrapped));

  WriteCommandError wce;
  WriteError we;
  we.Code = 11000;
  we.Msg = "dup";
  wce.WriteErrors = {we};
  // A write error without a Name shows its message alone, and an unset concern is printed as
  // <nil>.
  EXPECT_EQ(wce.Message(), "write command error: [{write errors: [{dup}]}, {<nil>}]");
  auto concern = std::make_shared<WriteConcernError>();
  concern->Name = "WriteConcernFailed";
  concern->Msg = "waiting";
  wce.WriteConcernError = concern;
  wce.WriteErrors.clear();
  EXPECT_EQ(wce.Message(), "write command error: [{write errors: []}, {(WriteConcernFailed) waiting}]");
  wce.Labels = {"RetryableWriteError"};
  EXPECT_TRUE(wce.HasErrorLabel("RetryableWriteError"));
  // Labels are compared exactly, including case.
  EXPECT_FALSE(wce.HasErrorLabel("retryableWriteError"));

  EXPECT_EQ(ErrDocumentTooLarge().Message(), "an inserted document is too large");
  // The error wraps the context's deadline error, so code that only checks for DeadlineExceeded
  // matches it too.
  EXPECT_TRUE(base::Is(ErrDeadlineWouldBeExceeded(), base::DeadlineExceeded()));
  EXPECT_EQ(ErrDeadlineWouldBeExceeded().Message(),
            "operation not sent to server, as Timeout would be exceeded: context deadline exceeded");
}

topology::ConnectionError Conn(std::string id, base::Error wrapped, bool init, std::string message) {
  topology::ConnectionError e;
  e.ConnectionID = std::move(id);
  e.Wrapped = std::move(wrapped);
  e.init = init;
  e.message = std::move(message);
  return e;
}

TEST(TopologyErrors, Texts) {
  using namespace topology;
  // A failed handshake shows the cause if there is one and the message otherwise. Outside a
  // handshake both are shown, joined by a colon when both are set.
  struct Case {
    ConnectionError e;
    const char* want;
  } cases[] = {
      {Conn("", base::NewError("EOF"), true, ""), "connection() error occurred during connection handshake: EOF"},
      {Conn("c1", nullptr, true, "x"), "connection(c1) error occurred during connection handshake: x"},
      {Conn("c1", nullptr, false, "reading"), "connection(c1) reading"},
      {Conn("c1", base::NewError("EOF"), false, ""), "connection(c1) EOF"},
      {Conn("c1", base::NewError("EOF"), false, "reading"), "connection(c1) reading: EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.Message(), c.want);
  // A null cause yields an empty list, not a list holding a null error.
  EXPECT_TRUE(cases[2].e.Unwrap().empty());

  ServerSelectionError sse;
  EXPECT_EQ(sse.Message(), "server selection error: current topology: { Type: Unknown, Servers: [] }");
  sse.Wrapped = ErrServerSelectionTimeout();
  sse.Desc.Kind = description::TopologyKind::Single;
  // The default server gets port 27017 added to its address. Each listed server is followed by a
  // comma and a space, even the last.
  sse.Desc.Servers = {description::NewDefaultServer("a")};
  EXPECT_EQ(sse.Message(),
            "server selection error: server selection timeout, current topology: { Type: Single, Servers: [{ Addr: "
            "a:27017, Type: Unknown }, ] }");

  WaitQueueTimeoutError w;
  w.maxPoolSize = 100;
  w.totalConnections = 5;
  w.availableConnections = 1;
  w.waitDuration = std::chrono::milliseconds(1500);
  EXPECT_EQ(w.Message(),
            "timed out while checking out a connection from connection pool; total connections: 5, maxPoolSize: 100, "
            "idle connections: 1, wait duration: 1.5s");
  // A cancellation as the cause changes the opening from "timed out" to "canceled" and puts the
  // cause before the counts.
  w.Wrapped = base::ContextCanceled();
  // Two connections are pinned by cursors and one by transactions. The share of other operations
  // is what remains of the total: 5 - 2 - 1 = 2.
  w.pinnedConnections = pinnedConnections{2, 1};
  w.waitDuration = std::chrono::nanoseconds(0);
  EXPECT_EQ(w.Message(),
            "canceled while checking out a connection from connection pool: context canceled; total connections: 5, "
            "maxPoolSize: 100, connections in use by cursors: 2, connections in use by transactions: 1, connections "
            "in use by other operations: 2, idle connections: 1, wait duration: 0s");
}

}  // namespace
}  // namespace quarn::driver
