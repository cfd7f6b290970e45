// SRV polling: while the deployment is still unknown or sharded, the SRV records of the connection string's
// host are resolved again every rescan interval (every heartbeat interval after a failed lookup), and the
// server set follows the answer within the configured host limit.
#include <algorithm>
#include <exception>
#include <set>

#include "quarn-driver/driver/topology/topology.h"

namespace quarn::driver::topology {

using ServerDesc = description::Server;

hostlistDiff diffHostList(const description::Topology& desc, const std::vector<std::string>& hosts) {
  std::set<std::string> known;
  for (const ServerDesc& s : desc.Servers) known.insert(s.Addr.String());
  hostlistDiff diff;
  // An answer may repeat a record; a host is added once.
  std::set<std::string_view> answered;
  for (const std::string& h : hosts) {
    if (!answered.insert(h).second) continue;
    if (known.erase(h) == 0) diff.Added.push_back(h);
  }
  diff.Removed.assign(known.begin(), known.end());
  return diff;
}

void Topology::pollSRVRecords(std::string host) {
  bool stopTaken = false;
  base::Clock& clock = *cfg_->clock;
  // Waits for the stop request or the deadline; true when the stop request came.
  auto stopBefore = [&](base::TimePoint deadline) {
    base::CancelableContext tick = base::WithDeadline(base::Context::Background(clock), deadline);
    bool stop = pollingDone_.Recv(tick.ctx).ok();
    tick.cancel();
    if (stop) stopTaken = true;
    return stop;
  };
  try {
    std::chrono::nanoseconds heartbeatInterval = std::chrono::seconds(10);
    if (auto sc = newServerConfig(cfg_->ServerOpts); sc.ok()) heartbeatInterval = sc.value().heartbeatInterval;

    std::chrono::nanoseconds interval = rescanSRVInterval_;
    pollHeartbeatTime_.store(false);
    base::TimePoint next = clock.Now() + interval;
    bool polling = true;
    while (polling) {
      if (stopBefore(next)) return;
      // A ticker keeps at most one tick pending, however long the lookup took.
      next = std::max(next + interval, clock.Now());

      description::TopologyKind kind = Kind();
      if (kind != description::TopologyKind::Unknown && kind != description::TopologyKind::Sharded) break;

      auto hosts = dnsResolver_.ParseHosts(host, cfg_->SRVServiceName, false);
      if (!hosts.ok() || hosts.value().empty()) {
        if (!pollHeartbeatTime_.load()) {
          interval = heartbeatInterval;
          next = clock.Now() + interval;
          pollHeartbeatTime_.store(true);
        }
        continue;
      }
      if (pollHeartbeatTime_.load()) {
        interval = rescanSRVInterval_;
        next = clock.Now() + interval;
        pollHeartbeatTime_.store(false);
      }
      polling = processSRVResults(hosts.value());
    }
    // Polling is over for good; Disconnect still sends its one stop request.
    (void)pollingDone_.Recv(base::Context::Background());
  } catch (const std::exception& e) {
    logUnexpectedFailure(cfg_->logger, "Encountered unexpected failure polling SRV records", e.what());
    if (!stopTaken) (void)pollingDone_.Recv(base::Context::Background());
  } catch (...) {
    logUnexpectedFailure(cfg_->logger, "Encountered unexpected failure polling SRV records", "unknown failure");
    if (!stopTaken) (void)pollingDone_.Recv(base::Context::Background());
  }
}

bool Topology::processSRVResults(const std::vector<std::string>& hosts) {
  base::MutexLock l(serversLock_);
  if (serversClosed_) return false;
  description::Topology prev = fsm_;
  hostlistDiff diff = diffHostList(fsm_, hosts);
  if (diff.Added.empty() && diff.Removed.empty()) return true;

  for (const std::string& removed : diff.Removed) {
    std::string addr = address::Address(removed).String();
    auto it = servers_.find(addr);
    if (it == servers_.end()) continue;
    std::shared_ptr<Server> s = it->second;
    servers_.erase(it);
    closeInBackground(s);
    fsm_.removeServerByAddr(addr);
    publishServerClosedEvent(s->Address());
  }

  const int64_t maxHosts = cfg_->SRVMaxHosts;
  if (maxHosts > 0 && static_cast<size_t>(maxHosts) < diff.Added.size() + servers_.size()) {
    // Fisher-Yates with the shared generator: which new hosts get the free places is left to chance.
    for (size_t i = diff.Added.size(); i > 1; --i) std::swap(diff.Added[i - 1], diff.Added[randomBelow(i)]);
  }
  for (const std::string& added : diff.Added) {
    if (maxHosts > 0 && servers_.size() >= static_cast<size_t>(maxHosts)) break;
    address::Address addr = address::Address(added).Canonicalize();
    // Answers spelt differently can name one address; the server list keeps it once.
    if (fsm_.findServer(addr)) continue;
    (void)addServer(addr);  // a new address, options that already started the seeds: cannot fail
    fsm_.Servers.push_back(description::NewDefaultServer(addr));
  }

  description::Topology next = publishedFrom(fsm_);
  storeDescription(next);
  if (!prev.Equal(next)) publishTopologyDescriptionChangedEvent(prev, next);
  publishToSubscribers(next);
  return true;
}

}  // namespace quarn::driver::topology
