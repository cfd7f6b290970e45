/*
 * Collects what a deployment reports about itself and compares two such reports. Reading first
 * settles the kind, then takes names and addresses from hello or serverStatus, all lowered so that
 * comparison ignores case. The comparison answers false only on positive evidence of difference;
 * missing data counts as a possible match.
 */
#include "kelvane/access/cluster/cluster_identity.h"

#include <algorithm>
#include <cctype>

namespace kelvane::access::cluster {

namespace {

using quarn::bson::Raw;
using quarn::bson::primitive::D;

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The texts of an array field of the reply; nothing for a field that is absent or not an array of texts.
void addTexts(const Raw& reply, std::string_view field, std::set<std::string>& out) {
  auto v = reply.LookupErr(field);
  if (!v.ok()) return;
  auto arr = v->ArrayOK();
  if (!arr) return;
  auto values = arr->Values();
  if (!values.ok()) return;
  for (const auto& e : *values) {
    if (auto s = e.StringValueOK()) out.insert(lowered(*s));
  }
}

std::string textField(const Raw& reply, std::string_view field) {
  auto v = reply.LookupErr(field);
  if (!v.ok()) return "";
  auto s = v->StringValueOK();
  return s ? lowered(*s) : std::string();
}

}  // namespace

std::pair<ClusterIdentity, labelederror::LabeledError> ReadClusterIdentity(const opcontext::C& ctx,
                                                                           const access::handles::UnsafeClient& client,
                                                                           const retry::Retryer& retryer) {
  ClusterIdentity id;
  auto [kind, kerr] = GetNodeType(ctx, client, retryer);
  if (kerr) return {id, kerr};
  id.Kind = kind;
  // A second hello is needed because GetNodeType returns just the kind, not the reply.
  auto [hello, herr] = runAdminCommand(ctx, client, retryer, D{{"hello", 1}});
  if (herr) return {id, herr};
  if (kind == ReplSet) {
    id.SetName = textField(hello, "setName");
    for (std::string_view f : {"hosts", "passives", "arbiters"}) addTexts(hello, f, id.Members);
    id.Self = textField(hello, "me");
    return {id, nullptr};
  }
  // A standalone server or a router names itself only in its status.
  auto [status, serr] = runAdminCommand(ctx, client, retryer, D{{"serverStatus", 1}});
  // A failure here is dropped on purpose: Self stays empty, which MayBeOneCluster treats as
  // undecided.
  if (!serr) id.Self = textField(status, "host");
  return {id, nullptr};
}

bool MayBeOneCluster(const ClusterIdentity& a, const ClusterIdentity& b) {
  // Tested before the kinds are compared, so a router against a replica set also stays undecided.
  if (a.Kind == Sharded || b.Kind == Sharded) return true;
  if (a.Kind != b.Kind) return false;
  if (a.Kind == ReplSet) {
    if (a.SetName != b.SetName) return false;
    if (a.Members.empty() || b.Members.empty()) return true;
    // One common member is enough: {a:1, b:1} and {b:1, c:1} may be one set seen at different
    // times or from different members.
    return std::any_of(a.Members.begin(), a.Members.end(), [&](const std::string& m) { return b.Members.count(m) > 0; });
  }
  if (a.Self.empty() || b.Self.empty()) return true;
  return a.Self == b.Self;
}

}  // namespace kelvane::access::cluster
