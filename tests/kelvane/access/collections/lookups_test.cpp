// Collection lookups on the destination, resume tokens from timestamps and temporary collection names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "kelvane/access/access_fixture.h"
#include "kelvane/access/collections/names.h"
#include "kelvane/access/collections/lookup.h"
#include "kelvane/access/resume_tokens/resume_tokens.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::access {
namespace {

namespace bp = quarn::bson::primitive;
using testing::AccessTest;

class Lookups : public AccessTest {};

TEST_F(Lookups, CollectionTypeAndUUID) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  auto retryer = retry::Retryer::New(std::chrono::seconds(10));
  // The collection is created and later listed through the plain driver client, so the expected
  // UUID does not come from the code under test.
  auto raw = clusters->destination->RawClient().value();
  ASSERT_TRUE(raw->Database("db").CreateCollection(ctx.Context(), "c").ok());

  auto [type, uuid, err] = access::collections::GetCollectionUUID(ctx, retryer, destination, "db", "c");
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(type, "collection");
  ASSERT_TRUE(uuid.IsSome());
  auto specs = raw->Database("db").ListCollectionSpecifications(ctx.Context(), bp::D{{"name", "c"}}).value();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(uuid.MustGet(), quarnlib::uuid::ParseBinary(*specs[0].UUID).value());

  // A missing collection is an error here, not an empty success: the type is empty, the UUID is
  // none and the error carries the namespace.
  auto [ntype, nuuid, nerr] = access::collections::GetCollectionUUID(ctx, retryer, destination, "db", "missing");
  ASSERT_TRUE(nerr);
  EXPECT_EQ(ntype, "");
  EXPECT_TRUE(nuuid.IsNone());
  EXPECT_EQ(nerr.Error(), R"(no collection "db.missing" exists)");
  EXPECT_EQ(nerr.Database(), "db");
  EXPECT_EQ(nerr.Collection(), "missing");
  // Callers can pick this type out of the returned error and read the database and collection from
  // its fields without parsing the message.
  const auto* missing = base::As<access::collections::NoSuchCollectionError>(nerr);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Database, "db");
  EXPECT_EQ(missing->Collection, "missing");

  // Quotes in a name are escaped inside the one quoted text.
  EXPECT_EQ(access::collections::NoSuchCollectionError("d", "a\"b").Message(), R"(no collection "d.a\"b" exists)");
}

TEST_F(Lookups, ListingFailuresAreWrappedAndTransientOnesRetried) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  auto raw = clusters->destination->RawClient().value();
  ASSERT_TRUE(raw->Database("db").CreateCollection(ctx.Context(), "c").ok());

  // Code 2 is not treated as transient, so the failure comes back to the caller. The 6 injected
  // further down is, and the lookup then succeeds.
  ASSERT_TRUE(clusters->destination->FailCommand({"listCollections"}, bp::D{{"errorCode", 2}}).ok());
  auto [type, uuid, err] =
      access::collections::GetCollectionUUID(ctx, retry::Retryer::New(std::chrono::seconds(10)), destination, "db", "c");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::StartsWith("failed to list collection specs for db.c: "));
  EXPECT_EQ(err.Collection(), "c");
  EXPECT_EQ(err.ClientType(), "destination");
  // A failed listing says nothing about whether the collection exists, so it must not look like
  // NoSuchCollectionError. A caller could otherwise take a server failure for a dropped
  // collection.
  EXPECT_EQ(base::As<access::collections::NoSuchCollectionError>(err), nullptr);

  // A transient failure is retried (the test clock moves through the back-off at once).
  ASSERT_TRUE(clusters->destination->FailCommand({"listCollections"}, bp::D{{"errorCode", 6}}).ok());
  base::FakeClock clock;
  clock.SetAutoAdvance(true);
  // The context carries the clock, so this one is built by hand around the fake clock; the log and
  // the flags are still those of the fixture.
  opcontext::C fast = opcontext::New(base::Context::Background(clock), nullptr, lc.log, lc.flags,
                                     "kelvane_reserved_for_internal_use", "");
  auto [t2, u2, e2] =
      access::collections::GetCollectionUUID(fast, retry::Retryer::New(std::chrono::seconds(10)), destination, "db", "c");
  EXPECT_FALSE(e2) << e2.Error();
  EXPECT_EQ(t2, "collection");
}

TEST(ResumeTokenFromTimestamp, BytesForBothFormats) {
  struct Case {
    quarnlib::versions::ServerVersion version;
    bp::Timestamp ts;
    std::string want;
  } cases[] = {
      {{6, 0}, {1, 2}, "8200000001000000022B0229296E04"},
      {{7, 0}, {1, 2}, "8200000001000000022B0429296E1404"},
      {{6, 0}, {0xFFFFFFFF, 0}, "82FFFFFFFF000000002B0229296E04"},
      {{8, 0}, {0x01020304, 0xA0B0C0D0}, "8201020304A0B0C0D02B0429296E1404"},
  };
  // After the first two digits come the seconds and then the increment, each as eight hex digits
  // with the high byte first: {0x01020304, 0xA0B0C0D0} gives 01020304A0B0C0D0. The rest depends on
  // the version alone; 7.0 and 8.0 share one ending and 6.0 has another. The row with 0xFFFFFFFF
  // covers the largest seconds value.
  for (const Case& c : cases) {
    // Built without a client or options, as only the version held in the handle is needed and
    // nothing is sent to a server.
    access::handles::SourceClient client = access::handles::NewSourceClient(nullptr, nullptr, c.version, false);
    auto [token, err] = access::resume_tokens::ResumeTokenFromTimestamp(client, c.ts);
    ASSERT_FALSE(err);
    auto data = token.Raw().LookupErr("_data");
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->StringValueOK().value_or(""), c.want) << c.version.String();
    // Exactly one field, and the token reads back as the time it stands for.
    EXPECT_EQ(token.Raw().Elements().value().size(), 1u);
    EXPECT_EQ(token.Timestamp().value(), c.ts);
  }
}

TEST(GetCollTempName, WithAndWithoutMigrationName) {
  quarnlib::uuid::UUID u = quarnlib::uuid::ParseText("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0").value();
  EXPECT_EQ(access::collections::GetCollTempName("", u), "kelvane.tmp.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  // The migration name goes in front with a dot. Without one there is no leading dot either, as
  // the line before shows.
  EXPECT_EQ(access::collections::GetCollTempName("mig", u), "mig.kelvane.tmp.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
}

}  // namespace
}  // namespace kelvane::access
