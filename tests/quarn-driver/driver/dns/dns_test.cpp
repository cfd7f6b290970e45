/*
 * Checks how a Resolver turns SRV records into a host:port seed list and a TXT record into
 * connection options. The first tests plug lambdas into the resolver's LookupSRV and LookupTXT, so
 * domain checks, option parsing and error wrapping run on fixed answers. The fixture then repeats
 * the main paths against a DNS server that is started once for the suite and shared through a
 * static pointer. The last test also changes the default server setting, which it must clear again
 * before it can fail.
 */
#include "quarn-driver/driver/dns/dns.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/support/dnsserver/dnsserver.h"

namespace quarn::driver::dns {
namespace {

// Holds the parts of the latest SRV query only, since each lookup overwrites it. The strings are
// owned copies because the lookup is handed views.
struct Asked {
  std::string service, proto, name;
};

// A resolver that answers from tables and records what it was asked.
Resolver stubResolver(std::vector<SRV> records, std::vector<std::string> texts, Asked* asked = nullptr,
                      base::Error srvErr = nullptr, base::Error txtErr = nullptr) {
  Resolver r;
  // Captures by copy, so the tables and errors live on inside the resolver after this function
  // returns. The asked pointer is copied too, but not what it points at, so the caller's Asked
  // must outlive the lookups.
  r.LookupSRV = [=](std::string_view service, std::string_view proto,
                    std::string_view name) -> base::Result<std::vector<SRV>> {
    // Recorded before the error check, so a lookup that is set to fail still shows what was asked.
    if (asked) *asked = {std::string(service), std::string(proto), std::string(name)};
    if (srvErr) return srvErr;
    return records;
  };
  r.LookupTXT = [=](std::string_view) -> base::Result<std::vector<std::string>> {
    // A set error wins over the texts. The queried name is ignored, so every host gets the same
    // answer.
    if (txtErr) return txtErr;
    return texts;
  };
  return r;
}

TEST(SRVDomainCheck, TargetsMustLieInTheParentDomain) {
  struct Case {
    std::string target, name, err;
  } cases[] = {
      {"node1.dbs.lan", "c0.dbs.lan", ""},
      {"NODE1.DBS.LAN", "c0.Dbs.Lan", ""},
      {"a.b.dbs.lan", "c0.dbs.lan", ""},
      {"c9.dbs.lan", "c0.dbs.lan", ""},  // as many labels as the name, parent domain matches
      {"dbs.lan", "c0.dbs.lan", "Domain suffix from SRV record not matched input domain"},
      {"node3.other.lan", "c0.dbs.lan", "Domain suffix from SRV record not matched input domain"},
      {"node1.dbs.lan.evil", "c0.dbs.lan", "Domain suffix from SRV record not matched input domain"},
      {"x.lan", "c0.dbs.lan", "Domain suffix from SRV record not matched input domain"},
      {"lan", "c0.dbs.lan", "DNS name must contain at least 2 labels"},
      {"anything.else", "single", ""},
      {"one", "single", "DNS name must contain at least 2 labels"},
  };
  for (const auto& c : cases) {
    auto st = validateSRVResult(c.target, c.name);
    // Success is mapped to the empty text, so one comparison covers both the accepted and the
    // refused targets.
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), c.err) << c.target << " for " << c.name;
  }
}

TEST(SeedList, HostsFromRecordsWithTheirPorts) {
  Asked asked;
  // The second target ends in a dot, the root label of a fully qualified name. It must be gone
  // from the seed, giving node2.dbs.lan:27018.
  Resolver r = stubResolver({{"node1.dbs.lan", 27017}, {"node2.dbs.lan.", 27018}}, {}, &asked);
  auto hosts = r.ParseHosts("c0.dbs.lan", "", true);
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  EXPECT_EQ(*hosts, (std::vector<std::string>{"node1.dbs.lan:27017", "node2.dbs.lan:27018"}));
  // The empty service argument above falls back to this default, without the underscore that the
  // full DNS name carries.
  EXPECT_EQ(asked.service, "quarndb");
  EXPECT_EQ(asked.proto, "tcp");
  EXPECT_EQ(asked.name, "c0.dbs.lan");

  (void)r.ParseHosts("c0.dbs.lan.", "custom", true);
  EXPECT_EQ(asked.service, "custom");
  EXPECT_EQ(asked.name, "c0.dbs.lan.");  // the name is asked for as written
}

