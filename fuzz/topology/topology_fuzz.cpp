// Arbitrary bytes as a run of hello replies from a few servers, each read into a server description and
// applied to the topology's state machine the way the topology applies a monitor's report; then every read
// preference selects from what came out. Invariants checked after each reply: at most one primary, no
// address listed twice, the server list grows by no more than the members the reply names, a replica-set
// kind agrees with whether a primary is listed, and the greatest accepted (election id, set version) never
// goes back.
//
// Input: one byte for the starting shape (kind, set name, number of seeds), then per reply one byte naming
// the reporting server (a seed, a listed server or a stranger) followed by a BSON document (its own length
// prefix says how long; a short tail is taken as it is).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "../entropic.h"
#include "../frames.h"
#include "quarn-driver/description/selector.h"
#include "quarn-driver/driver/topology/fsm.h"
#include "quarn-driver/driver/topology/topology.h"
#include "quarn-driver/readpref/readpref.h"

using namespace quarn;
using description::ServerKind;
using description::TopologyKind;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

size_t PrimaryCount(const description::Topology& t) {
  return static_cast<size_t>(std::count_if(t.Servers.begin(), t.Servers.end(), [](const description::Server& s) {
    return s.Kind == ServerKind::RSPrimary;
  }));
}

void CheckInvariants(const driver::topology::fsm& f, size_t before, const description::Server& reply) {
  Check(PrimaryCount(f) <= 1);
  std::set<std::string> seen;
  for (const description::Server& s : f.Servers) Check(seen.insert(s.Addr.Text()).second);
  Check(f.Servers.size() <= before + reply.Members.size());
  if (f.Kind == TopologyKind::ReplicaSetWithPrimary) Check(PrimaryCount(f) == 1);
  if (f.Kind == TopologyKind::ReplicaSetNoPrimary) Check(PrimaryCount(f) == 0);
}

void Select(const description::Topology& t) {
  description::ServerList candidates;
  for (const description::Server& s : t.Servers) {
    if (s.Kind != ServerKind::Unknown) candidates.push_back(&s);
  }
  auto subset = [&](const base::Result<description::ServerList>& r) {
    if (!r.ok()) return;
    for (const description::Server* s : *r) {
      Check(std::find(candidates.begin(), candidates.end(), s) != candidates.end());
    }
  };
  subset(description::WriteSelector()->SelectServer(t, candidates));
  subset(description::LatencySelector(std::chrono::milliseconds(15))->SelectServer(t, candidates));
  auto tags = readpref::WithTagSets({tag::Set{{"dc", "ny"}}, tag::Set{}});
  for (readpref::Mode m : {readpref::Mode::Primary, readpref::Mode::PrimaryPreferred, readpref::Mode::Secondary,
                           readpref::Mode::SecondaryPreferred, readpref::Mode::Nearest}) {
    std::vector<readpref::Option> opts;
    if (m != readpref::Mode::Primary) {
      opts = {tags, readpref::WithMaxStaleness(std::chrono::seconds(100))};
    }
    auto rp = readpref::New(m, opts);
    if (!rp.ok()) continue;
    base::Result<description::ServerList> r = description::ReadPrefSelector(*rp)->SelectServer(t, candidates);
    subset(r);
    const bool replicaSet =
        t.Kind == TopologyKind::ReplicaSetNoPrimary || t.Kind == TopologyKind::ReplicaSetWithPrimary;
    if (replicaSet && m == readpref::Mode::Primary && r.ok()) {
      for (const description::Server* s : *r) Check(s->Kind == ServerKind::RSPrimary);
    }
    subset(description::OutputAggregateSelector(*rp)->SelectServer(t, candidates));
  }
  (void)t.String();
  (void)t.HasWritableServer();
}

}  // namespace

// Every input runs much of the topology machinery: entropic scheduling would cost most of the time.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kelvane::fuzz::EntropicOffUnlessChosen(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* kSeeds[] = {"a:1", "b:2", "c:3"};
  driver::topology::fsm f = driver::topology::newFSM();
  const uint8_t shape = data[0];
  switch (shape % 3) {
    case 1:
      f.Kind = TopologyKind::ReplicaSetNoPrimary;
      f.SetName = "rs";
      break;
    case 2:
      f.Kind = TopologyKind::Single;
      break;
    default:
      break;
  }
  const size_t seeds = f.Kind == TopologyKind::Single ? 1 : 1 + (shape / 3) % 3;
  for (size_t i = 0; i < seeds; ++i) f.Servers.push_back(description::NewDefaultServer(address::Address(kSeeds[i])));

  size_t pos = 1;
  // A bounded number of replies keeps each run short whatever the input's length.
  for (int step = 0; step < 64 && pos < size; ++step) {
    const uint8_t who = data[pos++];
    const size_t len = kelvane::fuzz::FrameLength(data + pos, size - pos);
    std::vector<uint8_t> bytes(data + pos, data + pos + len);
    pos += len;

    // The reporter: a listed server, a seed, or one the topology does not know.
    address::Address addr;
    const size_t listed = f.Servers.size();
    if (who % 4 != 3 && listed > 0) {
      addr = f.Servers[who % listed].Addr;
    } else {
      addr = address::Address(who & 0x80 ? "stranger:9" : kSeeds[who % 3]);
    }
    description::Server desc = description::NewServer(addr, bsoncore::Document{bsoncore::ByteView(bytes)});
    (void)desc.String();

    // As the topology does: a report older than the known one from the same process changes nothing.
    auto idx = f.findServer(desc.Addr);
    if (idx) {
      const description::Server& old = f.Servers[*idx];
      if (old.TopologyVersion && desc.TopologyVersion &&
          old.TopologyVersion->ProcessID == desc.TopologyVersion->ProcessID &&
          old.TopologyVersion->Counter > desc.TopologyVersion->Counter) {
        continue;
      }
    }
    const description::Topology prev = f;
    const auto maxBefore = std::make_pair(f.maxElectionID, f.maxSetVersion);
    auto [current, keep] = f.apply(desc);
    Check(keep.Addr.Text() == desc.Addr.Text());
    CheckInvariants(f, prev.Servers.size(), desc);
    Check(std::make_pair(f.maxElectionID, f.maxSetVersion) >= maxBefore);
    driver::topology::TopologyDiff diff = driver::topology::diffTopology(prev, current);
    Check(diff.Added.size() <= desc.Members.size());
    (void)prev.Equal(current);
    Select(current);
  }
  return 0;
}
