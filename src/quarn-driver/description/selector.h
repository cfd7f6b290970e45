#pragma once
// Server selectors: narrow a list of candidate servers down to the suitable ones for one operation, given the
// topology description. Selectors hold no mutable state; one value serves any number of selections at once.
//
// Candidates are pointers into the topology description handed to SelectServer (the selection loop passes
// the servers of known kind of the description it selects from); results point at the same servers and are
// valid while that description lives.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarn-driver/description/topology.h"
#include "quarn-driver/readpref/readpref.h"

namespace quarn::description {

using ServerList = std::vector<const Server*>;

// A selector's description for its text form.
struct serverSelectorInfo {
  std::string Type;
  std::string Data;
  std::vector<serverSelectorInfo> Selectors;

  // {"Type":…,"Data":…,"Selectors":[…]}, the last two left out when empty.
  std::string String() const;
};

class ServerSelector {
 public:
  virtual ~ServerSelector() = default;
  // The result keeps the candidates' order; it may be empty without an error.
  virtual base::Result<ServerList> SelectServer(const Topology& topo, const ServerList& candidates) const = 0;
  // The description for the selection log; selectors that have none return nullopt and are left out of a
  // composite's text form.
  virtual std::optional<serverSelectorInfo> info() const { return std::nullopt; }
  // The JSON text of info(); empty for a selector without one.
  std::string String() const;
};

using SelectorPtr = std::shared_ptr<const ServerSelector>;

// Applies the selectors in order; the first error ends the chain.
SelectorPtr CompositeSelector(std::vector<SelectorPtr> selectors);
// Keeps the candidates whose average round trip is within `latency` of the fastest one.
SelectorPtr LatencySelector(std::chrono::nanoseconds latency);
// Primaries, standalones and routers (every candidate of a Single or LoadBalanced topology).
const SelectorPtr& WriteSelector();
SelectorPtr ReadPrefSelector(std::shared_ptr<const readpref::ReadPref> rp);
// For aggregations that write their output ($out, $merge): primaries only when some candidate is older
// than wire version 13.
SelectorPtr OutputAggregateSelector(std::shared_ptr<const readpref::ReadPref> rp);

// The idle write period that the staleness bound must leave room for.
inline constexpr std::chrono::seconds kIdleWritePeriod{10};
inline constexpr std::chrono::seconds kSmallestMaxStaleness{90};

}  // namespace quarn::description
