#include "testing/support/dnsserver/dnsserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace testsupport {

namespace {

// A port that was free a moment ago, for both UDP and TCP.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool tcpAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string DNSServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

base::Result<std::unique_ptr<DNSServer>> DNSServer::Start(const std::vector<std::string>& configLines,
                                                          const std::vector<std::string>& localDomains) {
  char tmpl[] = "/tmp/dnsserver-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::NewError(std::string("mkdtemp: ") + std::strerror(errno));
  std::unique_ptr<DNSServer> server(new DNSServer());
  server->dir_ = tmpl;
  std::string conf = server->dir_ + "/dnsmasq.conf";
  {
    std::ofstream out(conf);
    for (const auto& d : localDomains) out << "local=/" << d << "/\n";
    for (const auto& line : configLines) out << line << "\n";
  }
  std::string log = server->dir_ + "/dnsmasq.log";

  // The port may be taken between choosing and binding it; try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = freePort();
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
    pid_t pid = ::fork();
    if (pid < 0) return base::NewError(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
      FILE* f = std::fopen(log.c_str(), "a");
      if (f) {
        ::dup2(fileno(f), 1);
        ::dup2(fileno(f), 2);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The package installs it in /usr/sbin, which need not be on a test runner's path.
      ::execv("/usr/sbin/dnsmasq", argv.data());
      ::execvp("dnsmasq", argv.data());
      ::_exit(127);
    }
    // Wait until it accepts on the port, or has exited (port taken, bad configuration).
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      up = tcpAccepts(port);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (up) {
      server->pid_ = pid;
      server->port_ = port;
      return server;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return base::NewError("dnsmasq did not start: " + text);
}

DNSServer::~DNSServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace testsupport
