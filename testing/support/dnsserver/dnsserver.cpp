/*
 * Runs dnsmasq as a child process on a loopback port, with its configuration and log in a fresh
 * temporary folder. Start writes the configuration, then tries ports until the child accepts
 * connections. The object takes over the pid only on success, while it owns the folder from the
 * beginning, so its destructor cleans up after a failed start too.
 */
#include "testing/support/dnsserver/dnsserver.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/errno_text.h"
#include "testing/support/helperprocess/helperprocess.h"

namespace testsupport {

std::string DNSServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

base::Result<std::unique_ptr<DNSServer>> DNSServer::Start(const std::vector<std::string>& configLines,
                                                          const std::vector<std::string>& localDomains) {
  char tmpl[] = "/tmp/dnsserver-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::NewError(std::string("mkdtemp: ") + base::ErrnoText(errno));
  std::unique_ptr<DNSServer> server(new DNSServer());
  server->dir_ = tmpl;
  std::string conf = server->dir_ + "/dnsmasq.conf";
  {
    // The inner block closes the file, so its text is on disk before dnsmasq reads it. The domain
    // "dbs.lan" becomes "local=/dbs.lan/".
    std::ofstream out(conf);
    for (const auto& d : localDomains) out << "local=/" << d << "/\n";
    for (const auto& line : configLines) out << line << "\n";
  }
  std::string log = server->dir_ + "/dnsmasq.log";

  // The port may be taken between choosing and binding it; try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = FreeLoopbackPort();
    if (port == 0) continue;
    std::vector<std::string> args = {"dnsmasq",
                                     "--no-daemon",
                                     "--port=" + std::to_string(port),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--pid-file",
                                     "--conf-file=" + conf};
    // The package installs it in /usr/sbin, which need not be on a test runner's path.
    KL_ASSIGN_OR_RETURN(pid_t pid, SpawnLogged(args, log, {"/usr/sbin/dnsmasq"}));
    // Wait until it accepts on the port, or has exited (port taken, bad configuration).
    bool up = false;
    // Up to 500 polls 10 ms apart give each port about 5 seconds. dnsmasq serves TCP as well as
    // UDP, so an accepted connection shows it is listening.
    for (int i = 0; i < 500 && !up; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      up = LoopbackAccepts(port);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (up) {
      server->pid_ = pid;
      server->port_ = port;
      return server;
    }
    StopProcess(pid, SIGKILL);
  }
  // The log is read before server is destroyed and its folder removed; it holds the output of all
  // attempts, as each appends.
  return base::NewError("dnsmasq did not start: " + ReadText(log));
}

DNSServer::~DNSServer() { StopAndRemove(pid_, dir_); }

}  // namespace testsupport
