// The collection UUID map's stored form on a quarnsim destination: single entries inserted once, looked up,
// updated only when stored, deleted; capped and dummy-index changes in memory and stored; the whole map restored
// by a client made afresh; and the whole-map replace, which an empty map also performs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvane/core/errors/classify.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "tests/kelvane/state/state_fixture.h"

namespace kelvane::state::globalstate {
namespace {

namespace bp = quarn::bson::primitive;

using bp::D;
using quarnlib::uuid::UUID;
using state::testing::StateTest;

// Repeats one byte through the whole UUID, so a small number names a UUID and equal numbers give
// equal UUIDs: an entry stored under storedUUIDOf(1) is found by a later lookup of
// storedUUIDOf(1).
UUID storedUUIDOf(uint8_t b) {
  UUID u;
  u.bytes.fill(b);
  return u;
}

// The flag starts as true so that tracking the dummy index shows up as a flip to false. Source and
// destination share the collection name, so a later difference between the two comes from a rename
// in the test.
UUIDEntry storedEntryOf(uint8_t src, uint8_t dst, const std::string& coll = "x") {
  UUIDEntry e;
  e.SrcUUID = storedUUIDOf(src);
  e.DstUUID = storedUUIDOf(dst);
  e.SrcDBName = "a";
  e.DstDBName = "b";
  e.SrcCollName = coll;
  e.DstCollName = coll;
  e.ShouldKeepDummyShardKeyIndex = true;
  return e;
}

class UUIDMapOnServer : public StateTest {
 protected:
  // Renders the entry's BSON as text, the form Stored() is compared with, so a match covers field
  // order and every marshalled field, not just the UUIDs.
  std::string storedEntry(const UUIDEntry& e) { return quarn::bson::Raw(quarn::bson::Marshal(e).value()).String(); }
};

TEST_F(UUIDMapOnServer, SingleEntries) {
  const opcontext::C ctx = lc.Make();
  GlobalUUIDMap m(retryer);
  // An error object tests true when it is set, so ASSERT_FALSE means success here and in the calls
  // below. The second create must report an existing namespace in a form that callers can
  // recognise.
  ASSERT_FALSE(m.CreateUUIDMapColl(ctx, destination));
  EXPECT_TRUE(errors::IsNamespaceExistsError(m.CreateUUIDMapColl(ctx, destination)));

  auto [inserted, err] = m.InsertPersistedEntry(ctx, destination, storedEntryOf(1, 2));
  ASSERT_FALSE(err);
  EXPECT_TRUE(inserted);
  // Same source UUID as the stored entry, but another destination UUID and name. The two collide
  // on the source UUID alone, and the first one stored must stay unchanged.
  UUIDEntry other = storedEntryOf(1, 9, "renamed");
  auto [again, aerr] = m.InsertPersistedEntry(ctx, destination, other);
  ASSERT_FALSE(aerr) << "a duplicate is another task's success";
  EXPECT_FALSE(again);
  EXPECT_THAT(Stored("uuidMap"), ::testing::ElementsAre(storedEntry(storedEntryOf(1, 2))));
  EXPECT_EQ(m.NumEntries(), 0u) << "memory is the caller's business";

  auto [found, ferr] = m.GetPersistedEntry(ctx, destination, storedUUIDOf(1));
  ASSERT_FALSE(ferr);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->DstUUID, storedUUIDOf(2));
  // A missing entry comes back as an empty result without an error, so callers have to test the
  // two separately.
  auto [missing, merr] = m.GetPersistedEntry(ctx, destination, storedUUIDOf(7));
  EXPECT_FALSE(merr);
  EXPECT_FALSE(missing);

  // An entry known in memory but never stored cannot be updated, and no document appears.
  ASSERT_TRUE(m.InsertCachedEntry(ctx, storedEntryOf(5, 6)));
  // Entry 5 is in memory only, so the stored update finds nothing to change. It must fail rather
  // than create the document: the stored count stays at 1, the entry for UUID 1.
  labelederror::LabeledError uerr = m.TrackDummyShardKeyIndex(ctx, destination, storedUUIDOf(5));
  ASSERT_TRUE(uerr);
  EXPECT_THAT(uerr.Error(), ::testing::HasSubstr("failed to find persisted UUID entry to update: "));
  EXPECT_EQ(Stored("uuidMap").size(), 1u);

