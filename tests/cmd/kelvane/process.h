#pragma once
// Runs the kelvane binary as a child process with pipes on its standard streams, for tests of what belongs
// to the process: exit statuses, output, signals. Waits are bounded so a hung child fails the test.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelvane::testing {

struct Exit {
  bool exited = false;  // by exit status (else by signal)
  int status = -1;      // exit status, or the signal number
  std::string out;
  std::string err;
};

class Process {
 public:
  // argv[0] is filled in with the binary found through KELVANE_BUILD_DIR.
  // With stdoutTerminal, standard output is a pseudo-terminal (read back with "\r\n" line ends).
  explicit Process(const std::vector<std::string>& args, bool stdoutTerminal = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Write(const std::string& s);
  void CloseStdin();
  // Sends the signal, then waits (bounded) until the child has taken it and acted on it: the signal is no
  // longer pending and every thread of the child sleeps, or the child has ended. False if the bound passed
  // first. Without that wait, whatever the test writes next races the child's signal handling.
  bool Signal(int signo, std::chrono::seconds bound = std::chrono::seconds(60));
  // Reads output until standard output contains `needle`; false if the child ended or the bound passed first.
  bool WaitForStdout(const std::string& needle, std::chrono::seconds bound = std::chrono::seconds(60));
  // Reads everything until both streams end, then reaps the child.
  Exit Wait(std::chrono::seconds bound = std::chrono::seconds(60));

  const std::string& Stdout() const { return out_; }

 private:
  bool readSome(int timeoutMs);

  pid_t pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
};

// The kelvane binary of this build.
std::string BinaryPath();

}  // namespace kelvane::testing
