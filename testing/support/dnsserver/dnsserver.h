#pragma once
// A throw-away DNS server for tests: dnsmasq on a free loopback port, answering only from the records the
// test gives (no upstream servers, no hosts file, authoritative for the given local domains, so any other
// name under them is answered "no such name"). Stopped and its files removed when the object goes.
// One owner; not thread-safe.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace testsupport {

class DNSServer {
 public:
  // configLines: dnsmasq configuration lines such as "srv-host=..." and "txt-record=...";
  // localDomains: domains the server answers for alone ("dbs.lan").
  static base::Result<std::unique_ptr<DNSServer>> Start(const std::vector<std::string>& configLines,
                                                        const std::vector<std::string>& localDomains);
  ~DNSServer();
  DNSServer(const DNSServer&) = delete;
  DNSServer& operator=(const DNSServer&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:<port>", the form a resolver is pointed at.
  std::string Address() const;

 private:
  DNSServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace testsupport
