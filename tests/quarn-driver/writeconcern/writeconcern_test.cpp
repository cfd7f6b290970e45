/*
 * Checks how write concerns are validated, marshalled, classified as acknowledged or not, and
 * derived from one another by options. Marshalling first validates the concern, then writes the
 * fields that are set in the order w, j, wtimeout, so the expected bytes depend on that order. The
 * functions take a pointer, and null has a meaning of its own: an error when marshalling, but an
 * acknowledged and valid concern in the checks.
 */
#include <gtest/gtest.h>

#include "quarn-driver/elements.h"
#include "quarn-driver/writeconcern/writeconcern.h"

namespace quarn::writeconcern::writeconcern_test {
namespace {

using namespace quarn::testing;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The defaults stand for unset fields: no journal flag and a zero timeout. With std::monostate as
// w, nothing is set at all.
WriteConcern WC(std::variant<std::monostate, int64_t, std::string> w, std::optional<bool> j = std::nullopt,
                nanoseconds timeout = nanoseconds(0)) {
  WriteConcern wc;
  wc.W = std::move(w);
  wc.Journal = j;
  wc.WTimeout = timeout;
  return wc;
}

TEST(WriteConcern, Documents) {
  const std::monostate none;
  struct Case {
    const char* name;
    WriteConcern wc;
    Buffer doc;              // expected document, when it marshals
    const base::Error* err;  // expected error otherwise
  } cases[] = {
      {"majority with timeout", WC("majority", std::nullopt, seconds(5)),
       Doc({Str("w", "majority"), I64("wtimeout", 5000)}), nullptr},
      {"w0 j false", WC(int64_t{0}, false), Doc({I32("w", 0), Bool("j", false)}), nullptr},
      {"w0 j true", WC(int64_t{0}, true), {}, &ErrInconsistent()},
      {"j only", WC(none, true), Doc({Bool("j", true)}), nullptr},
      {"nothing set", WC(none), {}, &ErrEmptyWriteConcern()},
      {"negative w first", WC(int64_t{-1}, true, nanoseconds(-1)), {}, &ErrNegativeW()},
      {"negative timeout", WC(int64_t{1}, std::nullopt, nanoseconds(-1)), {}, &ErrNegativeWTimeout()},
      {"timeout truncated", WC(int64_t{2}, std::nullopt, nanoseconds(1'900'000)),
       Doc({I32("w", 2), I64("wtimeout", 1)}), nullptr},
      {"sub-millisecond timeout", WC(none, std::nullopt, nanoseconds(999'999)), Doc({I64("wtimeout", 0)}), nullptr},
      {"w low 32 bits", WC(int64_t{(int64_t{1} << 32) + 3}), Doc({I32("w", 3)}), nullptr},
      {"all three", WC(int64_t{1}, true, seconds(1)), Doc({I32("w", 1), Bool("j", true), I64("wtimeout", 1000)}),
       nullptr},
  };
  // Timeouts are cut to whole milliseconds, so 1,900,000 ns gives 1. Whether the field is written
  // depends on the nanoseconds: 999,999 ns still gives a wtimeout of 0. With both w and the
  // timeout negative, the error is the one for w.
  for (const Case& c : cases) {
    auto r = MarshalBSONValue(&c.wc);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.err) << c.name;
      // Error cases leave doc empty, and r has no value to compare with it.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->first, bsoncore::Type::EmbeddedDocument);
    EXPECT_EQ(r->second, c.doc) << c.name << ": " << View(r->second).String();
  }
  auto missing = MarshalBSONValue(nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "a write concern must have at least one field set");

  EXPECT_EQ(ErrInconsistent().Message(), "a write concern cannot have both w=0 and j=true");
  EXPECT_EQ(ErrNegativeW().Message(), "write concern `w` field cannot be a negative number");
  EXPECT_EQ(ErrNegativeWTimeout().Message(), "write concern `wtimeout` field cannot be negative");
}

TEST(WriteConcern, Checks) {
  const std::monostate none;
  struct Case {
    const char* name;
    std::optional<WriteConcern> wc;
    bool acknowledged;
    bool valid;
  } cases[] = {
      {"missing", std::nullopt, true, true},
      {"no w", WC(none), true, true},
      {"text", WC("majority"), true, true},
      {"w1", WC(int64_t{1}), true, true},
      {"w0", WC(int64_t{0}), false, true},
      {"w0 j false", WC(int64_t{0}, false), false, true},
      {"w0 j true", WC(int64_t{0}, true), true, false},
      {"negative", WC(int64_t{-1}), true, false},
  };
  for (const Case& c : cases) {
    // A missing concern is passed as null, which both checks must accept.
    const WriteConcern* p = c.wc ? &*c.wc : nullptr;
    EXPECT_EQ(Acknowledged(p), c.acknowledged) << c.name;
    EXPECT_EQ(IsValid(p), c.valid) << c.name;
  }
  // An unset journal flag reads as false through GetJ.
  WriteConcern j = WC(none);
  EXPECT_FALSE(j.GetJ());
  j.Journal = true;
  EXPECT_TRUE(j.GetJ());
  EXPECT_EQ(std::get<int64_t>(W1()->GetW()), 1);
}

TEST(WriteConcern, WithOptions) {
  // A null base starts from an empty concern, so just the options' fields appear.
  auto wc = WithOptions(nullptr, {WMajority(), WTimeout(seconds(10))});
  auto doc = MarshalBSONValue(wc.get());
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->second, Doc({Str("w", "majority"), I64("wtimeout", 10000)}));

  WriteConcern original = WC(int64_t{1}, true);
  // Options apply in order and the later timeout wins, while the journal flag carries over from
  // the base.
  auto changed = WithOptions(&original, {WTimeout(seconds(1)), WTimeout(seconds(2))});
  EXPECT_EQ(changed->WTimeout, seconds(2));
  EXPECT_EQ(changed->Journal, true);
  EXPECT_EQ(original.WTimeout, nanoseconds(0));  // the given one is untouched
}

}  // namespace
}  // namespace quarn::writeconcern::writeconcern_test
