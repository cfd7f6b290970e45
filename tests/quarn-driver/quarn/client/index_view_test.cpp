// The index and search index views against a quarnsim replica set on loopback: the index documents and drop
// commands they send, the names they make, what they refuse before sending anything, and the listings.
#include "quarn-driver/quarn/index_view.h"
#include "quarn-driver/quarn/search_index_view.h"

#include <gtest/gtest.h>

#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/marshaled.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/client/background.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/errors.h"
#include "testing/quarnsim/quarnsim.h"

namespace quarn {
namespace {

using bson::primitive::D;
using bson::primitive::M;

using testing::bg;

using testing::MarshaledDoc;

// Both overloads render BSON as text, so an expected document written as a D can be compared with
// bytes taken from a command. Field order is part of the comparison.
std::string text(bsoncore::ByteView b) { return bsoncore::Document(b).String(); }
std::string text(const D& d) {
  bsoncore::Buffer b = MarshaledDoc(d);
  return text(bsoncore::ByteView(b.data(), b.size()));
}

// Each test gets a server and a client of its own, so recorded commands and index listings start
// out empty. Tests act through view or searchView and then check what reached the primary through
// sent.
class IndexViewTest : public ::testing::Test {
 protected:
  // One pooled connection: a command sent without waiting for its reply has been handled once a later one on
  // the same connection has its reply.
  void SetUp() override {
    rs_ = quarnsim::ReplicaSetServer::Start({}, 1).value();
    auto opts = options::Client();
    opts->ApplyURI("quarndb://" + rs_->addresses()[0] +
                   "/?replicaSet=rs0&serverSelectionTimeoutMS=20000&maxPoolSize=1");
    auto c = Connect(bg, {opts});
    // A failed assertion returns from SetUp with client_ still null, which is why TearDown tests
    // it before disconnecting.
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client_ = *c;
  }
  void TearDown() override {
    // The client disconnects while the server is still running, so anything it sends on its way
    // out can be answered.
    if (client_) (void)client_->Disconnect(bg);
    rs_->Stop();
  }

  quarnsim::server::CommandRecord& record() { return rs_->member(rs_->primaryIndex()).record(); }
  // The commands of one name the server received, as bodies.
  std::vector<bsoncore::Document> sent(std::string_view name) {
    // The returned documents are views into received_, which each call replaces. Results of an
    // earlier call must not be used after the next one, whichever command name it asks for.
    received_ = record().Named(name);
    std::vector<bsoncore::Document> out;
    for (const auto& c : received_) out.emplace_back(bsoncore::ByteView(c.body.data(), c.body.size()));
    return out;
  }
  // The index documents of the last createIndexes.
  std::vector<std::string> lastIndexDocs() {
    std::vector<bsoncore::Document> cmds = sent("createIndexes");
    std::vector<std::string> out;
    // Without this check, back() would be called on an empty vector when no createIndexes has been
    // sent.
    if (cmds.empty()) return out;
    auto values = cmds.back().Lookup("indexes").Array().Values();
    EXPECT_TRUE(values.ok());
    // If the array cannot be parsed, the expectation above records the failure and the loop runs
    // over an empty list instead of reading a missing value.
    for (const bsoncore::Value& v : values.ok() ? *values : std::vector<bsoncore::Value>{}) {
      // Turned into strings at once, so unlike the result of sent this list stays usable after
      // later calls.
      out.push_back(v.Document().String());
    }
    return out;
  }
  // Makes a new view on each call. The options let a test change collection settings, such as the
  // write concern, without touching the client.
  IndexView view(const std::string& coll = "orders", const std::vector<options::CollectionOptions>& opts = {}) {
    return client_->Database("app").Collection(coll, opts).Indexes();
  }
  SearchIndexView searchView(const std::string& coll = "orders") {
    return client_->Database("app").Collection(coll).SearchIndexes();
  }

