#pragma once
// The cluster operations' suites: lone quarnsim servers of any mode (standalone, router) with commands of the
// test's own, and side-typed clients connected to them the way the sync connects.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvane/access/access_fixture.h"
#include "quarn-driver/bson/marshal.h"
#include "testing/quarnsim/quarnsim.h"

namespace kelvane::access::testing {

namespace qs = quarnsim::server;

// A command answered by the test: a reply document, or a failure with a code.
struct Canned {
  bp::D reply{};
  int32_t code = 0;
  bp::D extra{};  // further fields of a failure reply
};
using CannedFn = std::function<Canned(const bp::D& command)>;

inline std::vector<uint8_t> clusteropsBytes(const bp::D& d) { return quarn::bson::Marshal(d).value(); }

// Registers the test's commands on a server's options (they replace the server's commands of the same names).
inline void RegisterCanned(quarnsim::StartOptions& o, std::map<std::string, CannedFn> commands) {
  o.registerCommands = [commands = std::move(commands)](qs::CommandTable& table, qs::ServerState&) {
    for (const auto& [name, fn] : commands) {
      qs::CommandSpec spec;
      spec.name = name;
      spec.handler = [fn = fn](qs::CommandContext&, const qs::CommandRequest& r) {
        bp::D cmd;
        (void)quarn::bson::Unmarshal(std::span<const uint8_t>(r.command.data(), r.command.size()), cmd);
        Canned c = fn(cmd);
        if (c.code != 0) {
          qs::CommandError e;
          e.code = c.code;
          e.errmsg = "injected by the test";
          if (!c.extra.empty()) e.extra = clusteropsBytes(c.extra);
          return qs::CommandReply::Failure(std::move(e));
        }
        return qs::CommandReply::Success(base::Buffer(clusteropsBytes(c.reply)));
      };
      table.Override(std::move(spec));
    }
  };
}

// A lone server of the mode, at the version.
inline std::unique_ptr<quarnsim::Server> StartLone(qs::Mode mode, std::map<std::string, CannedFn> commands = {},
                                                   std::string version = "7.0.13") {
  quarnsim::StartOptions o;
  o.server.mode = mode;
  o.server.version = std::move(version);
  if (!commands.empty()) RegisterCanned(o, std::move(commands));
  auto s = quarnsim::Server::Start(std::move(o));
  if (!s.ok()) throw std::runtime_error("quarnsim: " + s.error().Message());
  return std::move(s).value();
}

// A handle of the side over a connection string, connected as the sync connects.
template <typename Handle>
Handle ConnectURI(const opcontext::C& ctx, const std::string& uri, const util::dbtypes::ClientType& side) {
  auto [opts, err] = access::connect::newClientOptions(ctx, uri, side, "test", "process-uuid");
  if (err) throw std::runtime_error("options: " + err.Error());
  auto [client, cerr] = access::connect::NewConnectedClient(ctx, opts, retry::Retryer::New(std::chrono::seconds(30)));
  if (cerr) throw std::runtime_error("connect: " + cerr.Error());
  auto info = quarnlib::quarn::buildinfo::GetFromClient(ctx.Context(), *client);
  if (!info.ok()) throw std::runtime_error("buildInfo: " + info.error().Message());
  if constexpr (std::is_same_v<Handle, access::handles::SourceClient>) {
    return access::handles::NewSourceClient(client, opts, info->ServerVersion(), ctx.HiddenFlags()->Pre60GA);
  } else {
    return access::handles::NewDestinationClient(client, opts, info->ServerVersion(), ctx.HiddenFlags()->Pre60GA);
  }
}

inline std::string LoneURI(const quarnsim::Server& s, bool direct) {
  return "quarndb://" + s.address() + (direct ? "/?directConnection=true" : "/");
}

// A retry policy that gives up at once, for failures that would otherwise be retried for long.
inline retry::Retryer QuickRetryer() { return retry::Retryer::New(std::chrono::seconds(2)); }

}  // namespace kelvane::access::testing
