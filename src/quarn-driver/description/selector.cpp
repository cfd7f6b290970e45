/*
 * Builds the selectors that narrow candidate servers to those fit for one operation, plus the JSON
 * text that describes them. The factories at the end hand out shared immutable objects; a
 * composite feeds the result of one selector into the next, so each later selector sees only what
 * earlier ones kept. Read preference selection branches on topology kind, and for replica sets it
 * validates the staleness bound, drops stale secondaries, then applies tag sets. Finding no
 * suitable server is reported as an empty list, while errors are kept for unusable settings such
 * as too small a staleness bound.
 */
#include "quarn-driver/description/selector.h"

#include <fmt/format.h>

#include "base/format.h"
#include "quarn-driver/bsoncore/text.h"

namespace quarn::description {

// Recurses through nested selectors. Type is written even when empty, which lets each later field
// begin with its own comma without checking what came before.
std::string serverSelectorInfo::String() const {
  std::string out = "{\"Type\":";
  bsoncore::AppendEscapedString(&out, Type, true);
  if (!Data.empty()) {
    out += ",\"Data\":";
    bsoncore::AppendEscapedString(&out, Data, true);
  }
  if (!Selectors.empty()) {
    out += ",\"Selectors\":[";
    for (size_t i = 0; i < Selectors.size(); ++i) {
      if (i) out += ",";
      out += Selectors[i].String();
    }
    out += "]";
  }
  out += "}";
  return out;
}

std::string ServerSelector::String() const {
  std::optional<serverSelectorInfo> i = info();
  return i ? i->String() : std::string();
}

namespace {

using std::chrono::nanoseconds;

class compositeSelector final : public ServerSelector {
 public:
  explicit compositeSelector(std::vector<SelectorPtr> s) : selectors_(std::move(s)) {}

  base::Result<ServerList> SelectServer(const Topology& topo, const ServerList& candidates) const override {
    // Starting from the full candidate list means a composite without selectors returns its input
    // unchanged. An empty intermediate result does not stop the loop: later selectors still run
    // and may still return an error.
    ServerList current = candidates;
    for (const SelectorPtr& s : selectors_) {
      KL_ASSIGN_OR_RETURN(current, s->SelectServer(topo, current));
    }
    return current;
  }

  std::optional<serverSelectorInfo> info() const override {
    serverSelectorInfo out{"compositeSelector", "", {}};
    for (const SelectorPtr& s : selectors_) {
      if (auto i = s->info()) out.Selectors.push_back(std::move(*i));
    }
    return out;
  }

 private:
  std::vector<SelectorPtr> selectors_;
};

class latencySelector final : public ServerSelector {
 public:
  explicit latencySelector(nanoseconds latency) : latency_(latency) {}

  base::Result<ServerList> SelectServer(const Topology& topo, const ServerList& candidates) const override {
    // A negative latency turns the filter off, and a list of zero or one server has nothing to
    // compare, so a lone server passes even if its round trip was never measured.
    if (latency_ < nanoseconds(0) || topo.Kind == TopologyKind::LoadBalanced || candidates.size() < 2) {
      return candidates;
    }
    std::optional<nanoseconds> min;
    for (const Server* s : candidates) {
      if (s->AverageRTTSet && (!min || s->AverageRTT < *min)) min = s->AverageRTT;
    }
    // With no measurement at all there is no fastest server to compare against, so everything
    // stays. Once one server is measured, the unmeasured ones are dropped below. For example,
    // averages of 10, 20 and 30 ms with a 15 ms window give a limit of 25 ms and keep the first
    // two; a window of zero keeps only those tied for fastest.
    if (!min) return candidates;
    // Saturate rather than wrap: a huge window keeps everything measured.
    nanoseconds limit = *min > nanoseconds::max() - latency_ ? nanoseconds::max() : *min + latency_;
    ServerList out;
    out.reserve(candidates.size());
    for (const Server* s : candidates) {
      if (s->AverageRTTSet && s->AverageRTT <= limit) out.push_back(s);
    }
    return out;
  }

  std::optional<serverSelectorInfo> info() const override { return serverSelectorInfo{"latencySelector", "", {}}; }

 private:
  nanoseconds latency_;
};

class writeServerSelector final : public ServerSelector {
 public:
  base::Result<ServerList> SelectServer(const Topology& topo, const ServerList& candidates) const override {
    // These topologies bypass the kind check, so even a secondary is returned here.
    if (topo.Kind == TopologyKind::Single || topo.Kind == TopologyKind::LoadBalanced) return candidates;
    ServerList out;
    for (const Server* s : candidates) {
      if (s->Kind == ServerKind::Standalone || s->Kind == ServerKind::RSPrimary || s->Kind == ServerKind::Quarns) {
        out.push_back(s);
      }
    }
    return out;
  }