  std::unique_ptr<quarnsim::ReplicaSetServer> rs_;
  std::shared_ptr<Client> client_;
  // Owns the command bytes that the documents returned by sent point into.
  std::vector<quarnsim::server::ReceivedCommand> received_;
};

TEST_F(IndexViewTest, CreateSendsTheIndexDocumentsAndNamesThem) {
  // Without options the name is made from the keys in order, each field joined to its value by
  // underscores: a with 1 and b with -1 give a_1_b_-1. The generated name is also sent in the
  // index document.
  auto name = view().CreateOne(bg, IndexModel{D{{"a", 1}, {"b", -1}}, nullptr});
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(*name, "a_1_b_-1");
  EXPECT_EQ(lastIndexDocs(), std::vector<std::string>{text(D{{"key", D{{"a", 1}, {"b", -1}}}, {"name", "a_1_b_-1"}})});

  auto opts = std::make_shared<options::IndexOptions>(options::Index().SetUnique(true).SetName("by_sku"));
  // A name in the options replaces the generated one, which would have been sku_1.
  name = view().CreateOne(bg, IndexModel{D{{"sku", 1}}, opts});
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(*name, "by_sku");
  EXPECT_EQ(lastIndexDocs(),
            std::vector<std::string>{text(D{{"key", D{{"sku", 1}}}, {"name", "by_sku"}, {"unique", true}})});

  // String and 64-bit integer key values can form names too: loc with "hashed" gives loc_hashed,
  // and an int64 1 is written as a plain 1. Both indexes travel in one command.
  auto many = view().CreateMany(
      bg, {IndexModel{D{{"loc", "hashed"}}, nullptr}, IndexModel{D{{"c", int64_t{1}}, {"d", -1}}, nullptr}});
  ASSERT_TRUE(many.ok()) << many.error().Message();
  EXPECT_EQ(*many, (std::vector<std::string>{"loc_hashed", "c_1_d_-1"}));
  EXPECT_EQ(lastIndexDocs().size(), 2u);

  // A double key value cannot make a name; with a name of its own it is accepted.
  auto dbl = view().CreateOne(bg, IndexModel{D{{"e", 1.0}}, nullptr});
  ASSERT_FALSE(dbl.ok());
  EXPECT_TRUE(base::Is(dbl.error(), ErrInvalidIndexValue()));
  EXPECT_EQ(dbl.error().Message(), "invalid index value");
  auto named = view().CreateOne(
      bg, IndexModel{D{{"e", 1.0}}, std::make_shared<options::IndexOptions>(options::Index().SetName("e_asc"))});
  ASSERT_TRUE(named.ok()) << named.error().Message();

  auto specs = view().ListSpecifications(bg);
  ASSERT_TRUE(specs.ok()) << specs.error().Message();
  std::vector<std::string> names;
  for (const IndexSpecification& s : *specs) {
    names.push_back(s.Name);
    EXPECT_EQ(s.Namespace, "app.orders");
  }
  // The built-in _id_ index comes first and the others follow in the order they were made. The
  // refused double key left no entry, and e_asc is there only through its explicit name.
  EXPECT_EQ(names, (std::vector<std::string>{"_id_", "a_1_b_-1", "by_sku", "loc_hashed", "c_1_d_-1", "e_asc"}));
  // Entry 2 is by_sku, the one created as unique, and entry 1 is a_1_b_-1, which was made without
  // options.
  EXPECT_EQ((*specs)[2].Unique, true);
  EXPECT_FALSE((*specs)[1].Unique);
}

TEST_F(IndexViewTest, RefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::vector<IndexModel> models;
    std::string err;
  };
  // The first and third cases put a good model before the bad one, so they also show that a valid
  // model is not sent ahead of the failure. The map is refused because it gives its two keys no
  // dependable order, and an index depends on that order.
  const std::vector<Case> cases = {
      {"no keys", {IndexModel{D{{"a", 1}}, nullptr}, IndexModel{}}, "index model keys cannot be nil"},
      {"multi-key map",
       {IndexModel{M{{"a", 1}, {"b", 1}}, nullptr}},
       "multi-key map passed in for ordered parameter keys"},
      {"one bad model aborts all",
       {IndexModel{D{{"a", 1}}, nullptr}, IndexModel{D{{"x", true}}, nullptr}},
       "invalid index value"},
  };
  for (const Case& c : cases) {
    auto got = view().CreateMany(bg, c.models);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.err) << c.name;
  }
  // "*" would drop every index except _id_, so the call for a single index rejects it. DropAll is
  // the way to send it.
  auto star = view().DropOne(bg, "*");
  ASSERT_FALSE(star.ok());
  EXPECT_TRUE(base::Is(star.error(), ErrMultipleIndexDrop()));
  EXPECT_EQ(star.error().Message(), "multiple indexes would be dropped");
  // Checked before the one-key map below, which does send a createIndexes.
  EXPECT_TRUE(sent("createIndexes").empty());
  EXPECT_TRUE(sent("dropIndexes").empty());
  // A one-key map has only one order.
  EXPECT_TRUE(view().CreateOne(bg, IndexModel{M{{"z", 1}}, nullptr}).ok());
}

