/*
 * Carries a topology from creation to shutdown: New builds it disconnected, Connect fills the
 * state machine from the seeds and starts their servers, and Disconnect stops them for good. In
 * between, server reports enter apply through updateCallback_. Under serversLock_, it runs the
 * state machine, starts or drops servers to match the result, stores the new description, raises
 * events and passes the description to subscribers. Readers take the stored description under a
 * separate small lock, so they do not wait for a report to finish. Dropped servers are closed by
 * one background thread, which both Disconnect and the destructor join.
 */
#include "quarn-driver/driver/topology/topology.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/error.h"
#include "base/hostport.h"
#include "base/parse_number.h"
#include "quarn-driver/driver/connstring/connstring.h"
#include "quarn-driver/internal/httputil/httputil.h"
#include "quarn-driver/internal/logger/serialize.h"

namespace quarn::driver::topology {

namespace lg = internal::logger;
using ServerDesc = description::Server;
using description::TopologyKind;

KL_FIXED_ERROR(ErrTopologyConnected, "topology is connected or connecting")
KL_FIXED_ERROR(ErrTopologyClosed, "topology is closed")

std::pair<std::string, int64_t> logHostAndPort(const address::Address& addr) {
  std::string canonical = addr.String();
  auto split = base::SplitHostPort(canonical);
  if (!split.ok()) return {canonical, 0};
  auto port = base::ParseInt64(split.value().second);
  // The host survives a port that does not fit: for the text "db1:3000000000" the port parses as a
  // 64-bit number but exceeds INT32_MAX (2147483647), so the result is {"db1", 0}.
  bool fits = port.ok() && port.value() >= INT32_MIN && port.value() <= INT32_MAX;
  return {split.value().first, fits ? port.value() : 0};
}

description::Topology publishedFrom(const fsm& f) {
  description::Topology t;
  t.Kind = f.Kind;
  t.Servers = f.Servers;
  t.SessionTimeoutMinutes = f.SessionTimeoutMinutes;
  t.SessionTimeoutMinutesPtr = f.SessionTimeoutMinutesPtr;
  return t;
}

// ---- Construction and lifecycle -------------------------------------------------------------------------

Topology::Topology(std::shared_ptr<const Config> cfg)
    : cfg_(std::move(cfg)),
      desc_(std::make_shared<const description::Topology>()),
      dnsResolver_(dns::DefaultResolver()),
      fsm_(newFSM()),
      id_(bson::primitive::NewObjectID()) {
  // The callback holds a plain this pointer, so it does not keep the topology alive. That is why
  // the destructor disconnects any remaining servers before the members go away.
  updateCallback_ = [this](description::Server desc) { return apply(base::Context::Background(), desc); };
}

base::Result<std::shared_ptr<Topology>> New(std::shared_ptr<const Config> cfg) {
  if (!cfg) {
    options::ClientOptions co;
    co.HTTPClient = internal::httputil::DefaultHTTPClient();
    KL_ASSIGN_OR_RETURN(std::shared_ptr<Config> made, NewConfig(co, nullptr));
    cfg = std::move(made);
  }
  // The constructor is private and New is a friend, so the object is made with a plain new;
  // std::make_shared could not reach the constructor.
  std::shared_ptr<Topology> t(new Topology(cfg));
  if (!cfg->URI.empty()) {
    KL_ASSIGN_OR_RETURN(connstring::ConnString cs, connstring::Parse(cfg->URI));
    // Load balancing turns polling off even for an SRV scheme. The hosts are kept in either case,
    // since Connect also hands them to the third-party check.
    t->pollingRequired_ = cs.Scheme == connstring::SchemeQuarnDBSRV && !cfg->LoadBalanced;
    t->hosts_ = cs.RawHosts;
  }
  // Comes after parsing, so a URI that is refused raises no opening event.
  t->publishTopologyOpeningEvent();
  return t;
}

Topology::~Topology() {
  if (state_.load() == topologyConnected) {
    (void)Disconnect(base::Context::Background());  // refused only when not connected
  } else {
    // A failed Connect may have left servers running.
    std::map<std::string, std::shared_ptr<Server>> left;
    {
      base::MutexLock l(serversLock_);
      serversClosed_ = true;
      // The servers are taken out under the lock but disconnected without it, because a server
      // that reports while it is being stopped needs serversLock_ in apply.
      left.swap(servers_);
    }
    // A server's Disconnect is refused only when it already happened.
    for (auto& [addr, s] : left) (void)s->Disconnect(base::Context::Background());
    if (poller_.Joinable()) {
      (void)pollingDone_.Send(base::Context::Background(), true);  // the poller always takes its stop request
      poller_.Join();
    }
  }
  // Needed on both paths: closeRemoved works on this object's queue and lock, so its thread must
  // end before they are destroyed.
  joinClosers();
}

base::Status Topology::Connect() {
  int64_t expected = topologyDisconnected;
  // The exchange lets one caller through. A call made while the topology is connecting, connected
  // or disconnecting gets ErrTopologyConnected and changes nothing.
  if (!state_.compare_exchange_strong(expected, topologyConnecting)) return ErrTopologyConnected();
  // A disconnected topology keeps its stopped servers and ignores every report: it cannot serve again.
  if (connectedBefore_.exchange(true)) {
    // Undoes the claim made above, so that the refused attempt leaves the topology disconnected
    // and not stuck in connecting.
    state_.store(topologyDisconnected);
    return ErrTopologyClosed();
  }
  storeDescription(description::Topology{});
  {
    // Held until the seeds have their servers. A server that reports early waits in apply, so it
    // cannot get ahead of the initial description or find servers_ half filled.
    base::MutexLock l(serversLock_);
    if (!cfg_->ReplicaSetName.empty()) {
      fsm_.SetName = cfg_->ReplicaSetName;
      fsm_.Kind = TopologyKind::ReplicaSetNoPrimary;
    }
    // Comes after the replica set check so that it wins: with a set name "rs0" and SingleMode the
    // kind ends as Single, while SetName stays "rs0".
    if (cfg_->Mode == SingleMode) fsm_.Kind = TopologyKind::Single;
    for (const std::string& seed : cfg_->SeedList) {
      // These placeholders are what make later reports count: apply ignores a report whose address
      // is not in the state machine's list.
      fsm_.Servers.push_back(description::NewDefaultServer(address::Address(seed).Canonicalize()));
    }

    if (cfg_->LoadBalanced) {
      fsm_.Kind = TopologyKind::LoadBalanced;
      publishTopologyDescriptionChangedEvent(description::Topology{}, fsm_);
      address::Address addr = address::Address(cfg_->SeedList.empty() ? "" : cfg_->SeedList[0]).Canonicalize();
      if (base::Status st = addServer(addr); !st.ok()) return st;
      ServerDesc lb = servers_.at(addr.Text())->Description();
      publishServerDescriptionChangedEvent(fsm_.Servers[0], lb);
      // Copied before the list is replaced, so the event can show the change. With seeds a and b,
      // only a gets a server, and the list goes from the two placeholders to a's description
      // alone.
      description::Topology prev = fsm_;
      fsm_.Servers = {lb};
      storeDescription(fsm_);
      publishTopologyDescriptionChangedEvent(prev, fsm_);
    } else {
      storeDescription(publishedFrom(fsm_));
      publishTopologyDescriptionChangedEvent(description::Topology{}, fsm_);
      for (const std::string& seed : cfg_->SeedList) {
        if (base::Status st = addServer(address::Address(seed).Canonicalize()); !st.ok()) return st;
      }
    }
  }

  if (topologyLogEnabled(lg::LevelInfo)) logTopologyThirdPartyUsage(hosts_);

  if (pollingRequired_) {
    if (hosts_.size() != 1) return base::NewError("URI with SRV must include one and only one hostname");
    // A successful split means that a port is present: "db.example" does not split and goes on,
    // while "db.example:27017" is refused.
    if (base::SplitHostPort(hosts_[0]).ok()) return base::NewError("URI with srv must not include a port number");
    poller_ = base::Thread("srv-poller", [this, host = hosts_[0]] { pollSRVRecords(host); });
  }

  {
    base::MutexLock l(subLock_);
    subscriptionsClosed_ = false;
  }
  // Set last, because Subscribe and Disconnect are refused in any other state; neither can act on
  // a topology that is still being started.
  state_.store(topologyConnected);
  return nullptr;
}

base::Status Topology::Disconnect(const base::Context& ctx) {
  int64_t expected = topologyConnected;
  // Of several concurrent calls one passes. The others, like calls before Connect has finished,
  // get ErrTopologyClosed.
  if (!state_.compare_exchange_strong(expected, topologyDisconnecting)) return ErrTopologyClosed();

  std::map<std::string, std::shared_ptr<Server>> servers;
  {
    base::MutexLock l(serversLock_);
    // From here on apply returns reports unchanged, so no server is started or removed while the
    // copied ones are being stopped. The copy lets the lock go before the Disconnect calls, since
    // a last report may be waiting for it.
    serversClosed_ = true;
    servers = servers_;
  }
  for (auto& [addr, s] : servers) {
    (void)s->Disconnect(ctx);  // refused only when it already happened
    publishServerClosedEvent(s->Address());
  }
  {
    base::MutexLock l(subLock_);
    for (auto& [id, ch] : subscribers_) ch->Close();
    subscribers_.clear();
    // Set under the same lock that closes the channels. A Subscribe that passed its state check
    // just before this Disconnect then sees the flag and cannot add a channel that nobody would
    // close.
    subscriptionsClosed_ = true;
  }
  if (pollingRequired_ && poller_.Joinable()) {
    (void)pollingDone_.Send(base::Context::Background(), true);  // the poller always takes its stop request
    poller_.Join();
  }
  joinClosers();
  storeDescription(description::Topology{});
  // The empty description is stored first, so whoever sees the disconnected state no longer finds
  // the old servers. The closed event follows both.
  state_.store(topologyDisconnected);
  publishTopologyClosedEvent();
  return nullptr;
}

// ---- Descriptions and subscriptions ---------------------------------------------------------------------

description::Topology Topology::Description() const { return *published(); }

std::shared_ptr<const description::Topology> Topology::published() const {
  // Covers only the copy of the pointer. Description copies the topology itself after the lock is
  // released, which works because a published description is replaced whole and not edited.
  base::MutexLock l(descMu_);
  return desc_;
}

TopologyKind Topology::Kind() const {
  base::MutexLock l(descMu_);
  return desc_->Kind;
}

void Topology::storeDescription(description::Topology desc) {
  auto next = std::make_shared<const description::Topology>(std::move(desc));
  base::MutexLock l(descMu_);
  desc_ = std::move(next);
}

base::Result<std::shared_ptr<driver::Subscription>> Topology::Subscribe() {
  if (state_.load() != topologyConnected) return base::NewError("cannot subscribe to Topology that is not connected");
  auto ch = std::make_shared<base::Chan<description::Topology>>(1);
  (void)ch->TrySend(Description());  // a new one-slot channel has room
  base::MutexLock l(subLock_);
  // The state check above takes no lock, so a Disconnect may have run since; this flag, read under
  // subLock_, settles it.
  if (subscriptionsClosed_) return ErrSubscribeAfterClosed();
  auto sub = std::make_shared<driver::Subscription>();
  sub->Updates = ch;
  sub->ID = currentSubscriberID_;
  subscribers_[currentSubscriberID_] = std::move(ch);
  ++currentSubscriberID_;
  return sub;
}

base::Status Topology::Unsubscribe(const std::shared_ptr<driver::Subscription>& sub) {
  base::MutexLock l(subLock_);
  // Ending a subscription twice, passing null or calling after Disconnect all succeed and do
  // nothing, since Disconnect has already closed the channels.
  if (subscriptionsClosed_ || !sub) return nullptr;
  auto it = subscribers_.find(sub->ID);
  if (it == subscribers_.end()) return nullptr;
  it->second->Close();
  subscribers_.erase(it);
  return nullptr;
}

void Topology::publishToSubscribers(const description::Topology& desc) {
  base::MutexLock l(subLock_);
  for (auto& [id, ch] : subscribers_) {
    // Emptied first under the same lock, so the put never waits: a slow reader sees only the latest.
    // One-slot channels that hold the latest description: the stale one is dropped to make room.
    (void)ch->TryRecv();
    (void)ch->TrySend(desc);
  }
}

// ---- Server reports -------------------------------------------------------------------------------------

ServerDesc Topology::apply(const base::Context& /*ctx*/, const description::Server& desc) {
  // Held for the whole pass, so reports from different servers are handled one by one and their
  // events and descriptions come out in the same order.
  base::MutexLock l(serversLock_);
  std::optional<size_t> idx = fsm_.findServer(desc.Addr);
  // Covers a report still under way from a server that was removed meanwhile: its address is no
  // longer listed, and the report must not bring it back.
  if (serversClosed_ || !idx) return desc;

  description::Topology prev = fsm_;
  ServerDesc old = fsm_.Servers[*idx];
  // A report older than what is known from the same server process changes nothing.
  if (old.TopologyVersion && desc.TopologyVersion &&
      old.TopologyVersion->ProcessID == desc.TopologyVersion->ProcessID &&
      old.TopologyVersion->Counter > desc.TopologyVersion->Counter) {
    // With counter 7 known, a report with 5 from the same process ends here. Another 7, or any
    // counter from a different process, goes on to the state machine.
    return old;
  }

  // The first part is the whole topology after the report, the second the description kept for
  // this one server, which is also what the caller gets back.
  auto [current, keep] = fsm_.apply(desc);
  if (!old.Equal(keep)) publishServerDescriptionChangedEvent(old, keep);

  TopologyDiff diff = diffTopology(prev, current);
  for (const ServerDesc& removed : diff.Removed) {
    auto it = servers_.find(removed.Addr.String());
    if (it == servers_.end()) continue;
    // Keeps the server alive past the erase, for the hand-over and for the address in the closed
    // event.
    std::shared_ptr<Server> s = it->second;
    servers_.erase(it);
    closeInBackground(s);
    publishServerClosedEvent(s->Address());
  }
  // Cannot fail for a new address: the same server options already started the seeds.
  for (const ServerDesc& added : diff.Added) (void)addServer(added.Addr);

  // Stored before subscribers are woken, so a woken reader that calls Description does not get an
  // older one than it was sent.
  storeDescription(current);
  if (!prev.Equal(current)) publishTopologyDescriptionChangedEvent(prev, current);
  // Unlike the event above, this runs even when the description is unchanged.
  publishToSubscribers(current);
  return keep;
}

base::Status Topology::addServer(const address::Address& addr) {
  // Makes repeated calls harmless: a seed listed twice gets one server. When ConnectServer fails,
  // servers_ is left as it was.
  if (servers_.count(addr.Text())) return nullptr;
  KL_ASSIGN_OR_RETURN(std::shared_ptr<Server> s, ConnectServer(addr, updateCallback_, id_, cfg_->ServerOpts));
  servers_[addr.Text()] = std::move(s);
  return nullptr;
}

namespace {

// The server's context is cancelled before the call: its connections are closed, not drained. Refused only
// for a server already disconnected.
void closeRemovedServer(const std::shared_ptr<Server>& s) {
  base::CancelableContext cc = base::WithCancel(base::Context::Background());
  cc.cancel();
  (void)s->Disconnect(cc.ctx);
}

}  // namespace

void Topology::closeInBackground(std::shared_ptr<Server> s) {
  base::MutexLock l(closersMu_);
  closing_.push_back(std::move(s));
  ++closingNow_;
  // The new thread first waits for closersMu_, held here, so it finds the server already queued.
  if (!closer_.Joinable()) closer_ = base::Thread("topology-close", [this] { closeRemoved(); });
  closersCond_.NotifyAll();
}

void Topology::closeRemoved() {
  base::MutexLock l(closersMu_);
  for (;;) {
    // The queue is looked at before the stop flag, so servers queued before the stop are still
    // closed. After a wait the loop checks both again, which also covers a wake-up without cause.
    if (closing_.empty()) {
      if (closersStopped_) return;
      closersCond_.Wait(closersMu_);
      continue;
    }
    std::shared_ptr<Server> s = std::move(closing_.front());
    closing_.pop_front();
    // Released during the shutdown because closeInBackground needs this lock while its caller,
    // apply, holds serversLock_; otherwise reports would wait for a slow server.
    l.Unlock();
    closeRemovedServer(s);
    s.reset();  // the last reference may go here, outside the lock
    l.Lock();
    // Lowered only after the disconnect, so the count includes the server in progress: with two
    // handed over and the first being closed, closing_ holds one and closingNow_ is 2.
    --closingNow_;
  }
}

void Topology::joinClosers() {
  base::Thread closer;
  {
    base::MutexLock l(closersMu_);
    closersStopped_ = true;
    closersCond_.NotifyAll();
    // Moved out so that the join happens without closersMu_, which closeRemoved needs in order to
    // see the flag and return.
    closer = std::move(closer_);
  }
  closer.Join();
  std::deque<std::shared_ptr<Server>> left;
  {
    base::MutexLock l(closersMu_);
    left.swap(closing_);
  }
  for (const std::shared_ptr<Server>& s : left) closeRemovedServer(s);
  base::MutexLock l(closersMu_);
  closingNow_ -= left.size();
}

std::string Topology::String() const {
  std::string servers;
  {
    base::MutexLock l(serversLock_);
    for (const auto& [addr, s] : servers_) servers += "{ " + s->String() + " }, ";
  }
  // Kind takes descMu_ after serversLock_ has been released, so the kind and the server list may
  // come from different moments.
  return fmt::format("Type: {}, Servers: [{}]", description::String(Kind()), servers);
}

TopologyDiff diffTopology(const description::Topology& oldDesc, const description::Topology& newDesc) {
  std::set<std::string> oldAddrs;
  for (const ServerDesc& s : oldDesc.Servers) oldAddrs.insert(s.Addr.String());
  TopologyDiff diff;
  for (const ServerDesc& s : newDesc.Servers) {
    // Erasing matched addresses leaves the removed ones behind. From old {a, b} to new {b, c}: b
    // is erased, c is not found and counts as added, and a remains in the set for the second loop.
    if (oldAddrs.erase(s.Addr.String()) == 0) diff.Added.push_back(s);
  }
  for (const ServerDesc& s : oldDesc.Servers) {
    if (oldAddrs.count(s.Addr.String())) diff.Removed.push_back(s);
  }
  return diff;
}

// ---- Events and log lines -------------------------------------------------------------------------------

bool Topology::topologyLogEnabled(lg::Level level) const {
  return cfg_->logger && cfg_->logger->LevelComponentEnabled(level, lg::ComponentTopology);
}

// Uses the logger without a null check, so callers must first get true from topologyLogEnabled,
// which also spares them building the text of a line that is not logged.
void Topology::logTopologyMessage(lg::Level level, std::string_view message, const lg::KeyValues& extra) const {
  cfg_->logger->Print(level, lg::ComponentTopology, message, lg::SerializeTopology({id_, std::string(message)}, extra));
}

void Topology::publishTopologyOpeningEvent() const {
  if (cfg_->ServerMonitor && cfg_->ServerMonitor->TopologyOpening) {
    cfg_->ServerMonitor->TopologyOpening(event::TopologyOpeningEvent{id_});
  }
  if (topologyLogEnabled(lg::LevelDebug)) logTopologyMessage(lg::LevelDebug, "Starting topology monitoring", {});
}

void Topology::publishTopologyClosedEvent() const {
  if (cfg_->ServerMonitor && cfg_->ServerMonitor->TopologyClosed) {
    cfg_->ServerMonitor->TopologyClosed(event::TopologyClosedEvent{id_});
  }
  if (topologyLogEnabled(lg::LevelDebug)) logTopologyMessage(lg::LevelDebug, "Stopped topology monitoring", {});
}

void Topology::publishTopologyDescriptionChangedEvent(const description::Topology& prev,
                                                      const description::Topology& next) const {
  if (cfg_->ServerMonitor && cfg_->ServerMonitor->TopologyDescriptionChanged) {
    cfg_->ServerMonitor->TopologyDescriptionChanged(event::TopologyDescriptionChangedEvent{id_, prev, next});
  }
  if (topologyLogEnabled(lg::LevelDebug)) {
    logTopologyMessage(lg::LevelDebug, "Topology description changed",
                       {{"previousDescription", prev.String()}, {"newDescription", next.String()}});
  }
}

void Topology::publishServerDescriptionChangedEvent(const ServerDesc& prev, const ServerDesc& next) const {
  if (cfg_->ServerMonitor && cfg_->ServerMonitor->ServerDescriptionChanged) {
    cfg_->ServerMonitor->ServerDescriptionChanged(event::ServerDescriptionChangedEvent{next.Addr, id_, prev, next});
  }
}

void Topology::publishServerClosedEvent(const address::Address& addr) const {
  if (cfg_->ServerMonitor && cfg_->ServerMonitor->ServerClosed) {
    cfg_->ServerMonitor->ServerClosed(event::ServerClosedEvent{addr, id_});
  }
  if (topologyLogEnabled(lg::LevelDebug)) {
    auto [host, port] = logHostAndPort(addr);
    logTopologyMessage(lg::LevelDebug, "Stopped server monitoring", {{"serverHost", host}, {"serverPort", port}});
  }
}

namespace {

// Host-name suffixes of other providers' services that emulate this database, and the notice each gets.
struct thirdPartyService {
  std::string_view suffix;
  // An index into kThirdPartyNotices. Several suffixes may share a notice, and reordering that
  // array changes what each of them logs.
  int notice;
};
constexpr thirdPartyService kThirdPartyServices[] = {
    {".provider-a-docs.example", 0},
    {".provider-b-docs.example", 1},
    {".provider-b-docs-elastic.example", 1},
};
constexpr std::string_view kThirdPartyNotices[] = {
    "You appear to be connected to a document cluster of third-party provider A. For more information "
    "regarding feature compatibility and support please see docs/third-party-clusters.md",
    "You appear to be connected to a document cluster of third-party provider B. For more information "
    "regarding feature compatibility and support please see docs/third-party-clusters.md",
};

}  // namespace

void Topology::logTopologyThirdPartyUsage(const std::vector<std::string>& hosts) const {
  // One flag per notice, not per suffix: two hosts that match the two suffixes of notice 1 produce
  // a single log line.
  bool written[std::size(kThirdPartyNotices)] = {};
  for (const std::string& entry : hosts) {
    auto split = base::SplitHostPort(entry);
    // A host without a port does not split and is compared whole. As the suffixes begin with a
    // dot, "x.provider-a-docs.example" matches but the bare domain does not.
    std::string host = split.ok() ? split.value().first : entry;
    for (const thirdPartyService& svc : kThirdPartyServices) {
      if (!host.ends_with(svc.suffix)) continue;
      if (written[svc.notice]) break;
      logTopologyMessage(lg::LevelInfo, kThirdPartyNotices[svc.notice], {});
      written[svc.notice] = true;
    }
  }
}

}  // namespace quarn::driver::topology
