// Cursor and SingleResult over a scripted batch cursor: batch accounting, fetching through empty batches,
// sticky errors, the implicit session's end, All's decoding over an existing list, and the single result's
// loading rules.
#include <cstring>
#include <deque>

#include <gtest/gtest.h>

#include "quarn-driver/driver/batch_cursor.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/executor/fakes.h"
#include "quarn-driver/elements.h"
#include "quarn-driver/quarn/client/background.h"
#include "quarn-driver/quarn/cursor.h"
#include "quarn-driver/quarn/errors.h"
#include "quarn-driver/quarn/single_result.h"

namespace quarn {
namespace {

using quarn::testing::Arr;
using quarn::testing::Buffer;
using quarn::testing::Doc;
using quarn::testing::I32;

// One batch as the fake server would return it. idAfter is the cursor id the fake takes on once
// this batch is fetched, with 0 meaning the server has nothing more. It has no effect on a first
// batch, whose id is passed to the fake separately.
struct scripted {
  Buffer bytes;  // an array's bytes
  int64_t idAfter = 0;
};

// Builds a BSON array of one-field documents by hand, so {4, 5} becomes [{i: 4}, {i: 5}]. The four
// leading zero bytes hold the place of the total length, which is known only after the closing
// zero byte is appended. An empty list still gives a valid five-byte array.
Buffer arrayOf(const std::vector<int>& ns) {
  Buffer b = {0, 0, 0, 0};
  for (size_t i = 0; i < ns.size(); ++i) {
    Buffer d = Doc({I32("i", ns[i])});
    bsoncore::AppendDocumentElement(b, std::to_string(i), bsoncore::ByteView(d.data(), d.size()));
  }
  b.push_back(0);
  int32_t n = static_cast<int32_t>(b.size());
  std::memcpy(b.data(), &n, 4);
  return b;
}

// Stands in for the server side of a cursor. The first Next only reveals the batch given at
// construction, and each later one plays a getMore by taking the next scripted batch, until the id
// is 0 or the script runs out. The counters and error fields are public so that tests can steer
// and inspect it while a Cursor owns it.
class fakeBatchCursor final : public batchCursor {
 public:
  fakeBatchCursor(scripted first, std::deque<scripted> later, int64_t id)
      : later_(std::move(later)), id_(id), current_(std::move(first.bytes)) {
    setBatch();
  }
  bsoncore::DocumentSequence& Batch() override { return batch_; }
  base::Status Close(const base::Context&) override {
    ++closes;
    // The hook runs before any state is cleared, so a test can observe what holds at the moment of
    // the kill.
    if (onClose) onClose();
    id_ = 0;
    current_.clear();
    // batch_ is a view into current_, so it has to be dropped along with the bytes. With the id at
    // 0 as well, a later Next finds nothing to return.
    batch_ = {};
    return closeErr;
  }
  base::Error Err() const override { return err; }
  int64_t ID() const override { return id_; }
  bool Next(const base::Context&) override {
    // An empty first batch returns false even while id_ is non-zero. The caller has to look at ID
    // and Err to tell "nothing yet" from "finished".
    if (first_) {
      first_ = false;
      return !batch_.Empty();
    }
    if (id_ == 0) return false;
    // Counted before the script is checked, so a fetch that fails is counted too.
    ++getMores;
    if (later_.empty()) {
      // With failWhenDry left unset this is an empty error, and running dry looks like an ordinary
      // end of results although id_ stays non-zero.
      err = failWhenDry;
      return false;
    }
    scripted s = std::move(later_.front());
    later_.pop_front();
    // The new bytes must be in place before setBatch, because the old view points into the buffer
    // being replaced here.
    current_ = std::move(s.bytes);
    id_ = s.idAfter;
    setBatch();
    return !batch_.Empty();
  }
  void SetBatchSize(int32_t) override {}
  void SetComment(driver::OwnedValue) override {}
  void SetMaxTime(std::chrono::nanoseconds) override {}

