#include <gtest/gtest.h>

#include "quarn-driver/address/address.h"

namespace quarn::address {
namespace {

TEST(Address, Canonical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Node1", "node1:27017"},
      {"NODE1:27018", "node1:27018"},
      {"[::1]", "[::1]:27017"},
      {"[::1]:27018", "[::1]:27018"},
      {"[::1]x", "[::1]x:27017"},  // a closing bracket not followed by a colon: no port
      {"::1", "::1"},              // colons in an unbracketed host: left as is
      {"host:", "host:"},          // an empty port is kept
      {"[::1]:2:3", "[::1]:2:3"},  // the bracket's colon is not the last one
      {"[::1:27017", "[::1:27017"},
      {"a]:1", "a]:1"},
      {"[a]:1]", "[a]:1]"},
      {"", ""},
      {"/tmp/db-27017.sock", "/tmp/db-27017.sock"},
      {"/tmp/DB.sock", "/tmp/db.sock"},
      {"/tmp/X.SOCK", "/tmp/x.sock:27017"},
      {"ÄÖ.example:1", "äö.example:1"},
      {"ΣΩ", "σω:27017"},
  };
  for (const Case& c : cases) EXPECT_EQ(Address(c.in).String(), c.want) << c.in;
  EXPECT_EQ(Address("Node1").Canonicalize().Text(), "node1:27017");
  EXPECT_EQ(Address("Node1").Text(), "Node1");
}

TEST(Address, Network) {
  struct Case {
    const char* in;
    std::string_view want;
  } cases[] = {
      {"abc.sock", "unix"}, {"sock", "unix"}, {"ock", "tcp"}, {"a.SOCK", "tcp"}, {"host:27017", "tcp"}, {"", "tcp"},
  };
  for (const Case& c : cases) EXPECT_EQ(Address(c.in).Network(), c.want) << c.in;
}

}  // namespace
}  // namespace quarn::address
