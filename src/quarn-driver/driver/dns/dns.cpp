/*
 * Turns the DNS records of an SRV name into host:port seeds and option pairs. A Resolver supplies
 * the two lookups; ParseHosts checks each SRV target against the queried name, and
 * GetConnectionArgsFromTXT checks each option against a fixed list. The resolvers built here
 * differ in when they learn their servers: the default one reads the shared, mutex-guarded setting
 * at each lookup, while NewResolver's keeps the list it was given.
 */
#include "quarn-driver/driver/dns/dns.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "base/hostport.h"
#include "base/mutex.h"
#include "quarn-driver/driver/dns/cares_lookup.h"

namespace quarn::driver::dns {

namespace {

// Removes a single root dot, so "a.example.com." and "a.example.com" compare equal. The result
// points into the argument and must not outlive it.
std::string_view trimOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The servers DefaultResolver asks; a setting read at every lookup.
struct ServersSetting {
  base::Mutex mu;
  std::string servers GUARDED_BY(mu);
};
ServersSetting& serversSetting() {
  static ServersSetting setting;
  return setting;
}

// Where the seed-list failure that comes from an unreadable DNS answer points the operator.
constexpr std::string_view kDNSIssuesDoc = "docs/dns.md#potential-dns-issues";

}  // namespace

const std::set<std::string, std::less<>>& allowedTXTOptions() {
  static const std::set<std::string, std::less<>> allowed = {"authsource", "replicaset", "loadbalanced"};
  return allowed;
}

void SetDefaultServers(std::string servers) {
  ServersSetting& s = serversSetting();
  base::MutexLock lk(s.mu);
  s.servers = std::move(servers);
}

// Returns a copy made under the lock, so a lookup in progress is not affected by a later
// SetDefaultServers.
std::string DefaultServers() {
  ServersSetting& s = serversSetting();
  base::MutexLock lk(s.mu);
  return s.servers;
}

Resolver DefaultResolver() {
  Resolver r;
  r.LookupSRV = [](std::string_view service, std::string_view proto, std::string_view name) {
    // Reading the setting here, not when the resolver is built, lets existing resolvers follow
    // later changes.
    return caresLookupSRV(DefaultServers(), service, proto, name);
  };
  r.LookupTXT = [](std::string_view name) { return caresLookupTXT(DefaultServers(), name); };
  return r;
}

Resolver NewResolver(std::string servers) {
  Resolver r;
  // Each lambda holds its own copy of the list, so the resolver does not depend on the caller's
  // string.
  r.LookupSRV = [servers](std::string_view service, std::string_view proto, std::string_view name) {
    return caresLookupSRV(servers, service, proto, name);
  };
  r.LookupTXT = [servers](std::string_view name) { return caresLookupTXT(servers, name); };
  return r;
}

// When stopOnErr is false and every target is skipped, the result is an empty list and not an
// error, so callers must handle that case.
base::Result<std::vector<std::string>> Resolver::ParseHosts(std::string_view host, std::string_view srvName,
                                                            bool stopOnErr) const {
  if (base::SplitAny(host, ",").size() != 1) {
    return base::NewError("URI with SRV must include one and only one hostname");
  }
  // A successful split means that a port is present; the ports come from the SRV records instead.
  if (base::SplitHostPort(host).ok()) return base::NewError("URI with srv must not include a port number");

  std::string_view service = srvName.empty() ? kDefaultServiceName : srvName;
  auto records = LookupSRV(service, "tcp", host);
  if (!records.ok()) {
    base::Error err = records.error();
    // Matched by text and not by type, so errors from a caller's own lookup function get the hint
    // as well. The original error stays wrapped inside.
    if (err.Message().find(kCannotUnmarshal) != std::string::npos) {
      return base::WrapWithText(fmt::format("see {}: {}", kDNSIssuesDoc, err.Message()), {err});
    }
    return err;
  }
  // Only the comparison uses the trimmed name; the lookup above got the host as written.
  std::string_view name = trimOneDot(host);
  std::vector<std::string> parsed;
  for (const SRV& rec : *records) {
    std::string_view target = trimOneDot(rec.Target);
    if (auto st = validateSRVResult(target, name); !st.ok()) {
      if (stopOnErr) return st.error();
      continue;
    }
    parsed.push_back(fmt::format("{}:{}", target, rec.Port));
  }
  return parsed;
}

base::Status validateSRVResult(std::string_view recordFromSRV, std::string_view inputHostName) {
  std::string target = base::ToLowerASCII(recordFromSRV);
  std::string input = base::ToLowerASCII(inputHostName);
  auto targetLabels = base::SplitAny(target, ".");
  auto inputLabels = base::SplitAny(input, ".");
  if (targetLabels.size() < 2) return base::NewError("DNS name must contain at least 2 labels");
  if (targetLabels.size() < inputLabels.size()) {
    return base::NewError("Domain suffix from SRV record not matched input domain");
  }
  // The name's parent domain (its labels after the first) must end the target.
  size_t offset = targetLabels.size() - inputLabels.size();
  // For input "db.example.com" and target "n1.eu.example.com" the offset is 4 - 3 = 1, so
  // "example" and "com" are compared with target labels 2 and 3. The loop starts at 1 because the
  // input's first label need not match.
  for (size_t i = 1; i < inputLabels.size(); ++i) {
    if (inputLabels[i] != targetLabels[offset + i]) {
      return base::NewError("Domain suffix from SRV record not matched input domain");
    }
  }
  return nullptr;
}

base::Result<std::vector<std::string>> Resolver::GetConnectionArgsFromTXT(std::string_view host) const {
  auto texts = LookupTXT(host);
  // A failed lookup is the same as no record: TXT options are optional.
  if (!texts.ok() || texts->empty()) return std::vector<std::string>{};
  // Several records have no dependable order in DNS, so none is picked.
  if (texts->size() > 1) return base::NewError("multiple records from TXT not supported");
  std::vector<std::string> params;
  // "authSource=admin&replicaSet=rs0" gives two pairs. Empty pieces, as from a trailing "&", are
  // dropped before the check, which would refuse them for lacking '='.
  for (std::string_view piece : base::SplitAny(texts->front(), ";&")) {
    if (!piece.empty()) params.emplace_back(piece);
  }
  KL_RETURN_IF_ERROR(validateTXTResult(params));
  return params;
}

base::Status validateTXTResult(const std::vector<std::string>& paramsFromTXT) {
  for (const std::string& param : paramsFromTXT) {
    // The key ends at the first '=', so a value may contain more of them. Keys are compared in
    // lower case, but the error shows the key as written.
    size_t eq = param.find('=');
    if (eq == std::string::npos) return base::NewError("Invalid TXT record");
    std::string_view key = std::string_view(param).substr(0, eq);
    if (!allowedTXTOptions().contains(base::ToLowerASCII(key))) {
      return base::NewError(fmt::format("Cannot specify option '{}' in TXT record", key));
    }
  }
  return nullptr;
}

}  // namespace quarn::driver::dns
