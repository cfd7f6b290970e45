/*
 * Exercises the driver's connection and operation code over real sockets, from the first handshake
 * to retries, transactions, time-outs and hang-ups. Operation tests run a command through a Sim,
 * whose server hands out one reusable connection, and then check what the simulated server
 * recorded. Tests of broken or stalled replies work on a raw connection, against a small peer
 * thread defined here or through a dialer that injects faults. Fail points count down with the
 * commands they match, so the order of arming, executing and counting within a test matters. Cases
 * about elapsed time move a fake clock instead of sleeping.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <deque>
#include <functional>
#include <thread>

#include "base/fake_clock.h"
#include "base/net/net.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/executor/fakes.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/driver/topology/loopback_fixture.h"
#include "quarn-driver/elements.h"
#include "testing/netfaults/fault_dialer.h"

namespace quarn::driver::loopback_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::testing;
using quarnsim::server::ReceivedCommand;

// Arms the fail point by a direct call into the in-process server, so the set-up uses no
// connection and leaves the dial counts alone. With times = 1 the next command listed in
// failCommands fails and the one after it succeeds, which is what lets a single retry pass.
// ASSERT_TRUE leaves just this helper: if arming fails, the test is marked failed but its body
// still runs on.
void FailCommand(quarnsim::Server& sim, int times, std::vector<Buffer> data) {
  Buffer doc = Doc({Str("configureFailPoint", "failCommand"), SubDoc("mode", {I32("times", times)}),
                    Doc(data).empty() ? Buffer() : [&] {
                      Buffer b;
                      bsoncore::AppendDocumentElement(b, "data", Doc(data));
                      return b;
                    }()});
  quarnsim::server::CommandReply r = sim.failPoints().Configure(doc);
  ASSERT_TRUE(r.ok());
}

Buffer Names(std::string_view key, std::initializer_list<std::string_view> names) { return StrArr(key, names); }

// Writes the command element alone. The executor adds what belongs around it, such as $db, a
// session or a read preference, so the key lists checked below show what the executor contributed.
void Ping(bsoncore::Buffer& dst) { bsoncore::AppendInt32Element(dst, "ping", 1); }

TEST(Loopback, Handshake) {
  auto hello = std::make_shared<operation::Hello>();
  hello->AppName("loopback").Compressors({"zlib", "zstd"});
  // The two compressor lists do different jobs: the one on hello is what the handshake advertises,
  // the one in the connection option is what the connection picks from once the server has
  // answered.
  Sim s({}, {topology::WithCompressors({"zlib", "zstd"})}, hello);
  ASSERT_TRUE(s.Op(Ping).Execute(base::Context::Background()).ok());

  std::vector<ReceivedCommand> all = s.sim->record().Snapshot();
  // Must stop the test here if it fails, because all[0] and all[1] are indexed below: the
  // handshake comes first, then the ping.
  ASSERT_GE(all.size(), 2u);
  // The first message of a new connection is the legacy query form of the legacy name.
  EXPECT_EQ(all[0].name, "isMaster");
  EXPECT_TRUE(all[0].legacy);
  EXPECT_EQ(all[0].db, "admin");
  bsoncore::Document first(all[0].body);
  EXPECT_TRUE(first.Lookup("helloOk").Boolean());
  EXPECT_EQ(first.Lookup("compression").Array().String(), R"(["zlib","zstd"])");
  auto client = first.LookupErr("client");
  ASSERT_TRUE(client.ok());
  EXPECT_LE(client->Document().size(), 512u);
  EXPECT_EQ(client->Document().Lookup("application", "name").StringValue(), "loopback");
  // The server's answer is the connection's description; the ping went out compressed with the first shared
  // compressor of the client's list.
  EXPECT_TRUE(s.server->last->desc().HelloOK);
  EXPECT_EQ(s.server->last->compressor(), wiremessage::CompressorID::CompressorZLib);
  EXPECT_EQ(all[1].name, "ping");
  EXPECT_FALSE(all[1].legacy);
  EXPECT_TRUE(all[1].compressed);
  // The record shows the message after decompression, so the body has the same keys as an
  // uncompressed ping would.
  EXPECT_EQ(Keys(all[1].body), "ping,$db");

  // After helloOk the heartbeat says "hello" and goes as OP_MSG, uncompressed.
  operation::Hello heartbeat;
  // Going through the same deployment picks up the idle connection the ping handed back. That is
  // why the server's helloOk answer already applies to this hello, and why the dial count at the
  // end is still 1.
  heartbeat.Deployment(s.deployment);
  ASSERT_TRUE(heartbeat.Execute(base::Context::Background()).ok());
  std::vector<ReceivedCommand> hellos = s.sim->record().Named("hello");
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_FALSE(hellos[0].legacy);
  // The connection has zlib agreed by now and compressed the ping, so this shows that hello is
  // exempt by its command name and not for lack of a compressor.
  EXPECT_FALSE(hellos[0].compressed);
  EXPECT_EQ(heartbeat.Result("a:1").Kind, description::ServerKind::Standalone);
  EXPECT_EQ(s.server->dials, 1);
}

TEST(Loopback, HandshakeVariants) {
  // No compressors: the handshake still carries an empty list; a too-long application name leaves the
  // metadata out and the handshake still succeeds.
  auto hello = std::make_shared<operation::Hello>();
  // The name by itself, at 600 bytes, is over the 512 bytes that the Handshake test allows for the
  // whole client document, so dropping other fields could not make it fit.
  hello->AppName(std::string(600, 'x'));
  Sim s({}, {}, hello);
  ASSERT_TRUE(s.Op(Ping).Execute(base::Context::Background()).ok());
  std::vector<ReceivedCommand> recorded = s.sim->record().Snapshot();
  bsoncore::Document first(recorded[0].body);
  EXPECT_EQ(first.Lookup("compression").Array().String(), "[]");
  EXPECT_FALSE(first.LookupErr("client").ok());
  EXPECT_EQ(s.server->last->compressor(), wiremessage::CompressorID::CompressorNoOp);

  // A declared server API sends "hello" from the start, never the legacy form.
  auto apiHello = std::make_shared<operation::Hello>();
  // Declaring an API version changes the first message in two ways checked below: its name and
  // form, and the extra apiVersion field.
  apiHello->ServerAPI(ServerAPIOptions{"1", std::nullopt, std::nullopt});
  Sim api({}, {}, apiHello);
  ASSERT_TRUE(api.Op(Ping).Execute(base::Context::Background()).ok());
  ReceivedCommand h = api.sim->record().Snapshot()[0];
  EXPECT_EQ(h.name, "hello");
  EXPECT_FALSE(h.legacy);
  // A new connection's server is not known yet, and in a single topology that reads as primaryPreferred.
  EXPECT_EQ(Keys(h.body), "hello,helloOk,compression,client,apiVersion,$db,$readPreference");
}

TEST(Loopback, CommandAssembly) {
  // A replica-set primary is needed here: the test relies on sessions, transaction numbers and a
  // cluster time in the replies.
  quarnsim::StartOptions o;
  o.server.mode = quarnsim::server::Mode::kReplicaSetPrimary;
  Sim s(std::move(o));
  Sessions sessions;
  auto clock = std::make_shared<session::ClusterClock>();
  Operation op = s.Op([](bsoncore::Buffer& dst) { bsoncore::AppendStringElement(dst, "insert", "c"); });
  Buffer a = Doc({I32("_id", 1)}), b = Doc({I32("_id", 2)});
  // The documents refer to the buffers a and b, so both are kept in scope until Execute has
  // returned.
  std::vector<bsoncore::Document> docs{View(a), View(b)};
  op.Type = Type::Write;
  op.RetryMode = RetryMode::RetryOnce;
  // A transaction number is sent because three things come together: a write type, a retry mode
  // and a session. The ping further down has none of them, and its key list shows neither lsid nor
  // txnNumber.
  op.Client = sessions.New();
  op.Clock = clock;
  op.WriteConcern = writeconcern::W1();
  op.Batches = std::make_shared<Batches>(Batches{"documents", docs, {}, std::nullopt});
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  // The reply's cluster time reached the clock; the next command carries it.
  EXPECT_FALSE(clock->GetClusterTime().empty());
  Operation ping = s.Op(Ping);
  ping.Clock = clock;
  ping.ReadConcern = readconcern::Majority();
  ASSERT_TRUE(ping.Execute(base::Context::Background()).ok());

  std::vector<ReceivedCommand> inserts = s.sim->record().Named("insert");
  ASSERT_EQ(inserts.size(), 1u);
  // There is no $clusterTime here since the clock was still empty when the insert was built; it
  // was this insert's reply that filled it. The documents are missing from the keys because they
  // travel as a separate document sequence, checked just below.
  EXPECT_EQ(Keys(inserts[0].body), "insert,writeConcern,lsid,txnNumber,$db");
  EXPECT_EQ(inserts[0].db, "db");
  ASSERT_EQ(inserts[0].sequences.size(), 1u);
  EXPECT_EQ(inserts[0].sequences[0].first, "documents");
  EXPECT_EQ(inserts[0].sequences[0].second.size(), 2u);
  std::vector<ReceivedCommand> pings = s.sim->record().Named("ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(Keys(pings[0].body), "ping,readConcern,$clusterTime,$db,$readPreference");
  EXPECT_EQ(bsoncore::Document(pings[0].body).Lookup("$readPreference").Document().String(),
            R"({"mode": "primaryPreferred"})");
}

TEST(Loopback, RetryableReadsAndWrites) {
  quarnsim::StartOptions o;
  o.server.mode = quarnsim::server::Mode::kReplicaSetPrimary;
  Sim s(std::move(o));
  Sessions sessions;
  // A read whose connection is closed under it is retried once, on a new connection.
  FailCommand(*s.sim, 1, {Names("failCommands", {"ping"}), Bool("closeConnection", true)});
  // The armed failure is used up by the first ping, so the retry succeeds. That gives two recorded
  // pings and two dials: one for the original connection, and one because the closed connection
  // cannot be checked out again.
  Operation read = s.Op(Ping);
  read.Type = Type::Read;
  read.RetryMode = RetryMode::RetryOnce;
  ASSERT_TRUE(read.Execute(base::Context::Background()).ok());
  EXPECT_EQ(s.sim->record().Named("ping").size(), 2u);
  EXPECT_EQ(s.server->dials, 2);

  // Twice in a row: the second failure is returned, labelled as a network error.
  FailCommand(*s.sim, 2, {Names("failCommands", {"ping"}), Bool("closeConnection", true)});
  // The count of 2 covers the first attempt and its retry. Since RetryOnce permits no third
  // attempt, the caller sees the second failure although a further ping would have succeeded.
  base::Status st = read.Execute(base::Context::Background());
  ASSERT_FALSE(st.ok());
  // The pointer looks into the error held by st, so it must not be used after st is assigned
  // again; e is fetched anew after the later write.
  const Error* e = base::As<Error>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->HasErrorLabel(NetworkError));
  // The driver's error wraps the connection's own error, and the lookup by type finds both in the
  // same chain. Callers can therefore test for the label or for the underlying cause.
  EXPECT_NE(base::As<topology::ConnectionError>(st.error()), nullptr);

  // A retryable write keeps its transaction number across the retry.
  s.sim->record().Clear();
  // Servers of this wire version label retryable write errors themselves.
  FailCommand(*s.sim, 1,
              {Names("failCommands", {"insert"}), I32("errorCode", 91), Names("errorLabels", {"RetryableWriteError"})});
  Buffer d = Doc({I32("_id", 7)});
  std::vector<bsoncore::Document> docs{View(d)};
  Operation write = s.Op([](bsoncore::Buffer& dst) { bsoncore::AppendStringElement(dst, "insert", "c"); });
  write.Type = Type::Write;
  write.RetryMode = RetryMode::RetryOnce;
  // The session supplies the transaction number by which a server can recognise the second attempt
  // as the same write. A new number on the retry would make it a different write, which could then
  // be applied twice.
  write.Client = sessions.New();
  write.Batches = std::make_shared<Batches>(Batches{"documents", docs, {}, std::nullopt});
  st = write.Execute(base::Context::Background());
  ASSERT_TRUE(st.ok()) << st.error().Message();
  std::vector<ReceivedCommand> inserts = s.sim->record().Named("insert");
  // The record was cleared above, so these two are the failed attempt and its retry, in that
  // order.
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(bsoncore::Document(inserts[0].body).Lookup("txnNumber").Int64(),
            bsoncore::Document(inserts[1].body).Lookup("txnNumber").Int64());

  // NoWritesPerformed on the retry: the first, indefinite error is reported, never success.
  FailCommand(*s.sim, 2,
              {Names("failCommands", {"insert"}), I32("errorCode", 91),
               Names("errorLabels", {"RetryableWriteError", "NoWritesPerformed"})});
  // Gives the second execution a full batch of its own, whatever the first run did to the shared
  // Batches object it was given.
  write.Batches = std::make_shared<Batches>(Batches{"documents", docs, {}, std::nullopt});
  st = write.Execute(base::Context::Background());
  ASSERT_FALSE(st.ok());
  e = base::As<Error>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 91);
  EXPECT_TRUE(e->HasErrorLabel(RetryableWriteError));
}

// Stands in for real credentials: both calls succeed without talking to the server, and the count
// of Reauth calls is what the test reads. The simulated server asks for re-authentication through
// a fail point, so no state has to change for the next attempt to pass.
class CountingAuth final : public Authenticator {
 public:
  base::Status Auth(const base::Context&, AuthConfig&) override { return nullptr; }
  base::Status Reauth(const base::Context&, AuthConfig&) override {
    ++calls;
    return nullptr;
  }
  int calls = 0;
};

TEST(Loopback, ReauthenticationBoundedToOnePerOperation) {
  Sim s;
  auto auth = std::make_shared<CountingAuth>();
  // Here the first ping gets error 391, the executor calls Reauth and sends the ping again, and
  // that one succeeds as the single failure is spent. This accounts for the first two of the four
  // pings counted at the end.
  FailCommand(*s.sim, 1, {Names("failCommands", {"ping"}), I32("errorCode", 391)});
  Operation op = s.Op(Ping);
  op.Authenticator = auth;
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  EXPECT_EQ(auth->calls, 1);

  // Five failures are more than the operation may use. The ping fails, Reauth runs, the second
  // ping fails with 391 as well, and that error is returned, leaving three failures unspent.
  // Without the bound the operation would go on to a success after five rounds and the call count
  // would be 6.
  FailCommand(*s.sim, 5, {Names("failCommands", {"ping"}), I32("errorCode", 391)});
  base::Status st = op.Execute(base::Context::Background());
  EXPECT_EQ(auth->calls, 2);  // one more for this call, not one per 391
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(base::As<Error>(st.error())->Code, 391);
  EXPECT_EQ(s.sim->record().Named("ping").size(), 4u);
}

TEST(Loopback, TransactionStateMachine) {
  quarnsim::StartOptions o;
  o.server.mode = quarnsim::server::Mode::kReplicaSetPrimary;
  // The transaction-ending commands, answered as a server that keeps the transaction would.
  o.registerCommands = [](quarnsim::server::CommandTable& t, quarnsim::server::ServerState&) {
    // Answers success without touching the server's state. The state under test is the one kept by
    // the client session, so the server has no part in moving it.
    auto ok = [](quarnsim::server::CommandContext&, const quarnsim::server::CommandRequest&) {
      return quarnsim::server::CommandReply::Success({});
    };
    // With adminOnly set the command has to be sent to the admin database, which is why the end
    // helper below passes "admin" to Op.
    t.Register({.name = "commitTransaction", .handler = ok, .requiresAuth = false, .adminOnly = true});
    t.Register({.name = "abortTransaction", .handler = ok, .requiresAuth = false, .adminOnly = true});
  };
  Sim s(std::move(o));
  Sessions sessions;
  auto c = sessions.New(false);
  // Builds a new operation on each call and reads the session's current write concern at that
  // moment. It therefore has to be called after the step that may have changed the write concern,
  // and after the Committing or Aborting flag is set for the execution that follows.
  auto end = [&](const char* name) {
    Operation op = s.Op([name](bsoncore::Buffer& dst) { bsoncore::AppendInt32Element(dst, name, 1); }, "admin");
    op.Client = c;
    op.Type = Type::Write;
    op.RetryMode = RetryMode::RetryOnce;
    op.WriteConcern = c->CurrentWc;
    return op;
  };
  // A deque leaves its existing elements where they are when another is pushed at the end.
  // Documents and lists handed to earlier operations thus keep pointing at live storage, which a
  // growing vector would not guarantee.
  std::deque<Buffer> stored;
  std::deque<std::vector<bsoncore::Document>> views;
  auto insert = [&] {
    // The size is read before the push, so the three inserts of this test get the ids 0, 1 and 2.
    stored.push_back(Doc({I32("_id", static_cast<int32_t>(stored.size()))}));
    views.push_back({View(stored.back())});
    Operation op = s.Op([](bsoncore::Buffer& dst) { bsoncore::AppendStringElement(dst, "insert", "c"); });
    op.Client = c;
    op.Type = Type::Write;
    op.Batches = std::make_shared<Batches>(Batches{"documents", views.back(), {}, std::nullopt});
    return op;
  };

  // Starting a transaction is a matter for the session alone. The server learns of it from the
  // first insert, which carries startTransaction; the second insert leaves that field out.
  ASSERT_TRUE(c->StartTransaction(nullptr).ok());
  base::Status st = insert().Execute(base::Context::Background());
  ASSERT_TRUE(st.ok()) << st.error().Message();
  st = insert().Execute(base::Context::Background());
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(c->TransactionState, session::TransactionState::InProgress);
  // The commit command runs while the session says it is committing; the state moves once it is through.
  // The first attempt fails with a retryable error: retried once, with the majority write concern.
  FailCommand(*s.sim, 1,
              {Names("failCommands", {"commitTransaction"}), I32("errorCode", 91),
               Names("errorLabels", {"RetryableWriteError"})});
  // The flag covers the time the command is under way, and CommitTransaction is called after the
  // command has succeeded. The same sequence of flag on, execute, flag off, state change is
  // followed for the repeated commit and for the abort.
  c->Committing = true;
  st = end("commitTransaction").Execute(base::Context::Background());
  ASSERT_TRUE(st.ok()) << st.error().Message();
  c->Committing = false;
  ASSERT_TRUE(c->CommitTransaction().ok());
  // Commit again (a repeated commit) after it succeeded.
  c->RetryingCommit = true;
  // RetryingCommit is set before this operation is built and run, as the commit must go out
  // differently the second time: the third recorded commit has a writeConcern field, which the
  // very first one lacks.
  c->Committing = true;
  ASSERT_TRUE(end("commitTransaction").Execute(base::Context::Background()).ok());
  c->Committing = false;
  ASSERT_TRUE(c->CommitTransaction().ok());
  c->RetryingCommit = false;
  EXPECT_EQ(c->TransactionState, session::TransactionState::Committed);

  // A second transaction, aborted.
  ASSERT_TRUE(c->StartTransaction(nullptr).ok());
  ASSERT_TRUE(insert().Execute(base::Context::Background()).ok());
  c->Aborting = true;
  ASSERT_TRUE(end("abortTransaction").Execute(base::Context::Background()).ok());
  c->Aborting = false;
  ASSERT_TRUE(c->AbortTransaction().ok());
  // Abort twice is refused without a round trip.
  EXPECT_EQ(c->AbortTransaction().error(), session::ErrAbortTwice());

  std::vector<ReceivedCommand> inserts = s.sim->record().Named("insert");
  std::vector<ReceivedCommand> commits = s.sim->record().Named("commitTransaction");
  std::vector<ReceivedCommand> aborts = s.sim->record().Named("abortTransaction");
  ASSERT_EQ(inserts.size(), 3u);
  // The three commits are the one failed by the fail point, its automatic retry, and the repeated
  // commit requested through RetryingCommit.
  ASSERT_EQ(commits.size(), 3u);
  ASSERT_EQ(aborts.size(), 1u);
  // The fields that place a command in a transaction are lsid, txnNumber and autocommit;
  // startTransaction marks the first command. No $clusterTime is there yet because no reply has
  // arrived.
  EXPECT_EQ(Keys(inserts[0].body), "insert,lsid,txnNumber,startTransaction,autocommit,$db");
  // Later commands gossip the cluster time the first reply brought.
  EXPECT_EQ(Keys(inserts[1].body), "insert,lsid,txnNumber,autocommit,$clusterTime,$db");
  EXPECT_EQ(Keys(commits[0].body), "commitTransaction,lsid,txnNumber,autocommit,$clusterTime,$db");
  // The retry of the failed commit carries the majority write concern with the 10-second default.
  EXPECT_EQ(bsoncore::Document(commits[1].body).Lookup("writeConcern").Document().String(),
            R"({"w": "majority","wtimeout": {"$numberLong":"10000"}})");
  EXPECT_EQ(Keys(commits[2].body), "commitTransaction,writeConcern,lsid,txnNumber,autocommit,$clusterTime,$db");
  int64_t first = bsoncore::Document(inserts[0].body).Lookup("txnNumber").Int64();
  // A retried or repeated commit must name the transaction it first tried to commit. If the first
  // transaction has number 1, the commits carry 1, 1 and 1, while the third insert and the abort
  // carry 2.
  for (const auto& cmd : commits) EXPECT_EQ(bsoncore::Document(cmd.body).Lookup("txnNumber").Int64(), first);
  EXPECT_EQ(bsoncore::Document(inserts[2].body).Lookup("txnNumber").Int64(), first + 1);
  EXPECT_EQ(bsoncore::Document(aborts[0].body).Lookup("txnNumber").Int64(), first + 1);
  EXPECT_EQ(c->TransactionState, session::TransactionState::Aborted);
}

TEST(Loopback, CancellationInterruptsABlockedRead) {
  quarnsim::StartOptions o;
  auto sim = std::move(quarnsim::Server::Start(std::move(o))).value();
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  netfaults::Faults faults;
  // Read the handshake reply in full, then stall in the next reply; the stall cancels the caller.
  faults.stallAfterRead = 0;
  // Recorded separately from the error so that the test can tell the cancellation came from the
  // stall hook, in the middle of the read, and not from somewhere earlier.
  std::atomic<bool> stalled{false};
  faults.onStall = [&] {
    stalled = true;
    ctx.cancel();
  };
  auto dialer = std::make_shared<netfaults::FaultDialer>(base::net::DefaultDialer(), faults);
  auto conn = topology::connection::newConnection(sim->address(), {topology::WithDialer(dialer)});
  // Connects with a background context, so the later cancel affects the read alone. No handshaker
  // is configured, so no messages are exchanged at this point and the first reply bytes on this
  // connection belong to the ping.
  ASSERT_TRUE(conn->connect(base::Context::Background()).ok());
  Buffer ping = Doc({I32("ping", 1), Str("$db", "admin")});
  Buffer msg;
  // The total length is unknown until the body is in place, so the header is started with its
  // position kept in pos and UpdateLength fills the length in at the end. Bytes appended after
  // that call would not be counted, and the peer would misread the stream.
  size_t pos = wiremessage::AppendHeaderStart(msg, 77, 0, wiremessage::OpCode::OpMsg);
  wiremessage::AppendMsgFlags(msg, 0);
  wiremessage::AppendMsgSectionType(msg, wiremessage::SectionType::SingleDocument);
  msg.insert(msg.end(), ping.begin(), ping.end());
  wiremessage::UpdateLength(msg, pos);
  ASSERT_TRUE(conn->writeWireMessage(ctx.ctx, msg).ok());
  base::Result<base::Buffer> r = conn->readWireMessage(ctx.ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(stalled);
  EXPECT_TRUE(base::Is(r.error(), base::ContextCanceled()));
  EXPECT_EQ(r.error().Message(), "connection(" + conn->ID() + ") incomplete read of message header: context canceled");
  // A reply to the ping may still be on its way. After a plain cancellation the connection is
  // closed, so that this reply cannot be taken for the answer to a later request; a client-side
  // time-out is treated differently, see ConnectionDeadlines.
  EXPECT_TRUE(conn->closed());
}

// A peer that answers every message with the bytes a test gives it.
class LyingPeer {
 public:
  // The port is opened before the thread starts, so address() can be used as soon as the
  // constructor returns, and a client may connect before the thread has reached Accept.
  explicit LyingPeer(std::function<Buffer(int32_t requestID)> answer) : answer_(std::move(answer)) {
    listener_ = std::move(base::net::Listener::Listen("127.0.0.1", 0)).value();
    thread_ = std::jthread([this] { serve(); });
  }
  // Cancelling comes first so that a thread blocked in Accept, ReadFull or Write returns. The
  // thread is joined afterwards, when the members are destroyed.
  ~LyingPeer() {
    stop_.cancel();
    listener_->Close();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }

 private:
  void serve() {
    // The outer loop takes one connection at a time and the inner loop answers its messages. A
    // read or write error, for instance when the client closes, ends the inner loop and drops the
    // connection; a failing Accept, as on shutdown, ends the thread.
    for (;;) {
      auto accepted = listener_->Accept(stop_.ctx);
      if (!accepted.ok()) return;
      std::unique_ptr<base::net::Conn> c = std::move(accepted).value();
      for (;;) {
        uint8_t head[16];
        if (base::net::ReadFull(stop_.ctx, *c, head).err) break;
        int32_t len = base::LoadLE<int32_t>(head);
        // The length counts the 16-byte header already read, so a message of 50 bytes leaves 34 to
        // read. Lengths below 16 are clamped to an empty rest, since a negative value converted to
        // size_t would ask for a huge buffer.
        Buffer rest(static_cast<size_t>(std::max(0, len - 16)));
        if (base::net::ReadFull(stop_.ctx, *c, rest).err) break;
        // The request ID sits at offset 4, after the length. A correct reply has to name it as its
        // responseTo, so the answer function gets it as its argument.
        Buffer out = answer_(base::LoadLE<int32_t>(head + 4));
        if (c->Write(stop_.ctx, out).err) break;
      }
    }
  }
  std::function<Buffer(int32_t)> answer_;
  std::unique_ptr<base::net::Listener> listener_;
  base::CancelableContext stop_ = base::WithCancel(base::Context::Background());
  // Declared last, so it is destroyed first: the jthread joins while the answer function, the
  // listener and the stop context that serve() uses still exist.
  std::jthread thread_;
};

// Runs one operation against each kind of malformed reply and expects an error that names the
// problem. No handshaker is set, so connect exchanges no messages and the false answer is the
// reply to the operation itself.
TEST(Loopback, LyingPeers) {
  Buffer ok = Doc({I32("ok", 1)});
  auto msgReply = [&](int32_t responseTo, const Buffer& body) {
    Buffer out;
    size_t pos = wiremessage::AppendHeaderStart(out, 9, responseTo, wiremessage::OpCode::OpMsg);
    wiremessage::AppendMsgFlags(out, 0);
    wiremessage::AppendMsgSectionType(out, wiremessage::SectionType::SingleDocument);
    out.insert(out.end(), body.begin(), body.end());
    wiremessage::UpdateLength(out, pos);
    return out;
  };
  struct Case {
    const char* name;
    std::function<Buffer(int32_t)> answer;
    std::string err;
  } cases[] = {
      {"oversized length",
       [](int32_t) {
         Buffer b(4);
         // Four bytes are sent and nothing after them, so the reader has to reject the message on
         // the length alone; waiting for the body would hang the test.
         base::StoreLE<int32_t>(b.data(), 48000001);
         return b;
       },
       "length of read message too large"},
      {"length below 4",
       [](int32_t) {
         Buffer b(4);
         // The length field counts itself, so a value below 4 cannot be right and would give a
         // negative remainder to read.
         base::StoreLE<int32_t>(b.data(), 3);
         return b;
       },
       "malformed message length: 3"},
      {"short message",
       [](int32_t) {
         Buffer b(10, 0);
         // The length is consistent with the ten bytes sent, so the read itself completes. The
         // failure comes later, when these bytes are too few for a 16-byte header.
         base::StoreLE<int32_t>(b.data(), 10);
         return b;
       },
       "malformed wire message: insufficient bytes"},
      {"reply to another request", [&](int32_t id) { return msgReply(id + 1, ok); }, "unexpected reply"},
      {"compressed size mismatch",
       [&](int32_t id) {
         wiremessage::CompressionOpts opts;
         opts.Compressor = wiremessage::CompressorID::CompressorZLib;
         Buffer c = std::move(wiremessage::CompressWireMessage(msgReply(id, ok), opts)).value();
         // In a compressed message the 16-byte header is followed by the 4-byte original opcode,
         // so offset 20 holds the declared uncompressed size. Adding 3 leaves the compressed data
         // intact and makes the declared size disagree with what it unpacks to.
         base::StoreLE<int32_t>(c.data() + 20, base::LoadLE<int32_t>(c.data() + 20) + 3);
         return c;
       },
       "zlib"},
  };
  for (const Case& c : cases) {
    LyingPeer peer(c.answer);
    auto conn = topology::connection::newConnection(peer.address(), {});
    ASSERT_TRUE(conn->connect(base::Context::Background()).ok()) << c.name;
    auto handle = std::make_shared<topology::Connection>(conn, nullptr);
    // Binds the operation to this one connection, so the closed() check below looks at the very
    // connection that received the bad reply.
    auto deployment = std::make_shared<SingleConnectionDeployment>(handle);
    Operation op;
    op.Database = "admin";
    op.Deployment = deployment;
    op.CommandFn = [](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
      bsoncore::AppendInt32Element(dst, "ping", 1);
      return nullptr;
    };
    base::Status st = op.Execute(base::Context::Background());
    ASSERT_FALSE(st.ok()) << c.name;
    // Searches for a part of the text because the full message also holds wrapping that differs
    // from case to case, such as the connection's ID.
    EXPECT_NE(st.error().Message().find(c.err), std::string::npos) << c.name << ": " << st.error().Message();
    // The stream is out of step or its reply unreadable: that connection is closed.
    EXPECT_TRUE(conn->closed()) << c.name;
  }
}

}  // namespace
}  // namespace quarn::driver::loopback_test

namespace quarn::driver::loopback_test {
namespace {

using namespace quarn::driver::testing;

// Follows the handle's pin count through a full life. Pinning to cursor and transaction makes two
// pins; one unpin leaves one, so Close keeps the connection checked out; the second unpin leaves
// none, and the next Close hands it back and runs the release callback once.
TEST(ConnectionHandle, PinningAndRelease) {
  Sim s;
  auto conn = topology::connection::newConnection(s.sim->address(), {});
  ASSERT_TRUE(conn->connect(base::Context::Background()).ok());
  // Makes the fixture's server act as the pool, so that pins show up in its counters and closing
  // the handle reaches its checkIn.
  conn->pool = s.server.get();
  int serverReleases = 0;
  auto handle = std::make_shared<topology::Connection>(conn, [&] { ++serverReleases; });

  EXPECT_EQ(handle->UnpinFromCursor().error().Message(),
            "attempted to unpin a connection from a cursor, but the connection is not pinned by any resources");
  ASSERT_TRUE(handle->PinToCursor().ok());
  ASSERT_TRUE(handle->PinToTransaction().ok());
  EXPECT_EQ(s.server->cursorPins, 1);  // only the first pin counts, as a cursor connection
  EXPECT_EQ(s.server->transactionPins, 0);
  ASSERT_TRUE(handle->UnpinFromTransaction().ok());
  ASSERT_TRUE(handle->Close().ok());  // still pinned to the cursor: stays checked out
  EXPECT_TRUE(handle->Alive());
  ASSERT_TRUE(handle->UnpinFromCursor().ok());
  ASSERT_TRUE(handle->Close().ok());
  EXPECT_FALSE(handle->Alive());
  EXPECT_EQ(s.server->cursorPins, 0);
  EXPECT_EQ(serverReleases, 1);
  ASSERT_TRUE(handle->Close().ok());  // twice: nothing more
  EXPECT_EQ(serverReleases, 1);

  // A handle that has given up its connection still answers: placeholders for ID and address, an
  // error for reads, writes and new pins. Unpinning it is a harmless success, unlike unpinning a
  // live handle with no pins, which failed at the start.
  EXPECT_EQ(handle->ID(), "<closed>");
  EXPECT_EQ(handle->Address().Text(), "0.0.0.0");
  EXPECT_EQ(handle->WriteWireMessage(base::Context::Background(), {}).error(), topology::ErrConnectionClosed());
  EXPECT_EQ(handle->ReadWireMessage(base::Context::Background()).error().Message(),
            "connection(<closed>) connection is closed");
  EXPECT_EQ(handle->PinToTransaction().error().Message(),
            "attempted to pin a connection for a transaction, but the connection has already been returned to the "
            "pool");
  EXPECT_TRUE(handle->UnpinFromCursor().ok());

  // Expire releases a pinned handle and closes its connection.
  auto again = std::make_shared<topology::Connection>(conn, nullptr);
  // The first handle's Close checked the connection in while it was still open, so a second handle
  // can be put over the same connection.
  ASSERT_TRUE(again->PinToCursor().ok());
  ASSERT_TRUE(again->Expire().ok());
  EXPECT_FALSE(again->Alive());
  EXPECT_TRUE(conn->closed());
  // Expire has to undo the cursor pin in the pool's count as well; otherwise the count would stay
  // at 1 for a connection that no longer exists.
  EXPECT_EQ(s.server->cursorPins, 0);
}

TEST(ConnectionHandle, Compression) {
  auto hello = std::make_shared<operation::Hello>();
  hello->Compressors({"zstd"});
  Sim s({}, {topology::WithCompressors({"zstd"})}, hello);
  auto conn = topology::connection::newConnection(s.sim->address(), {});
  ASSERT_TRUE(conn->connect(base::Context::Background()).ok());
  topology::Connection plain(conn, nullptr);
  bsoncore::Buffer src = {1, 2, 3};
  // With no compressor agreed, the message is appended unchanged to the destination passed in: {9}
  // and {1, 2, 3} give {9, 1, 2, 3}. What the destination already holds is kept.
  auto copied = plain.CompressWireMessage(src, {9});
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, (bsoncore::Buffer{9, 1, 2, 3}));

  ASSERT_TRUE(s.Op(Ping).Execute(base::Context::Background()).ok());  // a handshaken, compressing connection
  ASSERT_EQ(s.server->last->compressor(), wiremessage::CompressorID::CompressorZstd);
  topology::Connection zstd(s.server->last, nullptr);
  // Compression keeps the 16-byte header apart from the data it compresses, so 15 bytes, one short
  // of a header, must give an error and not an access past the end.
  EXPECT_EQ(zstd.CompressWireMessage(bsoncore::Buffer(15, 0), {}).error().Message(),
            "wiremessage is too short to compress, less than 16 bytes");
  (void)zstd.Expire();
}

TEST(ConnectionHandle, ConnectFailuresAndStates) {
  // Nothing listens on the port: a handshake-flagged error with no id, the connection disconnected.
  auto listener = std::move(base::net::Listener::Listen("127.0.0.1", 0)).value();
  std::string addr = "127.0.0.1:" + std::to_string(listener->Port());
  listener->Close();
  listener.reset();
  auto conn = topology::connection::newConnection(addr, {});
  base::Status st = conn->connect(base::Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("connection() error occurred during connection handshake: ", 0), 0u)
      << st.error().Message();
  EXPECT_TRUE(conn->closed());
  // A second connect does nothing and reports success.
  EXPECT_TRUE(conn->connect(base::Context::Background()).ok());
  EXPECT_EQ(conn->writeWireMessage(base::Context::Background(), {}).error().Message(),
            "connection(" + conn->ID() + ") connection is closed");

  // close on a connection not yet connected changes nothing.
  auto fresh = topology::connection::newConnection("Localhost", {});
  fresh->close();
  EXPECT_FALSE(fresh->closed());
  // The host is put in lower case and the default port added. Comparing the start of the ID is
  // enough, because the number after the bracket differs from connection to connection.
  EXPECT_EQ(fresh->ID().rfind("localhost:27017[-", 0), 0u);
}

TEST(ConnectionHandle, IdleDeadline) {
  base::FakeClock clock;
  auto none = topology::connection::newConnection("a:1", {topology::WithClock(&clock)});
  // Without an idle timeout, bumping sets no deadline, so even an hour later the connection does
  // not count as expired.
  none->bumpIdleDeadline();
  clock.Advance(std::chrono::hours(1));
  EXPECT_FALSE(none->idleTimeoutExpired());
  auto c = topology::connection::newConnection(
      "a:1", {topology::WithClock(&clock), topology::WithIdleTimeout(std::chrono::seconds(10))});
  EXPECT_FALSE(c->idleTimeoutExpired());  // no deadline stored yet
  // The deadline is counted from this call, not from when the connection was created: now plus ten
  // seconds. At exactly ten seconds it still holds, and one nanosecond later it has passed.
  c->bumpIdleDeadline();
  clock.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(c->idleTimeoutExpired());  // strictly after
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(c->idleTimeoutExpired());
}

}  // namespace
}  // namespace quarn::driver::loopback_test

namespace quarn::driver::loopback_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::testing;

// Builds a complete uncompressed ping for tests that write to a raw connection. No executor is
// involved there, so $db has to be put into the body by hand.
Buffer PingMessage(int32_t requestID) {
  Buffer body = Doc({I32("ping", 1), Str("$db", "admin")});
  Buffer msg;
  size_t pos = wiremessage::AppendHeaderStart(msg, requestID, 0, wiremessage::OpCode::OpMsg);
  wiremessage::AppendMsgFlags(msg, 0);
  wiremessage::AppendMsgSectionType(msg, wiremessage::SectionType::SingleDocument);
  msg.insert(msg.end(), body.begin(), body.end());
  wiremessage::UpdateLength(msg, pos);
  return msg;
}

// Compares two sources of a five-second limit. When the connection's read timeout expires, the
// connection is closed. When the caller's client-side limit expires, it stays open if the number
// of owed bytes can be told, so that the rest of the reply can be read off and the connection used
// again.
TEST(ConnectionDeadlines, ReadTimeoutAndClientSideTimeouts) {
  auto sim = std::move(quarnsim::Server::Start({})).value();
  const std::string header = "incomplete read of message header";
  const std::string body = "incomplete read of full message";
  struct Case {
    const char* name;
    bool csot;         // the deadline comes from a client-side time-out context instead of the read timeout
    size_t stallAfter;  // bytes of the reply that arrive before the peer stops sending
    std::string message;
    bool stayOpen;  // for the pool to drain what is still owed
    // Empty when nothing is left to drain, true when the whole reply is still owed, which
    // awaitRemainingBytes reports as 0, and false when the length is known and a positive number
    // of bytes remains.
    std::optional<bool> owesWholeMessage;
  } cases[] = {
      {"read timeout before the reply", false, 0, header, false, std::nullopt},
      {"client-side time-out before the reply", true, 0, header, true, true},
      // Part of the length field came: what is owed cannot be told, so the connection cannot be drained.
      {"client-side time-out in the length field", true, 2, header, false, std::nullopt},
      {"read timeout in the body", false, 30, body, false, std::nullopt},
      {"client-side time-out in the body", true, 30, body, true, false},
  };
  for (const Case& c : cases) {
    base::FakeClock clock;
    netfaults::Faults faults;
    faults.stallAfterRead = c.stallAfter;
    // Time stands still until the given number of reply bytes has arrived, then jumps six seconds,
    // past either five-second limit. The stall point thus decides which part of the read is
    // interrupted, whatever the speed of the machine.
    faults.onStall = [&] { clock.Advance(std::chrono::seconds(6)); };
    auto dialer = std::make_shared<netfaults::FaultDialer>(base::net::DefaultDialer(), faults);
    std::vector<topology::ConnectionOption> opts = {topology::WithDialer(dialer)};
    if (!c.csot) opts.push_back(topology::WithReadTimeout(std::chrono::seconds(5)));
    auto conn = topology::connection::newConnection(sim->address(), opts);
    // The fake clock reaches the connection through the context, as no clock option is passed;
    // both the read timeout and the context's deadline have to be measured on it.
    base::Context root = base::Context::Background(clock);
    ASSERT_TRUE(conn->connect(root).ok());
    base::CancelableContext dl = base::WithTimeout(root, std::chrono::seconds(5));
    // In the read-timeout cases the context has no deadline at all, so the connection's own limit
    // is the one thing that can end the read.
    base::Context ctx = c.csot ? internal::csot::MakeTimeoutContext(dl.ctx, {}).ctx : root;
    ASSERT_TRUE(conn->writeWireMessage(ctx, PingMessage(5)).ok());
    base::Result<base::Buffer> r = conn->readWireMessage(ctx);
    ASSERT_FALSE(r.ok()) << c.name;
    std::string prefix = "connection(" + conn->ID() + ") " + c.message + ": ";
    EXPECT_EQ(r.error().Message().rfind(prefix, 0), 0u) << c.name << ": " << r.error().Message();
    EXPECT_EQ(conn->closed(), !c.stayOpen) << c.name;
    if (c.csot) {
      // The caller's deadline: reported as deadline exceeded.
      EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded())) << c.name;
      EXPECT_EQ(r.error().Message().rfind(prefix + "context deadline exceeded: ", 0), 0u) << r.error().Message();
    }
    if (!c.owesWholeMessage) {
      EXPECT_FALSE(conn->awaitRemainingBytes()) << c.name;
    } else if (*c.owesWholeMessage) {
      // Zero is a value here and differs from an empty optional: not even the length field has
      // come, so the amount is unknown but the stream still stands at the start of a message and
      // can be drained.
      EXPECT_EQ(conn->awaitRemainingBytes(), 0) << c.name;
    } else {
      ASSERT_TRUE(conn->awaitRemainingBytes()) << c.name;
      // With 30 bytes received, the 16-byte header is complete and part of the body is in, so the
      // remainder is the declared length less what has been read.
      EXPECT_GT(*conn->awaitRemainingBytes(), 0) << c.name;
    }
    dl.cancel();
  }
}

// A handshake that lets messages be as large as a length field can say.
class LargestMessages final : public Handshaker {
 public:
  base::Result<HandshakeInformation> GetHandshakeInformation(const base::Context&, const address::Address& addr,
                                                             Connection&) override {
    HandshakeInformation info;
    info.Description = description::NewDefaultServer(addr);
    // The limit has to be raised because a connection without a handshake rejects a length of
    // 48000001, as LyingPeers shows. With it raised, a huge declared length gets past the length
    // check and reaches the code that reads the body.
    info.Description.MaxMessageSize = INT32_MAX;
    return info;
  }
  base::Status FinishHandshake(const base::Context&, Connection&) override { return nullptr; }
};

// Plays a peer on `listener`: takes one connection, reads one request, writes what `reply` makes of the
// request's header (with the request's ID for an answer), and hangs up.
std::jthread replyOnceAndHangUp(base::net::Listener& listener, std::function<Buffer(const Buffer& head)> reply) {
  // The listener is captured by reference, so it has to outlive the thread. The callers declare
  // the listener first and the thread after it, and the thread is joined before the listener is
  // destroyed.
  return std::jthread([&listener, reply = std::move(reply)] {
    auto accepted = listener.Accept(base::Context::Background());
    if (!accepted.ok()) return;
    Buffer head(16);
    if (base::net::ReadFull(base::Context::Background(), **accepted, head).err) return;
    Buffer rest(static_cast<size_t>(std::max(0, base::LoadLE<int32_t>(head.data()) - 16)));
    if (base::net::ReadFull(base::Context::Background(), **accepted, rest).err) return;
    Buffer out = reply(head);
    // An empty answer means hanging up without a single byte, which is the case of 0 bytes sent.
    if (!out.empty()) (void)(*accepted)->Write(base::Context::Background(), out);
    (*accepted)->Close();
  });
}

// A peer that declares a long reply and hangs up after some of it. An end before the length field or before
// the body is a closed socket; anywhere in the body (also where the reader's buffer had just filled up) the
// reply is incomplete.
TEST(Loopback, PeerClosingPartWayThroughAReply) {
  // Larger than the longest partial reply below: 256 * 1024 is 262144, so even then 37856 bytes
  // are missing when the peer closes.
  constexpr int32_t kDeclared = 300000;
  struct Case {
    size_t sent;  // bytes of the reply before the peer closes
    std::string message;
  } cases[] = {
      {0, "socket was unexpectedly closed"},
      {2, "incomplete read of message header"},
      {4, "socket was unexpectedly closed"},
      {1000, "incomplete read of full message"},
      {64 * 1024, "incomplete read of full message"},
      {128 * 1024, "incomplete read of full message"},
      {256 * 1024, "incomplete read of full message"},
  };
  for (const Case& c : cases) {
    auto listener = std::move(base::net::Listener::Listen("127.0.0.1", 0)).value();
    std::jthread peer = replyOnceAndHangUp(*listener, [&](const Buffer& head) {
      Buffer out(c.sent, 0);
      // The header fields are filled in as far as the cut leaves room for them: the length needs 4
      // bytes and responseTo, at offset 8, needs 12.
      if (out.size() >= 4) base::StoreLE<int32_t>(out.data(), kDeclared);
      if (out.size() >= 12) base::StoreLE<int32_t>(out.data() + 8, base::LoadLE<int32_t>(head.data() + 4));
      // Two bytes are too few to store the length, so they are written out: 300000 is 0x000493e0,
      // whose first two bytes in little-endian order are e0 and 93.
      if (out.size() == 2) out = {0xe0, 0x93};
      return out;
    });
    auto conn = topology::connection::newConnection(
        "127.0.0.1:" + std::to_string(listener->Port()), {topology::WithHandshaker(std::make_shared<LargestMessages>())});
    ASSERT_TRUE(conn->connect(base::Context::Background()).ok());
    ASSERT_TRUE(conn->writeWireMessage(base::Context::Background(), PingMessage(5)).ok());
    base::Result<base::Buffer> r = conn->readWireMessage(base::Context::Background());
    ASSERT_FALSE(r.ok()) << c.sent;
    EXPECT_EQ(r.error().Message().rfind("connection(" + conn->ID() + ") " + c.message + ": ", 0), 0u)
        << c.sent << ": " << r.error().Message();
    EXPECT_TRUE(conn->closed()) << c.sent;
  }
}

TEST(Loopback, DeclaredLengthAloneSetsNoMemoryAside) {
  // The peer declares the largest length allowed, sends the header and a few bytes, and hangs up.
  auto listener = std::move(base::net::Listener::Listen("127.0.0.1", 0)).value();
  std::jthread peer = replyOnceAndHangUp(*listener, [](const Buffer& head) {
    // A 16-byte header and 24 bytes of body, against a declared length of about two gigabytes.
    Buffer out(40, 0);
    base::StoreLE<int32_t>(out.data(), INT32_MAX);
    base::StoreLE<int32_t>(out.data() + 8, base::LoadLE<int32_t>(head.data() + 4));
    return out;
  });
  netfaults::Faults faults;
  std::atomic<size_t> largestRead{0};
  // Keeps the largest size the dialer reports for a read on this connection. A buffer sized from
  // the declared length would show up here as a value near INT32_MAX.
  faults.onRead = [&](size_t n) { largestRead = std::max(largestRead.load(), n); };
  auto dialer = std::make_shared<netfaults::FaultDialer>(base::net::DefaultDialer(), faults);
  auto conn = topology::connection::newConnection(
      "127.0.0.1:" + std::to_string(listener->Port()),
      {topology::WithDialer(dialer), topology::WithHandshaker(std::make_shared<LargestMessages>())});
  ASSERT_TRUE(conn->connect(base::Context::Background()).ok());
  ASSERT_TRUE(conn->writeWireMessage(base::Context::Background(), PingMessage(5)).ok());

  base::Result<base::Buffer> r = conn->readWireMessage(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("incomplete read of full message"), std::string::npos) << r.error().Message();
  // What a read set aside follows the bytes that came, not the length the peer declared.
  EXPECT_LE(largestRead.load(), size_t{1} << 20);
  // Shows that the hook did run; without this the upper bound above would also hold if no read had
  // been reported.
  EXPECT_GT(largestRead.load(), size_t{0});
}

// The limit comes from the server's hello answer, not from a constant. The ping makes the
// connection and passes, the 5000-byte reply exceeds the 4096 announced, and the connection is
// closed because the oversized reply was left unread.
TEST(ConnectionDeadlines, ReadsAreCappedByTheHandshakesMaximumMessageSize) {
  quarnsim::StartOptions o;
  o.server.maxMessageSizeBytes = 4096;
  o.registerCommands = [](quarnsim::server::CommandTable& t, quarnsim::server::ServerState&) {
    t.Register({.name = "bigReply",
                .handler =
                    [](quarnsim::server::CommandContext&, const quarnsim::server::CommandRequest&) {
                      return quarnsim::server::CommandReply::Success(Doc({Str("pad", std::string(5000, 'p'))}));
                    },
                .requiresAuth = false});
  };
  Sim s(std::move(o));
  ASSERT_TRUE(s.Op(Ping).Execute(base::Context::Background()).ok());
  EXPECT_EQ(s.server->last->desc().MaxMessageSize, 4096u);
  base::Status st = s.Op([](bsoncore::Buffer& dst) {
                       bsoncore::AppendInt32Element(dst, "bigReply", 1);
                     }).Execute(base::Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("length of read message too large"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(s.server->last->closed());
}

}  // namespace
}  // namespace quarn::driver::loopback_test

namespace quarn::driver::loopback_test {
namespace {

// Shares one Hello between eight handshakes running at once, so building and finishing a handshake
// must not leave per-connection state in it that another thread could overwrite.
TEST(Loopback, OneHelloServesConcurrentHandshakes) {
  auto sim = std::move(quarnsim::Server::Start({})).value();
  auto hello = std::make_shared<operation::Hello>();
  hello->AppName("shared").Compressors({"zlib"});
  std::vector<std::shared_ptr<topology::connection>> conns(8);
  {
    // Leaving this block joins the threads, so the checks below see finished connections. The
    // vector was given its full size beforehand, and each thread assigns its own element, so no
    // lock is needed.
    std::vector<std::jthread> threads;
    for (auto& c : conns) {
      threads.emplace_back([&] {
        c = topology::connection::newConnection(sim->address(),
                                                {topology::WithHandshaker(hello), topology::WithCompressors({"zlib"})});
        (void)c->connect(base::Context::Background());
      });
    }
  }
  for (const auto& c : conns) {
    EXPECT_FALSE(c->closed());
    EXPECT_EQ(c->desc().Kind, description::ServerKind::Standalone);
    EXPECT_EQ(c->compressor(), wiremessage::CompressorID::CompressorZLib);
  }
  // One handshake message per connection: none of the eight took a result from another's
  // handshake.
  EXPECT_EQ(sim->record().Named("isMaster").size(), conns.size());
}

}  // namespace
}  // namespace quarn::driver::loopback_test

namespace quarn::driver::loopback_test {
namespace {

TEST(Loopback, StreamedHeartbeats) {
  auto sim = std::move(quarnsim::Server::Start({})).value();
  auto conn = topology::connection::newConnection(sim->address(),
                                                  {topology::WithHandshaker(std::make_shared<operation::Hello>())});
  ASSERT_TRUE(conn->connect(base::Context::Background()).ok());
  // The server's topology version is what the awaited hello sends back below, so without it there
  // would be nothing to wait on.
  ASSERT_TRUE(conn->desc().TopologyVersion);
  conn->setCanStream(true);
  // Wraps the connection by raw pointer and does not keep it alive; conn has to stay in scope as
  // long as the view is used.
  auto view = std::make_shared<topology::initConnection>(conn.get());
  // The awaited hello asks the server to stream: its reply carries MoreToCome, and the next ones come unasked.
  operation::Hello heartbeat;
  heartbeat.Deployment(std::make_shared<SingleConnectionDeployment>(view))
      .TopologyVersion(conn->desc().TopologyVersion)
      .MaxAwaitTimeMS(10);
  ASSERT_TRUE(heartbeat.Execute(base::Context::Background()).ok());
  EXPECT_TRUE(view->CurrentlyStreaming());
  // StreamResponse reads a further reply and sends nothing, so it may be called only while the
  // last reply announced another one.
  for (int i = 0; i < 2; ++i) {
    base::Status st = heartbeat.StreamResponse(base::Context::Background(), *view);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(heartbeat.Result(conn->addr()).Kind, description::ServerKind::Standalone);
  }
  // The two are the handshake and the single awaited hello. Both names are counted, as the
  // handshake used the legacy one.
  EXPECT_EQ(sim->record().Named("hello").size() + sim->record().Named("isMaster").size(), 2u);  // nothing resent
  EXPECT_FALSE(conn->closed());
  conn->close();
}

}  // namespace
}  // namespace quarn::driver::loopback_test

namespace quarn::driver::loopback_test {
namespace {

TEST(ConnectionHandle, CloseConnectContextEndsAHandshake) {
  // A peer that accepts (through the listen backlog) and never answers: the handshake waits for its reply.
  auto listener = std::move(base::net::Listener::Listen("127.0.0.1", 0)).value();
  auto conn = topology::connection::newConnection("127.0.0.1:" + std::to_string(listener->Port()),
                                                  {topology::WithHandshaker(std::make_shared<operation::Hello>())});
  base::Status result;
  // The connect runs on its own thread because it blocks until the handshake is given up. It
  // writes to result, which is read after the join below and not before.
  std::jthread connecting([&] { result = conn->connect(base::Context::Background()); });
  conn->closeConnectContext();  // waits until the connect has made its context, then ends it
  conn->wait();
  connecting.join();
  ASSERT_FALSE(result.ok());
  // The cancellation stays recognisable inside the handshake error, so a caller can tell a
  // deliberate stop from a network failure.
  EXPECT_TRUE(base::Is(result.error(), base::ContextCanceled())) << result.error().Message();
  EXPECT_EQ(result.error().Message().rfind("connection() error occurred during connection handshake: ", 0), 0u);
  EXPECT_TRUE(conn->closed());
}

}  // namespace
}  // namespace quarn::driver::loopback_test

namespace quarn::driver::loopback_test {
namespace {

TEST(ConnectionHandle, UnixDomainSockets) {
  // A writable array and not a string literal, because mkdtemp replaces the six X characters in
  // place. The new directory keeps the socket path from clashing with another run.
  char dir[] = "/tmp/drvcore-unix-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/Server.sock";  // capitals: dialled as written
  base::net::Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The copy leaves out the terminating zero, which the zeroed structure provides. The path must
  // fit into sun_path: here it is 24 characters of directory and 12 of file name, 36 in all.
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(server.get(), 4), 0);

  auto conn = topology::connection::newConnection(path, {});
  EXPECT_EQ(address::Address(path).Network(), "unix");
  // Connecting before the accept works on a single thread because the listening socket queues the
  // connection, and with no handshaker the connect waits for no answer.
  ASSERT_TRUE(conn->connect(base::Context::Background()).ok());
  base::net::Fd peer(::accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(peer);
  Buffer msg = PingMessage(3);
  ASSERT_TRUE(conn->writeWireMessage(base::Context::Background(), msg).ok());
  Buffer got(msg.size());
  // MSG_WAITALL makes the call wait for the whole message; a plain recv may return with just a
  // part of it.
  ASSERT_EQ(::recv(peer.get(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(msg.size()));
  EXPECT_EQ(got, msg);
  // The peer answers with a reply to that request.
  Buffer reply = MsgReply(3, Doc({I32("ok", 1)}));
  ASSERT_EQ(::send(peer.get(), reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  base::Result<base::Buffer> r = conn->readWireMessage(base::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, reply);
  conn->close();

  // The directory exists but the socket file does not, so the failure comes from connecting
  // itself.
  auto missing = topology::connection::newConnection(std::string(dir) + "/missing.sock", {});
  base::Status st = missing->connect(base::Context::Background());
  EXPECT_FALSE(st.ok());
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// A handshake whose server offers the given compressors, in its order.
class OffersCompressors final : public Handshaker {
 public:
  // Supplies the server's side of the choice without any network traffic, so the order and
  // spelling of the offered names are exactly those in the test table.
  explicit OffersCompressors(std::vector<std::string> offered) : offered_(std::move(offered)) {}
  base::Result<HandshakeInformation> GetHandshakeInformation(const base::Context&, const address::Address& addr,
                                                             Connection&) override {
    HandshakeInformation info;
    info.Description = description::NewDefaultServer(addr);
    info.Description.Compression = offered_;
    return info;
  }
  base::Status FinishHandshake(const base::Context&, Connection&) override { return nullptr; }

 private:
  std::vector<std::string> offered_;
};

// The compressor a connection settles on: the first of the client's names that the server offers (in the
// client's order, exact spelling), that name only, and its level when none was set.
TEST(ConnectionHandle, CompressorChoice) {
  using wiremessage::CompressorID;
  struct Case {
    const char* name;
    std::vector<std::string> client, server;
    std::optional<int> zlibLevel, zstdLevel;
    CompressorID want;
    int wantLevel;  // of the chosen zlib or zstd
  } cases[] = {
      {"client's order wins over the server's", {"zlib", "zstd"}, {"zstd", "zlib"}, {}, {}, CompressorID::CompressorZLib, 6},
      {"first shared name", {"snappy", "zstd"}, {"zstd", "zlib"}, {}, {}, CompressorID::CompressorZstd, 6},
      {"zstd at its set level", {"zstd"}, {"zstd"}, {}, 3, CompressorID::CompressorZstd, 3},
      {"zlib at its set level", {"zlib"}, {"zlib"}, 9, {}, CompressorID::CompressorZLib, 9},
      {"snappy", {"snappy", "zlib"}, {"zlib", "snappy"}, {}, {}, CompressorID::CompressorSnappy, 0},
      {"unknown first shared name: none", {"noop", "zlib"}, {"zlib", "noop"}, {}, {}, CompressorID::CompressorNoOp, 0},
      {"spelling must match exactly", {"ZLIB"}, {"zlib"}, {}, {}, CompressorID::CompressorNoOp, 0},
      {"same capitals on both sides", {"ZLIB"}, {"ZLIB"}, {}, {}, CompressorID::CompressorZLib, 6},
      {"server offers none", {"zlib"}, {}, {}, {}, CompressorID::CompressorNoOp, 0},
      {"nothing shared", {"zstd"}, {"zlib"}, {}, {}, CompressorID::CompressorNoOp, 0},
  };
  // Nothing accepts on this listener. The system completes the connections from its queue, and the
  // handshaker used here neither reads nor writes.
  auto listener = std::move(base::net::Listener::Listen("127.0.0.1", 0)).value();
  for (const Case& c : cases) {
    auto conn = topology::connection::newConnection(
        "127.0.0.1:" + std::to_string(listener->Port()),
        {topology::WithHandshaker(std::make_shared<OffersCompressors>(c.server)), topology::WithCompressors(c.client),
         topology::WithZlibLevel(c.zlibLevel), topology::WithZstdLevel(c.zstdLevel)});
    ASSERT_TRUE(conn->connect(base::Context::Background()).ok()) << c.name;
    // With client {"snappy", "zstd"} and server {"zstd", "zlib"}, snappy is not offered, so zstd
    // is chosen. With "noop" shared first, the unknown name ends the search and zlib is not tried,
    // although both sides have it.
    EXPECT_EQ(conn->compressor(), c.want) << c.name;
    // A level is compared just for the compressor that was chosen; in the snappy and no-compressor
    // rows the 0 in wantLevel is a filler and goes unchecked.
    if (c.want == CompressorID::CompressorZLib) {
      EXPECT_EQ(conn->zliblevel(), c.wantLevel) << c.name;
    } else if (c.want == CompressorID::CompressorZstd) {
      EXPECT_EQ(conn->zstdLevel(), c.wantLevel) << c.name;
    }
    conn->close();
  }
}

}  // namespace
}  // namespace quarn::driver::loopback_test