TEST(SeedList, RecordsOutsideTheDomainEndTheCallOrAreSkipped) {
  // The foreign record sits in the middle, so the lenient result shows that records after a
  // skipped one are still read.
  Resolver r = stubResolver({{"node1.dbs.lan", 1}, {"node3.other.lan", 2}, {"node2.dbs.lan", 3}}, {});
  auto strict = r.ParseHosts("c0.dbs.lan", "", true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(), "Domain suffix from SRV record not matched input domain");
  // The last argument decides what a mismatch does: true returns the error and no hosts, false
  // drops that record and keeps the others in order.
  auto lenient = r.ParseHosts("c0.dbs.lan", "", false);
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(*lenient, (std::vector<std::string>{"node1.dbs.lan:1", "node2.dbs.lan:3"}));
}

TEST(SeedList, NameShapeAndLookupFailures) {
  // The stub has a record that would pass, so a failure in the table below can only come from the
  // shape of the host string.
  Resolver r = stubResolver({{"node1.dbs.lan", 1}}, {});
  struct Case {
    // A bare trailing comma already counts as a second host, and a bare colon as a port, even with
    // nothing after them.
    std::string host, err;
  } cases[] = {
      {"c0.dbs.lan,c1.dbs.lan", "URI with SRV must include one and only one hostname"},
      {"c0.dbs.lan,", "URI with SRV must include one and only one hostname"},
      {"c0.dbs.lan:27017", "URI with srv must not include a port number"},
      {"c0.dbs.lan:", "URI with srv must not include a port number"},
  };
  for (const auto& c : cases) {
    auto got = r.ParseHosts(c.host, "", true);
    ASSERT_FALSE(got.ok()) << c.host;
    EXPECT_EQ(got.error().Message(), c.err);
  }

  base::Error plain = base::NewError("lookup _quarndb._tcp.c0.dbs.lan: no such host");
  auto unchanged = stubResolver({}, {}, nullptr, plain).ParseHosts("c0.dbs.lan", "", true);
  ASSERT_FALSE(unchanged.ok());
  // Compares the error itself, not its text: an ordinary lookup failure is passed on without a
  // wrapper.
  EXPECT_EQ(unchanged.error(), plain);

  // This failure text gets a pointer to the documentation put in front. The original error stays
  // in the chain, so callers can still match it with base::Is.
  base::Error garbled = base::NewError("lookup x: cannot unmarshal DNS message");
  auto wrapped = stubResolver({}, {}, nullptr, garbled).ParseHosts("c0.dbs.lan", "", true);
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().Message(), "see docs/dns.md#potential-dns-issues: lookup x: cannot unmarshal DNS message");
  EXPECT_TRUE(base::Is(wrapped.error(), garbled));

  // A lookup that succeeds with no records is not an error here; the caller gets an empty seed
  // list.
  auto none = stubResolver({}, {}).ParseHosts("c0.dbs.lan", "", true);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Pairs are split at both & and ;, and empty pieces between separators are skipped. Option names
// are matched without regard to case but returned unchanged, so AUTHSOURCE=x keeps its capitals.
// One option that is not allowed fails the whole record, even after a valid one.
TEST(TXTOptions, AllowedPairsAreReturnedAsWritten) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {{"authSource=admin&replicaSet=rs0"}, {"authSource=admin", "replicaSet=rs0"}, ""},
      {{"loadBalanced=true;;AUTHSOURCE=x"}, {"loadBalanced=true", "AUTHSOURCE=x"}, ""},
      {{""}, {}, ""},
      {{}, {}, ""},
      {{"ssl=true"}, {}, "Cannot specify option 'ssl' in TXT record"},
      {{"replicaSet=rs0&authMechanism=PLAIN"}, {}, "Cannot specify option 'authMechanism' in TXT record"},
      {{"replicaSet"}, {}, "Invalid TXT record"},
      {{"authSource=a", "replicaSet=b"}, {}, "multiple records from TXT not supported"},
  };
  for (const auto& c : cases) {
    auto got = stubResolver({}, c.texts).GetConnectionArgsFromTXT("c0.dbs.lan");
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // A failed TXT lookup counts as having no options, so the connection string can still be used
  // without them.
  auto failed =
      stubResolver({}, {}, nullptr, nullptr, base::NewError("lookup failed")).GetConnectionArgsFromTXT("c0.dbs.lan");
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(failed->empty());
}

