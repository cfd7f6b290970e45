// The per-collection hashing end to end against quarnsim: an initial scan while writes go on, then the change
// stream, gives the result a scan of the final state gives; and any difference between two collections'
// documents shows in their results.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "quarn-driver/quarn/change_stream.h"
#include "quarnlib/resumetoken/resumetoken.h"
#include "verifier/events/events.h"
#include "verifier/controller/controller.h"
#include "verifier/sim_fixture.h"

namespace verifier {
namespace {

using testing::A;
using testing::D;
using testing::Timestamp;

struct hashingFixture : testing::SimFixture, testing::LogFixture {
  hashingFixture() { log = kelvane::logger::NewLogger(writer, kelvane::logger::Level::kInfo); }

  // One controller over the collection with nothing changing: the result of its final state.
  std::map<std::string, uint64_t> scanOnly(const std::string& name, verifier::digest::Sum* checksum = nullptr) {
    auto exitCh = std::make_shared<base::Chan<verifier::controller::HasherExitedEvent>>(0);
    verifier::controller::Controller c({log, collOpts(name), watcher, {}, exitCh});
    c.StartComponents(bg, clusterTime());
    EXPECT_EQ(exitCh->Recv(bg).value().ExitCode, verifier::controller::HasherExitCode::ExitSuccess);
    EXPECT_FALSE(c.StartStreamHashing(bg));
    EXPECT_FALSE(c.FinishHashing());
    if (checksum) *checksum = c.Aggregator().Checksum();
    return testing::Contents(c.Aggregator());
  }
};

// Random inserts, updates, replacements (some with _id last) and deletes on ids in [0, 600).
void writeRandomly(testing::SimFixture& f, const std::string& name, int ops, uint32_t seed) {
  std::mt19937 rng(seed);
  quarn::Collection c = f.coll(name);
  for (int i = 0; i < ops; ++i) {
    const int32_t id = static_cast<int32_t>(rng() % 600);
    switch (rng() % 4) {
      case 0:
        (void)c.InsertOne(f.bg, D{{"_id", id}, {"n", int32_t(rng() % 1000)}, {"s", "inserted"}});
        break;
      case 1:
        (void)c.UpdateOne(f.bg, D{{"_id", id}}, D{{"$set", D{{"n", int64_t(rng())}}}});
        break;
      case 2:
        (void)c.ReplaceOne(f.bg, D{{"_id", id}}, D{{"s", "replaced"}, {"_id", id}, {"x", double(rng() % 7)}});
        break;
      default:
        (void)c.DeleteOne(f.bg, D{{"_id", id}});
    }
  }
}

TEST(Hashing, ScanDuringWritesThenStreamEqualsAScanOfTheFinalState) {
  hashingFixture f;
  f.insert("c", testing::Docs(0, 400));
  const Timestamp start = f.clusterTime();
  const components::CollectionOptions coll = f.collOpts("c");

  quarn::options::ChangeStreamOptions csOpts;
  csOpts.SetFullDocument("updateLookup").SetShowExpandedEvents(true).SetStartAtOperationTime(
      std::make_shared<const Timestamp>(start));
  std::unique_ptr<quarn::ChangeStream> stream = f.client->Watch(f.bg, A{}, {csOpts}).value();

  auto exitCh = std::make_shared<base::Chan<verifier::controller::HasherExitedEvent>>(0);
  verifier::controller::Controller c({f.log, coll, f.watcher, {}, exitCh});
  c.StartComponents(f.bg, start);

  // Writes go on while the scan runs; the last write's time is where the stream must reach.
  std::atomic<bool> written{false};
  Timestamp finalTime;
  base::ErrGroup writer(base::Context::Background());
  (void)writer.Go([&] {
    writeRandomly(f, "c", 1500, 11);
    finalTime = f.clusterTime();
    written = true;
    return base::Error();
  });

  // The stream's position: the time in its latest resume token, an event's or the batch's.
  auto position = [&] {
    base::ByteView t = stream->ResumeToken().bytes();
    base::Result<Timestamp> ts = quarnlib::resumetoken::ResumeToken(std::vector<uint8_t>(t.begin(), t.end())).Timestamp();
    return ts.ok() ? *ts : Timestamp{};
  };
  // The auditor's loop: exit messages of the scan and the collection's change events, in stream order.
  bool scanDone = false;
  while (!(scanDone && written && position().Compare(finalTime) >= 0)) {
    if (std::optional<verifier::controller::HasherExitedEvent> exit = exitCh->TryRecv()) {
      ASSERT_EQ(exit->ExitCode, verifier::controller::HasherExitCode::ExitSuccess);
      ASSERT_FALSE(c.StartStreamHashing(f.bg));
      scanDone = true;
    }
    if (!stream->TryNext(f.bg)) {
      ASSERT_FALSE(stream->Err()) << stream->Err().Message();
      continue;
    }
    verifier::events::ParsedEvent ev = verifier::events::Parse(stream->Current).value();
    if (!ev.IsCRUD() || !ev.Ns || ev.Ns->Coll != "c") continue;
    verifier::events::ParsedEvent::Conversion conv = ev.MaybeConvertCRUDEvent(f.log, false).value();
    for (const verifier::events::CRUDEvent& e : conv.Events) ASSERT_FALSE(c.HandleCRUDEvent(f.bg, e));
  }
  writer.Wait();
  ASSERT_FALSE(c.FinishHashing());
  (void)stream->Close(f.bg);

  verifier::digest::Sum finalChecksum;
  std::map<std::string, uint64_t> final = f.scanOnly("c", &finalChecksum);
  EXPECT_GT(final.size(), 100u);
  EXPECT_EQ(testing::Contents(c.Aggregator()), final);
  EXPECT_EQ(c.Aggregator().Checksum(), finalChecksum);
  EXPECT_EQ(c.Aggregator().DocumentCount(), final.size());
}

// Two collections with the same documents give the same result; a changed, missing or extra document on
// one side, or the same values stored another way, gives another.
TEST(Hashing, DifferencesBetweenTwoCollectionsChangeTheResult) {
  struct diffCase {
    const char* name;
    std::function<void(quarn::Collection&, const base::Context&)> change;
    bool equal;
  };
  const std::vector<diffCase> cases = {
      {"no change", [](quarn::Collection&, const base::Context&) {}, true},
      {"a changed field", [](quarn::Collection& c, const base::Context& ctx) {
         (void)c.UpdateOne(ctx, D{{"_id", 7}}, D{{"$set", D{{"s", "other"}}}});
       }, false},
      {"a missing document", [](quarn::Collection& c, const base::Context& ctx) {
         (void)c.DeleteOne(ctx, D{{"_id", 7}});
       }, false},
      {"an extra document", [](quarn::Collection& c, const base::Context& ctx) {
         (void)c.InsertOne(ctx, D{{"_id", 1000}, {"n", 1}});
       }, false},
      {"a number stored as another type", [](quarn::Collection& c, const base::Context& ctx) {
         (void)c.UpdateOne(ctx, D{{"_id", 7}}, D{{"$set", D{{"n", int64_t(7)}}}});
       }, false},
      {"fields in another order", [](quarn::Collection& c, const base::Context& ctx) {
         (void)c.ReplaceOne(ctx, D{{"_id", 7}}, D{{"_id", 7}, {"s", "value"}, {"n", 7}});
       }, false},
  };
  for (const diffCase& c : cases) {
    SCOPED_TRACE(c.name);
    hashingFixture f;
    f.insert("src", testing::Docs(0, 150));
    f.insert("dst", testing::Docs(0, 150));
    quarn::Collection dst = f.coll("dst");
    c.change(dst, f.bg);
    verifier::digest::Sum srcSum, dstSum;
    std::map<std::string, uint64_t> src = f.scanOnly("src", &srcSum);
    std::map<std::string, uint64_t> other = f.scanOnly("dst", &dstSum);
    EXPECT_EQ(srcSum == dstSum, c.equal);
    EXPECT_EQ(src == other, c.equal);
  }
}

}  // namespace
}  // namespace verifier