TEST_F(IndexViewTest, Drops) {
  // Three indexes plus the built-in _id_ make four, the count the first drop reports.
  auto made = view().CreateMany(
      bg, {IndexModel{D{{"a", 1}}, nullptr}, IndexModel{D{{"b", 1}}, nullptr}, IndexModel{D{{"c", 1}}, nullptr}});
  ASSERT_TRUE(made.ok()) << made.error().Message();

  auto one = view().DropOne(bg, "a_1");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  // nIndexesWas is the number of indexes before the drop, so the three replies count down 4, 3, 2.
  // The last 2 are _id_ and c_1.
  EXPECT_EQ(text(one->bytes()), text(D{{"nIndexesWas", 4}}));
  auto byKey = view().DropOneWithKey(bg, D{{"b", 1}});
  ASSERT_TRUE(byKey.ok()) << byKey.error().Message();
  EXPECT_EQ(text(byKey->bytes()), text(D{{"nIndexesWas", 3}}));
  auto all = view().DropAll(bg);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(text(all->bytes()), text(D{{"nIndexesWas", 2}}));

  std::vector<bsoncore::Document> drops = sent("dropIndexes");
  // The same command serves all three calls, and only its index field differs: a name, a key
  // document, or "*" for all.
  ASSERT_EQ(drops.size(), 3u);
  EXPECT_EQ(drops[0].Lookup("index").StringValueOK(), "a_1");
  EXPECT_EQ(text(drops[1].Lookup("index").Document().bytes()), text(D{{"b", 1}}));
  EXPECT_EQ(drops[2].Lookup("index").StringValueOK(), "*");
  EXPECT_EQ(drops[2].Lookup("dropIndexes").StringValueOK(), "orders");

  auto specs = view().ListSpecifications(bg);
  ASSERT_TRUE(specs.ok());
  // Dropping everything still leaves the _id_ index.
  ASSERT_EQ(specs->size(), 1u);
  EXPECT_EQ((*specs)[0].Name, "_id_");

  // A server failure comes back as a client error.
  auto missing = view().DropOne(bg, "no_such_index");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(base::As<CommandError>(missing.error()), nullptr) << missing.error().Message();
}

TEST_F(IndexViewTest, ListOfAMissingCollectionIsEmpty) {
  auto cur = view("nothing_here").List(bg);
  ASSERT_TRUE(cur.ok()) << cur.error().Message();
  // The missing collection shows up as a cursor with no documents and no error, so callers need no
  // special case for it.
  EXPECT_FALSE((*cur)->Next(bg));
  EXPECT_FALSE((*cur)->Err());
  auto specs = view("nothing_here").ListSpecifications(bg);
  ASSERT_TRUE(specs.ok());
  EXPECT_TRUE(specs->empty());
  // The cursor from List is still in scope here, so its session ended with its results and not
  // with its destruction.
  EXPECT_EQ(client_->NumberSessionsInProgress(), 0);
}

TEST_F(IndexViewTest, SessionsAndWriteConcern) {
  ASSERT_TRUE(view().CreateOne(bg, IndexModel{D{{"a", 1}}, nullptr}).ok());
  // An acknowledged command carries a session id even though the caller passed no session. This is
  // the counterpart to the w 0 check below.
  EXPECT_TRUE(sent("createIndexes").back().LookupErr("lsid").ok());

  auto w0 = std::make_shared<writeconcern::WriteConcern>();
  // W is given as an int64 zero, which asks the server for no acknowledgement.
  w0->W = int64_t{0};
  IndexView unacked = view("orders", {options::Collection().SetWriteConcern(w0)});
  // Nothing is read back under w 0, so the call reports the write as unacknowledged.
  auto unackedName = unacked.CreateOne(bg, IndexModel{D{{"b", 1}}, nullptr});
  // The error does not mean that the index was not made: the listing below finds b_1.
  ASSERT_FALSE(unackedName.ok());
  EXPECT_TRUE(base::Is(unackedName.error(), ErrUnacknowledgedWrite())) << unackedName.error().Message();
  // This listing also serves as the wait for the unacknowledged create. It uses the same single
  // connection, so once its reply is here the earlier command has been handled and recorded.
  auto specs = view().ListSpecifications(bg);
  ASSERT_TRUE(specs.ok()) << specs.error().Message();
  EXPECT_EQ(specs->back().Name, "b_1");
  bsoncore::Document last = sent("createIndexes").back();
  // No session id goes out with an unacknowledged write, and no session may be left in progress
  // afterwards.
  EXPECT_FALSE(last.LookupErr("lsid").ok()) << last.String();
  EXPECT_EQ(last.Lookup("writeConcern", "w").AsInt64OK(), 0);
  EXPECT_EQ(client_->NumberSessionsInProgress(), 0);

  options::CreateIndexesOptions quorum =
      options::CreateIndexes().SetCommitQuorumMajority().SetMaxTime(std::chrono::seconds(5));
  ASSERT_TRUE(view().CreateOne(bg, IndexModel{D{{"c", 1}}, nullptr}, {quorum}).ok());
  last = sent("createIndexes").back();
  EXPECT_EQ(last.Lookup("commitQuorum").StringValueOK(), "majority");
  // The five seconds are sent as milliseconds.
  EXPECT_EQ(last.Lookup("maxTimeMS").AsInt64OK(), 5000);
}