  auto [deleted, derr] = m.DeletePersistedEntry(ctx, destination, storedUUIDOf(1));
  EXPECT_FALSE(derr);
  EXPECT_TRUE(deleted);
  // The first value tells whether a document was removed, so deleting the same UUID again gives
  // false.
  EXPECT_FALSE(m.DeletePersistedEntry(ctx, destination, storedUUIDOf(1)).first);
  EXPECT_THAT(Stored("uuidMap"), ::testing::IsEmpty());
}

// An insert applied but answered with a write-concern error is retried; the entry the retry meets is the
// call's own, so the call stored it. Another task's entry under the same source UUID is still not ours.
TEST_F(UUIDMapOnServer, ARetryMeetingItsOwnInsertStoredTheEntry) {
  const opcontext::C ctx = lc.Make();
  GlobalUUIDMap m(retryer);
  ASSERT_FALSE(m.CreateUUIDMapColl(ctx, destination));
  // Only the write concern fails, so the document is already stored when the client sees the
  // error. The failure is armed for one insert, which lets the retry through to meet that
  // document.
  const D writeConcernFailed{{"writeConcernError", D{{"code", 64}, {"errmsg", "waiting for replication timed out"}}}};
  ASSERT_TRUE(clusters->destination->FailCommand({"insert"}, writeConcernFailed, 1).ok());
  auto [inserted, err] = m.InsertPersistedEntry(ctx, destination, storedEntryOf(5, 6));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_TRUE(inserted);
  EXPECT_THAT(Stored("uuidMap"), ::testing::ElementsAre(storedEntry(storedEntryOf(5, 6))));

  // Now the store maps 5 to 6 while the call brings 7. The entry met differs from the caller's, so
  // the result is false without an error, and 5 to 6 stays.
  ASSERT_TRUE(clusters->destination->FailCommand({"insert"}, writeConcernFailed, 1).ok());
  auto [other, oerr] = m.InsertPersistedEntry(ctx, destination, storedEntryOf(5, 7));
  ASSERT_FALSE(oerr) << oerr.Error();
  EXPECT_FALSE(other);
  EXPECT_THAT(Stored("uuidMap"), ::testing::ElementsAre(storedEntry(storedEntryOf(5, 6))));
}

TEST_F(UUIDMapOnServer, CappedAndDummyIndexChangesAreStoredAndRestoredAfterReconnecting) {
  const opcontext::C ctx = lc.Make();
  GlobalUUIDMap m(retryer);
  UUIDEntry capped = storedEntryOf(1, 2);
  capped.CappedSpec = std::make_shared<CappedSpec>(CappedSpec{1000, std::nullopt});
  // A second reference to the spec handed to the map. If the update wrote through the shared
  // pointer, this one would show the new maximum too.
  const std::shared_ptr<CappedSpec> oldSpec = capped.CappedSpec;
  ASSERT_TRUE(m.InsertCachedEntry(ctx, capped));
  ASSERT_TRUE(m.InsertPersistedEntry(ctx, destination, capped).first);
  ASSERT_TRUE(m.InsertCachedEntry(ctx, storedEntryOf(3, 4, "y")));
  ASSERT_TRUE(m.InsertPersistedEntry(ctx, destination, storedEntryOf(3, 4, "y")).first);

  // An absent size means keep the present one, and 5 sets the maximum: {1000, none} becomes {1000,
  // 5}.
  ASSERT_FALSE(m.UpdateCappedSpec(ctx, destination, storedUUIDOf(1), "x", std::nullopt, 5));
  EXPECT_EQ(*m.GetCachedEntry(ctx, storedUUIDOf(1))->CappedSpec, (CappedSpec{1000, 5}));
  EXPECT_EQ(*oldSpec, (CappedSpec{1000, std::nullopt})) << "the old version's spec is never changed in place";
  EXPECT_EQ(lc.LinesWithMessage("Updating collection capped spec {size: 1000, max: nil} to {size: 1000, max: 5}.")
                .size(),
            1u);
  ASSERT_FALSE(m.TrackDummyShardKeyIndex(ctx, destination, storedUUIDOf(3)));

  // A new map reading through a new client has nothing from m's memory, so what it holds must have
  // come from the stored documents.
  GlobalUUIDMap restored(retryer);
  ASSERT_FALSE(restored.RestoreUUIDMap(ctx, Reconnect()));
  ASSERT_EQ(restored.NumEntries(), 2u);
  EXPECT_EQ(storedEntry(*restored.GetCachedEntry(ctx, storedUUIDOf(1))), storedEntry(*m.GetCachedEntry(ctx, storedUUIDOf(1))));
  EXPECT_FALSE(restored.GetCachedEntry(ctx, storedUUIDOf(3))->ShouldKeepDummyShardKeyIndex);
  // Finds on other collections may be recorded as well, so only those naming uuidMap are checked.
  // A linearizable read reflects the majority-acknowledged writes that completed before it began,
  // which a restore relies on.
  for (const std::string& f : Received("find")) {
    if (f.find("uuidMap") != std::string::npos) {
      EXPECT_THAT(f, ::testing::HasSubstr("linearizable"));
    }
  }
}

// Two processes of one migration share only the stored map: what one stored, the other learns on a miss, at
// the commit's walk (with the dummy shard-key index the other tracked) and when asked whose a collection is; its
// own names, which only its memory holds, stay.
TEST_F(UUIDMapOnServer, WhatAnotherProcessStoredIsLearned) {
  const opcontext::C ctx = lc.Make();
  GlobalUUIDMap other(retryer), mine(retryer);
  for (const UUIDEntry& e : {storedEntryOf(1, 2, "x"), storedEntryOf(3, 4, "y"), storedEntryOf(5, 6, "z")}) {
    ASSERT_TRUE(other.InsertCachedEntry(ctx, e));
    ASSERT_TRUE(other.InsertPersistedEntry(ctx, destination, e).first);
  }
  ASSERT_TRUE(mine.InsertCachedEntry(ctx, storedEntryOf(3, 4, "y")));
  // Changes the name in mine's memory only; the stored document still says "y". A later load that
  // simply overwrote cached entries would lose this name.
  mine.UpdateCachedDstCollName(ctx, storedUUIDOf(3), "renamedHere");
  ASSERT_FALSE(other.TrackDummyShardKeyIndex(ctx, destination, storedUUIDOf(3)));

  // Entry 1 is not in mine's memory, so the lookup goes on to the stored map and keeps what it
  // finds, as the cached check below shows.
  auto [learned, lerr] = mine.GetOrLoadEntry(ctx, destination, storedUUIDOf(1));
  ASSERT_FALSE(lerr);
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->DstUUID, storedUUIDOf(2));
  EXPECT_TRUE(mine.HasCachedEntry(storedUUIDOf(1)));
  // UUID 8 is neither cached nor stored: no entry, no error, and no placeholder left in memory.
  auto [none, nerr] = mine.GetOrLoadEntry(ctx, destination, storedUUIDOf(8));
  EXPECT_FALSE(nerr);
  EXPECT_FALSE(none);
  EXPECT_FALSE(mine.HasCachedEntry(storedUUIDOf(8)));

