#pragma once
// The CRUD applier's suites: a source and a destination quarnsim with collections of the same names on both,
// their UUID map entries, the change events a source workload produces, and each side's documents in _id order.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvane/replay/apply/crud_applier.h"
#include "kelvane/replay/pipeline/payload.h"
#include "kelvane/replay/event/event.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/marshal.h"
#include "tests/kelvane/access/access_fixture.h"

namespace kelvane::replay::testing {

namespace bp = quarn::bson::primitive;

class CrudTest : public access::testing::AccessTest {
 public:
  static pipeline::ApplyEvent Payload(const quarn::bson::Raw& ev) {
    pipeline::ApplyEvent msg{ev, std::nullopt};
    quarnlib::uuid::UUID u;
    if (ev.Lookup("collectionUUID").Unmarshal(u).ok()) msg.CollectionUUID = u;
    return msg;
  }

 protected:
  void SetUp() override { StartClusters(); }

  base::Context bg = base::Context::Background();
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap =
      std::make_shared<state::globalstate::GlobalUUIDMap>(retry::Retryer::New(std::chrono::seconds(30)));
  std::map<std::string, quarnlib::uuid::UUID> srcUUIDs;  // "db.coll" → source UUID

  // Raw clients of the two sides: the replica sets' unless a suite put clients of other clusters here.
  std::shared_ptr<quarn::Client> srcClient, dstClient;
  // Sharded clusters of two shards a suite put in place of a side (UseShardedDestination, UseShardedSource).
  std::unique_ptr<testsupport::ShardedCluster> dstSharded, srcSharded;

  static void Admin(quarn::Client& c, const bp::D& cmd) {
    auto err = c.Database("admin").RunCommand(base::Context::Background(), cmd).Err();
    ASSERT_FALSE(err) << err.Message();
  }
  // A sharded cluster of two shards as the destination (or the source): its handle and raw client replace the
  // replica set's, its balancer is stopped and the database "db" has shard0 as its primary shard.
  void UseShardedDestination() { useSharded(dstSharded, destination, dstClient, access::handles::DestinationClientType); }
  void UseShardedSource() { useSharded(srcSharded, source, srcClient, access::handles::SourceClientType); }
  // Shards db.coll on {key: 1} through the client, the chunk from 50 on moved to shard1.
  static void ShardSplitAt50(quarn::Client& c, const std::string& coll, const std::string& key) {
    Admin(c, bp::D{{"shardCollection", "db." + coll}, {"key", bp::D{{key, 1}}}});
    Admin(c, bp::D{{"split", "db." + coll}, {"middle", bp::D{{key, 50}}}});
    Admin(c, bp::D{{"moveChunk", "db." + coll}, {"find", bp::D{{key, 50}}}, {"to", "shard1"}});
  }
  std::shared_ptr<quarn::Client> rawSrc() { return srcClient ? srcClient : clusters->source->RawClient().value(); }
  std::shared_ptr<quarn::Client> rawDst() { return dstClient ? dstClient : clusters->destination->RawClient().value(); }

  static quarnlib::uuid::UUID uuidOf(quarn::Client& client, const std::string& db, const std::string& coll) {
    auto cur = client.Database(db).RunCommand(base::Context::Background(),
                                              bp::D{{"listCollections", 1}, {"filter", bp::D{{"name", coll}}}});
    auto [raw, err] = cur.Raw();
    EXPECT_TRUE(err == nullptr);
    quarnlib::uuid::UUID u;
    auto v = raw.Lookup("cursor", "firstBatch", "0", "info", "uuid");
    EXPECT_TRUE(v.Unmarshal(u).ok()) << db << "." << coll;
    return u;
  }

  // The UUID map entry of db.coll as both sides hold it (same names on both), its source UUID kept in srcUUIDs.
  state::globalstate::UUIDEntry EntryOf(const std::string& db, const std::string& coll) {
    state::globalstate::UUIDEntry e;
    e.SrcUUID = uuidOf(*rawSrc(), db, coll);
    e.DstUUID = uuidOf(*rawDst(), db, coll);
    e.SrcDBName = e.DstDBName = db;
    e.SrcCollName = e.DstCollName = coll;
    srcUUIDs[db + "." + coll] = e.SrcUUID;
    return e;
  }