  std::optional<serverSelectorInfo> info() const override { return serverSelectorInfo{"writeSelector", "", {}}; }
};

ServerList OfKind(const ServerList& candidates, ServerKind kind) {
  ServerList out;
  for (const Server* s : candidates) {
    if (s->Kind == kind) out.push_back(s);
  }
  return out;
}

// The first tag set that keeps at least one server decides; an empty set keeps every server.
ServerList FilterByTags(const ServerList& servers, const std::vector<tag::Set>& tagSets) {
  if (tagSets.empty()) return servers;
  for (const tag::Set& set : tagSets) {
    if (set.empty()) return servers;
    ServerList kept;
    for (const Server* s : servers) {
      // A server without tags can match only the empty set, which has already returned above.
      if (!s->Tags.empty() && s->Tags.ContainsAll(set)) kept.push_back(s);
    }
    if (!kept.empty()) return kept;
  }
  return {};
}

// Durations of wall-clock points as exact 128-bit nanosecond counts: times come from servers, and their
// differences and sums must not wrap.
__int128 Nanos(WallTime t) { return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

// Returns the secondaries that satisfy the staleness bound, or all of them when no bound is set.
// It needs the unfiltered candidates, because the primary among them is the reference for
// estimating lag.
ServerList EligibleSecondaries(const readpref::ReadPref& rp, const ServerList& candidates) {
  ServerList secondaries = OfKind(candidates, ServerKind::RSSecondary);
  auto [maxStaleness, set] = rp.MaxStaleness();
  if (secondaries.empty() || !set) return secondaries;

  const Server* primary = nullptr;
  for (const Server* s : candidates) {
    if (s->Kind == ServerKind::RSPrimary) {
      primary = s;
      break;
    }
  }
  ServerList out;
  if (primary != nullptr) {
    // Subtracting the primary's own gap between update and last write cancels the time in which
    // nothing was written. If a secondary was updated at 100 s with its last write at 40 s, and
    // the primary at 102 s and 97 s, the estimate with a 10 s heartbeat is 60 - 5 + 10 = 65 s,
    // which passes a 90 s bound.
    __int128 primaryLag = Nanos(primary->LastUpdateTime) - Nanos(primary->LastWriteTime);
    for (const Server* s : secondaries) {
      __int128 staleness =
          Nanos(s->LastUpdateTime) - Nanos(s->LastWriteTime) - primaryLag + s->HeartbeatInterval.count();
      if (staleness <= maxStaleness.count()) out.push_back(s);
    }
    return out;
  }
  // Without a primary, the secondary with the newest write becomes the reference. If that write is
  // at 100 s, another at 20 s with a 10 s heartbeat counts as 90 s stale and still passes a 90 s
  // bound, since the comparison is inclusive.
  const Server* latest = secondaries.front();
  for (const Server* s : secondaries) {
    if (s->LastWriteTime > latest->LastWriteTime) latest = s;
  }
  for (const Server* s : secondaries) {
    __int128 staleness = Nanos(latest->LastWriteTime) - Nanos(s->LastWriteTime) + s->HeartbeatInterval.count();
    if (staleness <= maxStaleness.count()) out.push_back(s);
  }
  return out;
}

// Returns a null status when the bound is acceptable or unset.
base::Status CheckMaxStaleness(const readpref::ReadPref& rp, const Topology& topo) {
  auto [maxStaleness, set] = rp.MaxStaleness();
  if (!set) return nullptr;
  if (maxStaleness < kSmallestMaxStaleness) {
    return base::NewError(
        fmt::format("max staleness ({}) must be greater than or equal to 90s", base::FormatDuration(maxStaleness)));
  }
  if (!topo.Servers.empty()) {
    nanoseconds heartbeat = topo.Servers.front().HeartbeatInterval;
    // The sum is widened before adding so a huge heartbeat cannot overflow. This floor matters
    // only for heartbeats above 80 s: at 85 s it is 95 s, so a bound of 90 s passes the first
    // check and fails here. Only the first server's heartbeat is consulted.
    __int128 floor = static_cast<__int128>(heartbeat.count()) + nanoseconds(kIdleWritePeriod).count();
    if (maxStaleness.count() < floor) {
      return base::NewError(fmt::format(
          "max staleness ({}) must be greater than or equal to the heartbeat interval ({}) plus idle write period ({})",
          base::FormatDuration(maxStaleness), base::FormatDuration(heartbeat), base::FormatDuration(kIdleWritePeriod)));
    }
  }
  return nullptr;
}

class readPrefServerSelector final : public ServerSelector {
 public:
  readPrefServerSelector(std::shared_ptr<const readpref::ReadPref> rp, bool isOutputAggregate)
      : rp_(std::move(rp)), isOutputAggregate_(isOutputAggregate) {}

  base::Result<ServerList> SelectServer(const Topology& topo, const ServerList& candidates) const override {
    switch (topo.Kind) {
      case TopologyKind::Single:
      case TopologyKind::LoadBalanced:
        return candidates;
      case TopologyKind::ReplicaSetNoPrimary:
      case TopologyKind::ReplicaSetWithPrimary:
        return replicaSet(topo, candidates);
      case TopologyKind::Sharded:
        return OfKind(candidates, ServerKind::Quarns);
      default:
        // Any other topology kind yields no servers rather than an error.
        return ServerList{};
    }
  }

  std::optional<serverSelectorInfo> info() const override {
    // Output aggregate selectors report this same type, so the text does not tell the two apart.
    // rp_ is dereferenced here and during replica set selection, so it must not be null.
    return serverSelectorInfo{"readPrefSelector", rp_->String(), {}};
  }

 private:
  base::Result<ServerList> replicaSet(const Topology& topo, const ServerList& candidates) const {
    // Runs before the mode is examined, so an invalid bound is an error even in Primary mode.
    KL_RETURN_IF_ERROR(CheckMaxStaleness(*rp_, topo));
    ServerList primaries = OfKind(candidates, ServerKind::RSPrimary);
    if (isOutputAggregate_) {
      for (const Server* s : candidates) {
        // One candidate of any kind with a known maximum below 13 is enough to override the mode
        // and tag sets. Candidates with no wire version are ignored.
        if (s->WireVersion && s->WireVersion->Max < 13) return primaries;
      }
    }
    switch (rp_->Mode()) {
      case readpref::Mode::Primary:
        return primaries;
      case readpref::Mode::PrimaryPreferred:
        // Tag sets and staleness restrict only the secondary fallback; a primary is returned
        // without checking its tags.
        if (!primaries.empty()) return primaries;
        return FilterByTags(EligibleSecondaries(*rp_, candidates), rp_->TagSets());
      case readpref::Mode::Secondary:
        return FilterByTags(EligibleSecondaries(*rp_, candidates), rp_->TagSets());
      case readpref::Mode::SecondaryPreferred: {
        ServerList s = FilterByTags(EligibleSecondaries(*rp_, candidates), rp_->TagSets());
        if (!s.empty()) return s;
        // The fallback ignores tag sets, and is itself empty when there is no primary.
        return primaries;
      }
      case readpref::Mode::Nearest: {
        // Unlike the other modes, Nearest applies the tag sets to primaries too. Choosing by round
        // trip is not done here; that is the job of the latency selector.
        ServerList all = primaries;
        ServerList secondaries = EligibleSecondaries(*rp_, candidates);
        all.insert(all.end(), secondaries.begin(), secondaries.end());
        return FilterByTags(all, rp_->TagSets());
      }
    }
    return base::NewError(fmt::format("unsupported mode: {}", static_cast<int>(rp_->Mode())));
  }

  std::shared_ptr<const readpref::ReadPref> rp_;
  bool isOutputAggregate_;
};

}  // namespace

SelectorPtr CompositeSelector(std::vector<SelectorPtr> selectors) {
  return std::make_shared<const compositeSelector>(std::move(selectors));
}

SelectorPtr LatencySelector(std::chrono::nanoseconds latency) {
  return std::make_shared<const latencySelector>(latency);
}

const SelectorPtr& WriteSelector() {
  // The write selector has no settings, so one instance, created on first use, serves every
  // caller.
  static const SelectorPtr s = std::make_shared<const writeServerSelector>();
  return s;
}

SelectorPtr ReadPrefSelector(std::shared_ptr<const readpref::ReadPref> rp) {
  return std::make_shared<const readPrefServerSelector>(std::move(rp), false);
}

SelectorPtr OutputAggregateSelector(std::shared_ptr<const readpref::ReadPref> rp) {
  return std::make_shared<const readPrefServerSelector>(std::move(rp), true);
}

}  // namespace quarn::description