TEST_F(IndexViewTest, SearchIndexes) {
  // Creates the collection. The drop of an unknown index near the end is an error only because the
  // collection exists.
  ASSERT_FALSE(client_->Database("app").Collection("orders").InsertOne(bg, D{{"a", 1}}).Err);
  const D definition{{"mappings", D{{"dynamic", true}}}};

  // Only the type is set, so the index document sent has no name field at all, and the name
  // returned can only come from the server's reply.
  auto typed = std::make_shared<options::SearchIndexesOptions>(options::SearchIndexesOptions{}.SetType("search"));
  auto first = searchView().CreateOne(bg, SearchIndexModel{definition, typed});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, "default") << "the server names an index that has no name";
  bsoncore::Document cmd = sent("createSearchIndexes").back();
  EXPECT_EQ(cmd.Lookup("indexes").Array().Index(0).Document().String(),
            text(D{{"type", "search"}, {"definition", definition}}));

  auto named = std::make_shared<options::SearchIndexesOptions>(
      options::SearchIndexesOptions{}.SetName("by_text").SetType("search"));
  auto many = searchView().CreateMany(bg, {SearchIndexModel{definition, named}});
  ASSERT_TRUE(many.ok()) << many.error().Message();
  EXPECT_EQ(*many, std::vector<std::string>{"by_text"});
  cmd = sent("createSearchIndexes").back();
  // With a name set, it comes ahead of type and definition in the index document.
  EXPECT_EQ(cmd.Lookup("indexes").Array().Index(0).Document().String(),
            text(D{{"name", "by_text"}, {"type", "search"}, {"definition", definition}}));

  // The listing is an aggregation whose one stage names the index, or nothing.
  auto all = searchView().List(bg, nullptr);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  int listed = 0;
  while ((*all)->Next(bg)) ++listed;
  // The two are "default" and "by_text", the indexes created above.
  EXPECT_EQ(listed, 2);
  options::SearchIndexesOptions which = options::SearchIndexesOptions{}.SetName("by_text");
  auto one = searchView().List(bg, &which);
  ASSERT_TRUE(one.ok()) << one.error().Message();
  ASSERT_TRUE((*one)->Next(bg));
  EXPECT_EQ((*one)->Current.Lookup("name").StringValueOK(), "by_text");
  EXPECT_FALSE((*one)->Next(bg));
  std::vector<bsoncore::Document> aggs = sent("aggregate");
  // The two listings are the last two aggregate commands recorded: the unfiltered one is next to
  // last and the one by name is last.
  ASSERT_GE(aggs.size(), 2u);
  // A BSON array is laid out like a document keyed "0", "1" and so on, so the expected one-stage
  // pipeline can be marshaled as a document with the single key "0". Without options the stage is
  // an empty document, not one with an empty name.
  EXPECT_EQ(aggs[aggs.size() - 2].Lookup("pipeline").Array().String(),
            bsoncore::Array(bsoncore::ByteView(MarshaledDoc(D{{"0", D{{"$listSearchIndexes", D{}}}}}))).String());
  EXPECT_EQ(aggs.back().Lookup("pipeline").Array().Index(0).Document().String(),
            text(D{{"$listSearchIndexes", D{{"name", "by_text"}}}}));

  // The update replaces the definition of by_text and the drop removes it, which leaves only
  // "default" on the collection.
  ASSERT_TRUE(searchView().UpdateOne(bg, "by_text", D{{"mappings", D{{"dynamic", false}}}}).ok());
  EXPECT_EQ(sent("updateSearchIndex").back().Lookup("name").StringValueOK(), "by_text");
  ASSERT_TRUE(searchView().DropOne(bg, "by_text").ok());
  EXPECT_EQ(sent("dropSearchIndex").back().Lookup("name").StringValueOK(), "by_text");

  // Refused at once, with nothing sent.
  const size_t updates = sent("updateSearchIndex").size(), drops = sent("dropSearchIndex").size();
  // A definition holding no value is refused on the client, although the index named here does
  // exist.
  base::Status noDefinition = searchView().UpdateOne(bg, "default", bson::primitive::Any());
  ASSERT_FALSE(noDefinition.ok());
  EXPECT_EQ(noDefinition.error().Message(), "search index definition cannot be nil");
  auto noModel = searchView().CreateOne(bg, SearchIndexModel{});
  ASSERT_FALSE(noModel.ok());
  EXPECT_EQ(noModel.error().Message(), "search index model definition cannot be nil");
  base::Status star = searchView().DropOne(bg, "*");
  ASSERT_FALSE(star.ok());
  EXPECT_TRUE(base::Is(star.error(), ErrMultipleIndexDrop()));
  // Compared with counts taken just before the refused calls, because the successful update and
  // drop above are already in the record.
  EXPECT_EQ(sent("updateSearchIndex").size(), updates);
  EXPECT_EQ(sent("dropSearchIndex").size(), drops);

  // A missing collection has nothing to drop; a missing index on an existing one is an error.
  EXPECT_TRUE(searchView("nothing_here").DropOne(bg, "default").ok());
  EXPECT_FALSE(searchView().DropOne(bg, "no_such_index").ok());
  EXPECT_FALSE(searchView().UpdateOne(bg, "no_such_index", definition).ok());
  // The cursors all and one are still in scope, so their sessions must have ended when the
  // listings were read to the end.
  EXPECT_EQ(client_->NumberSessionsInProgress(), 0);
}

