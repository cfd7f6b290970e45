// The write-blocking privilege check over connectionStatus replies: both actions must be held on the cluster
// resource, through one role or several; database and collection privileges never count.
#include <gtest/gtest.h>

#include "kelvane/coordinator/writeblocking/writeblocking.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bsoncore/errors.h"

namespace kelvane::coordinator::writeblocking {
namespace {

namespace bp = quarn::bson::primitive;

// One privilege in the shape of the server's reply: a resource document and the array of its
// actions. The resource {cluster: true} is what makes the actions count.
bp::D clusterPriv(std::vector<std::string> actions) {
  bp::A a;
  for (auto& s : actions) a.push_back(s);
  return bp::D{{"resource", bp::D{{"cluster", true}}}, {"actions", a}};
}
// Same shape, but the resource names a database and a collection, so even both actions together
// must not satisfy the check.
bp::D dbPriv(std::vector<std::string> actions) {
  bp::A a;
  for (auto& s : actions) a.push_back(s);
  return bp::D{{"resource", bp::D{{"db", ""}, {"collection", ""}}}, {"actions", a}};
}

// An empty list still yields the authenticatedUserPrivileges field, as an empty array. That
// differs from the last test, where the field itself is absent.
quarn::bson::Raw reply(std::vector<bp::D> privileges) {
  bp::A arr;
  for (auto& p : privileges) arr.push_back(p);
  auto bytes = quarn::bson::Marshal(bp::D{{"authInfo", bp::D{{"authenticatedUserPrivileges", arr}}}, {"ok", 1}});
  return quarn::bson::Raw(*bytes);
}

TEST(WriteBlockingPrivileges, ClusterResourceActions) {
  const std::string set = "setUserWriteBlockMode", bypass = "bypassWriteBlockingMode";
  struct Case {
    const char* what;
    std::vector<bp::D> privileges;
    bool pass;
  } cases[] = {
      {"both actions among others", {clusterPriv({"addShard", bypass, "killop", set})}, true},
      {"the actions through two roles", {clusterPriv({set}), dbPriv({"find"}), clusterPriv({bypass})}, true},
      {"only one action", {clusterPriv({set, "killop"})}, false},
      {"database privileges do not count", {dbPriv({set, bypass})}, false},
      {"no privileges at all", {}, false},
  };
  for (const auto& c : cases) {
    labelederror::LabeledError err = HasUserWriteBlockingPrivileges(reply(c.privileges));
    // A null error means that the privileges suffice, so !err is compared with pass.
    EXPECT_EQ(!err, c.pass) << c.what;
    if (err) {
      // A missing action is reported as the driver's element-not-found error, which callers can
      // recognize with base::Is.
      EXPECT_TRUE(base::Is(err, quarn::bsoncore::ErrElementNotFound())) << c.what;
    }
  }
}

TEST(WriteBlockingPrivileges, AReplyWithoutThePrivilegesIsALookupError) {
  // authInfo is present but holds only authenticatedUsers, so the lookup fails one level down, at
  // the privileges field.
  auto bytes = quarn::bson::Marshal(bp::D{{"authInfo", bp::D{{"authenticatedUsers", bp::A{}}}}, {"ok", 1}});
  EXPECT_TRUE(HasUserWriteBlockingPrivileges(quarn::bson::Raw(*bytes)));
}

}  // namespace
}  // namespace kelvane::coordinator::writeblocking
