#pragma once
// A throw-away Kerberos realm for tests: a fresh database in a temporary folder (random master password),
// user and service principals, a keytab for the services and one per user, and a KDC on a free loopback
// port. While the object lives the process is pointed at it through KRB5_CONFIG, KRB5_KDC_PROFILE,
// KRB5_KTNAME (the service keytab), KRB5CCNAME (a private, initially empty credential cache) and
// KRB5RCACHEDIR; the previous values come back, the KDC is stopped and the folder removed when it goes.
// The environment is the process's, so only one realm may live at a time. One owner; not thread-safe.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace testsupport {

struct KDCOptions {
  std::string realm = "KELVANE.TEST";
  // User principals (without the realm) and their passwords; each also gets its own keytab for Kinit.
  std::vector<std::pair<std::string, std::string>> users;
  // Service principals ("quarndb/127.0.0.1") with random keys, all written to ServiceKeytab().
  std::vector<std::string> services;
  // Service principals the KDC knows whose keys no keytab holds (a server that cannot prove it is one).
  std::vector<std::string> unkeyedServices;
};

class KDC {
 public:
  static base::Result<std::unique_ptr<KDC>> Start(KDCOptions options);
  ~KDC();
  KDC(const KDC&) = delete;
  KDC& operator=(const KDC&) = delete;

  const std::string& Realm() const { return realm_; }
  const std::string& Dir() const { return dir_; }
  int Port() const { return port_; }
  // The keytab holding every service principal's keys.
  std::string ServiceKeytab() const { return dir_ + "/service.keytab"; }
  // The private credential cache, as KRB5CCNAME names it ("FILE:<dir>/ccache").
  std::string CacheName() const { return "FILE:" + dir_ + "/ccache"; }

  // Gets a ticket-granting ticket for a configured user into the private cache, from the user's keytab.
  base::Status Kinit(const std::string& user);
  // Empties the private cache.
  base::Status Kdestroy();

 private:
  KDC() = default;
  base::Status run(std::vector<std::string> args);
  base::Status kadmin(const std::string& query);

  std::string realm_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  // The variables this object set and what they held before (nullopt: unset).
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

}  // namespace testsupport
