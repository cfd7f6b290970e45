/*
 * Sets up a Kerberos realm by running the MIT command line tools as child processes. Start makes a
 * temporary folder, points the environment at it, writes the two configuration files, fills the
 * database and launches krb5kdc. Tools that finish by themselves go through run, which waits for
 * them and turns their exit status and output into a Status. The environment has to be set before
 * the first tool runs, since that is how the tools find the configuration. The destructor restores
 * the environment, then stops the KDC and removes the folder.
 */
#include "testing/support/kdc/kdc.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/errno_text.h"
#include "testing/support/helperprocess/helperprocess.h"

namespace testsupport {

namespace {

// The KDC tools live in sbin, which is not always on the search path.
const std::vector<std::string> kSbin = {"/usr/sbin/", "/usr/bin/"};

// Gives one candidate path per folder in kSbin order: "kinit" becomes /usr/sbin/kinit, then
// /usr/bin/kinit.
std::vector<std::string> toolPaths(const std::string& tool) {
  std::vector<std::string> out;
  for (const std::string& d : kSbin) out.push_back(d + tool);
  return out;
}

// Draws 32 hex digits of 4 bits each, 128 bits in all.
std::string randomSecret() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(kHex[rd() % 16]);
  return s;
}

// Start writes the keytab and Kinit reads it under the name built here, so both must pass the same
// user text. A '/' would otherwise point into a subfolder: "alice/admin" gives
// user-alice_admin.keytab.
std::string userKeytab(const std::string& dir, const std::string& user) {
  std::string safe = user;
  for (char& c : safe) {
    if (c == '/' || c == '@') c = '_';
  }
  return dir + "/user-" + safe + ".keytab";
}

}  // namespace

base::Status KDC::run(std::vector<std::string> args) {
  const std::string log = dir_ + "/tools.log";
  const std::string tool = args[0];
  KL_ASSIGN_OR_RETURN(pid_t pid, SpawnLogged(args, log, toolPaths(tool)));
  int status = 0;
  // A signal can interrupt the wait; the child is then still to be reaped, so only other errors
  // end the loop.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::NewError(std::string("waitpid: ") + base::ErrnoText(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::NewError(tool + " failed: " + ReadText(log));
  }
  // kadmin.local reports a refused query on its output but still exits 0.
  const std::string text = ReadText(log);
  // Emptied once the text is taken, so that this tool's output cannot be read as part of the next
  // one's.
  std::ofstream(log, std::ios::trunc).flush();
  // The MIT tools word their errors as "... while doing something", which the second search
  // catches. The check applies to every tool run here, so a harmless message with "while " in it
  // would also count as a failure.
  if (text.find("kadmin.local: ") != std::string::npos || text.find("while ") != std::string::npos) {
    return base::NewError(tool + " failed: " + text);
  }
  return nullptr;
}

base::Status KDC::kadmin(const std::string& query) { return run({"kadmin.local", "-r", realm_, "-q", query}); }

