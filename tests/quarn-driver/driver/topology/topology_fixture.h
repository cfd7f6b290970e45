#pragma once
// What the topology tests share: hello replies built field by field, a recorder of topology events, a peer
// that reaches the topology's report path and server table, and configurations whose servers start without
// a monitor (so that only the test's own reports change the picture).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "quarn-driver/driver/topology/pool_fixture.h"
#include "quarn-driver/driver/topology/topology.h"
#include "quarn-driver/elements.h"

namespace quarn::driver::topology {

class TopologyTestPeer {
 public:
  static description::Server Apply(Topology& t, const description::Server& d) {
    return t.apply(base::Context::Background(), d);
  }
  // The addresses with a running server.
  static std::vector<std::string> Running(Topology& t) {
    base::MutexLock l(t.serversLock_);
    std::vector<std::string> out;
    for (const auto& [addr, s] : t.servers_) out.push_back(addr);
    return out;
  }
  static std::shared_ptr<Server> RunningServer(Topology& t, const std::string& addr) {
    base::MutexLock l(t.serversLock_);
    auto it = t.servers_.find(addr);
    return it == t.servers_.end() ? nullptr : it->second;
  }
  // Takes a running server out of the table (the description keeps its address), or starts one again.
  static void DropRunning(Topology& t, const std::string& addr) {
    std::shared_ptr<Server> s;
    {
      base::MutexLock l(t.serversLock_);
      s = t.servers_.at(addr);
      t.servers_.erase(addr);
    }
    (void)s->Disconnect(base::Context::Background());
  }
  static base::Status StartRunning(Topology& t, const std::string& addr) {
    base::MutexLock l(t.serversLock_);
    return t.addServer(address::Address(addr));
  }
  static std::string SetName(Topology& t) {
    base::MutexLock l(t.serversLock_);
    return t.fsm_.SetName;
  }
  static size_t Subscribers(Topology& t) {
    base::MutexLock l(t.subLock_);
    return t.subscribers_.size();
  }
  static bool ProcessSRVResults(Topology& t, const std::vector<std::string>& hosts) {
    return t.processSRVResults(hosts);
  }
  static bool PollingHeartbeatTime(Topology& t) { return t.pollHeartbeatTime_.load(); }
  // Removed servers handed to the closer thread and not yet disconnected.
  static size_t Closing(Topology& t) {
    base::MutexLock l(t.closersMu_);
    return t.closingNow_;
  }
  // Before the poller's first tick only: the poller reads the resolver after each tick.
  static void SetResolver(Topology& t, dns::Resolver r) { t.dnsResolver_ = std::move(r); }
};

}  // namespace quarn::driver::topology

namespace quarn::driver::topology::testing {

using namespace quarn::testing;

inline const description::WallTime kReplyTime = description::WallTime(std::chrono::seconds(1'700'000'000));

inline Buffer Hosts(const std::vector<std::string>& hosts) {
  std::vector<Buffer> elems;
  for (size_t i = 0; i < hosts.size(); ++i) elems.push_back(Str(std::to_string(i), hosts[i]));
  Buffer b;
  bsoncore::AppendArrayElement(b, "hosts", Doc(elems));
  return b;
}
// A hello reply: ok, a wire range the driver speaks, then the given fields (a later field wins).
inline Buffer Reply(std::initializer_list<Buffer> fields) {
  std::vector<Buffer> all{I32("ok", 1), I32("minWireVersion", 6), I32("maxWireVersion", 21)};
  all.insert(all.end(), fields.begin(), fields.end());
  return Doc(all);
}
inline Buffer Primary(const char* set, const std::vector<std::string>& hosts) {
  return Reply({Bool("isWritablePrimary", true), Str("setName", set), Hosts(hosts)});
}
inline Buffer Secondary(const char* set, const std::vector<std::string>& hosts) {
  return Reply({Bool("secondary", true), Str("setName", set), Hosts(hosts)});
}
inline Buffer Standalone() { return Reply({}); }
inline Buffer Router() { return Reply({Str("msg", "isdbgrid")}); }

// The description a server at addr builds from reply.
inline description::Server Desc(const char* addr, const Buffer& reply) {
  return description::NewServer(address::Address(addr).Canonicalize(), View(reply), kReplyTime);
}

// "addr Kind" and, with an error, " (text)".
inline std::string Render(const description::Server& s) {
  std::string out = s.Addr.Text() + " " + std::string(String(s.Kind));
  if (s.LastError) out += " (" + s.LastError.Message() + ")";
  return out;
}
inline std::string Render(const description::Topology& t) {
  std::string out = std::string(String(t.Kind)) + "[";
  for (size_t i = 0; i < t.Servers.size(); ++i) out += (i ? ", " : "") + Render(t.Servers[i]);
  return out + "]";
}

// Topology and server events as short texts, in the order they came.
class EventRecorder {
 public:
  std::shared_ptr<const event::ServerMonitor> Monitor() {
    auto m = std::make_shared<event::ServerMonitor>();
    m->TopologyOpening = [this](const event::TopologyOpeningEvent&) { add("topology opening"); };
    m->TopologyClosed = [this](const event::TopologyClosedEvent&) { add("topology closed"); };
    m->TopologyDescriptionChanged = [this](const event::TopologyDescriptionChangedEvent& e) {
      add("topology " + Render(e.PreviousDescription) + " -> " + Render(e.NewDescription));
    };
    m->ServerDescriptionChanged = [this](const event::ServerDescriptionChangedEvent& e) {
      add("server " + e.Address.Text() + " " + std::string(String(e.PreviousDescription.Kind)) + " -> " +
          std::string(String(e.NewDescription.Kind)));
    };
    m->ServerOpening = [this](const event::ServerOpeningEvent& e) { add("opening " + e.Address.Text()); };
    m->ServerClosed = [this](const event::ServerClosedEvent& e) { add("closed " + e.Address.Text()); };
    return m;
  }
  std::vector<std::string> Take() {
    base::MutexLock l(mu_);
    return std::exchange(events_, {});
  }

 private:
  void add(std::string e) {
    base::MutexLock l(mu_);
    events_.push_back(std::move(e));
  }
  base::Mutex mu_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

// A configuration for the given client settings whose servers run no monitor.
inline std::shared_ptr<Config> QuietConfig(options::ClientOptions co) {
  auto cfg = NewConfig(co, nullptr);
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  if (!cfg.ok()) return std::make_shared<Config>();
  cfg.value()->ServerOpts.push_back(WithMonitoringDisabled(true));
  return cfg.value();
}

inline std::shared_ptr<Topology> NewTopology(std::shared_ptr<const Config> cfg) {
  auto t = New(std::move(cfg));
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return t.ok() ? t.value() : nullptr;
}

}  // namespace quarn::driver::topology::testing