  int getMores = 0, closes = 0;
  base::Error err, closeErr, failWhenDry;
  std::function<void()> onClose;

 private:
  // Points the sequence at current_ without copying and sets its position to the start. It has to
  // be called again whenever current_ changes.
  void setBatch() {
    batch_ = bsoncore::DocumentSequence{bsoncore::ArraySequenceStyle,
                                        bsoncore::ByteView(current_.data(), current_.size()), 0};
  }
  std::deque<scripted> later_;
  int64_t id_;
  Buffer current_;
  bsoncore::DocumentSequence batch_;
  bool first_ = true;
};

// The session is marked implicit because a cursor ends only such a session by itself. The tests
// then read Terminated to see when that happened.
std::shared_ptr<driver::session::Client> implicitSession() {
  auto pool = std::make_shared<driver::session::Pool>(nullptr);
  auto s = driver::session::NewClientSession(pool, internal::uuid::UUID{}).value();
  s->IsImplicit = true;
  return s;
}

// bc points into the batch cursor that cur owns, so it must not be used once cur is destroyed. The
// session is shared and can still be inspected after that.
struct opened {
  fakeBatchCursor* bc;
  std::unique_ptr<Cursor> cur;
  std::shared_ptr<driver::session::Client> session;
};

opened open(scripted first, std::deque<scripted> later, int64_t id) {
  auto bc = std::make_unique<fakeBatchCursor>(std::move(first), std::move(later), id);
  // Taken before the move, since afterwards the unique_ptr no longer gives access to the fake.
  fakeBatchCursor* raw = bc.get();
  auto s = implicitSession();
  auto cur = Cursor::newCursorWithSession(std::move(bc), nullptr, nullptr, s).value();
  return {raw, std::move(cur), s};
}

// Decodes the current document only to check that decoding works. The returned number is read from
// the raw bytes in Current.
int32_t fieldI(const Cursor& c) {
  bson::D d;
  EXPECT_TRUE(c.Decode(d).ok());
  return c.Current.Lookup("i").Int32();
}

using testing::bg;

TEST(Cursor, WholeResultInFirstBatch) {
  // Id 0 means that no server cursor was left open, so the session is already over at
  // construction, before any Next.
  opened o = open({arrayOf({1, 2, 3})}, {}, 0);
  EXPECT_TRUE(o.session->Terminated) << "a result that came whole needs no session";
  EXPECT_EQ(o.cur->RemainingBatchLength(), 3);
  std::vector<int> seen;
  while (o.cur->Next(bg)) {
    seen.push_back(fieldI(*o.cur));
    if (seen.size() == 1) {
      EXPECT_EQ(o.cur->RemainingBatchLength(), 2);
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(o.cur->Err());
  EXPECT_EQ(o.bc->getMores, 0);
}

TEST(Cursor, EmptyBatchesWhileTheServerCursorStaysOpen) {
  // The fake starts with an empty batch and id 7. The four scripted batches are empty, empty, [4]
  // and [5], and only the last brings id 0.
  opened o = open({arrayOf({})}, {{arrayOf({}), 7}, {arrayOf({}), 7}, {arrayOf({4}), 7}, {arrayOf({5}), 0}}, 7);
  EXPECT_FALSE(o.session->Terminated);
  EXPECT_FALSE(o.cur->TryNext(bg));
  EXPECT_EQ(o.bc->getMores, 0) << "the first TryNext only consumes the empty first batch";
  EXPECT_FALSE(o.cur->TryNext(bg));
  EXPECT_EQ(o.bc->getMores, 1);
  ASSERT_TRUE(o.cur->Next(bg)) << "Next fetches through empty batches";
  // The second TryNext took one empty batch. This Next took the other empty one and then the batch
  // holding 4, which makes three fetches.
  EXPECT_EQ(o.bc->getMores, 3);
  EXPECT_EQ(fieldI(*o.cur), 4);
  EXPECT_FALSE(o.session->Terminated);
  ASSERT_TRUE(o.cur->Next(bg));
  EXPECT_EQ(fieldI(*o.cur), 5);
  EXPECT_TRUE(o.session->Terminated) << "the batch that brought id 0 ends the session";
  EXPECT_FALSE(o.cur->Next(bg));
  EXPECT_FALSE(o.cur->Err());
}

TEST(Cursor, ErrorsAreStickyMalformedOnesUnmapped) {
  // A malformed batch: an array holding a string where a document belongs.
  Buffer bad = {0, 0, 0, 0};
  bsoncore::AppendStringElement(bad, "0", "x");
  bad.push_back(0);
  int32_t n = static_cast<int32_t>(bad.size());
  std::memcpy(bad.data(), &n, 4);
  // A good batch is scripted behind the malformed one. If the error did not stick, the second Next
  // would fetch it and getMores would no longer be 0.
  opened o = open({bad}, {{arrayOf({1}), 0}}, 9);
  EXPECT_FALSE(o.cur->Next(bg));
  EXPECT_TRUE(base::Is(o.cur->Err(), bsoncore::ErrNonDocument())) << o.cur->Err().Message();
  EXPECT_FALSE(o.cur->Next(bg)) << "an error stops iteration for good";
  EXPECT_EQ(o.bc->getMores, 0);

  // A getMore failure reaches the caller as the client API's command error.
  opened g = open({arrayOf({1})}, {}, 9);
  auto de = std::make_shared<driver::Error>();
  de->Code = 43;
  de->Msg = "cursor id 9 not found";
  g.bc->failWhenDry = base::Error(de);
  ASSERT_TRUE(g.cur->Next(bg));
  // The only document has been consumed and the id is still 9, so this call fetches, finds the
  // script empty and gets failWhenDry.
  EXPECT_FALSE(g.cur->Next(bg));
  const auto* ce = base::As<CommandError>(g.cur->Err());
  ASSERT_NE(ce, nullptr) << g.cur->Err().Message();
  EXPECT_EQ(ce->Code, 43);
}

TEST(Cursor, CloseEndsTheSessionAndMapsItsError) {
  opened o = open({arrayOf({1, 2})}, {}, 9);
  auto de = std::make_shared<driver::Error>();
  de->Code = 8;
  de->Msg = "kill failed";
  o.bc->closeErr = base::Error(de);
  // The kill fails, yet the session must still end and iteration must still stop, although two
  // unread documents were in the batch.
  base::Status st = o.cur->Close(bg);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(base::As<CommandError>(st.error()), nullptr);
  EXPECT_TRUE(o.session->Terminated);
  EXPECT_FALSE(o.cur->Next(bg));
}

// A cursor dropped without Close is closed as Close would: the server cursor is killed while the session is
// still live, a pinned connection goes back, and the implicit session ends.
TEST(Cursor, DroppedWithoutCloseIsClosed) {
  {
    opened o = open({arrayOf({1, 2})}, {}, 9);
    // These are locals because the fake, with its own closes counter, is gone after the reset.
    int closes = 0;
    bool sessionLive = false;
    o.bc->onClose = [&] {
      ++closes;
      sessionLive = !o.session->Terminated;
    };
    o.cur.reset();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(sessionLive) << "killed in the session that opened it";
    EXPECT_TRUE(o.session->Terminated);
  }
  {
    // A failing kill changes nothing for the caller: there is nobody to tell.
    opened o = open({arrayOf({1})}, {}, 9);
    o.bc->closeErr = base::NewError("kill failed");
    o.cur.reset();
    EXPECT_TRUE(o.session->Terminated);
  }

  // Over a load balancer the cursor is pinned to its connection: killCursors goes over it, then it goes back.
  using namespace driver::testing;
  description::Server lb = ServerDesc("a:1", description::ServerKind::LoadBalancer);
  OneServer one(lb);
  Buffer docs;
  // The reply is built from the inside out: the document list, the firstBatch array, the cursor
  // document with id 5, then the whole reply. The response holds only a view of it, so reply has
  // to stay in scope.
  bsoncore::AppendDocumentElement(docs, "0", Doc({I32("_id", 1)}));
  Buffer batch;
  bsoncore::AppendArrayElement(batch, "firstBatch", Doc({docs}));
  Buffer cursorDoc;
  bsoncore::AppendDocumentElement(cursorDoc, "cursor",
                                  Doc({quarn::testing::I64("id", 5), quarn::testing::Str("ns", "db.c"), batch}));
  Buffer reply = Doc({cursorDoc, I32("ok", 1)});
  driver::ResponseInfo info;
  info.ServerResponse = bsoncore::Document(bsoncore::ByteView(reply.data(), reply.size()));
  info.ConnectionDescription = lb;
  info.Server = one.server;
  info.Connection = one.conn.get();
  info.SharedConnection = one.conn;
  base::Result<driver::CursorResponse> cr = driver::NewCursorResponse(info);
  ASSERT_TRUE(cr.ok()) << cr.error().Message();
  auto bc = std::move(driver::BatchCursor::New(*cr, nullptr, nullptr, {})).value();
  auto cur = Cursor::newCursorWithSession(wrapBatchCursor(std::move(bc)), nullptr, nullptr, nullptr).value();
  // Read after the cursor is made, so that only what happens when it is dropped counts towards the
  // difference.
  const int closesBefore = one.conn->closes;
  one.conn->script.push_back(Body(Doc({I32("ok", 1)})));
  cur.reset();
  ASSERT_EQ(one.conn->written.size(), 1u);
  EXPECT_EQ(Keys(one.conn->SentBody(0)).rfind("killCursors", 0), 0u) << Keys(one.conn->SentBody(0));
  EXPECT_GT(one.conn->closes, closesBefore) << "the pinned connection went back";
  // No checkout from the server shows that killCursors used the pinned connection and not a fresh
  // one.
  EXPECT_EQ(one.server->checkouts, 0);
}

TEST(Cursor, AllDecodesOverTheListAndCloses) {
  {
    opened o = open({arrayOf({1, 2})}, {}, 9);
    // Five old elements against two documents: All has to shrink the list as well as overwrite its
    // front.
    std::vector<bson::D> out(5, bson::D{{"old", 1}});
    ASSERT_TRUE(o.cur->All(bg, &out).ok());
    ASSERT_EQ(out.size(), 2u);
    // Each kept element was decoded over, in order: it holds its document's value.
    for (size_t k = 0; k < out.size(); ++k) {
      // Only the key "i" is looked up, so the test leaves open whether the former "old" entry
      // survives the decoding.
      const int32_t* got = nullptr;
      for (const auto& e : out[k]) {
        if (e.Key == "i") got = e.Value.Get<int32_t>();
      }
      ASSERT_NE(got, nullptr) << k;
      EXPECT_EQ(*got, static_cast<int32_t>(k) + 1) << k;
    }
    EXPECT_EQ(o.bc->closes, 1);
    EXPECT_TRUE(o.session->Terminated);
  }
  {
    std::vector<int> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    opened o = open({arrayOf(ten)}, {{arrayOf({10, 11}), 0}}, 9);
    // Moves past document 0 before All runs. Had All started from the next document, the list
    // would hold 11 entries and begin with 1.
    ASSERT_TRUE(o.cur->Next(bg));
    std::vector<bson::D> out;
    ASSERT_TRUE(o.cur->All(bg, &out).ok());
    ASSERT_EQ(out.size(), 12u) << "the document Next returned is decoded again";
    EXPECT_EQ(out[0], (bson::D{{"i", int32_t(0)}}));
    EXPECT_EQ(out[11], (bson::D{{"i", int32_t(11)}}));
  }
  {
    opened o = open({arrayOf({1})}, {}, 9);
    o.bc->failWhenDry = base::NewError("getMore failed");
    // The one document of the first batch can be decoded before the following fetch fails, so the
    // error strikes with All partly done.
    std::vector<bson::D> out(1);
    base::Status st = o.cur->All(bg, &out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "getMore failed");
    EXPECT_EQ(out.size(), 1u) << "a failed All keeps the former length";
    EXPECT_EQ(o.bc->closes, 1) << "All closes on every path";
  }
  opened o = open({arrayOf({1})}, {}, 0);
  std::vector<bson::D>* none = nullptr;
  base::Status st = o.cur->All(bg, none);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "results argument must be a pointer to a slice, but was a invalid");
}

TEST(Cursor, NeedsABatchCursor) {
  // The null session is not what is refused here: the load balancer case above also passes one and
  // gets its cursor.
  auto r = Cursor::newCursorWithSession(nullptr, nullptr, nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "batch cursor must not be nil");
}

TEST(SingleResult, LoadingRules) {
  // Nothing matched: every accessor says so.
  {
    opened o = open({arrayOf({})}, {}, 0);
    // The registry pointer is built with an empty owner, so it refers to the default registry
    // without ever deleting it.
    SingleResult r(
        bg, std::move(o.cur), nullptr, nullptr,
        std::shared_ptr<const bson::Registry>(std::shared_ptr<const bson::Registry>(), &bson::DefaultRegistry()));
    EXPECT_TRUE(base::Is(r.Err(), ErrNoDocuments()));
    EXPECT_TRUE(base::Is(r.Raw().second, ErrNoDocuments()));
    bson::D d;
    EXPECT_EQ(r.Decode(d).error().Message(), "quarn: no documents in result");
  }
  // A document is loaded once; the cursor is closed after it.
  {
    opened o = open({arrayOf({4, 5})}, {}, 9);
    // Saved before the cursor moves into the result. Reading closes through it further down relies
    // on the result still holding the cursor.
    fakeBatchCursor* bc = o.bc;
    SingleResult r(
        bg, std::move(o.cur), nullptr, nullptr,
        std::shared_ptr<const bson::Registry>(std::shared_ptr<const bson::Registry>(), &bson::DefaultRegistry()));
    // Loads the first document, 4, and closes the cursor, so 5 is never seen. Closing clears the
    // fake's buffer, so the result has to keep the bytes itself, and the later Decode gives 4
    // again instead of advancing.
    auto [raw, err] = r.Raw();
    ASSERT_FALSE(err);
    EXPECT_EQ(raw.Lookup("i").Int32(), 4);
    EXPECT_EQ(bc->closes, 1);
    bson::D d;
    ASSERT_TRUE(r.Decode(d).ok());
    EXPECT_EQ(d, (bson::D{{"i", int32_t(4)}}));
  }
  // Without a registry and without an error.
  {
    SingleResult r(bg, bsoncore::OwnedDocument::Adopt(Doc({I32("i", 1)})), nullptr, nullptr, nullptr);
    bson::D d;
    EXPECT_EQ(r.Decode(d).error().Message(), "Registry cannot be nil");
  }
  // A failed command: Raw hands back its reply with the error.
  {
    Buffer reply = Doc({I32("ok", 0), I32("code", 2)});
    SingleResult r(bg, bsoncore::OwnedDocument::Adopt(reply), base::NewError("bad"), nullptr, nullptr);
    auto [raw, err] = r.Raw();
    EXPECT_EQ(err.Message(), "bad");
    EXPECT_EQ(raw.Lookup("code").Int32(), 2);
  }
  // A default-constructed result has neither document nor error, and reports the same error as a
  // query that matched nothing.
  EXPECT_TRUE(base::Is(SingleResult().Err(), ErrNoDocuments()));
}

}  // namespace
}  // namespace quarn