base::Result<std::unique_ptr<KDC>> KDC::Start(KDCOptions options) {
  char tmpl[] = "/tmp/kdc-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::NewError(std::string("mkdtemp: ") + base::ErrnoText(errno));
  // From here an early return destroys k, and the destructor puts back whatever variables were
  // saved so far.
  std::unique_ptr<KDC> k(new KDC());
  k->dir_ = tmpl;
  k->realm_ = options.realm;
  const std::string& d = k->dir_;
  const std::string& r = k->realm_;

  auto setEnv = [&k](const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    // Saved before the overwrite. nullopt keeps "was not set" apart from "was set to an empty
    // text", so the destructor knows whether to set or unset.
    k->savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    // Set before a test's servers and clients start; the destructor resets it after they stop.
    ::setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  };
  setEnv("KRB5_CONFIG", d + "/krb5.conf");
  setEnv("KRB5_KDC_PROFILE", d + "/kdc.conf");
  setEnv("KRB5_KTNAME", "FILE:" + k->ServiceKeytab());
  setEnv("KRB5CCNAME", k->CacheName());
  setEnv("KRB5RCACHEDIR", d);

  // Another process may take the chosen port before the KDC binds it: try a few.
  for (int attempt = 0; attempt < 5 && k->pid_ < 0; ++attempt) {
    const int port = FreeLoopbackPort();
    if (port == 0) return base::NewError("no free loopback port");
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    // No DNS and no reverse lookups: host names in service principals are taken as written.
    std::ofstream(d + "/krb5.conf", std::ios::trunc)
        << "[libdefaults]\n  default_realm = " << r
        << "\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n  dns_canonicalize_hostname = false\n"
           "  rdns = false\n  udp_preference_limit = 1\n"
        << "[realms]\n  " << r << " = {\n    kdc = " << listen << "\n  }\n"
        << "[domain_realm]\n  localhost = " << r << "\n  127.0.0.1 = " << r << "\n";
    std::ofstream(d + "/kdc.conf", std::ios::trunc)
        << "[kdcdefaults]\n  kdc_listen = " << listen << "\n  kdc_tcp_listen = " << listen << "\n"
        << "[realms]\n  " << r << " = {\n    database_name = " << d << "/principal\n    key_stash_file = " << d
        << "/stash\n    acl_file = " << d << "/kadm5.acl\n    kdc_listen = " << listen
        << "\n    kdc_tcp_listen = " << listen << "\n  }\n"
        << "[logging]\n  kdc = FILE:" << d << "/kdc.log\n";
    // The database does not depend on the port, so it is made once and kept for later rounds;
    // creating it again would fail. It still has to come after kdc.conf is written, which tells
    // the tools where the database lies.
    if (attempt == 0) {
      KL_RETURN_IF_ERROR(k->run({"kdb5_util", "-r", r, "create", "-s", "-P", randomSecret()}));
      for (const auto& [user, password] : options.users) {
        KL_RETURN_IF_ERROR(k->kadmin("addprinc -pw " + password + " " + user));
        // -norandkey keeps the password's keys, so the keytab and the password both work.
        KL_RETURN_IF_ERROR(k->kadmin("ktadd -norandkey -k " + userKeytab(d, user) + " " + user));
      }
      for (const std::string& service : options.services) {
        KL_RETURN_IF_ERROR(k->kadmin("addprinc -randkey " + service));
        KL_RETURN_IF_ERROR(k->kadmin("ktadd -k " + k->ServiceKeytab() + " " + service));
      }
      // Without a ktadd the random key stays in the database alone: the KDC issues tickets for the
      // service, but no keytab can decrypt them.
      for (const std::string& service : options.unkeyedServices) {
        KL_RETURN_IF_ERROR(k->kadmin("addprinc -randkey " + service));
      }
    }
    const std::string log = d + "/krb5kdc.out";
    KL_ASSIGN_OR_RETURN(pid_t pid, SpawnLogged({"krb5kdc", "-n", "-r", r}, log, toolPaths("krb5kdc")));
    // Polls up to 500 times with 10 ms between, so a KDC gets about 5 seconds to accept before the
    // next port is tried.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // could not bind: next port
      if (LoopbackAccepts(port)) {
        k->pid_ = pid;
        k->port_ = port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (k->pid_ < 0) StopProcess(pid, SIGKILL);
  }
  if (k->pid_ < 0) return base::NewError("krb5kdc did not start: " + ReadText(d + "/krb5kdc.out"));
  return k;
}

base::Status KDC::Kinit(const std::string& user) {
  // With -k and -t the key comes from the keytab, so kinit does not prompt for a password.
  return run({"kinit", "-k", "-t", userKeytab(dir_, user), "-c", CacheName(), user + "@" + realm_});
}

base::Status KDC::Kdestroy() {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so emptying an empty cache succeeds.
  std::filesystem::remove(dir_ + "/ccache", ec);
  if (ec) return base::NewError("removing the credential cache: " + ec.message());
  return nullptr;
}

KDC::~KDC() {
  // Goes backwards, so that a name saved twice would end up with its oldest value.
  for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);  // NOLINT(concurrency-mt-unsafe): as in Start
    } else {
      ::unsetenv(it->first.c_str());  // NOLINT(concurrency-mt-unsafe): as in Start
    }
  }
  StopAndRemove(pid_, dir_);
}

}  // namespace testsupport