// Against a real DNS server on loopback.
class DNSAgainstServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The names divide the work: c0 has matching targets under two services, c1 has a foreign
    // target and two separate TXT records, and c2 has one TXT record made of two strings.
    auto s = testsupport::DNSServer::Start(
        {
            "srv-host=_quarndb._tcp.c0.dbs.lan,node1.dbs.lan,27017",
            "srv-host=_quarndb._tcp.c0.dbs.lan,node2.dbs.lan,27018",
            "srv-host=_custom._tcp.c0.dbs.lan,node9.dbs.lan,27019",
            "srv-host=_quarndb._tcp.c1.dbs.lan,node1.dbs.lan,27017",
            "srv-host=_quarndb._tcp.c1.dbs.lan,node3.other.lan,27017",
            "txt-record=c0.dbs.lan,\"authSource=admin&replicaSet=rs0\"",
            "txt-record=c1.dbs.lan,\"authSource=a\"",
            "txt-record=c1.dbs.lan,\"replicaSet=b\"",
            "txt-record=c2.dbs.lan,\"replicaSet=\",\"rs2\"",
        },
        {"dbs.lan"});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // Ownership moves from the unique pointer to the static raw pointer, and TearDownTestSuite
    // deletes it.
    server_ = std::move(s).value().release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  Resolver resolver() const { return NewResolver(server_->Address()); }
  static testsupport::DNSServer* server_;
};
testsupport::DNSServer* DNSAgainstServer::server_ = nullptr;

// DNS does not promise the order of records in an answer, so lists with several hosts are sorted
// before they are compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(DNSAgainstServer, SeedListFromSRVRecords) {
  auto hosts = resolver().ParseHosts("c0.dbs.lan", "", true);
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  EXPECT_EQ(sorted(*hosts), (std::vector<std::string>{"node1.dbs.lan:27017", "node2.dbs.lan:27018"}));

  auto custom = resolver().ParseHosts("c0.dbs.lan", "custom", true);
  ASSERT_TRUE(custom.ok()) << custom.error().Message();
  EXPECT_EQ(*custom, std::vector<std::string>{"node9.dbs.lan:27019"});
}

// The order of the two records does not matter: the strict call fails whenever it reaches node3,
// and the lenient one keeps just node1.
TEST_F(DNSAgainstServer, RecordOutsideTheDomainIsRefused) {
  auto strict = resolver().ParseHosts("c1.dbs.lan", "", true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(), "Domain suffix from SRV record not matched input domain");
  auto lenient = resolver().ParseHosts("c1.dbs.lan", "", false);
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(*lenient, std::vector<std::string>{"node1.dbs.lan:27017"});
}

TEST_F(DNSAgainstServer, NameWithoutRecords) {
  auto hosts = resolver().ParseHosts("none.dbs.lan", "", true);
  ASSERT_FALSE(hosts.ok());
  EXPECT_EQ(hosts.error().Message(), "lookup _quarndb._tcp.none.dbs.lan: no such host");
  // Looks for the typed error in the chain, so that callers can tell a missing name from other
  // failures without reading the text.
  const auto* dnsErr = base::As<DNSError>(hosts.error());
  ASSERT_NE(dnsErr, nullptr);
  EXPECT_TRUE(dnsErr->IsNotFound);

  auto txt = resolver().GetConnectionArgsFromTXT("none.dbs.lan");
  ASSERT_TRUE(txt.ok());
  EXPECT_TRUE(txt->empty());
  // The raw lookup does report the failure, which shows that GetConnectionArgsFromTXT is the one
  // that turns it into an empty list.
  auto raw = resolver().LookupTXT("none.dbs.lan");
  EXPECT_FALSE(raw.ok());
}

TEST_F(DNSAgainstServer, TXTRecords) {
  auto args = resolver().GetConnectionArgsFromTXT("c0.dbs.lan");
  ASSERT_TRUE(args.ok()) << args.error().Message();
  EXPECT_EQ(*args, (std::vector<std::string>{"authSource=admin", "replicaSet=rs0"}));

  auto many = resolver().GetConnectionArgsFromTXT("c1.dbs.lan");
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().Message(), "multiple records from TXT not supported");

  // A record made of several strings reads as one text.
  auto joined = resolver().LookupTXT("c2.dbs.lan");
  ASSERT_TRUE(joined.ok()) << joined.error().Message();
  EXPECT_EQ(*joined, std::vector<std::string>{"replicaSet=rs2"});
}

TEST_F(DNSAgainstServer, DefaultResolverFollowsTheServerSetting) {
  SetDefaultServers(server_->Address());
  auto hosts = DefaultResolver().ParseHosts("c0.dbs.lan", "", true);
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and the
  // setting would carry over into later tests.
  SetDefaultServers("");
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  EXPECT_EQ(hosts->size(), 2u);
}

}  // namespace
}  // namespace quarn::driver::dns
