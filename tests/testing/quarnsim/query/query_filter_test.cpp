/*
 * Parses filters written as text and checks what they select, how they are refused and which
 * equalities they hand to an upsert. The matching table runs each parsed filter over the same six
 * fixture documents and compares the ids that come back. The refusal table stops at parsing and
 * compares error codes and, where given, messages. Parsing must succeed before a filter is used,
 * so the tests assert on the result before they dereference it.
 */
#include <gtest/gtest.h>

#include "testing/quarnsim/query/filter.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/text.h"
#include "testing/quarnsim/text_value.h"

namespace quarnsim::query {
namespace {

using storage::Value;

using quarnsim::testing::V;

// One filter and the ids, out of the fixture documents, that it selects.
struct MatchCase {
  const char* filter;
  // Comma-separated without spaces, in the order of kDocs; an empty string means that no document
  // matches.
  const char* ids;
};

// The expected ids rest on these exact values, so a changed or added document shifts many rows at
// once. The field a is in turn an int, a double, a long, a string, an array and missing, which is
// why {a: null} selects document 6 alone. Keep an _id in each one, as selected() dereferences it
// unchecked.
const char* kDocs[] = {
    "{_id: 1, a: 1, s: 'apple', n: null}",
    "{_id: 2, a: 2.5, s: 'Banana', t: [1, 5, 9]}",
    "{_id: 3, a: NumberLong(3), s: 'cherry', o: {p: 1, q: [{r: 1}, {r: 2}]}}",
    "{_id: 4, a: 'str', t: [[1, 2], 3], o: {p: 2}}",
    "{_id: 5, a: [1, 10], t: [], d: NumberDecimal('4.5')}",
    "{_id: 6, b: true, o: {p: null}}",
};

std::string selected(const Filter& f) {
  std::string out;
  for (const char* text : kDocs) {
    Value d = V(text);
    // The comma goes in only when an id is already there: for {a: 1}, document 1 gives "1" and
    // document 5 makes it "1,5".
    if (f.Matches(d)) out += (out.empty() ? "" : ",") + storage::Render(*d.get("_id"));
  }
  return out;
}

// A filter's result is compared as one string, so a wrongly selected document fails a row just as
// a missed one does. Negations can be checked against their positive rows: {a: 1} selects 1,5 and
// {a: {$ne: 1}} the other four.
TEST(Filter, MatchesTable) {
  // The $expr rows differ from the plain ones on purpose. {a: 1} looks into the array of document
  // 5 and selects 1,5, while $eq on '$a' compares the whole array and selects 1 only. Likewise a
  // missing field matches {n: null} but is not equal to null under $expr.
  const MatchCase cases[] = {
      {"{}", "1,2,3,4,5,6"},
      // Equality across numeric types and into arrays.
      {"{a: 1}", "1,5"},
      {"{a: 3.0}", "3"},
      {"{a: {$eq: NumberDecimal('2.5')}}", "2"},
      {"{a: [1, 10]}", "5"},
      {"{t: 5}", "2"},
      {"{t: [1, 2]}", "4"},
      {"{t: 1}", "2"},  // one level of array expansion only
      {"{t: []}", "5"},
      // null matches missing and null.
      {"{n: null}", "1,2,3,4,5,6"},
      {"{a: null}", "6"},
      {"{'o.p': null}", "1,2,5,6"},
      {"{a: {$ne: 1}}", "2,3,4,6"},
      {"{a: {$ne: null}}", "1,2,3,4,5"},
      // Comparisons stay within a type bracket.
      {"{a: {$gt: 2}}", "2,3,5"},
      // Each operator may be met by a different array element: 10 >= 2.5 and 1 < 4.
      {"{a: {$gte: 2.5, $lt: 4}}", "2,3,5"},
      {"{a: {$lte: 1}}", "1,5"},
      {"{a: {$gt: 'a'}}", "4"},
      {"{a: {$lt: MaxKey}}", "1,2,3,4,5"},
      {"{d: {$gt: 4}}", "5"},
      {"{a: {$in: [2.5, 'str']}}", "2,4"},
      {"{a: {$in: [null]}}", "6"},
      {"{a: {$in: [/^s/]}}", "4"},
      {"{a: {$nin: [1, 2.5]}}", "3,4,6"},
      {"{a: {$in: []}}", ""},
      // Dotted paths through documents and arrays of documents.
      {"{'o.p': 1}", "3"},
      {"{'o.q.r': 2}", "3"},
      {"{'o.q.1.r': 2}", "3"},
      {"{'o.q.0.r': 2}", ""},
      // A position has no leading zero: "01" is a field name, and numbers in an array have no fields.
      {"{'t.1': 5}", "2"},
      {"{'t.01': 5}", ""},
      {"{'t.0': 1}", "2,4"},  // t.0 of document 4 is [1, 2], which holds 1
      {"{'t.0': [1, 2]}", "4"},
      // $exists and $type.
      {"{t: {$exists: true}}", "2,4,5"},
      {"{'o.p': {$exists: false}}", "1,2,5"},
      {"{'o.p': {$exists: 1}}", "3,4,6"},
      {"{a: {$type: 'string'}}", "4"},
      {"{a: {$type: 'number'}}", "1,2,3,5"},
      {"{a: {$type: ['long', 'double']}}", "2,3"},
      {"{a: {$type: 16}}", "1,5"},
      {"{t: {$type: 'array'}}", "2,4,5"},
      {"{o: {$type: 'object'}}", "3,4,6"},
      {"{b: {$type: 'bool'}}", "6"},
      // $regex in its forms.
      {"{s: /an/}", "2"},
      {"{s: {$regex: '^b', $options: 'i'}}", "2"},
      {"{s: {$regex: /^C/i}}", "3"},
      {"{s: {$not: /e/}}", "2,4,5,6"},
      {"{s: {$not: {$regex: 'a'}}}", "3,4,5,6"},
      {"{s: {$regex: 'A', $options: 'i'}}", "1,2"},
      {"{s: {$regex: 'A'}}", ""},
      // Logical operators.
      {"{$and: [{a: {$gt: 1}}, {a: {$lt: 3}}]}", "2,5"},
      {"{$or: [{a: 1}, {b: true}]}", "1,5,6"},
      {"{$nor: [{a: 1}, {b: true}]}", "2,3,4"},
      {"{a: {$not: {$gt: 2}}}", "1,4,6"},
      {"{a: 1, s: 'apple'}", "1"},
      {"{$comment: 'ignored', a: 1}", "1,5"},
      // $expr.
      {"{$expr: {$eq: ['$a', 1]}}", "1"},
      {"{$expr: {$gt: ['$a', 2]}}", "2,3,4,5"},  // full canonical order: strings and arrays rank above numbers
      {"{$expr: {$and: [{$gte: ['$a', 1]}, {$lt: ['$a', 3]}]}}", "1,2"},
      {"{$expr: {$or: ['$b', {$eq: ['$s', 'cherry']}]}}", "3,6"},
      {"{$expr: {$not: ['$a']}}", "6"},
      {"{$expr: {$eq: ['$missing', null]}}", ""},
      {"{$expr: {$eq: ['$o.p', {$literal: 2}]}}", "4"},
      {"{$expr: {$eq: ['$s', {$literal: '$s'}]}}", ""},
      {"{$expr: {$ne: ['$o.q.r', [1, 2]]}}", "1,2,4,5,6"},
  };
  for (const MatchCase& c : cases) {
    auto f = Filter::Parse(V(c.filter));
    // An assert, since the next line dereferences f; the first filter that fails to parse ends the
    // whole table.
    ASSERT_TRUE(f.ok()) << c.filter << ": " << f.error().Message();
    EXPECT_EQ(selected(*f), c.ids) << c.filter;
  }
}

TEST(Filter, RefusesBadOperatorsWithServerCodes) {
  struct Case {
    const char* filter;
    int32_t code;
    // Where this is nullptr, only the code is compared.
    const char* errmsg;
  };
  const Case cases[] = {
      {"{a: {$foo: 1}}", 2, "unknown operator: $foo"},
      {"{$foo: 1}", 2,
       "unknown top level operator: $foo. If you have a field name that starts with a '$' symbol, consider using "
       "$getField or $setField."},
      {"{$and: []}", 2, "$and must be a nonempty array"},
      {"{$or: {a: 1}}", 2, "$or must be an array"},
      {"{$nor: [1]}", 2, "$nor argument's entries must be objects"},
      {"{a: {$in: 1}}", 2, "$in needs an array"},
      {"{a: {$nin: {}}}", 2, "$nin needs an array"},
      {"{a: {$not: 1}}", 2, "$not needs a regex or a document"},
      {"{a: {$not: {}}}", 2, "$not cannot be empty"},
      {"{a: {$type: 'nope'}}", 2, "Unknown type name alias: nope"},
      {"{a: {$type: 99}}", 2, "Invalid numerical type code: 99"},
      {"{a: {$type: {}}}", 14, "type must be represented as a number or a string"},
      {"{a: {$options: 'i'}}", 2, "$options needs a $regex"},
      {"{a: {$regex: 5}}", 2, "$regex has to be a string"},
      {"{a: {$regex: '('}}", 51091, nullptr},
      {"{a: {$regex: 'x', $options: 'q'}}", 51108, "invalid flag in regex options: q"},
      {"{a: {$ne: /x/}}", 2, "Can't have regex as arg to $ne."},
      {"{$expr: {$foo: 1}}", 168, "Unrecognized expression '$foo'"},
      {"{$expr: {$eq: [1]}}", 16020, "Expression $eq takes exactly 2 arguments. 1 were passed in."},
      {"{$expr: {$eq: [1, 2], $ne: [1, 2]}}", 15983, nullptr},
      {"{$expr: '$$x'}", 17276, "Use of undefined variable: x"},
  };
  for (const Case& c : cases) {
    auto f = Filter::Parse(V(c.filter));
    // Reading the error needs a failed result, so a filter that parses by mistake must end the
    // test here.
    ASSERT_FALSE(f.ok()) << c.filter;
    EXPECT_EQ(storage::CodeOf(f.error()), c.code) << c.filter;
    if (c.errmsg) {
      EXPECT_EQ(f.error().Message(), c.errmsg) << c.filter;
    }
  }
}

// Only conditions that pin a field to one value count: a plain value, $eq, and the same inside
// $and. The range on d, the $or branch and the regex on r name no single value and leave nothing
// behind.
TEST(Filter, EqualitiesForUpsert) {
  auto f = Filter::Parse(V("{a: 1, 'b.c': {$eq: 2}, d: {$gt: 3}, $and: [{e: 4}], $or: [{g: 5}], r: /x/}"));
  ASSERT_TRUE(f.ok());
  std::string names;
  // Joining everything into one string also checks the order of the equalities and that no extra
  // one appears; each entry ends in a space, hence the one at the end of the expected text.
  for (const auto& e : f->equalities()) names += e.name + "=" + storage::Render(e.value) + " ";
  EXPECT_EQ(names, "a=1 b.c=2 e=4 ");
}

}  // namespace
}  // namespace quarnsim::query
