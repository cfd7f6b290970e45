#pragma once
// Starts a quarnsim server for one test and reads reply fields.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "testing/quarnsim/quarnsim.h"
#include "testing/quarnsim/rawclient/raw_client.h"

namespace quarnsim::testing {

inline std::unique_ptr<Server> StartSim(StartOptions opts = {}) {
  auto s = Server::Start(std::move(opts));
  if (!s.ok()) {
    ADD_FAILURE() << "quarnsim did not start: " << s.error().Message();
    return nullptr;
  }
  return std::move(*s);
}

inline std::unique_ptr<ReplicaSetServer> StartSet(int members, StartOptions opts = {}) {
  auto s = ReplicaSetServer::Start(std::move(opts), members);
  if (!s.ok()) {
    ADD_FAILURE() << "replica set did not start: " << s.error().Message();
    return nullptr;
  }
  return std::move(*s);
}

// A lone server that answers as a replica set's primary.
inline StartOptions ReplSet() {
  StartOptions o;
  o.server.mode = server::Mode::kReplicaSetPrimary;
  return o;
}

// A lone replica-set primary of the given server version.
inline std::unique_ptr<Server> StartSimAt(std::string version) {
  StartOptions o = ReplSet();
  o.server.version = std::move(version);
  return StartSim(std::move(o));
}

// Waits (bounded, no clock) until the server has received `n` commands of that name.
inline bool Received(Server& s, std::string_view name, size_t n) {
  for (int i = 0; i < 2000000; ++i) {
    if (s.record().Named(name).size() >= n) return true;
    std::this_thread::yield();
  }
  return false;
}

inline bsoncore::Value Field(const Reply& r, std::string_view key) { return r.document().Lookup(key); }
inline int32_t Code(const Reply& r) { return Field(r, "code").Int32(); }
inline double Ok(const Reply& r) { return Field(r, "ok").Double(); }
inline std::string Str(const Reply& r, std::string_view key) {
  return Field(r, key).StringValueOK().value_or("<missing>");
}

// A user logging in with PLAIN and the password "pw-<name>".
inline server::UserOptions PlainUser(std::string name, std::vector<std::string> roles) {
  server::UserOptions u;
  u.name = std::move(name);
  u.password = "pw-" + u.name;
  u.mechanisms = {"PLAIN"};
  u.roles = std::move(roles);
  return u;
}

// A connection to the port authenticated as that PlainUser (none for an empty name).
inline std::unique_ptr<RawClient> ConnectAs(uint16_t port, const std::string& user) {
  auto c = std::make_unique<RawClient>(port);
  if (!user.empty()) {
    std::string payload = std::string(1, '\0') + user + '\0' + "pw-" + user;
    auto r = c->Command("admin", Doc().Int32("saslStart", 1).String("mechanism", "PLAIN").Binary("payload", payload).Build());
    EXPECT_TRUE(r && Ok(*r) == 1.0) << user;
  }
  return c;
}

inline bool Pings(RawClient& c) {
  auto r = c.Command("admin", Doc().Int32("ping", 1).Build());
  return r && Ok(*r) == 1.0;
}

// A timestamp's value bytes (increment, then seconds, each little-endian) for Doc::Raw.
inline base::Buffer TimestampBytes(std::pair<uint32_t, uint32_t> ts) {
  base::Buffer b(8);
  for (int k = 0; k < 4; ++k) {
    b[static_cast<size_t>(k)] = static_cast<uint8_t>(ts.second >> (8 * k));
    b[static_cast<size_t>(4 + k)] = static_cast<uint8_t>(ts.first >> (8 * k));
  }
  return b;
}

}  // namespace quarnsim::testing