  // The collection on both sides with the same options, and its UUID map entry; the destination's
  // last-write-state collection (and collation translation collection) made as preparation makes them.
  void AddCollection(const std::string& db, const std::string& coll, bp::D options = {}) {
    bp::D create{{"create", coll}};
    create.insert(create.end(), options.begin(), options.end());
    ASSERT_TRUE(rawSrc()->Database(db).RunCommand(bg, create).Err() == nullptr);
    ASSERT_TRUE(rawDst()->Database(db).RunCommand(bg, create).Err() == nullptr);
    state::globalstate::UUIDEntry e = EntryOf(db, coll);
    for (const auto& o : options) {
      if (o.Key == "collation") e.Collation = *o.Value.Get<bp::D>();
      if (o.Key == "size") e.CappedSpec = std::make_shared<state::globalstate::CappedSpec>(state::globalstate::CappedSpec{int64_t{1} << 20, {}});
    }
    opcontext::C ctx = lc.Make();
    state::replay_stores::LastWriteStates lws(retry::Retryer::New(std::chrono::seconds(30)), destination);
    ASSERT_FALSE(lws.CreateAndShardLastWriteStatesCollection(ctx, false, db));
    if (!e.Collation.empty()) {
      state::replay_stores::CollationTranslation ct(retry::Retryer::New(std::chrono::seconds(30)), destination);
      ASSERT_FALSE(ct.CreateAndIndexCollationTranslationCollection(ctx, db, e.SrcUUID, e.Collation));
    }
    uuidMap->InsertCachedEntry(ctx, e);
  }

  template <typename Handle>
  void useSharded(std::unique_ptr<testsupport::ShardedCluster>& cluster, Handle& handle,
                  std::shared_ptr<quarn::Client>& raw, const util::dbtypes::ClientType& side) {
    const opcontext::C ctx = lc.Make();
    auto c = testsupport::ShardedCluster::Start({.shards = 2});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cluster = std::move(c).value();
    (void)handle.Disconnect(ctx);
    handle = access::testing::Connect<Handle>(ctx, *cluster, side);
    raw = cluster->RawClient().value();
    Admin(*raw, bp::D{{"balancerStop", 1}});
    Admin(*raw, bp::D{{"enableSharding", "db"}, {"primaryShard", "shard0"}});
  }

  apply::Options ApplierOptions(int threadNum = 0) {
    apply::Options o;
    o.ThreadNum = threadNum;
    o.SrcClient = source;
    o.DstClient = destination;
    o.UuidMap = uuidMap;
    o.Retryer = retry::Retryer::New(std::chrono::seconds(30));
    return o;
  }

  // The CRUD events of the writes, in stream order: the stream is opened before the writes and read up to a
  // sentinel insert after them.
  std::vector<quarn::bson::Raw> Events(const std::function<void()>& writes) {
    quarn::options::ChangeStreamOptions opts;
    opts.SetShowExpandedEvents(true);
    opts.SetCustomPipeline(bp::M{{"showRawUpdateDescription", true}});
    auto [stream, err] = source.Watch(lc.Make(), bp::A{}, {opts});
    EXPECT_FALSE(err) << err.Error();
    std::vector<quarn::bson::Raw> out;
    if (err) return out;
    writes();
    EXPECT_TRUE(rawSrc()->Database("zzend").Collection("x").InsertOne(bg, bp::D{{"sentinel", true}}).Err == nullptr);
    while (stream->Next(bg)) {
      quarn::bson::Raw ev(std::vector<uint8_t>(stream->Current.bytes().begin(), stream->Current.bytes().end()));
      auto parsed = event::ParseEvent(ev);
      EXPECT_TRUE(parsed.ok());
      if (!parsed.ok()) break;
      if (parsed->Ns && parsed->Ns->DB == "zzend") break;
      if (event::CRUDEvents().Contains(parsed->OpType)) out.push_back(std::move(ev));
    }
    EXPECT_FALSE(stream->Err()) << stream->Err().Message();
    (void)stream->Close(bg);
    return out;
  }

  // Every document of the collection in _id order, each as its canonical Extended JSON (field order kept).
  static std::vector<std::string> Docs(quarn::Client& client, const std::string& db, const std::string& coll) {
    std::vector<std::string> out;
    auto cur = client.Database(db).Collection(coll).Find(base::Context::Background(), bp::D{},
                                                          {quarn::options::Find().SetSort(bp::D{{"_id", 1}})});
    EXPECT_TRUE(cur.ok());
    if (!cur.ok()) return out;
    while ((*cur)->Next(base::Context::Background())) out.push_back((*cur)->Current.String());
    return out;
  }
  std::vector<std::string> SrcDocs(const std::string& db, const std::string& coll) { return Docs(*rawSrc(), db, coll); }
  std::vector<std::string> DstDocs(const std::string& db, const std::string& coll) { return Docs(*rawDst(), db, coll); }
};

}  // namespace kelvane::replay::testing
