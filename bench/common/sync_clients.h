#pragma once
// The sync's side-typed clients over a testsupport cluster, made as the sync makes them (its options, a
// connected client, the server version from buildInfo), and a collection's UUID: for benchmarks that drive the
// replay against quarnsim. A failure ends the benchmark. Header-only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "kelvane/access/connect/connect.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/quarn/buildinfo/buildinfo.h"
#include "quarnlib/uuid/uuid.h"
#include "testing/support/clusters/clusters.h"

namespace kelvane::bench {

[[noreturn]] inline void SyncClientFailed(const char* what) {
  std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
  std::abort();
}

template <typename Handle>
Handle ConnectSide(const opcontext::C& ctx, testsupport::Cluster& cluster, const util::dbtypes::ClientType& side) {
  auto [opts, err] = access::connect::newClientOptions(ctx, cluster.ConnectionString(), side, "bench", "process-uuid");
  if (err) SyncClientFailed("client options");
  auto [client, cerr] = access::connect::NewConnectedClient(ctx, opts, retry::Retryer::New(std::chrono::seconds(30)));
  if (cerr) SyncClientFailed("connect");
  auto info = quarnlib::quarn::buildinfo::GetFromClient(ctx.Context(), *client);
  if (!info.ok()) SyncClientFailed("buildInfo");
  if constexpr (std::is_same_v<Handle, access::handles::SourceClient>) {
    return access::handles::NewSourceClient(client, opts, info->ServerVersion(), false);
  } else {
    return access::handles::NewDestinationClient(client, opts, info->ServerVersion(), false);
  }
}

inline quarnlib::uuid::UUID CollectionUUID(quarn::Client& client, const std::string& db, const std::string& coll) {
  using quarn::bson::primitive::D;
  auto res = client.Database(db).RunCommand(base::Context::Background(),
                                            D{{"listCollections", 1}, {"filter", D{{"name", coll}}}});
  auto [raw, err] = res.Raw();
  quarnlib::uuid::UUID u;
  if (err || !raw.Lookup("cursor", "firstBatch", "0", "info", "uuid").Unmarshal(u).ok()) {
    SyncClientFailed("collection UUID");
  }
  return u;
}

}  // namespace kelvane::bench
