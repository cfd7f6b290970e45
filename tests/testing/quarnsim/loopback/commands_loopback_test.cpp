// The data commands over real loopback sockets: document sequences, cursors that outlive the connection
// that opened them, several clients at once, and malformed requests that must leave the connection usable.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/quarnsim/quarnsim.h"
#include "testing/quarnsim/rawclient/raw_client.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/text.h"
#include "testing/quarnsim/text_value.h"

namespace quarnsim::testing {
namespace {

using storage::Value;

// Parses the text into a Value and encodes that as BSON, the form in which command bodies and
// sequence documents travel.
base::Buffer B(std::string_view text) { return storage::EncodeDocument(V(text)); }

Value decoded(const Reply& r) {
  auto v = storage::DecodeDocument(r.doc.bytes());
  if (!v.ok()) ADD_FAILURE() << "reply does not decode: " << v.error().Message();
  return v.ok() ? *v : Value();
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start(StartOptions{});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    sim_ = std::move(*s);
    client_ = std::make_unique<RawClient>(sim_->port());
    ASSERT_TRUE(client_->connected());
  }

  Value run(RawClient& c, std::string_view db, std::string_view command) {
    auto r = c.Command(db, B(command));
    if (!r) {
      ADD_FAILURE() << "no reply to " << command;
      return Value();
    }
    return decoded(*r);
  }
  Value run(std::string_view db, std::string_view command) { return run(*client_, db, command); }