  // Destination UUID 6 belongs to entry 5, which mine has not learned yet. The cached check
  // therefore says no, while HasDstUUID also consults the stored map and says yes.
  EXPECT_FALSE(mine.HasCachedDstUUID(storedUUIDOf(6)));
  auto [own, oerr] = mine.HasDstUUID(ctx, destination, storedUUIDOf(6));
  EXPECT_FALSE(oerr);
  EXPECT_TRUE(own);
  EXPECT_FALSE(mine.HasDstUUID(ctx, destination, storedUUIDOf(9)).first);

  // Entries 1 and 3 are already in memory, so the load has to merge by source UUID and end at
  // three entries.
  ASSERT_FALSE(mine.LoadPersistedEntries(ctx, destination));
  EXPECT_EQ(mine.NumEntries(), 3u);
  ASSERT_TRUE(mine.GetCachedEntry(ctx, storedUUIDOf(5)));
  // The merge takes the two fields from different sides: the dummy-index flag from the stored
  // document, the destination collection name from memory.
  const auto y = mine.GetCachedEntry(ctx, storedUUIDOf(3));
  EXPECT_FALSE(y->ShouldKeepDummyShardKeyIndex) << "the index the other process tracked is dropped at the commit";
  EXPECT_EQ(y->DstCollName, "renamedHere");
  ASSERT_FALSE(mine.LoadPersistedEntries(ctx, destination)) << "loading again changes nothing";
  EXPECT_EQ(mine.NumEntries(), 3u);
}

