#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace kelvane::testing {

std::string BinaryPath() {
  const char* dir = std::getenv("KELVANE_BUILD_DIR");
  if (dir == nullptr) throw std::runtime_error("KELVANE_BUILD_DIR is not set");
  return std::string(dir) + "/cmd/kelvane/kelvane";
}

Process::Process(const std::vector<std::string>& args, bool stdoutTerminal) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (stdoutTerminal) {
    if (::openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(out[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::string bin = BinaryPath();
  std::vector<std::string> all = {bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A test runner may have blocked or ignored signals; the child starts from the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the child has one thread
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, outFd_, errFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::Write(const std::string& s) {
  if (in_ >= 0) (void)!::write(in_, s.data(), s.size());
}

void Process::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Process::Signal(int signo) { ::kill(pid_, signo); }

bool Process::readSome(int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  if (::poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    bool isOut = fds[i].fd == outFd_;
    if (got <= 0) {
      ::close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
    } else {
      (isOut ? out_ : err_).append(buf, static_cast<size_t>(got));
    }
  }
  return true;
}

bool Process::WaitForStdout(const std::string& needle, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (out_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !readSome(100)) return false;
  }
  return true;
}

Exit Process::Wait(std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while ((outFd_ >= 0 || errFd_ >= 0) && std::chrono::steady_clock::now() < deadline) readSome(100);
  Exit e;
  if (outFd_ >= 0 || errFd_ >= 0) ::kill(pid_, SIGKILL);  // hung: fail with whatever it wrote
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  e.exited = WIFEXITED(status);
  e.status = e.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  e.out = out_;
  e.err = err_;
  return e;
}

}  // namespace kelvane::testing
