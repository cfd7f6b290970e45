// Result records that read themselves from server documents: the update reply, listCollections and
// listIndexes entries.
#include "quarn-driver/quarn/results.h"

#include <gtest/gtest.h>

#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/marshaled.h"

namespace quarn {
namespace {

using bson::primitive::A;
using bson::primitive::Any;
using bson::primitive::Binary;
using bson::primitive::D;

using testing::MarshaledDoc;

TEST(UpdateResultDecode, Replies) {
  struct Case {
    const char* name;
    D reply;
    int64_t matched, modified;
    // An empty value means that the reply named no upserted document.
    Any upserted;
    std::string err;  // empty: success
  };
  // Counts may be 32 or 64 bits wide, but a double is refused even when it is a whole number. Of
  // the upserted array only the first entry is read: with 5 in front, the document behind it is
  // ignored and no identifier is set. An upserted value that is itself a document is an error, not
  // an array of one.
  const std::vector<Case> cases = {
      {"upsert", D{{"n", 1}, {"nModified", 0}, {"upserted", A{D{{"index", 0}, {"_id", 7}}}}}, 1, 0, Any(7), ""},
      {"64-bit counts", D{{"n", int64_t{3}}, {"nModified", int64_t{2}}}, 3, 2, Any(), ""},
      {"empty upserted", D{{"n", 1}, {"upserted", A{}}}, 1, -1, Any(), ""},
      {"first upserted not a document", D{{"upserted", A{5, D{{"_id", 1}}}}}, -1, -1, Any(), ""},
      {"other keys ignored", D{{"ok", 1.0}, {"writeErrors", A{}}, {"n", 4}}, 4, -1, Any(), ""},
      {"n as double", D{{"n", 1.0}}, -1, -1, Any(),
       "Received invalid type for n, should be Int32 or Int64, received double"},
      {"nModified as text", D{{"n", 1}, {"nModified", "1"}}, 1, -1, Any(),
       "Received invalid type for nModified, should be Int32 or Int64, received string"},
      {"upserted as document", D{{"upserted", D{{"_id", 1}}}}, -1, -1, Any(),
       "Received invalid type for upserted, should be Array, received embedded document"},
  };
  for (const Case& c : cases) {
    // Fields the reply leaves out keep what they held; UpsertedCount is never touched.
    UpdateResult r{.MatchedCount = -1, .ModifiedCount = -1, .UpsertedCount = 9, .UpsertedID = Any()};
    // Decodes into a record that is already filled. The -1 values thus tell a count the reply set
    // to 0 from one it never mentioned.
    base::Status st = r.UnmarshalBSON(MarshaledDoc(c.reply));
    // After an error the counts are not compared, so the numbers in those rows are not checked.
    if (!c.err.empty()) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    EXPECT_EQ(r.MatchedCount, c.matched) << c.name;
    EXPECT_EQ(r.ModifiedCount, c.modified) << c.name;
    EXPECT_EQ(r.UpsertedID, c.upserted) << c.name;
    EXPECT_EQ(r.UpsertedCount, 9) << c.name;
  }
}

TEST(UpdateResultDecode, MalformedBytesAreAnError) {
  // The first four bytes of a document are its length, so byte 4 is the type of its first element,
  // here n.
  std::vector<uint8_t> b = MarshaledDoc(D{{"n", 1}, {"nModified", 1}});
  b[4] = 0x7e;  // no such element type
  UpdateResult r;
  EXPECT_FALSE(r.UnmarshalBSON(b).ok());
  std::vector<uint8_t> cut(b.begin(), b.begin() + 7);
  EXPECT_FALSE(r.UnmarshalBSON(cut).ok());
}

TEST(CollectionSpecificationDecode, Entries) {
  // Binary subtype 4 is the BSON subtype for a UUID, which has 16 bytes. The decoded value is
  // compared with its subtype, not just its bytes.
  const Binary uuid{0x04, std::vector<uint8_t>(16, 0xab)};
  CollectionSpecification full;
  ASSERT_TRUE(bson::Unmarshal(MarshaledDoc(D{{"name", "c"},
                                             {"type", "view"},
                                             {"info", D{{"readOnly", true}, {"uuid", uuid}}},
                                             {"options", D{{"capped", true}}},
                                             {"idIndex", D{{"v", 2}, {"key", D{{"_id", 1}}}, {"name", "_id_"}}}}),
                              full)
                  .ok());
  EXPECT_EQ(full.Name, "c");
  EXPECT_EQ(full.Type, "view");
  EXPECT_TRUE(full.ReadOnly);
  EXPECT_EQ(full.UUID, uuid);
  // Options stay a raw document, so settings are looked up by key and not through fields of the
  // record.
  EXPECT_EQ(full.Options.Lookup("capped").String(), "true");
  ASSERT_TRUE(full.IDIndex);
  EXPECT_EQ(full.IDIndex->Name, "_id_");
  EXPECT_EQ(full.IDIndex->Version, 2);
  // The nested index entry has no "ns", and that reads as an empty namespace; it is not filled in
  // from the collection's name.
  EXPECT_EQ(full.IDIndex->Namespace, "");
  // Compares sizes only: {_id: 1} takes 14 bytes, so the key document was taken over alone,
  // without the rest of the index entry.
  EXPECT_EQ(full.IDIndex->KeysDocument.bytes().size(), MarshaledDoc(D{{"_id", 1}}).size());

  CollectionSpecification bare;
  ASSERT_TRUE(bson::Unmarshal(MarshaledDoc(D{{"name", "c"}}), bare).ok());
  // A missing type is not left empty but becomes "collection".
  EXPECT_EQ(bare.Type, "collection");
  EXPECT_FALSE(bare.ReadOnly);
  EXPECT_FALSE(bare.UUID);
  EXPECT_FALSE(bare.IDIndex);

  // Without "info" the earlier values stay; with an "info" lacking "uuid" the UUID goes.
  CollectionSpecification reused = full;
  // The record still holds what full had. Whoever reuses one for several entries keeps read-only
  // and UUID from the entry before if the next has no "info".
  ASSERT_TRUE(bson::Unmarshal(MarshaledDoc(D{{"name", "d"}}), reused).ok());
  EXPECT_TRUE(reused.ReadOnly);
  EXPECT_EQ(reused.UUID, uuid);
  // An empty "info" is enough to reset both fields: read-only goes back to false and the UUID to
  // none.
  ASSERT_TRUE(bson::Unmarshal(MarshaledDoc(D{{"name", "d"}, {"info", D{}}}), reused).ok());
  EXPECT_FALSE(reused.ReadOnly);
  EXPECT_FALSE(reused.UUID);

  CollectionSpecification wrong;
  EXPECT_FALSE(bson::Unmarshal(MarshaledDoc(D{{"name", 5}}), wrong).ok());
  // An error inside the nested index entry fails the whole collection entry, although its name is
  // valid.
  EXPECT_FALSE(bson::Unmarshal(MarshaledDoc(D{{"name", "c"}, {"idIndex", D{{"v", "two"}}}}), wrong).ok());
}

TEST(IndexSpecificationDecode, AbsentAndFalseAreToldApart) {
  IndexSpecification absent;
  ASSERT_TRUE(bson::Unmarshal(MarshaledDoc(D{{"v", 2}, {"key", D{{"a", 1}}}, {"name", "a_1"}}), absent).ok());
  EXPECT_EQ(absent.Namespace, "");
  // These four are optionals, and the check is that they hold nothing. A held false would fail it,
  // since an optional converts to true as soon as it has a value.
  EXPECT_FALSE(absent.ExpireAfterSeconds);
  EXPECT_FALSE(absent.Sparse);
  EXPECT_FALSE(absent.Unique);
  EXPECT_FALSE(absent.Clustered);

  IndexSpecification set;
  ASSERT_TRUE(bson::Unmarshal(MarshaledDoc(D{{"v", 2},
                                             {"key", D{{"a", 1}}},
                                             {"name", "a_1"},
                                             {"ns", "db.c"},
                                             {"expireAfterSeconds", 60},
                                             {"sparse", false},
                                             {"unique", true},
                                             {"clustered", false}}),
                              set)
                  .ok());
  EXPECT_EQ(set.Namespace, "db.c");
  EXPECT_EQ(set.ExpireAfterSeconds, 60);
  // Equality with false holds only for an optional that contains false. An empty one would not
  // compare equal, so this shows that the server's explicit false was kept.
  EXPECT_EQ(set.Sparse, false);
  EXPECT_EQ(set.Unique, true);
  EXPECT_EQ(set.Clustered, false);
  EXPECT_EQ(set.KeysDocument.Lookup("a").Int32OK(), 1);
}

// The records without hooks are described, so a list of them decodes like any other document.
TEST(ResultRecords, DatabaseListDecodes) {
  // The keys are the field names in lower case, as in "sizeondisk" for SizeOnDisk, and the nested
  // list is decoded by the same rule.
  ListDatabasesResult r;
  ASSERT_TRUE(
      bson::Unmarshal(MarshaledDoc(D{{"databases", A{D{{"name", "a"}, {"sizeondisk", int64_t{7}}, {"empty", true}}}},
                                     {"totalsize", int64_t{9}}}),
                      r)
          .ok());
  ASSERT_EQ(r.Databases.size(), 1u);
  EXPECT_EQ(r.Databases[0].Name, "a");
  EXPECT_EQ(r.Databases[0].SizeOnDisk, 7);
  EXPECT_TRUE(r.Databases[0].Empty);
  EXPECT_EQ(r.TotalSize, 9);
  auto deleted = bson::Marshal(DeleteResult{.DeletedCount = 3});
  ASSERT_TRUE(deleted.ok());
  // DeletedCount is written under "n" and not under its lower-case field name, so its key is set
  // explicitly.
  EXPECT_EQ(bsoncore::Document(*deleted).Lookup("n").AsInt64OK(), 3);
}

}  // namespace
}  // namespace quarn