// Calls createOptionsDoc directly, without a server. The setters run in exactly the reverse of the
// expected field order, so a match shows that the order is fixed by the function and not by the
// calls.
TEST(IndexOptionsDocument, EveryOptionInItsPlace) {
  bson::EncodeContext ec;
  // Options such as weights and storageEngine hold values that have to be encoded, and the context
  // needs a registry for that.
  ec.Registry = &bson::DefaultRegistry();
  options::IndexOptions all = options::Index()
                                  .SetHidden(true)
                                  .SetWildcardProjection(D{{"a.$**", 1}})
                                  .SetCollation(std::make_shared<options::Collation>(options::Collation{.Strength = 2}))
                                  .SetPartialFilterExpression(D{{"a", D{{"$gt", 1}}}})
                                  .SetBucketSize(4)
                                  .SetMin(-90.0)
                                  .SetMax(90.0)
                                  .SetBits(26)
                                  .SetSphereVersion(3)
                                  .SetWeights(D{{"t", 2}})
                                  .SetTextVersion(3)
                                  .SetLanguageOverride("lang")
                                  .SetDefaultLanguage("en")
                                  .SetVersion(2)
                                  .SetUnique(false)
                                  .SetStorageEngine(D{{"wt", D{}}})
                                  .SetSparse(true)
                                  .SetName("n")
                                  .SetExpireAfterSeconds(60)
                                  .SetBackground(false);
  // The result is a bare run of elements with no length in front and no closing byte, so that it
  // can be added to an index document already being built. It has to be wrapped here before it can
  // be read as a document.
  auto elems = createOptionsDoc(all, ec);
  ASSERT_TRUE(elems.ok()) << elems.error().Message();
  bsoncore::Buffer wrapped;
  int32_t at = bsoncore::AppendDocumentStart(wrapped);
  wrapped.insert(wrapped.end(), elems->begin(), elems->end());
  ASSERT_TRUE(bsoncore::AppendDocumentEnd(wrapped, at).ok());
  // background and unique were set to false and still appear: an option is written because it was
  // set, not because it is true.
  EXPECT_EQ(text(bsoncore::ByteView(wrapped.data(), wrapped.size())),
            text(D{{"background", false},
                   {"expireAfterSeconds", 60},
                   {"name", "n"},
                   {"sparse", true},
                   {"storageEngine", D{{"wt", D{}}}},
                   {"unique", false},
                   {"v", 2},
                   {"default_language", "en"},
                   {"language_override", "lang"},
                   {"textIndexVersion", 3},
                   {"weights", D{{"t", 2}}},
                   {"2dsphereIndexVersion", 3},
                   {"bits", 26},
                   {"max", 90.0},
                   {"min", -90.0},
                   {"bucketSize", 4},
                   {"partialFilterExpression", D{{"a", D{{"$gt", 1}}}}},
                   {"collation", D{{"strength", 2}}},
                   {"wildcardProjection", D{{"a.$**", 1}}},
                   {"hidden", true}}));
  // With nothing set there are no elements at all, so unset options do not show up as nulls or
  // defaults.
  auto none = createOptionsDoc(options::Index(), ec);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Weights must encode as a document, so a plain integer makes the whole call fail instead of
  // being left out.
  auto bad = createOptionsDoc(options::Index().SetWeights(int32_t{3}), ec);
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace quarn
