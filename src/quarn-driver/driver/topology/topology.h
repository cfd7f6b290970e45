#pragma once
// The topology of one client: every monitored server of the deployment and the one published description of
// the whole of it. Servers report each new description through a callback that runs the state machine,
// starts and stops servers as addresses come and go, publishes events and wakes subscribers (among them
// selections waiting for a suitable server). With an SRV connection string a poller keeps the server set in
// step with the DNS records.
//
// Thread safety: every public operation may be called from any thread. Lock order: serversLock_ before
// subLock_; the published description is read under its own small lock and is never changed in place.
// Event callbacks run while serversLock_ is held: they must not call back into String, FindServer,
// RequestImmediateCheck or Disconnect.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/description/selector.h"
#include "quarn-driver/description/topology.h"
#include "quarn-driver/driver/dns/dns.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/topology/fsm.h"
#include "quarn-driver/driver/topology/server.h"
#include "quarn-driver/driver/topology/topology_options.h"
#include "quarn-driver/internal/logger/logger.h"

namespace quarn::driver::topology {

// "topology is connected or connecting"
const base::Error& ErrTopologyConnected();
// "topology is closed"
const base::Error& ErrTopologyClosed();

inline constexpr int64_t topologyDisconnected = 0;
inline constexpr int64_t topologyDisconnecting = 1;
inline constexpr int64_t topologyConnected = 2;
inline constexpr int64_t topologyConnecting = 3;

class Topology final : public driver::Deployment,
                       public driver::Subscriber,
                       public driver::Connector,
                       public driver::Disconnector {
 public:
  ~Topology() override;
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // Starts a server for every seed and, for an SRV connection string, the SRV poller. A topology connects
  // once: after Disconnect it refuses with ErrTopologyClosed.
  base::Status Connect() override;
  // Stops everything Connect started; ctx goes to every server's Disconnect.
  base::Status Disconnect(const base::Context& ctx) override;

  // The published description (an empty one before Connect).
  description::Topology Description() const;
  description::TopologyKind Kind() const override;

  // A queue that already holds the published description and then receives each newer one; an unread
  // description is replaced by the next.
  base::Result<std::shared_ptr<driver::Subscription>> Subscribe() override;
  base::Status Unsubscribe(const std::shared_ptr<driver::Subscription>& sub) override;

  // A server suitable for the selector, waiting for descriptions until one appears, the selection
  // time-out passes or ctx ends. Of several suitable servers, the less busy of two random ones.
  base::Result<std::shared_ptr<driver::Server>> SelectServer(const base::Context& ctx,
                                                             const description::ServerSelector& selector) override;
  // The running server for a description; none when its address has no server any more.
  base::Result<std::shared_ptr<SelectedServer>> FindServer(const description::Server& selected);
  // Asks every running server for a heartbeat now.
  void RequestImmediateCheck();

  // "Type: <kind>, Servers: [{ <server> }, …]"
  std::string String() const;
  const bson::primitive::ObjectID& ID() const { return id_; }

 private:
  friend base::Result<std::shared_ptr<Topology>> New(std::shared_ptr<const Config> cfg);
  friend class TopologyTestPeer;
  explicit Topology(std::shared_ptr<const Config> cfg);

  struct selectionState;

  std::shared_ptr<const description::Topology> published() const;
  description::Server apply(const base::Context& ctx, const description::Server& desc);
  base::Status addServer(const address::Address& addr) REQUIRES(serversLock_);
  void storeDescription(description::Topology desc);
  void publishToSubscribers(const description::Topology& desc) REQUIRES(serversLock_);
  // Hands a removed server to the closer thread, which disconnects it, so that no lock waits for its shutdown.
  void closeInBackground(std::shared_ptr<Server> s);
  // The closer thread: disconnects removed servers one after another until stopped with none left.
  void closeRemoved();
  // Stops and joins the closer thread; closes what a report racing the stop handed over since.
  void joinClosers();

  // Selection.
  base::Result<std::vector<const description::Server*>> selectServerFromDescription(
      const description::Topology& desc, const description::ServerSelector& selector) const;
  void logSelection(internal::logger::Level level, const base::Context& ctx,
                    const description::ServerSelector& selector, const char* message,
                    const internal::logger::KeyValues& extra) const;

  // SRV polling.
  void pollSRVRecords(std::string host);
  bool processSRVResults(const std::vector<std::string>& hosts);

  // Events and log lines.
  void publishTopologyOpeningEvent() const;
  void publishTopologyClosedEvent() const;
  void publishTopologyDescriptionChangedEvent(const description::Topology& prev,
                                              const description::Topology& next) const;
  void publishServerDescriptionChangedEvent(const description::Server& prev, const description::Server& next) const;
  void publishServerClosedEvent(const address::Address& addr) const;
  bool topologyLogEnabled(internal::logger::Level level) const;
  void logTopologyMessage(internal::logger::Level level, std::string_view message,
                          const internal::logger::KeyValues& extra) const;
  void logTopologyThirdPartyUsage(const std::vector<std::string>& hosts) const;

  std::atomic<int64_t> state_{topologyDisconnected};
  std::atomic<bool> connectedBefore_{false};  // Connect runs once in a topology's life
  const std::shared_ptr<const Config> cfg_;

  mutable base::Mutex descMu_;
  std::shared_ptr<const description::Topology> desc_ GUARDED_BY(descMu_);

  dns::Resolver dnsResolver_;
  bool pollingRequired_ = false;
  base::Chan<bool> pollingDone_{0};  // one stop request, taken by the poller
  base::Thread poller_;              // joined by Disconnect
  std::chrono::nanoseconds rescanSRVInterval_ = std::chrono::seconds(60);
  std::atomic<bool> pollHeartbeatTime_{false};
  std::vector<std::string> hosts_;  // the connection string's hosts as written
  updateTopologyCallback updateCallback_;

  mutable base::Mutex serversLock_;
  fsm fsm_ GUARDED_BY(serversLock_);
  bool serversClosed_ GUARDED_BY(serversLock_) = false;
  std::map<std::string, std::shared_ptr<Server>> servers_ GUARDED_BY(serversLock_);

  base::Mutex subLock_;
  std::map<uint64_t, std::shared_ptr<base::Chan<description::Topology>>> subscribers_ GUARDED_BY(subLock_);
  uint64_t currentSubscriberID_ GUARDED_BY(subLock_) = 0;
  bool subscriptionsClosed_ GUARDED_BY(subLock_) = false;

  // One closer thread whatever the number of removals, so that members that come and go cost no thread each.
  // It starts with the first removal and is joined by Disconnect.
  base::Mutex closersMu_;
  base::CondVar closersCond_;
  std::deque<std::shared_ptr<Server>> closing_ GUARDED_BY(closersMu_);
  size_t closingNow_ GUARDED_BY(closersMu_) = 0;  // handed over and not yet disconnected
  bool closersStopped_ GUARDED_BY(closersMu_) = false;
  base::Thread closer_ GUARDED_BY(closersMu_);

  const bson::primitive::ObjectID id_;
};

// A new, disconnected topology. Without a configuration it builds one from empty client settings.
base::Result<std::shared_ptr<Topology>> New(std::shared_ptr<const Config> cfg);

struct TopologyDiff {
  std::vector<description::Server> Added;    // in the new description's order
  std::vector<description::Server> Removed;  // in the old description's order
};
// The servers whose canonical addresses appear only in the new, or only in the old, description.
TopologyDiff diffTopology(const description::Topology& oldDesc, const description::Topology& newDesc);

struct hostlistDiff {
  std::vector<std::string> Added;
  std::vector<std::string> Removed;  // in no particular order
};
// The resolved hosts (compared as written) against the description's canonical addresses.
hostlistDiff diffHostList(const description::Topology& desc, const std::vector<std::string>& hosts);

// Two different entries of a list of at least two, drawn with `uniform` (a number in [0, n)); the list
// is reordered.
std::pair<const description::Server*, const description::Server*> pick2(
    std::vector<const description::Server*>& list, const std::function<uint64_t(uint64_t)>& uniform);

// Host and port of a canonical address for the log: the whole text and 0 when it does not split, 0 for a
// port that is not a 32-bit decimal number.
std::pair<std::string, int64_t> logHostAndPort(const address::Address& addr);

// A description with the state machine's kind, servers and session timeout, without a set name or a
// compatibility error: what Connect and SRV polling publish.
description::Topology publishedFrom(const fsm& f);

// The driver's shared random generator for selection and SRV host sampling.
uint64_t randomBelow(uint64_t n);

}  // namespace quarn::driver::topology
