/*
 * Runs the kelvane binary as a child process and lets a test watch its logs, signal it, kill it
 * and start it again. Start prepares the folder, port and arguments and calls spawn; Restart kills
 * the child, keeps its log text and calls spawn with the same arguments. The child is reaped in
 * Running or Kill, which store the outcome in exit_, and the waiting methods poll through Running.
 * runs_ goes up with each spawn and names the output files, so a run's log has to be collected
 * before the next spawn.
 */
#include "testing/support/kelvaneprocess/kelvaneprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/errno_text.h"
#include "testing/support/helperprocess/helperprocess.h"

extern char** environ;  // NOLINT: the process's environment, copied for the child

namespace testsupport {

namespace {

// A file that cannot be opened reads as "", so polling a log works before the child has created
// it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads errno when called, so it must come before any cleanup that could change it.
base::Error errnoError(const std::string& what) { return base::NewError(what + ": " + base::ErrnoText(errno)); }

constexpr auto kPollInterval = std::chrono::milliseconds(20);

}  // namespace

KelvaneProcess::~KelvaneProcess() {
  // The child is ended before the folder it writes to is removed. After a Start that failed early
  // there may be no child or folder yet, hence the checks.
  if (pid_ > 0 && !exit_) Kill();
  if (stdin_ >= 0) ::close(stdin_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

base::Result<std::unique_ptr<KelvaneProcess>> KelvaneProcess::Start(KelvaneOptions opts) {
  std::unique_ptr<KelvaneProcess> p(new KelvaneProcess());
  p->binary_ = opts.binary;
  if (p->binary_.empty()) {
    const char* build = std::getenv("KELVANE_BUILD_DIR");  // NOLINT(concurrency-mt-unsafe): tests set no variables
    if (build == nullptr) return base::NewError("KELVANE_BUILD_DIR is not set: the kelvane binary cannot be found");
    p->binary_ = std::string(build) + "/cmd/kelvane/kelvane";
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvane-process-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return errnoError("mkdtemp");
  p->dir_ = tmpl;
  p->port_ = FreeLoopbackPort();
  if (p->port_ == 0) return base::NewError("no free loopback port");

  std::vector<std::string>& a = p->args_;
  a = {"--cluster0",  opts.cluster0, "--cluster1", opts.cluster1, "--port", std::to_string(p->port_),
       "--verbosity", opts.verbosity};
  if (!opts.id.empty()) a.insert(a.end(), {"--id", opts.id});
  if (opts.disableTelemetry) a.push_back("--disableTelemetry");
  if (opts.acceptDisclaimer) a.push_back("--acceptDisclaimer");
  if (opts.logToFile) a.insert(a.end(), {"--logPath", p->dir_});
  a.insert(a.end(), opts.extraArgs.begin(), opts.extraArgs.end());
  // Moved only after the arguments are built from opts, and before spawn, which reads the
  // environment and log settings from opts_.
  p->opts_ = std::move(opts);
  KL_RETURN_IF_ERROR(p->spawn());
  return p;
}

std::string KelvaneProcess::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string KelvaneProcess::logPath() const {
  if (opts_.logToFile) return dir_ + "/kelvane.log";
  // Without a log file the log is the run's stderr, so this path changes with every spawn.
  return dir_ + "/stderr-" + std::to_string(runs_) + ".log";
}

base::Status KelvaneProcess::spawn() {
  // The binary moves an existing log file aside when it starts; the harness moves it first, so that each run
  // writes a file of its own from its first byte.
  if (opts_.logToFile) {
    std::error_code ec;
    // runs_ still counts the finished run here, so the first run's log becomes kelvane-run-1.log.
    // Before the first run there is nothing to move, and the error is ignored.
    std::filesystem::rename(logPath(), dir_ + "/kelvane-run-" + std::to_string(runs_) + ".log", ec);
  }
  ++runs_;
  const std::string outPath = dir_ + "/stdout-" + std::to_string(runs_) + ".log";
  const std::string errPath = dir_ + "/stderr-" + std::to_string(runs_) + ".log";
  int in[2];
  // O_CLOEXEC keeps these descriptors out of the new program; only the copies dup2 makes on 0, 1
  // and 2 survive. The child thus holds no write end of its own stdin, and sees its end once the
  // parent closes stdin_.
  if (::pipe2(in, O_CLOEXEC) != 0) return errnoError("pipe");
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) {
    base::Error e = errnoError("open");
    for (int fd : {in[0], in[1], out, err}) {
      if (fd >= 0) ::close(fd);
    }
    return e;
  }

  // Everything the child needs is made before fork: after it only async-signal-safe calls are allowed.
  std::vector<std::string> argvText = {binary_};
  argvText.insert(argvText.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  // argv, like envp below, points into the strings of its text vector, so that vector must not
  // change any more.
  for (auto& s : argvText) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Drops inherited variables that opts_.env sets, so the child does not get a name twice.
    // "PATH=/bin" is looked up as "PATH".
    if (opts_.env.count(entry.substr(0, entry.find('='))) == 0) envText.push_back(std::move(entry));
  }
  for (const auto& [k, v] : opts_.env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Taken before the fork, because in the child getpid() gives the child's own id.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    base::Error e = errnoError("fork");
    for (int fd : {in[0], in[1], out, err}) ::close(fd);
    return e;
  }
  // A failed execve ends the child with status 127. The parent does not learn of it here: spawn
  // still succeeds, and the failure shows up later as the exit status.
  if (pid == 0) {
    DieWithParent(parent);
    ::dup2(in[0], 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The test runner's threads may block or ignore signals; the binary starts from the defaults, as it would
    // from a shell.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the child has one thread
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // An ignored signal stays ignored across execve, unlike one with a handler, so the defaults
    // have to be set explicitly.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGUSR1}) ::sigaction(s, &dfl, nullptr);
    ::execve(binary_.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out);
  ::close(err);
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = in[1];
  pid_ = pid;
  // Forgets the previous run's outcome; otherwise Running would report the new child as ended.
  exit_.reset();
  return nullptr;
}

std::vector<nlohmann::json> KelvaneProcess::parse(const std::string& text) const {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Lines that are not JSON objects are skipped. That includes a last line still being written,
    // which a later poll reads whole.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::string KelvaneProcess::LogTail(size_t count) {
  auto lines = LogLines();
  std::string out;
  // Starts count lines before the end: with 10 lines and a count of 3, at index 7. With fewer
  // lines than count it starts at 0.
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i].dump() + "\n";
  return out;
}

std::vector<nlohmann::json> KelvaneProcess::RunLogLines() {
  std::string text = readFile(logPath());
  return parse(text);
}

std::vector<nlohmann::json> KelvaneProcess::LogLines() {
  std::vector<nlohmann::json> out = parse(earlierRuns_);
  for (auto& j : RunLogLines()) out.push_back(std::move(j));
  return out;
}

std::string KelvaneProcess::Stdout() { return readFile(dir_ + "/stdout-" + std::to_string(runs_) + ".log"); }
std::string KelvaneProcess::Stderr() { return readFile(dir_ + "/stderr-" + std::to_string(runs_) + ".log"); }

bool KelvaneProcess::WaitForLogLine(const std::function<bool(const nlohmann::json&)>& match,
                                    std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    // Read the log before asking whether the child ended, so that its last lines are not missed.
    bool ended = !Running();
    // ended was sampled before this read, so when it is true the child has written all it ever
    // will, and this pass sees its last lines before the method gives up.
    for (const auto& j : RunLogLines()) {
      if (match(j)) return true;
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool KelvaneProcess::WaitForMessage(const std::string& message, std::chrono::seconds bound) {
  return WaitForLogLine([&](const nlohmann::json& j) { return j.value("message", "") == message; }, bound);
}

bool KelvaneProcess::WaitForStdout(const std::string& text, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    bool ended = !Running();
    if (Stdout().find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool KelvaneProcess::Running() {
  if (exit_ || pid_ <= 0) return false;
  int status = 0;
  // WNOHANG makes this a poll: 0 means the child is still running. Any other result ends the run
  // for good, and since a child can be reaped only once, the outcome is kept in exit_.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  KelvaneExit e;
  if (r == pid_) {
    e.exited = WIFEXITED(status);
    e.status = e.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  }
  exit_ = e;
  return false;
}

std::optional<KelvaneExit> KelvaneProcess::WaitForExit(std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (Running()) {
    // The deadline is tested after Running, so a bound of zero still notices a child that has
    // already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
  return exit_;
}

void KelvaneProcess::WriteStdin(const std::string& text) {
  if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
}

void KelvaneProcess::Signal(int signo) {
  // Running comes first because the system may give a reaped child's pid to another process.
  if (Running()) ::kill(pid_, signo);
}

KelvaneExit KelvaneProcess::Kill() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A child ended by SIGKILL is recorded as not exited, with status 9. If it had ended before
    // the call, the outcome stored earlier is returned instead.
    exit_ = KelvaneExit{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)};
  }
  return exit_.value_or(KelvaneExit{});
}

base::Status KelvaneProcess::Restart() {
  Kill();
  // Read after Kill, when the log can no longer grow, and before spawn, which moves the file or
  // changes the name logPath gives.
  earlierRuns_ += readFile(logPath());
  // A killed child may leave half a line. Without the newline, the log added by the next restart
  // would run on from it and its first line would not parse.
  if (!earlierRuns_.empty() && earlierRuns_.back() != '\n') earlierRuns_ += '\n';
  return spawn();
}

}  // namespace testsupport
