// A client made from a connection string against a quarnsim replica set on loopback: discovery through the
// topology, the operations on the primary, sessions ended on the server at Disconnect, and what a client
// refuses or reports once it is disconnected.
#include <gtest/gtest.h>

#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/client_internal.h"
#include "quarn-driver/quarn/client/background.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "testing/quarnsim/quarnsim.h"

namespace quarn {
namespace {

using bson::primitive::D;

using testing::bg;

// Builds the connection string from every member's address. The comma goes in only when i is above
// zero, so three members give "a,b,c" and one member gives no separator. The replica set name has
// to match the one the simulated set reports, or selection would run until the 20 second timeout.
std::string uriOf(const quarnsim::ReplicaSetServer& rs) {
  std::string uri = "quarndb://";
  for (size_t i = 0; i < rs.addresses().size(); ++i) uri += (i ? "," : "") + rs.addresses()[i];
  return uri + "/?replicaSet=rs0&serverSelectionTimeoutMS=20000";
}

TEST(ClientReplicaSet, ConnectionStringToDisconnect) {
  auto rs = quarnsim::ReplicaSetServer::Start({}, 3).value();
  auto opts = options::Client();
  opts->ApplyURI(uriOf(*rs));
  base::Result<std::shared_ptr<Client>> c = Connect(bg, {opts});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Client& client = **c;

  Collection coll = client.Database("app").Collection("orders");
  std::vector<D> docs{D{{"_id", int32_t(1)}, {"q", int32_t(5)}}, D{{"_id", int32_t(2)}, {"q", int32_t(7)}}};
  // InsertMany takes Encodable values, so the documents are copied into a second vector; docs
  // itself stays intact for the comparison with what Find returns.
  std::vector<Encodable> enc(docs.begin(), docs.end());
  WriteOutcome<InsertManyResult> ins = coll.InsertMany(bg, enc);
  ASSERT_FALSE(ins.Err) << ins.Err.Message();
  const int primary = rs->primaryIndex();
  EXPECT_EQ(rs->member(primary).record().Named("insert").size(), 1u) << "writes go to the primary";

  options::FindOptions fo;
  // A batch size of 1 with two matching documents makes All go past the first batch to collect
  // both. The descending sort on q puts 7 before 5, so the first result is docs[1] and not the
  // insertion order.
  fo.SetSort(D{{"q", int32_t(-1)}}).SetBatchSize(1);
  auto cur = coll.Find(bg, D{}, {fo});
  ASSERT_TRUE(cur.ok()) << cur.error().Message();
  std::vector<D> got;
  ASSERT_TRUE((*cur)->All(bg, &got).ok());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], docs[1]);

  base::Result<std::vector<std::string>> names = client.Database("app").ListCollectionNames(bg, D{});
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_EQ(*names, std::vector<std::string>{"orders"});
  EXPECT_TRUE(client.Ping(bg).ok());
  // The operations above ran without an explicit session and the cursor has been drained, so
  // nothing may still be checked out. What they used should now sit in the pool, which the next
  // check counts.
  EXPECT_EQ(client.NumberSessionsInProgress(), 0);

  // The pool size has to be read before Disconnect, since it is the expected number of ids in the
  // endSessions commands.
  const size_t pooled = client.internals().sessionPool->IDSlice().size();
  EXPECT_GE(pooled, 1u);
  ASSERT_TRUE(client.Disconnect(bg).ok());
  size_t ended = 0;
  for (int i = 0; i < rs->size(); ++i) {
    // The ids are summed over all members and all commands, so the check holds whichever member
    // received them and however they were split into batches.
    for (const auto& cmd : rs->member(i).record().Named("endSessions")) {
      bsoncore::Document body(bsoncore::ByteView(cmd.body.data(), cmd.body.size()));
      ended += body.Lookup("endSessions").Array().Values().value().size();
    }
  }
  EXPECT_EQ(ended, pooled) << "every pooled session is ended on the servers";

  // Once disconnected, the topology refuses as a disconnected client.
  base::Status again = client.Disconnect(bg);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), ErrClientDisconnected())) << again.error().Message();
  // The collection handle was made while the client was connected. Using it now shows that the
  // refusal depends on the client's current state, not on when the handle was created.
  WriteOutcome<InsertOneResult> after = coll.InsertOne(bg, D{{"a", int32_t(1)}});
  EXPECT_TRUE(base::Is(after.Err, ErrClientDisconnected())) << after.Err.Message();
  rs->Stop();
}

TEST(ClientReplicaSet, NewClientRefusesBeforeStartingAnything) {
  struct tc {
    std::string name;
    std::function<void(options::ClientOptions&)> set;
    std::string want;
  };
  // Each case spoils options that otherwise hold a usable host. The setters return nothing, so a
  // bad connection string has to surface later, as the error of NewClient.
  std::vector<tc> cases{
      {"bad connection string", [](options::ClientOptions& o) { o.ApplyURI("bogus://h"); }, ""},
      {"unknown mechanism",
       [](options::ClientOptions& o) {
         options::Credential cr;
         cr.AuthMechanism = "NOPE";
         cr.Username = "u";
         o.SetAuth(cr);
       },
       "error creating authenticator: "},
  };
  for (const tc& t : cases) {
    auto o = options::Client();
    o->SetHosts({"127.0.0.1:1"});
    t.set(*o);
    base::Result<std::shared_ptr<Client>> c = Client::NewClient({o});
    ASSERT_FALSE(c.ok()) << t.name;
    // Only the first want.size() characters are compared, so the detail after the prefix may vary.
    EXPECT_EQ(c.error().Message().substr(0, t.want.size()), t.want) << t.name << ": " << c.error().Message();
  }
}

TEST(ClientReplicaSet, Defaults) {
  auto o = options::Client();
  o->SetHosts({"127.0.0.1:1"});
  // NewClient without Connect is enough to read the defaults, and no server needs to listen on the
  // address.
  std::shared_ptr<Client> c = Client::NewClient({o}).value();
  EXPECT_EQ(c->internals().localThreshold, std::chrono::milliseconds(15));
  EXPECT_TRUE(c->internals().retryWrites);
  EXPECT_TRUE(c->internals().retryReads);
  EXPECT_EQ(c->internals().readPreference->Mode(), readpref::Mode::Primary);
  // The default read concern is an object with no level set, whereas the default write concern is
  // a null pointer. The assertion comes first because the next line dereferences it.
  ASSERT_TRUE(c->internals().readConcern);
  EXPECT_TRUE(c->internals().readConcern->Level.empty());
  EXPECT_EQ(c->internals().writeConcern, nullptr);
  EXPECT_EQ(c->internals().sessionPool, nullptr) << "no pool before Connect";
  EXPECT_EQ(c->NumberSessionsInProgress(), 0);
  // Never connected: the topology reports closed, which the client shows as disconnected.
  base::Status st = c->Disconnect(bg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "client is disconnected");
}

}  // namespace
}  // namespace quarn
