#pragma once
// The access layer's suites: an operation context whose logger keeps its lines, a source and a destination
// quarnsim replica set, and side-typed clients made the way the sync makes them (its options, a ping, the
// server version from buildInfo).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "kelvane/access/connect/connect.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/log/logger/writers.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/marshal.h"
#include "quarnlib/quarn/buildinfo/buildinfo.h"
#include "testing/support/clusters/clusters.h"

namespace kelvane::access::testing {

namespace bp = quarn::bson::primitive;

// An operation context over the real clock (the driver's waits are real) with a logger that keeps its lines.
struct LoggedCtx {
  std::shared_ptr<logger::MemoryWriter> writer = std::make_shared<logger::MemoryWriter>();
  logger::Logger log = logger::NewLogger(writer, logger::Level::kTrace);
  std::shared_ptr<flagvalues::HiddenFlagValues> flags = std::make_shared<flagvalues::HiddenFlagValues>();
  base::Context root = base::Context::Background();
  size_t mark = 0;

  opcontext::C Make() const {
    return opcontext::New(root, nullptr, log, flags, "kelvane_reserved_for_internal_use", "");
  }
  // Lines before the mark are left out of Lines and LinesWithMessage.
  void Mark() { mark = writer->Lines().size(); }
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> out;
    std::vector<std::string> all = writer->Lines();
    for (size_t i = mark; i < all.size(); ++i) out.push_back(nlohmann::json::parse(all[i]));
    return out;
  }
  std::vector<nlohmann::json> LinesWithMessage(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& l : Lines())
      if (l.value("message", "") == msg) out.push_back(l);
    return out;
  }
};

// Two Extended JSON texts hold the same values in the same order, whatever blanks each writer puts between
// them.
inline ::testing::AssertionResult SameJSON(const std::string& got, const std::string& want) {
  nlohmann::ordered_json g = nlohmann::ordered_json::parse(got, nullptr, false);
  nlohmann::ordered_json w = nlohmann::ordered_json::parse(want, nullptr, false);
  if (!g.is_discarded() && g == w) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

// A connected handle of the given side over the cluster (a replica set or a sharded cluster), built as the sync
// builds its clients.
template <typename Handle, typename AnyCluster>
Handle Connect(const opcontext::C& ctx, AnyCluster& cluster, const util::dbtypes::ClientType& side,
               std::string extraOptions = "") {
  auto [opts, err] =
      access::connect::newClientOptions(ctx, cluster.ConnectionString(extraOptions), side, "test", "process-uuid");
  if (err) throw std::runtime_error("options: " + err.Error());
  auto [client, cerr] = access::connect::NewConnectedClient(ctx, opts, retry::Retryer::New(std::chrono::seconds(30)));
  if (cerr) throw std::runtime_error("connect: " + cerr.Error());
  auto info = quarnlib::quarn::buildinfo::GetFromClient(ctx.Context(), *client);
  if (!info.ok()) throw std::runtime_error("buildInfo: " + info.error().Message());
  const bool pre60GA = ctx.HiddenFlags()->Pre60GA;
  if constexpr (std::is_same_v<Handle, access::handles::SourceClient>) {
    return access::handles::NewSourceClient(client, opts, info->ServerVersion(), pre60GA);
  } else {
    return access::handles::NewDestinationClient(client, opts, info->ServerVersion(), pre60GA);
  }
}

// Both clusters with connected source and destination handles; disconnected at the end of the test.
class AccessTest : public ::testing::Test {
 protected:
  void StartClusters(testsupport::ClusterSpec src = {}, testsupport::ClusterSpec dst = {}) {
    auto c = testsupport::Clusters::Start(std::move(src), std::move(dst));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    clusters = std::move(c).value();
    opcontext::C ctx = lc.Make();
    source = Connect<access::handles::SourceClient>(ctx, *clusters->source, access::handles::SourceClientType);
    destination = Connect<access::handles::DestinationClient>(ctx, *clusters->destination, access::handles::DestinationClientType);
  }
  void TearDown() override {
    opcontext::C ctx = lc.Make();
    if (!source.IsNil()) (void)source.Disconnect(ctx);
    if (!destination.IsNil()) (void)destination.Disconnect(ctx);
  }

  // The body of the last command of that name a cluster received.
  static quarn::bsoncore::Document LastBody(testsupport::Cluster& c, std::string_view name,
                                            std::vector<uint8_t>* keep) {
    auto got = c.Received(name);
    if (got.empty()) return quarn::bsoncore::Document();
    *keep = got.back().body;
    return quarn::bsoncore::Document(quarn::bsoncore::ByteView(keep->data(), keep->size()));
  }

  LoggedCtx lc;
  std::unique_ptr<testsupport::Clusters> clusters;
  access::handles::SourceClient source;
  access::handles::DestinationClient destination;
};

}  // namespace kelvane::access::testing