TEST_F(UUIDMapOnServer, PersistReplacesTheStoredMapAndAnEmptyMapClearsIt) {
  const opcontext::C ctx = lc.Make();
  GlobalUUIDMap old(retryer);
  // Stores 1 to 101, 2 to 102 and 3 to 103 without caching them.
  for (uint8_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(old.InsertPersistedEntry(ctx, destination, storedEntryOf(i, i + 100)).first);
  }
  // This map shares only entry 2 with the stored one. Entries 1 and 3 must go and 9 must appear,
  // which tells a replacement from a merge.
  GlobalUUIDMap next(retryer);
  ASSERT_TRUE(next.InsertCachedEntry(ctx, storedEntryOf(2, 102)));
  ASSERT_TRUE(next.InsertCachedEntry(ctx, storedEntryOf(9, 109)));
  ASSERT_FALSE(next.Persist(ctx, destination));
  EXPECT_THAT(Stored("uuidMap"),
              ::testing::UnorderedElementsAre(storedEntry(storedEntryOf(2, 102)), storedEntry(storedEntryOf(9, 109))));
  // The order of the entries in the line is not fixed, so both orders are counted and the sum must
  // be one.
  EXPECT_EQ(lc.LinesWithMessage("Persisting the entire UUID map consisting of 2 entries: [" +
                                next.GetCachedEntry(ctx, storedUUIDOf(2))->String() + "," +
                                next.GetCachedEntry(ctx, storedUUIDOf(9))->String() + "]")
                    .size() +
                lc.LinesWithMessage("Persisting the entire UUID map consisting of 2 entries: [" +
                                    next.GetCachedEntry(ctx, storedUUIDOf(9))->String() + "," +
                                    next.GetCachedEntry(ctx, storedUUIDOf(2))->String() + "]")
                    .size(),
            1u);

  // A map emptied in memory (every collection gone) leaves nothing stored that a restart could bring back.
  GlobalUUIDMap empty(retryer);
  // Returning early because there is nothing to insert would leave entries 2 and 9 stored; the
  // clearing has to happen for an empty map too.
  ASSERT_FALSE(empty.Persist(ctx, destination));
  EXPECT_THAT(Stored("uuidMap"), ::testing::IsEmpty());
  EXPECT_EQ(lc.LinesWithMessage("Found no UUID entries to persist.").size(), 1u);
}

TEST_F(UUIDMapOnServer, ALargeMapLogsTenEntries) {
  const opcontext::C ctx = lc.Make();
  lc.log = logger::NewLogger(lc.writer, logger::Level::kDebug);
  // Made after the logger is switched to debug level; only Persist runs with this context.
  const opcontext::C debugCtx = lc.Make();
  GlobalUUIDMap m(retryer);
  // Eleven is one more than the log line spells out, the smallest map that shows the shortening.
  for (uint8_t i = 1; i <= 11; ++i) ASSERT_TRUE(m.InsertCachedEntry(ctx, storedEntryOf(i, i + 100)));
  ASSERT_FALSE(m.Persist(debugCtx, destination));
  EXPECT_EQ(Stored("uuidMap").size(), 11u);
  bool found = false;
  for (const auto& line : lc.Lines()) {
    // A line without a message yields an empty string and is skipped by the prefix check.
    const std::string msg = line.value("message", "");
    if (!msg.starts_with("Persisting the entire UUID map consisting of 11 entries: [")) continue;
    found = true;
    EXPECT_TRUE(msg.ends_with(", ...]")) << msg;
    size_t entries = 0;
    // Each entry's text has one "srcUUID: ", so counting the occurrences counts the entries.
    // Searching on from at + 1 steps past the last match.
    for (size_t at = msg.find("srcUUID: "); at != std::string::npos; at = msg.find("srcUUID: ", at + 1)) ++entries;
    EXPECT_EQ(entries, 10u);
  }
  // Without this the loop would also pass when no such line was logged.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kelvane::state::globalstate
