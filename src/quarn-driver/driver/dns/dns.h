#pragma once
// DNS seed lists for "quarndb+srv" connection strings: the SRV records of a name give the hosts, its one TXT
// record may give a few options. A Resolver is two lookup functions, so tests can hand it answers of their
// own; the default one asks the system's DNS servers, or the servers set with SetDefaultServers. Lookups
// block the calling thread. Resolver values are safe to use from several threads at once.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quarn::driver::dns {

struct SRV {
  std::string Target;
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
};

// A failed lookup: "lookup <name>: <why>".
class DNSError final : public base::ErrorBase {
 public:
  std::string Err;
  std::string Name;
  bool IsNotFound = false;
  bool IsTimeout = false;
  std::string Message() const override { return "lookup " + Name + ": " + Err; }
  std::string TypeName() const override { return "net.DNSError"; }
};

// The reason of a lookup whose answer could not be read.
inline constexpr std::string_view kCannotUnmarshal = "cannot unmarshal DNS message";
// The service asked for when the connection string names none.
inline constexpr std::string_view kDefaultServiceName = "quarndb";

class Resolver {
 public:
  // (service, protocol, name): the records of _service._protocol.name in the order the answer holds them.
  std::function<base::Result<std::vector<SRV>>(std::string_view, std::string_view, std::string_view)> LookupSRV;
  // The texts of the name's TXT records, each record's strings joined.
  std::function<base::Result<std::vector<std::string>>(std::string_view)> LookupTXT;

  // The seed list "target:port" for an SRV name. The name is used as written. With stopOnErr, a target
  // outside the name's parent domain ends the call with the check's error; without, it is skipped.
  base::Result<std::vector<std::string>> ParseHosts(std::string_view host, std::string_view srvName,
                                                    bool stopOnErr) const;
  // The option pairs of the name's TXT record, as written in it; a failed lookup counts as no record.
  base::Result<std::vector<std::string>> GetConnectionArgsFromTXT(std::string_view host) const;
};

// Asks the servers set with SetDefaultServers, or the system's servers when none are set.
Resolver DefaultResolver();
// Asks the given servers ("127.0.0.1:5353" or several, separated by commas) and nothing else: the
// system's resolver configuration is not read.
Resolver NewResolver(std::string servers);
// The servers DefaultResolver asks from now on; empty for the system's own. Thread-safe.
void SetDefaultServers(std::string servers);
std::string DefaultServers();

// The options a TXT record may carry (lower-cased keys).
const std::set<std::string, std::less<>>& allowedTXTOptions();

// Whether target lies inside the parent domain of name (both without a trailing dot).
base::Status validateSRVResult(std::string_view recordFromSRV, std::string_view inputHostName);
base::Status validateTXTResult(const std::vector<std::string>& paramsFromTXT);

}  // namespace quarn::driver::dns
