/*
 * Checks how addresses split into host and port, with the exact error texts, and two small string
 * helpers.
 */
#include "base/hostport.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace base {
namespace {

TEST(SplitHostPort, HostsPortsAndMalformedAddresses) {
  // An empty err marks a row that must succeed. Brackets are taken off the host, and an empty host
  // or port is accepted as long as the colon is there.
  struct Case {
    std::string in;
    std::string host, port;  // when ok
    std::string err;         // when not
  } cases[] = {
      {"localhost:27017", "localhost", "27017", ""},
      {"h:", "h", "", ""},
      {":80", "", "80", ""},
      {"[::1]:27018", "::1", "27018", ""},
      {"[fe80::1%25eth0]:1", "fe80::1%25eth0", "1", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"/tmp/q.sock", "", "", "address /tmp/q.sock: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x", "", "", "address [::1]x: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1]:2:3", "", "", "address [::1]:2:3: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a]:8]0", "", "", "address [a]:8]0: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      // ASSERT leaves the test here on failure, so the lines below do not read a value that is not
      // there.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_EQ(IsMissingPort(r.error()), c.err.ends_with("missing port in address")) << c.in;
    }
  }
  EXPECT_FALSE(IsMissingPort(NewError("address x: missing port in address")));  // only the record counts
}

TEST(SplitAny, EveryPieceBetweenSeparators) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitAny("a,b", ","), (V{"a", "b"}));
  EXPECT_EQ(SplitAny("a,,b,", ","), (V{"a", "", "b", ""}));
  EXPECT_EQ(SplitAny("", ","), (V{""}));
  // The second argument is a set of single characters: ';' and '&' both split, while '=' is not in
  // it and stays.
  EXPECT_EQ(SplitAny("k=v;x&y", ";&"), (V{"k=v", "x", "y"}));
  // With no separators the whole text is one piece.
  EXPECT_EQ(SplitAny("abc", ""), (V{"abc"}));
  // Bytes outside ASCII pass through: C3 89 is a capital E with an acute accent and stays a
  // capital.
  EXPECT_EQ(ToLowerASCII("MiXeD-\xc3\x89"), "mixed-\xc3\x89");
}

}  // namespace
}  // namespace base
