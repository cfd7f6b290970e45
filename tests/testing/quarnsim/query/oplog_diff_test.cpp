#include <gtest/gtest.h>

#include "testing/quarnsim/query/oplog_diff.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/text.h"
#include "testing/quarnsim/text_value.h"

namespace quarnsim::query {
namespace {

using quarnsim::testing::V;
using storage::Value;

struct DiffCase {
  const char* before;
  const char* after;
  const char* diff;         // the rendered diff
  const char* description;  // the rendered updateDescription
};

// Each diff turns its pre-image into its post-image, field order included, and reads as the description says.
TEST(OplogDiff, ComputedDiffsReplayExactly) {
  const DiffCase cases[] = {
      {"{_id: 1, a: 1}", "{_id: 1, a: 1}", "{}", "{ updatedFields: {}, removedFields: [], truncatedArrays: [] }"},
      {"{_id: 1, a: 1, b: 2}", "{_id: 1, a: 5, b: 2}", "{ u: { a: 5 } }",
       "{ updatedFields: { a: 5 }, removedFields: [], truncatedArrays: [] }"},
      {"{_id: 1, a: 1}", "{_id: 1, a: 1.0}", "{ u: { a: 1.0 } }",
       "{ updatedFields: { a: 1.0 }, removedFields: [], truncatedArrays: [] }"},
      {"{_id: 1, a: 1, b: 2}", "{_id: 1, b: 2, c: 3}", "{ d: { a: false }, i: { c: 3 } }",
       "{ updatedFields: { c: 3 }, removedFields: [ \"a\" ], truncatedArrays: [] }"},
      {"{_id: 1, a: {x: 1, y: {z: 2}}}", "{_id: 1, a: {x: 1, y: {z: 3}, w: 4}}",
       "{ sa: { i: { w: 4 }, sy: { u: { z: 3 } } } }",
       "{ updatedFields: { a.w: 4, a.y.z: 3 }, removedFields: [], truncatedArrays: [] }"},
      {"{_id: 1, arr: [1, 2, 3, 4]}", "{_id: 1, arr: [1, 5]}", "{ sarr: { a: true, l: 2, u1: 5 } }",
       "{ updatedFields: { arr.1: 5 }, removedFields: [], truncatedArrays: [ { field: \"arr\", newSize: 2 } ] }"},
      {"{_id: 1, arr: [1]}", "{_id: 1, arr: [1, null, 3]}", "{ sarr: { a: true, u1: null, u2: 3 } }",
       "{ updatedFields: { arr.1: null, arr.2: 3 }, removedFields: [], truncatedArrays: [] }"},
      {"{_id: 1, arr: [{x: 1}, [2, 3]]}", "{_id: 1, arr: [{x: 2}, [2]]}",
       "{ sarr: { a: true, s0: { u: { x: 2 } }, s1: { a: true, l: 1 } } }",
       "{ updatedFields: { arr.0.x: 2 }, removedFields: [], truncatedArrays: [ { field: \"arr.1\", newSize: 1 } ] }"},
      // Out of their old order, fields go again at the end, where the new document has them.
      {"{_id: 1, a: 1, b: 2, c: 3}", "{_id: 1, c: 3, a: 1, b: 2}", "{ i: { c: 3, a: 1, b: 2 } }",
       "{ updatedFields: { c: 3, a: 1, b: 2 }, removedFields: [], truncatedArrays: [] }"},
      {"{_id: 1, a: {x: 1}}", "{_id: 1, a: [1]}", "{ u: { a: [ 1 ] } }",
       "{ updatedFields: { a: [ 1 ] }, removedFields: [], truncatedArrays: [] }"},
  };
  for (const DiffCase& k : cases) {
    SCOPED_TRACE(std::string(k.before) + " -> " + k.after);
    Value before = V(k.before), after = V(k.after);
    Value diff = ComputeDiff(before, after);
    EXPECT_EQ(storage::Render(diff), k.diff);
    auto applied = ApplyDiff(before, diff);
    ASSERT_TRUE(applied.ok()) << applied.error().Message();
    EXPECT_EQ(storage::Render(*applied), storage::Render(after));
    EXPECT_EQ(storage::Render(UpdateDescriptionOf(diff)), k.description);
  }
}

TEST(OplogDiff, AppliesHandWrittenDiffs) {
  struct Case {
    const char* doc;
    const char* diff;
    const char* want;
  };
  const Case cases[] = {
      // A replaced field that was absent is added; a removed one that was absent is no matter.
      {"{_id: 1}", "{u: {a: 1}, d: {zz: false}}", "{ _id: 1, a: 1 }"},
      {"{_id: 1, a: 1, b: 2}", "{i: {a: 9}}", "{ _id: 1, b: 2, a: 9 }"},
      {"{_id: 1, arr: [1, 2]}", "{sarr: {a: true, l: 4}}", "{ _id: 1, arr: [ 1, 2, null, null ] }"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.diff);
    auto r = ApplyDiff(V(k.doc), V(k.diff));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(storage::Render(*r), k.want);
  }
}

TEST(OplogDiff, MalformedDiffsAreRefused) {
  const char* doc = "{_id: 1, s: 'text', o: {x: 1}, arr: [1]}";
  for (const char* diff : {
           "{x: {a: 1}}",                         // unknown section
           "{u: 1}",                              // a section that is no document
           "{ss: {u: {x: 1}}}",                   // a document diff for a string
           "{so: {a: true, u0: 1}}",              // an array diff for a document
           "{sarr: {u: {x: 1}}}",                 // a document diff for an array
           "{smissing: {u: {x: 1}}}",             // a sub-diff for a missing field
           "{sarr: {a: true, s5: {u: {x: 1}}}}",  // a sub-diff past the array's end
           "{sarr: {a: true, x0: 1}}",            // unknown array entry
           "{sarr: {a: true, u99999999: 1}}",     // an array grown past what memory should hold
           "{sarr: {a: true, l: -1}}",
           "{s: 1}",  // a one-letter name: neither section nor sub-diff
       }) {
    SCOPED_TRACE(diff);
    auto r = ApplyDiff(V(doc), V(diff));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(storage::CodeOf(r.error()), 2);
  }
}

}  // namespace
}  // namespace quarnsim::query
