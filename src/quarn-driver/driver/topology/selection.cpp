// Server selection: the published description first, then each newer one until a suitable server appears,
// the selection time-out passes or the caller's context ends.
#include <atomic>
#include <memory>
#include <optional>

#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/driver/topology/topology.h"
#include "quarn-driver/internal/logger/serialize.h"
#include "quarn-driver/internal/randutil/randutil.h"

namespace quarn::driver::topology {

namespace lg = internal::logger;
using ServerDesc = description::Server;
using ServerList = std::vector<const ServerDesc*>;

namespace {

base::Error selectionError(const description::Topology& desc, base::Error wrapped) {
  ServerSelectionError e;
  e.Desc = desc;
  e.Wrapped = std::move(wrapped);
  return base::MakeError<ServerSelectionError>(std::move(e));
}

}  // namespace

uint64_t randomBelow(uint64_t n) {
  static const std::unique_ptr<internal::randutil::LockedRand> random = internal::randutil::NewLockedRand();
  return random->Uint64n(n);
}

std::pair<const ServerDesc*, const ServerDesc*> pick2(ServerList& list,
                                                      const std::function<uint64_t(uint64_t)>& uniform) {
  size_t n = list.size();
  size_t i = uniform(n);
  const ServerDesc* first = list[i];
  std::swap(list[i], list[n - 1]);
  size_t j = uniform(n - 1);
  return {first, list[j]};
}

base::Result<ServerList> Topology::selectServerFromDescription(const description::Topology& desc,
                                                               const description::ServerSelector& selector) const {
  if (desc.CompatibilityErr) return desc.CompatibilityErr;
  ServerList all;
  for (const ServerDesc& s : desc.Servers) all.push_back(&s);
  // A load balancer stands for the whole deployment; there is nothing to choose.
  if (desc.Kind == description::TopologyKind::LoadBalanced) return all;
  ServerList allowed;
  for (const ServerDesc* s : all) {
    if (s->Kind != description::ServerKind::Unknown) allowed.push_back(s);
  }
  auto selected = selector.SelectServer(desc, allowed);
  if (!selected.ok()) return selectionError(desc, selected.error());
  return selected;
}

void Topology::logSelection(lg::Level level, const base::Context& ctx, const description::ServerSelector& selector,
                            const char* message, const lg::KeyValues& extra) const {
  if (!cfg_->logger || !cfg_->logger->LevelComponentEnabled(level, lg::ComponentServerSelection)) return;
  lg::ServerSelection sel;
  sel.Selector = selector.String();
  sel.Operation = lg::OperationName(ctx).first;
  sel.OperationID = lg::OperationID(ctx).first;
  sel.TopologyDescription = String();
  cfg_->logger->Print(level, lg::ComponentServerSelection, message, lg::SerializeServerSelection(sel, extra));
}

base::Result<std::shared_ptr<driver::Server>> Topology::SelectServer(const base::Context& ctx,
                                                                     const description::ServerSelector& selector) {
  auto failed = [&](const base::Error& err) -> base::Error {
    logSelection(lg::LevelDebug, ctx, selector, "Server selection failed", {{"failure", err.Message()}});
    return err;
  };
  if (state_.load() != topologyConnected) return failed(ErrTopologyClosed());

  base::Clock& clock = *cfg_->clock;
  const base::TimePoint start = clock.Now();
  // Every wait for a new description ends with this context: the caller's end, or the selection timer's. Both
  // are made only when the first look finds no suitable server: a command whose server is known (nearly every
  // one) arms no timer.
  std::optional<base::CancelableContext> wait;
  auto timerFired = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<base::Timer> timer;
  auto startWaiting = [&] {
    wait = base::WithCancel(ctx);
    if (cfg_->ServerSelectionTimeout <= std::chrono::nanoseconds::zero()) return;
    auto expire = [timerFired, cancel = wait->cancel] {
      timerFired->store(true);
      cancel();
    };
    timer = base::AfterFuncUnlessPassed(clock, start + cfg_->ServerSelectionTimeout, expire);
    // The clock passed the whole time-out already: it has expired.
    if (!timer) expire();
  };
  std::shared_ptr<driver::Subscription> sub;
  struct cleanup {
    Topology* t;
    std::unique_ptr<base::Timer>& timer;
    std::optional<base::CancelableContext>& wait;
    std::shared_ptr<driver::Subscription>& sub;
    ~cleanup() {
      if (timer) timer->Stop();
      if (wait) wait->cancel();
      if (sub) (void)t->Unsubscribe(sub);  // cannot fail: an unknown or closed subscription is already gone
    }
  } guard{this, timer, wait, sub};

  logSelection(lg::LevelDebug, ctx, selector, "Server selection started", {});

  // The description selected from; the candidates point into it. Shared, not copied, on the first pass.
  std::shared_ptr<const description::Topology> current;
  bool firstPass = true;
  for (;;) {
    base::Result<ServerList> suitable = ServerList{};
    if (firstPass) {
      firstPass = false;
      current = published();
      suitable = selectServerFromDescription(*current, selector);
    } else {
      if (!sub) {
        startWaiting();
        auto s = Subscribe();
        if (!s.ok()) return failed(s.error());
        sub = std::move(s).value();
      }
      // Waits for descriptions until one holds a suitable server, or for the end of the wait.
      current = published();
      for (;;) {
        auto next = sub->Updates->Recv(wait->ctx);
        if (!next.ok()) {
          if (base::Error err = ctx.Err()) return failed(selectionError(*current, err));
          if (timerFired->load()) return failed(selectionError(*current, ErrServerSelectionTimeout()));
          // The queue was closed: the topology has been disconnected.
          return failed(ErrTopologyClosed());
        }
        current = std::make_shared<const description::Topology>(std::move(next).value());
        suitable = selectServerFromDescription(*current, selector);
        if (!suitable.ok() || !suitable.value().empty()) break;
        RequestImmediateCheck();
      }
    }
    if (!suitable.ok()) return failed(suitable.error());
    ServerList& list = suitable.value();
    if (list.empty()) {
      if (cfg_->logger && cfg_->logger->LevelComponentEnabled(lg::LevelInfo, lg::ComponentServerSelection)) {
        auto remaining = cfg_->ServerSelectionTimeout - (clock.Now() - start);
        logSelection(
            lg::LevelInfo, ctx, selector, "Waiting for suitable server to become available",
            {{"remainingTimeMS",
              static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count())}});
      }
      continue;
    }

    std::shared_ptr<SelectedServer> chosen;
    if (list.size() == 1) {
      auto found = FindServer(*list[0]);
      if (!found.ok()) return failed(found.error());
      chosen = std::move(found).value();
    } else {
      auto [a, b] = cfg_->selectionDraw ? pick2(list, cfg_->selectionDraw) : pick2(list, randomBelow);
      auto first = FindServer(*a);
      if (!first.ok()) return failed(first.error());
      auto second = FindServer(*b);
      if (!second.ok()) return failed(second.error());
      std::shared_ptr<SelectedServer> s1 = std::move(first).value(), s2 = std::move(second).value();
      if (s1 && s2) {
        // The less busy of the two; a tie goes to the second.
        chosen = s1->Server->OperationCount() < s2->Server->OperationCount() ? s1 : s2;
      } else {
        chosen = s1 ? s1 : s2;
      }
    }
    // The server left the topology meanwhile: wait for the next description.
    if (!chosen) continue;
    if (cfg_->logger && cfg_->logger->LevelComponentEnabled(lg::LevelDebug, lg::ComponentServerSelection)) {
      auto [host, port] = logHostAndPort(chosen->Server->Address());
      logSelection(lg::LevelDebug, ctx, selector, "Server selection succeeded",
                   {{"serverHost", host}, {"serverPort", port}});
    }
    return std::shared_ptr<driver::Server>(std::move(chosen));
  }
}

base::Result<std::shared_ptr<SelectedServer>> Topology::FindServer(const ServerDesc& selected) {
  if (state_.load() != topologyConnected) return ErrTopologyClosed();
  std::shared_ptr<Server> s;
  {
    base::MutexLock l(serversLock_);
    auto it = servers_.find(selected.Addr.Text());
    if (it == servers_.end()) return std::shared_ptr<SelectedServer>();
    s = it->second;
  }
  return std::make_shared<SelectedServer>(std::move(s), Kind());
}

void Topology::RequestImmediateCheck() {
  if (state_.load() != topologyConnected) return;
  base::MutexLock l(serversLock_);
  for (auto& [addr, s] : servers_) s->RequestImmediateCheck();
}

}  // namespace quarn::driver::topology
