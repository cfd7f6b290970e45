#pragma once
// The real kelvane binary run as a child process against test clusters: its flags (the two connection strings,
// --disableTelemetry, --acceptDisclaimer, the HTTP port it serves on, hidden flags), its log lines, signals,
// SIGKILL and a restart with the same flags, port and folder. Standard output and standard error go to files in
// a folder of the harness's own; the JSON lines of standard error (or of the log file with logToFile) are read
// back as they arrive. Every wait is bounded, so a hung child fails the test instead of hanging it.
//
//   auto k = testsupport::KelvaneProcess::Start({.cluster0 = src->ConnectionString(),
//                                                .cluster1 = dst->ConnectionString()});
//   (*k)->WaitForMessage("Kelvane Options");
//   (*k)->Kill();  (*k)->Restart();
//
// Not thread-safe: one test thread drives a harness.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace testsupport {

struct KelvaneOptions {
  std::string cluster0{};
  std::string cluster1{};
  bool disableTelemetry = true;
  // Without it the process asks for the disclaimer on standard input (see WriteStdin).
  bool acceptDisclaimer = true;
  std::string id{};
  std::string verbosity = "DEBUG";
  // Logs into "kelvane.log" under the harness's folder instead of standard error.
  bool logToFile = false;
  // Hidden tuning flags and any other arguments, passed as given after the ones above ({"--syncStartDelay", "0"}).
  std::vector<std::string> extraArgs{};
  // Environment variables set for the child on top of the test's own.
  std::map<std::string, std::string> env{};
  // Empty: the binary of this build ($KELVANE_BUILD_DIR/cmd/kelvane/kelvane).
  std::string binary{};
};

// How a run ended.
struct KelvaneExit {
  bool exited = false;  // by exit status; otherwise by a signal
  int status = -1;      // the exit status or the signal number
};

class KelvaneProcess {
 public:
  ~KelvaneProcess();
  KelvaneProcess(const KelvaneProcess&) = delete;
  KelvaneProcess& operator=(const KelvaneProcess&) = delete;

  // Picks a free loopback port for the HTTP API and starts the binary.
  static base::Result<std::unique_ptr<KelvaneProcess>> Start(KelvaneOptions opts);

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  pid_t Pid() const { return pid_; }
  const std::string& Folder() const { return dir_; }
  // The arguments the binary was started with (without the binary itself).
  const std::vector<std::string>& Args() const { return args_; }
  // How many times the binary was started (1 before any restart).
  int Runs() const { return runs_; }

  // The JSON log lines of every run so far, in order (lines that are not JSON are skipped); RunLogLines only
  // those of the current run.
  std::vector<nlohmann::json> LogLines();
  std::vector<nlohmann::json> RunLogLines();
  // The last `count` lines of LogLines, one JSON text per line: what a failing test prints.
  std::string LogTail(size_t count = 25);
  // Everything the current run wrote to standard output and standard error.
  std::string Stdout();
  std::string Stderr();

  // Waits until a line of the current run matches (true), or the child ends or the bound passes first (false).
  bool WaitForLogLine(const std::function<bool(const nlohmann::json&)>& match,
                      std::chrono::seconds bound = std::chrono::seconds(60));
  bool WaitForMessage(const std::string& message, std::chrono::seconds bound = std::chrono::seconds(60));
  // Waits until the current run's standard output holds the text.
  bool WaitForStdout(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60));
  // Waits for the current run to end; nullopt when it is still running at the bound.
  std::optional<KelvaneExit> WaitForExit(std::chrono::seconds bound = std::chrono::seconds(60));
  bool Running();

  void WriteStdin(const std::string& text);
  void Signal(int signo);
  // SIGKILL, then reaps the child.
  KelvaneExit Kill();
  // Kills a running child, then starts the binary again with the same arguments, port and folder; the logs of
  // the earlier runs stay readable through LogLines.
  base::Status Restart();

 private:
  KelvaneProcess() = default;
  base::Status spawn();
  std::string logPath() const;
  std::vector<nlohmann::json> parse(const std::string& text) const;

  KelvaneOptions opts_;
  std::string dir_;
  std::string binary_;
  std::vector<std::string> args_;
  int port_ = 0;
  int runs_ = 0;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<KelvaneExit> exit_;
  std::string earlierRuns_;  // the log text of the runs before the current one
};

}  // namespace testsupport
