/*
 * Checks when ForbidShardedSpecialCollation refuses a collection that carries a collation. A fake
 * node type getter stands in for the source cluster: it returns a fixed answer and counts how
 * often it is asked. The count matters as much as the result, because options that settle the
 * question alone must not cost a lookup. Refusals are checked for text, labels, namespace and
 * error type, and a second test covers a failed lookup and options of the wrong shape.
 */
#include "kelvane/prep/checks/collation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kelvane/runtime/opcontext_fixture.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane::prep::checks {
namespace {

namespace bp = quarn::bson::primitive;

class fakeNodeType final : public SourceNodeTypeGetter {
 public:
  explicit fakeNodeType(std::string t, labelederror::LabeledError err = nullptr) : type_(std::move(t)), err_(std::move(err)) {}
  // Ignores the context and the retryer and gives the same pair on every call, so the count is the
  // number of times the checked function asked, with no retries hidden inside.
  std::pair<std::string, labelederror::LabeledError> Get(const opcontext::C&, const retry::Retryer&) override {
    ++calls;
    return {type_, err_};
  }
  int calls = 0;

 private:
  std::string type_;
  labelederror::LabeledError err_;
};

opcontext::C testCtx() {
  // Built on the first call and kept for the rest of the process, so the contexts made from it
  // never outlive their fixture.
  static kelvane::testing::OpContextFixture* fixture = new kelvane::testing::OpContextFixture();
  return fixture->Make();
}

quarn::bson::Raw opts(const bp::D& d) { return quarn::bson::Raw(quarn::bson::Marshal(d).value()); }

TEST(Collation, ShardedSourceRefusesCollatedCollectionsOnly) {
  const auto ctx = testCtx();
  const auto retryer = retry::Retryer::New(std::chrono::seconds(1));
  const bp::D collated{{"collation", bp::D{{"locale", "simple"}}}};
  // Carries a collation as well, so the case built on it shows that a view is accepted because it
  // is a view, not for lack of a collation.
  const bp::D view{{"viewOn", "base"}, {"collation", bp::D{{"locale", "fr"}}}};
  struct Case {
    std::string name;
    std::string nodeType;
    bp::D options;
    bool refused;
    // Expected calls to the getter: 0 when the options decide alone, 1 when a collation on a real
    // collection makes the node type matter.
    int lookups;
  };
  // The last two cases share the same options and differ only in node type. Locale "simple" is
  // still refused on a sharded source, so the presence of the collation field counts, not its
  // content.
  const std::vector<Case> cases = {
      {"view on sharded", "sharded", view, false, 0},
      {"no collation on sharded", "sharded", bp::D{{"capped", true}}, false, 0},
      {"collation on replica set", "replset", collated, false, 1},
      {"collation on sharded, even simple", "sharded", collated, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeNodeType nodes(c.nodeType);
    labelederror::LabeledError err = ForbidShardedSpecialCollation(ctx, nodes, "db.c.x", opts(c.options), retryer);
    EXPECT_EQ(nodes.calls, c.lookups);
    if (!c.refused) {
      EXPECT_FALSE(err) << err.Error();
      continue;
    }
    // ASSERT_TRUE leaves the test when there is no error, so the calls below have one to read.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(),
              "namespace `db.c.x` uses a non-default collation ([{locale simple}]), which kelvane cannot migrate "
              "reliably from sharded clusters; try excluding this namespace");
    EXPECT_EQ(err.Labels(), (std::vector<labelederror::Label>{labelederror::NonTransientError,
                                                              labelederror::UnsupportedCollectionTypeError}));
    EXPECT_EQ(err.Database(), "db");
    // The namespace splits at its first dot: "db.c.x" is database "db" and collection "c.x".
    EXPECT_EQ(err.Collection(), "c.x");
    ASSERT_NE(base::As<SpecialCollationFromShardedError>(err), nullptr);
  }
}

TEST(Collation, NodeTypeFailureAndMalformedOptions) {
  const auto ctx = testCtx();
  const auto retryer = retry::Retryer::New(std::chrono::seconds(1));
  // A type and an error are both returned here; the error must win.
  fakeNodeType failing("unknown", labelederror::New("hello failed"));
  labelederror::LabeledError err = ForbidShardedSpecialCollation(
      ctx, failing, "db.c", opts(bp::D{{"collation", bp::D{{"locale", "fr"}}}}), retryer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "failed to discover if source is sharded: hello failed");

  fakeNodeType sharded("sharded");
  err = ForbidShardedSpecialCollation(ctx, sharded, "db.c", opts(bp::D{{"collation", "fr"}}), retryer);
  ASSERT_TRUE(err);
  // rfind from position 0 can match only at the start, which makes this a prefix test. The rest of
  // the message is left open.
  EXPECT_EQ(err.Error().rfind("failed to look up `collation` in `db.c`\u2019s options: ", 0), 0u) << err.Error();
  // A collation that is a string, not a document, is reported before the node type is asked for.
  EXPECT_EQ(sharded.calls, 0);
}

}  // namespace
}  // namespace kelvane::prep::checks
