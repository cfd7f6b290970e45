/*
 * Checks what the two client roles hand back. A metadata client builds its database name from the
 * client type it is given, while a watcher client returns the client, options and version it was
 * constructed with, and its copies do too.
 */
#include "verifier/clusterrole/clusterrole.h"

#include <gtest/gtest.h>

#include "base/programming_error.h"

namespace verifier::clusterrole {
namespace {

TEST(MetadataClient, DatabaseNameByWatchedSide) {
  struct nameCase {
    const char* type;
    const char* name;
  };
  const nameCase cases[] = {
      {"source", "kelvane_reserved_for_verification_src_metadata"},
      {"destination", "kelvane_reserved_for_verification_dst_metadata"},
      {"other", "kelvane_reserved_for_verification_other_metadata"},
  };
  for (const nameCase& c : cases) {
    // A null client is enough, as the name depends on the type alone: "source" becomes src,
    // "destination" becomes dst, and "other" is used unchanged.
    MetadataClient m(nullptr, quarnlib::clienttype::ClientType(c.type));
    EXPECT_EQ(m.DBName(), c.name);
  }
}

TEST(WatcherClient, CopiesShareTheClientAndKeepVersionAndOptions) {
  auto opts = quarn::options::Client();
  opts->ApplyURI("quarndb://127.0.0.1:1/");
  std::shared_ptr<quarn::Client> client = quarn::Client::NewClient({opts}).value();
  WatcherClient w(client, opts, quarnlib::versions::V60);
  WatcherClient copy = w;
  EXPECT_EQ(copy.RawClient(), client);
  EXPECT_EQ(copy.Options(), opts);
  EXPECT_EQ(copy.Version(), quarnlib::versions::V60);
  // Pointer identity matters here: a database opened through the copy must sit on the same client
  // object.
  EXPECT_EQ(copy.Database("x").Client().get(), client.get());
  EXPECT_FALSE(copy.IsEmpty());
  EXPECT_TRUE(WatcherClient().IsEmpty());
  MetadataClient m(client, quarnlib::clienttype::Destination);
  EXPECT_EQ(m.DB().Name(), "kelvane_reserved_for_verification_dst_metadata");
  // An unset role is the caller's fault.
  EXPECT_THROW((void)WatcherClient().Database("x"), base::ProgrammingError);
}

}  // namespace
}  // namespace verifier::clusterrole