  // Puts the database into the body, sends it with the sequences as one message and waits for the
  // answer. Calls must not overlap on client_, because the next reply read is taken as the answer
  // to this request.
  Value sendWithSequences(std::string_view db, std::string_view body,
                          const std::vector<std::pair<std::string, std::vector<base::Buffer>>>& sequences) {
    EXPECT_TRUE(client_->Send(RawClient::Msg(++requestId_, WithDb(B(body), db), 0, sequences)));
    auto r = client_->Read();
    if (!r) {
      ADD_FAILURE() << "no reply to " << body;
      return Value();
    }
    return decoded(*r);
  }

  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  std::unique_ptr<Server> sim_;
  std::unique_ptr<RawClient> client_;
  int32_t requestId_ = 100;
};

TEST_F(Loopback, WritesThroughDocumentSequences) {
  // The third document repeats _id 1. With ordered: false the server goes on after that duplicate,
  // so three of the four are inserted and the one error names index 2 of the sequence.
  std::vector<base::Buffer> docs = {B("{_id: 1, a: 1}"), B("{_id: 2, a: 2}"), B("{_id: 1}"), B("{_id: 3, a: 3}")};
  Value r = sendWithSequences("db", "{insert: 'c', ordered: false}", {{"documents", docs}});
  EXPECT_EQ(RenderAt(r, "n"), "3");
  EXPECT_EQ(RenderAt(r, "writeErrors.0.index"), "2");
  EXPECT_EQ(RenderAt(r, "writeErrors.0.code"), "11000");
  EXPECT_EQ(RenderAt(r, "ok"), "1.0");
  EXPECT_EQ(r.get("operationTime")->type, storage::Type::kTimestamp);

  // The first statement raises a from 1 to 11; the second finds no _id 9 and upserts it. n counts
  // both statements, nModified only the first, and the upserted entry carries its statement's
  // index, 1.
  r = sendWithSequences("db", "{update: 'c'}",
                        {{"updates",
                          {B("{q: {_id: 1}, u: {$inc: {a: 10}}}"), B("{q: {_id: 9}, u: {$set: {a: 9}}, "
                                                                     "upsert: true}")}}});
  EXPECT_EQ(storage::Render(*r.get("upserted")), "[ { index: 1, _id: 9 } ]");
  EXPECT_EQ(RenderAt(r, "n"), "2");
  EXPECT_EQ(RenderAt(r, "nModified"), "1");

  // By now a is 11, 2, 3 and 9 for _id 1, 2, 3 and 9. Limit 0 removes every match of a >= 3, three
  // documents, and leaves only _id 2.
  r = sendWithSequences("db", "{delete: 'c'}", {{"deletes", {B("{q: {a: {$gte: 3}}, limit: 0}")}}});
  EXPECT_EQ(RenderAt(r, "n"), "3");
  r = run("db", "{find: 'c', sort: {_id: 1}}");
  EXPECT_EQ(RenderAt(r, "cursor.firstBatch"), "[ { _id: 2, a: 2 } ]");
}

TEST_F(Loopback, CursorsContinueOnAnotherConnectionAndEnd) {
  std::vector<base::Buffer> docs;
  for (int k = 0; k < 25; ++k) docs.push_back(B("{_id: " + std::to_string(k) + "}"));
  sendWithSequences("db", "{insert: 'c'}", {{"documents", docs}});
  // Of _id 0 to 24 the filter keeps 3 to 24, 22 documents, which come in batches of 10, 10 and 2.
  // The first batch ends at _id 12, so the next must begin at 13.
  Value r = run("db", "{find: 'c', batchSize: 10, filter: {_id: {$gte: 3}}}");
  ASSERT_EQ(r.get("cursor")->get("firstBatch")->elems.size(), 10u);
  std::string id = RenderAt(r, "cursor.id");
  ASSERT_NE(id, "0");
  EXPECT_EQ(r.get("cursor")->get("id")->type, storage::Type::kInt64);

  RawClient other(sim_->port());
  r = run(other, "db", "{getMore: NumberLong(" + id + "), collection: 'c', batchSize: 10}");
  EXPECT_EQ(RenderAt(r, "cursor.nextBatch.0._id"), "13");
  EXPECT_EQ(RenderAt(r, "cursor.id"), id);
  // Back on the first connection, the last two documents exhaust the cursor. Id 0 says so, and the
  // old id is then unknown to the server, which the next getMore shows with code 43.
  r = run("db", "{getMore: NumberLong(" + id + "), collection: 'c', batchSize: 10}");
  EXPECT_EQ(r.get("cursor")->get("nextBatch")->elems.size(), 2u);
  EXPECT_EQ(RenderAt(r, "cursor.id"), "0");
  r = run("db", "{getMore: NumberLong(" + id + "), collection: 'c'}");
  EXPECT_EQ(RenderAt(r, "ok"), "0.0");
  EXPECT_EQ(RenderAt(r, "code"), "43");
  EXPECT_EQ(RenderAt(r, "codeName"), "\"CursorNotFound\"");

  std::string second = RenderAt(run("db", "{find: 'c', batchSize: 1}"), "cursor.id");
  r = run(other, "db", "{killCursors: 'c', cursors: [NumberLong(" + second + ")]}");
  EXPECT_EQ(RenderAt(r, "cursorsKilled"), "[ " + second + " ]");
  EXPECT_EQ(RenderAt(run("db", "{getMore: NumberLong(" + second + "), collection: 'c'}"), "code"), "43");
}

TEST_F(Loopback, CatalogCommandsThroughTheDispatcher) {
  // Admin-only commands are refused elsewhere by the dispatcher, before the handler.
  Value r = run("db", "{listDatabases: 1}");
  EXPECT_EQ(RenderAt(r, "code"), "13");
  EXPECT_EQ(r.get("errmsg")->s, "listDatabases may only be run against the admin database.");
  run("db", "{create: 'c'}");
  r = run("admin", "{listDatabases: 1, nameOnly: true}");
  EXPECT_EQ(RenderAt(r, "databases"), "[ { name: \"db\" } ]");
  r = run("db", "{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', unique: true}]}");
  EXPECT_EQ(RenderAt(r, "indexesAfter"), "2");
  r = run("db", "{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'other'}]}");
  EXPECT_EQ(RenderAt(r, "code"), "85");
  EXPECT_EQ(RenderAt(r, "codeName"), "\"IndexOptionsConflict\"");
  r = run("admin", "{renameCollection: 'db.c', to: 'db.d'}");
  EXPECT_EQ(RenderAt(r, "ok"), "1.0");
  // Indexes move with the renamed collection. Entry 0 is the _id index, so a_1 is entry 1. The old
  // name is gone, hence the failing drop below.
  r = run("db", "{listIndexes: 'd'}");
  EXPECT_EQ(RenderAt(r, "cursor.firstBatch.1.name"), "\"a_1\"");
  r = run("db", "{drop: 'c'}");
  EXPECT_EQ(RenderAt(r, "code"), "26");
  EXPECT_EQ(r.get("errmsg")->s, "ns not found");
  // Error replies carry the clock fields too.
  EXPECT_NE(r.get("$clusterTime"), nullptr);
  EXPECT_NE(r.get("operationTime"), nullptr);
}

TEST_F(Loopback, MalformedRequestsLeaveTheConnectionUsable) {
  const char* bad[] = {
      "{find: 'c', batchSize: -1}",
      "{find: 'c', batchSize: 'many'}",
      "{find: 'c', filter: {a: {$nope: 1}}}",
      "{find: 'c', limit: NumberLong(-9223372036854775807)}",
      "{find: 'c', skip: 1e308}",
      "{insert: 'c', documents: 'x'}",
      "{insert: 'c', documents: []}",
      "{update: 'c', updates: 'x'}",
      "{delete: 'c'}",
      "{getMore: 'x', collection: 'c'}",
      "{killCursors: 'c', cursors: 'x'}",
      "{count: 1}",
      "{distinct: 'c', key: {}}",
      "{createIndexes: 'c', indexes: [{}]}",
      "{dropIndexes: 'c', index: 1}",
      "{findAndModify: 'c'}",
      "{listCollections: 1, filter: []}",
      "{create: ''}",
  };
  // The commands all use the fixture's one connection, so each reply also shows that the command
  // before it did not break the connection.
  for (const char* cmd : bad) {
    Value r = run("db", cmd);
    EXPECT_EQ(RenderAt(r, "ok"), "0.0") << cmd << " -> " << storage::Render(r);
    EXPECT_NE(RenderAt(r, "code"), "<missing>") << cmd;
  }
  // A huge batch size is only an upper bound.
  run("db", "{insert: 'c', documents: [{_id: 1}]}");
  // The one stored document exhausts the cursor at once, hence id 0. It being alone also shows
  // that no refused insert above left a document in the collection.
  Value r = run("db", "{find: 'c', batchSize: NumberLong(9223372036854775807)}");
  EXPECT_EQ(RenderAt(r, "cursor.firstBatch"), "[ { _id: 1 } ]");
  EXPECT_EQ(RenderAt(r, "cursor.id"), "0");
}

// Six clients each try to insert the same 60 keys, 360 inserts in all. The unique index on k lets
// one client win each key, so the sum of n must be 60 whatever the interleaving.
TEST_F(Loopback, ConcurrentClientsKeepUniqueIndexesConsistent) {
  run("db", "{createIndexes: 'c', indexes: [{key: {k: 1}, name: 'k_1', unique: true}]}");
  constexpr int kClients = 6, kKeys = 60;
  std::atomic<int> inserted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is shared by
    // reference, so the threads must be joined before these locals go away.
    threads.emplace_back([&, t] {
      RawClient c(sim_->port());
      for (int k = 0; k < kKeys; ++k) {
        auto r = c.Command(
            "db", B("{insert: 'c', documents: [{k: " + std::to_string(k) + ", t: " + std::to_string(t) + "}]}"));
        if (!r) return;
        auto v = storage::DecodeDocument(r->doc.bytes());
        if (v.ok() && v->get("n") != nullptr) inserted += static_cast<int>(v->get("n")->i);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(inserted.load(), kKeys);
  EXPECT_EQ(RenderAt(run("db", "{count: 'c'}"), "n"), std::to_string(kKeys));
  // Index 59 is the last of 60 values, so this holds only if 59 sorts behind the other keys.
  EXPECT_EQ(RenderAt(run("db", "{distinct: 'c', key: 'k'}"), "values.59"), "59");
}

}  // namespace
}  // namespace quarnsim::testing
