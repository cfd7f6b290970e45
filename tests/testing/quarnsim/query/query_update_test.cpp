/*
 * Checks how updates change a document, how upserts build one, and how projections and sorts shape
 * results. An update is parsed first and then either applied to an existing document or given the
 * equalities of a parsed filter to start a new one. Errors can come from either step, and the
 * refusal table tells the two apart. Results are compared as rendered text, so field order counts
 * as much as the values do.
 */
#include <gtest/gtest.h>

#include "testing/quarnsim/query/filter.h"
#include "testing/quarnsim/query/shape.h"
#include "testing/quarnsim/query/update.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/text.h"
#include "testing/quarnsim/text_value.h"

namespace quarnsim::query {
namespace {

using storage::Value;

using quarnsim::testing::V;

TEST(Update, AppliesTable) {
  // The inputs use the loose notation that V reads, with single quotes and free spacing, while
  // want must equal the output of Render to the character, double quotes and inner spaces
  // included.
  struct Case {
    const char* doc;
    const char* update;
    const char* want;  // rendered result
  };
  // Some rows turn on small details. Setting arr.3 on a two-element array fills index 2 with null
  // so that 7 lands on index 3. Adding 1 to 2147483647 passes the 32-bit range and must give
  // 2147483648, not a negative number. A string replaces 5 under $max, and null replaces it under
  // $min, because the order spans types.
  const Case cases[] = {
      // Replacement keeps _id first whatever the replacement's order.
      {"{_id: 1, a: 1}", "{b: 2}", "{ _id: 1, b: 2 }"},
      {"{_id: 1, a: 1}", "{b: 2, _id: 1}", "{ _id: 1, b: 2 }"},
      {"{_id: 1, a: 1}", "{}", "{ _id: 1 }"},
      // $set: existing fields in place, new ones appended, paths created.
      {"{_id: 1, a: 1, b: 2}", "{$set: {a: 'x', c: 3}}", "{ _id: 1, a: \"x\", b: 2, c: 3 }"},
      {"{_id: 1}", "{$set: {'x.y.z': 1}}", "{ _id: 1, x: { y: { z: 1 } } }"},
      {"{_id: 1, arr: [1, 2]}", "{$set: {'arr.1': 9, 'arr.3': 7}}", "{ _id: 1, arr: [ 1, 9, null, 7 ] }"},
      {"{_id: 1, o: {p: 1}}", "{$set: {o: {q: 2}}}", "{ _id: 1, o: { q: 2 } }"},
      {"{_id: 1}", "{$set: {}}", "{ _id: 1 }"},
      // $unset removes fields; missing ones are fine; array elements become null.
      {"{_id: 1, a: 1, b: {c: 2, d: 3}}", "{$unset: {a: '', 'b.c': 1, zz: 1}}", "{ _id: 1, b: { d: 3 } }"},
      {"{_id: 1, arr: [1, 2, 3]}", "{$unset: {'arr.1': 1}}", "{ _id: 1, arr: [ 1, null, 3 ] }"},
      {"{_id: 1, arr: [1, 2, 3]}", "{$unset: {'arr.01': 1}}", "{ _id: 1, arr: [ 1, 2, 3 ] }"},
      // $inc across numeric types, widening on overflow.
      {"{_id: 1, a: 1}", "{$inc: {a: 2, b: 5}}", "{ _id: 1, a: 3, b: 5 }"},
      // Pipelines: expressions over the document, stage after stage; a result without _id keeps the old one.
      {"{_id: 1, a: 1}", "[{$set: {b: '$a'}}, {$unset: 'a'}]", "{ _id: 1, b: 1 }"},
      {"{_id: 1, a: 1}", "[{$replaceWith: {$literal: {c: '$a'}}}]", "{ _id: 1, c: \"$a\" }"},
      {"{_id: 1, a: 1, b: 2}",
       "[{$_internalApplyOplogUpdate: {oplogUpdate: {$v: 2, diff: {d: {a: false}, i: {z: 0}}}}}]",
       "{ _id: 1, b: 2, z: 0 }"},
      {"{_id: 1, a: 1}", "{$inc: {a: 0.5}}", "{ _id: 1, a: 1.5 }"},
      {"{_id: 1, a: 2147483647}", "{$inc: {a: 1}}", "{ _id: 1, a: 2147483648 }"},
      {"{_id: 1, a: NumberLong(5)}", "{$inc: {a: -7}}", "{ _id: 1, a: -2 }"},
      // $max and $min use the canonical order, across types.
      {"{_id: 1, a: 5}", "{$max: {a: 7, b: 1}}", "{ _id: 1, a: 7, b: 1 }"},
      {"{_id: 1, a: 5}", "{$max: {a: 3}}", "{ _id: 1, a: 5 }"},
      {"{_id: 1, a: 5}", "{$min: {a: 3.5}}", "{ _id: 1, a: 3.5 }"},
      {"{_id: 1, a: 5}", "{$max: {a: 'str'}}", "{ _id: 1, a: \"str\" }"},
      {"{_id: 1, a: 5}", "{$min: {a: null}}", "{ _id: 1, a: null }"},
      // Setting _id to the same value is allowed.
      {"{_id: 1, a: 5}", "{$set: {_id: 1, a: 6}}", "{ _id: 1, a: 6 }"},
  };
  for (const Case& c : cases) {
    auto u = Update::Parse(V(c.update));
    // Asserted before u is dereferenced; a parse failure here would otherwise be mistaken for a
    // fault in applying.
    ASSERT_TRUE(u.ok()) << c.update << ": " << u.error().Message();
    auto out = u->Apply(V(c.doc));
    ASSERT_TRUE(out.ok()) << c.update << ": " << out.error().Message();
    EXPECT_EQ(storage::Render(*out), c.want) << c.doc << " " << c.update;
  }
}

// Some faults show in the update alone, such as an unknown modifier, an empty path or two paths of
// which one contains the other. Others need a document: whether $inc meets a number, whether a
// path can be created, whether _id would change.
TEST(Update, RefusesWithServerCodes) {
  struct Case {
    const char* doc;  // nullptr: the update must fail to parse
    const char* update;
    int32_t code;
    const char* errmsg;
  };
  // The conflict rule covers prefixes as well as equal paths: 'a.b' and 'a' clash at 'a'. The
  // largest 64-bit integer plus 1 has no wider integer to move to, so it is refused, unlike the
  // 32-bit case in the table of successes. '01' is no array position, so setting 'a.01' would need
  // a named field inside an array.
  const Case cases[] = {
      {nullptr, "{$foo: {a: 1}}", 9,
       "Unknown modifier: $foo. Expected a valid update modifier or pipeline-style update specified as an array"},
      {nullptr, "{$set: {a: 1}, b: 2}", 9,
       "Unknown modifier: b. Expected a valid update modifier or pipeline-style update specified as an array"},
      {nullptr, "{$set: 1}", 9,
       "Modifiers operate on fields but we found type int instead. For example: {$mod: {<field>: ...}} not "
       "{$set: 1}"},
      {nullptr, "{$inc: {a: 'x'}}", 14, "Cannot increment with non-numeric argument: {a: \"x\"}"},
      {nullptr, "{$set: {a: 1}, $unset: {a: 1}}", 40, "Updating the path 'a' would create a conflict at 'a'"},
      {nullptr, "{$set: {'a.b': 1, a: 2}}", 40, "Updating the path 'a' would create a conflict at 'a'"},
      {nullptr, "{$set: {'a..b': 1}}", 56, nullptr},
      {nullptr, "{$set: {'': 1}}", 56, "An empty update path is not valid."},
      {nullptr, "{$x: 1, $set: {a: 1}}", 9, nullptr},
      {"{_id: 1, a: 'x'}", "{$inc: {a: 1}}", 14,
       "Cannot apply $inc to a value of non-numeric type. {_id: 1} has the field 'a' of non-numeric type string"},
      {"{_id: 1, a: 5}", "{$set: {'a.b': 1}}", 28, "Cannot create field 'b' in element {a: 5}"},
      {"{_id: 1, a: [1]}", "{$set: {'a.b': 1}}", 28, "Cannot create field 'b' in element {a: [ 1 ]}"},
      {"{_id: 1, a: [1, 2]}", "{$set: {'a.01': 1}}", 28, "Cannot create field '01' in element {a: [ 1, 2 ]}"},
      {"{_id: 1, a: NumberLong(9223372036854775807)}", "{$inc: {a: 1}}", 2,
       "Failed to apply $inc operations to current value (9223372036854775807) for document {_id: 1}"},
      {"{_id: 1}", "{$set: {_id: 2}}", 66,
       "Performing an update on the path '_id' would modify the immutable field '_id'"},
      {"{_id: 1}", "{$unset: {_id: 1}}", 66,
       "Performing an update on the path '_id' would modify the immutable field '_id'"},
      {"{_id: 1}", "{_id: 2, a: 1}", 66,
       "After applying the update, the (immutable) field '_id' was found to have been altered to _id: 2"},
  };
  for (const Case& c : cases) {
    auto u = Update::Parse(V(c.update));
    // Takes the error from whichever step was expected to fail, so the code and message checks
    // below serve both kinds of row.
    base::Error err;
    if (c.doc == nullptr) {
      ASSERT_FALSE(u.ok()) << c.update;
      err = u.error();
    } else {
      // With a document given, the update itself must parse; this proves that the error comes from
      // Apply.
      ASSERT_TRUE(u.ok()) << c.update << ": " << u.error().Message();
      auto out = u->Apply(V(c.doc));
      ASSERT_FALSE(out.ok()) << c.update;
      err = out.error();
    }
    EXPECT_EQ(storage::CodeOf(err), c.code) << c.update;
    if (c.errmsg) {
      EXPECT_EQ(err.Message(), c.errmsg) << c.update;
    }
  }
  // A pipeline takes only the stages that change one document.
  auto grouped = Update::Parse(V("[{$set: {a: 1}}, {$group: {_id: 1}}]"));
  // The $set stage ahead of $group is valid by itself, so the refusal is due to $group, and it
  // comes at parsing, before there is a document.
  ASSERT_FALSE(grouped.ok());
  EXPECT_EQ(storage::CodeOf(grouped.error()), 72);
}

// A dotted path of n components, all "a".
std::string pathOf(size_t n) {
  std::string p = "a";
  // Starts at 1 because p already holds the first component: n = 3 adds two more and gives
  // "a.a.a".
  for (size_t i = 1; i < n; ++i) p += ".a";
  return p;
}

// Each row goes through both ways of building nested documents, Apply and Upsert, which must agree
// on where the limit lies.
TEST(Update, NestingStopsAtTheStorageLimit) {
  const size_t limit = storage::kMaxDepth;  // levels of containers below the top document
  struct Case {
    size_t components;
    const char* value;
    bool ok;
  };
  // With a limit of 180, a number under 181 components has its deepest container at level 180 and
  // passes; 182 components need level 181 and fail. For {x: [[]]} under 179 components, the
  // document sits at level 179, the outer array at 180 and the inner one at 181, one too deep. The
  // row of 70000 checks that a path far past the limit still ends in the ordinary error.
  const Case cases[] = {
      // The path's last component holds the value: n components put a container at level n when the value
      // is a document, and n - 1 when it is a number.
      {limit + 1, "1", true},    {limit + 2, "1", false},         {limit, "{}", true},
      {limit, "{x: {}}", false}, {limit - 1, "{x: [[]]}", false}, {70000, "1", false},
  };
  for (const Case& c : cases) {
    std::string path = pathOf(c.components);
    Value set = Value::OfType(storage::Type::kDocument);
    // The whole dotted path is a single field name here; the nesting arises only when the update
    // is applied.
    set.append(path, V(c.value));
    Value update = Value::Doc({{"$set", std::move(set)}});
    auto u = Update::Parse(update);
    // Parsing succeeds whatever the depth, even for 70000 components, so the limit is tested on
    // Apply.
    ASSERT_TRUE(u.ok()) << c.components;
    auto out = u->Apply(V("{_id: 1}"));
    EXPECT_EQ(out.ok(), c.ok) << c.components << " " << c.value;
    if (!out.ok()) {
      EXPECT_EQ(storage::CodeOf(out.error()), 15);
      EXPECT_EQ(out.error().Message(), "Document exceeds maximum nesting depth of 180");
    }
    // An upsert builds the same document from the filter's equality.
    Value filter = Value::OfType(storage::Type::kDocument);
    // None of the values holds an operator, so the filter treats each as an equality, documents
    // included, and passes it on to the upsert.
    filter.append(path, V(c.value));
    auto f = Filter::Parse(filter);
    ASSERT_TRUE(f.ok());
    // Setting z adds a number at the top level and so leaves the depth to the filter's path alone.
    auto up = Update::Parse(V("{$set: {z: 1}}"))->Upsert(f->equalities());
    EXPECT_EQ(up.ok(), c.ok) << "upsert " << c.components << " " << c.value;
  }
}

TEST(Update, UpsertBuildsFromFilterEqualities) {
  struct Case {
    const char* filter;
    const char* update;
    const char* want;
  };
  // A modifier update starts from all the equalities and then applies its changes: b is 2 from the
  // filter and ends as 3. A replacement takes over only _id, so {a: 1} leaves no trace in { b: 1
  // }, and an _id of its own wins, as 8 does over 7. The range on a adds nothing.
  const Case cases[] = {
      {"{_id: 7, a: {$gt: 1}, b: 2}", "{$set: {c: 3}}", "{ _id: 7, b: 2, c: 3 }"},
      {"{'x.y': 1}", "{$inc: {n: 1}}", "{ x: { y: 1 }, n: 1 }"},
      {"{_id: 7}", "{a: 1}", "{ _id: 7, a: 1 }"},
      {"{_id: 7}", "{_id: 8, a: 1}", "{ _id: 8, a: 1 }"},
      {"{a: 1}", "{b: 1}", "{ b: 1 }"},
      {"{$and: [{a: 1}, {b: 2}]}", "{$set: {b: 3}}", "{ a: 1, b: 3 }"},
  };
  for (const Case& c : cases) {
    auto f = Filter::Parse(V(c.filter));
    auto u = Update::Parse(V(c.update));
    ASSERT_TRUE(f.ok() && u.ok()) << c.filter;
    auto out = u->Upsert(f->equalities());
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(storage::Render(*out), c.want) << c.filter << " " << c.update;
  }
}

TEST(Shape, ProjectionTable) {
  // The array e mixes documents with a plain number to show where the two kinds of projection
  // part: including 'e.f' drops the 5, while excluding 'e.g' keeps it.
  const char* doc = "{_id: 1, a: 1, b: {c: 2, d: 3}, e: [{f: 1, g: 2}, {f: 3}, 5], h: 'x'}";
  struct Case {
    const char* projection;
    const char* want;
  };
  const Case cases[] = {
      {"{}", "{ _id: 1, a: 1, b: { c: 2, d: 3 }, e: [ { f: 1, g: 2 }, { f: 3 }, 5 ], h: \"x\" }"},
      {"{a: 1}", "{ _id: 1, a: 1 }"},
      {"{h: true, a: 1}", "{ _id: 1, a: 1, h: \"x\" }"},  // stored order, not projection order
      {"{a: 1, _id: 0}", "{ a: 1 }"},
      {"{'b.d': 1}", "{ _id: 1, b: { d: 3 } }"},
      {"{'e.f': 1}", "{ _id: 1, e: [ { f: 1 }, { f: 3 } ] }"},
      {"{a: 0, 'b.c': 0}", "{ _id: 1, b: { d: 3 }, e: [ { f: 1, g: 2 }, { f: 3 }, 5 ], h: \"x\" }"},
      {"{_id: 0}", "{ a: 1, b: { c: 2, d: 3 }, e: [ { f: 1, g: 2 }, { f: 3 }, 5 ], h: \"x\" }"},
      {"{'e.g': 0, b: 0, h: 0, a: false}", "{ _id: 1, e: [ { f: 1 }, { f: 3 }, 5 ] }"},
      {"{zz: 1}", "{ _id: 1 }"},
  };
  for (const Case& c : cases) {
    auto p = Projection::Parse(V(c.projection));
    ASSERT_TRUE(p.ok()) << c.projection << ": " << p.error().Message();
    EXPECT_EQ(storage::Render(p->Apply(V(doc))), c.want) << c.projection;
  }
  struct Bad {
    const char* projection;
    int32_t code;
  };
  // Fields cannot be both included and excluded, and the code depends on which kind comes first.
  // Only _id may go against the rest, as {a: 1, _id: 0} does above.
  for (const Bad& b : {Bad{"{a: 1, b: 0}", 31254}, Bad{"{a: 0, b: 1}", 31253}, Bad{"{a: 'x'}", 2}, Bad{"{$a: 1}", 2}}) {
    auto p = Projection::Parse(V(b.projection));
    ASSERT_FALSE(p.ok()) << b.projection;
    EXPECT_EQ(storage::CodeOf(p.error()), b.code) << b.projection;
  }
}

TEST(Shape, SortTable) {
  const char* docs[] = {"{_id: 1, a: 3, b: 1}",   "{_id: 2, a: [1, 9], b: 2}", "{_id: 3, b: 1}",
                        "{_id: 4, a: 'x', b: 2}", "{_id: 5, a: 2.5, b: 1}",    "{_id: 6, a: null, b: 2}"};
  struct Case {
    const char* sort;
    const char* order;
  };
  // In {b: 1, a: -1}, documents 1, 3 and 5 share b = 1 and go by a downwards: 3, 2.5, missing, so
  // 1 5 3. Documents 4, 2 and 6 follow with 'x', the 9 of the array, and null.
  const Case cases[] = {
      // Missing and null sort alike (stable: natural order between them); arrays by their least element
      // ascending and their greatest descending.
      {"{a: 1}", "3 6 2 5 1 4"},
      {"{a: -1}", "4 2 1 5 3 6"},
      {"{b: 1, a: -1}", "1 5 3 4 2 6"},
      {"{b: -1, _id: -1}", "6 4 2 5 3 1"},
  };
  for (const Case& c : cases) {
    auto s = Sort::Parse(V(c.sort));
    ASSERT_TRUE(s.ok()) << c.sort;
    std::vector<Value> vs;
    for (const char* d : docs) vs.push_back(V(d));
    // Documents 3 and 6 tie on a, and only a stable sort is bound to keep them in input order,
    // which the expected strings rely on.
    std::stable_sort(vs.begin(), vs.end(), [&](const Value& x, const Value& y) { return s->Less(x, y); });
    std::string got;
    for (const Value& v : vs) got += (got.empty() ? "" : " ") + storage::Render(*v.get("_id"));
    EXPECT_EQ(got, c.order) << c.sort;
  }
  // The direction must be 1 or -1 in these rows, and a field name may not be empty. Only the
  // refusal is checked, not its code.
  for (const char* bad : {"{a: 2}", "{a: 'x'}", "{a: 0}", "{a: {$meta: 'textScore'}}", "{'': 1}"}) {
    EXPECT_FALSE(Sort::Parse(V(bad)).ok()) << bad;
  }
}

}  // namespace
}  // namespace quarnsim::query
