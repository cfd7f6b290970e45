#include "testing/support/ocspresponder/ocspresponder.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/errno_text.h"
#include "testing/support/helperprocess/helperprocess.h"

namespace testsupport {

namespace {

// The serial in the upper-case hexadecimal the index file uses.
std::string hexSerial(const std::string& decimal) {
  unsigned long long v = std::stoull(decimal);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02llX", v);
  std::string s = buf;
  if (s.size() % 2) s = "0" + s;
  return s;
}

}  // namespace

std::string OCSPResponder::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

base::Result<std::unique_ptr<OCSPResponder>> OCSPResponder::Start(int port, const std::string& caCertPEM,
                                                                  const std::string& caKeyPEM,
                                                                  const std::vector<OCSPEntry>& entries) {
  char tmpl[] = "/tmp/ocspresponder-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::NewError(std::string("mkdtemp: ") + base::ErrnoText(errno));
  std::unique_ptr<OCSPResponder> r(new OCSPResponder());
  r->dir_ = tmpl;
  const std::string ca = r->dir_ + "/ca.pem", key = r->dir_ + "/ca.key", index = r->dir_ + "/index.txt";
  std::ofstream(ca) << caCertPEM;
  std::ofstream(key) << caKeyPEM;
  {
    std::ofstream out(index);
    for (const OCSPEntry& e : entries) {
      out << (e.revoked ? "R" : "V") << "\t491231235959Z\t" << (e.revoked ? "200101000000Z" : "") << "\t"
          << hexSerial(e.serialDecimal) << "\tunknown\t/CN=test\n";
    }
  }
  const std::string log = r->dir_ + "/ocsp.log";
  std::vector<std::string> args = {"openssl",  "ocsp", "-index",     index, "-port", std::to_string(port),
                                   "-rsigner", ca,     "-rkey",      key,   "-CA",   ca,
                                   "-nmin",    "10",   "-ignore_err"};
  KL_ASSIGN_OR_RETURN(pid_t pid, SpawnLogged(args, log));
  r->pid_ = pid;
  r->port_ = port;
  // The tool takes only a port number, so it listens on every address; tests reach it through loopback alone.
  // It serves one connection at a time and waits for a request on each, so readiness is read from its log
  // rather than probed with a connection. Wait until it says so, or has exited (port taken).
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      r->pid_ = -1;
      break;
    }
    if (ReadText(log).find("waiting for OCSP client connections") != std::string::npos) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text = ReadText(log);
  return base::NewError("openssl ocsp did not start: " + text);
}

OCSPResponder::~OCSPResponder() { StopAndRemove(pid_, dir_); }

}  // namespace testsupport
