// The process as an operator sees it: output, exit statuses and signals of the real binary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"

namespace kelvane::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kPrompt =
    "Embedded verification is enabled by default for replica set to replica set migrations. Verification checks for "
    "data consistency between the source and destination clusters. Verification will cause kelvane to fail if any "
    "inconsistencies are detected, but it does not check for all possible data inconsistencies. Please see the "
    "documentation at docs/embedded-verification.md for more details. Verification requires approximately 0.5 GB of "
    "memory per 1 million documents on the source cluster and will fail if insufficient memory is available. "
    "Accepting this disclaimer indicates that you understand the limitations and memory requirements for this tool. "
    "To skip this disclaimer prompt, use \xe2\x80\x93-acceptDisclaimer.\n\n"
    "To disable the embedded verifier, specify 'verification: false' when starting kelvane. Please see "
    "docs/verification.md for alternative verification methods.\n\n"
    "Do you want to continue? (y/n): ";
const std::string kInvalid = "Invalid input. Please enter 'y' or 'n': ";
const std::string kMainFatal =
    "\"message\":\"An error should not be returned at this point. It should've been logged at the fatal level "
    "already.\"}";
const std::string kExitedFatal = "\"message\":\"Kelvane exited with an error.\"}";
// "a" is no connection string: the start-up ends at once, before any connection.
const std::string kStartUpFailed = "failed to initialize kelvane: Failed to create client for Cluster0";
const std::string kRootCause = "scheme must be \"quarndb\" or \"quarndb+srv\"";

Exit RunKelvane(const std::vector<std::string>& args, const std::string& input = "") {
  Process p(args);
  p.Write(input);
  p.CloseStdin();
  return p.Wait();
}

// The one fatal line on standard error (empty when there is none).
std::string FatalLine(const std::string& err) {
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"level\":\"fatal\"") != std::string::npos) return line;
  }
  return "";
}

// An exit by status with exactly `out` on standard output and, on standard error, nothing (empty `fatal`) or a
// fatal line holding `fatal`.
void ExpectExit(const Exit& e, int status, const std::string& out, const std::string& fatal) {
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, status);
  EXPECT_EQ(e.out, out);
  if (fatal.empty()) {
    EXPECT_EQ(e.err, "");
  } else {
    EXPECT_THAT(FatalLine(e.err), HasSubstr(fatal));
  }
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane_proc_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string File(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST(Process, VersionFlagPrintsTheVersionAndNothingElse) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-v"}, {"--version", "--config", "/nonexistent/k.yaml"}, {"--cluster0", "x", "--version"}}) {
    Exit e = RunKelvane(args);
    EXPECT_TRUE(e.exited && e.status == 0) << args.front();
    EXPECT_THAT(e.out, StartsWith("version: 1.9.0\ngit version: "));
    EXPECT_THAT(e.out, HasSubstr("\nbuild tags: ssl, sasl, gssapi, failpoints\ntoolchain: "));
    EXPECT_THAT(e.out, HasSubstr("\n   os: linux\n   arch: "));
    EXPECT_THAT(e.out, HasSubstr("\n   compiler: "));
    EXPECT_THAT(e.out, Not(HasSubstr("Do you want to continue")));
    EXPECT_EQ(e.err, "");
  }
}

TEST(Process, HelpShowsTheVisibleFlagsOnly) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    Exit e = RunKelvane(args);
    EXPECT_TRUE(e.exited && e.status == 0) << args.front();
    EXPECT_THAT(e.out, AllOf(StartsWith("kelvane - enables QuarnDB Kelvane\n"), HasSubstr("kelvane [global options]"),
                             HasSubstr("--logPath DIRECTORY"), HasSubstr("(default: 27182)"),
                             HasSubstr("--acceptDisclaimer"), HasSubstr("--help, -h")));
    for (const char* hidden : {"pprofPort", "retryTime", "retryRandomly", "numParallelPartitions", "fatalLogPath"}) {
      EXPECT_THAT(e.out, Not(HasSubstr(hidden)));
    }
    EXPECT_EQ(e.err, "");
  }
}

TEST(Process, ParseErrorsPrintTheHelpAndEndWithTheFatalLineOfMain) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--port", "x"}, "invalid value \\\"x\\\" for flag -port"},
      {{"--acceptDisclaimer", "extra"}, "unexpected argument"},
  };
  for (const auto& [args, want] : cases) {
    Exit e = RunKelvane(args);
    EXPECT_TRUE(e.exited && e.status == 1) << want;
    EXPECT_THAT(e.out, AllOf(StartsWith("Incorrect usage: "), HasSubstr("--cluster0 value")));
    std::string fatal = FatalLine(e.err);
    EXPECT_THAT(fatal, AllOf(HasSubstr(want), HasSubstr(kMainFatal)));
    EXPECT_THAT(fatal, Not(HasSubstr("\"stack\"")));
  }
}

TEST(Process, DisclaimerAnswers) {
  struct Case {
    std::string input;
    int status;
    std::string out;    // exact standard output
    std::string fatal;  // part of the fatal line; empty: none
  };
  const Case cases[] = {
      {"n\n", 0, kPrompt, ""},
      {"  No \n", 0, kPrompt, ""},
      {"yep\n\nN\n", 0, kPrompt + kInvalid + kInvalid, ""},
      {"", 1, kPrompt, "\"error\":{\"message\":\"EOF\"}"},
      {"y", 1, kPrompt, "\"error\":{\"message\":\"EOF\"}"},  // no newline: not an answer
      // Accepted: the run goes on to the options, which lack both clusters.
      {"YES\n", 1, kPrompt, "missing required options: --cluster0 and --cluster1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ExpectExit(RunKelvane({}, c.input), c.status, c.out, c.fatal);
  }
  Exit eof = RunKelvane({}, "");
  EXPECT_THAT(FatalLine(eof.err), HasSubstr(kMainFatal));
  Exit options = RunKelvane({}, "y\n");
  EXPECT_THAT(
      FatalLine(options.err),
      AllOf(HasSubstr(kExitedFatal), HasSubstr("\"klErrorLabels\":[\"nonTransientError\",\"invalidUserInputError\"]"),
            HasSubstr("kelvane exited during initialization: missing required options")));
}

using ProcessWithFiles = TempDir;

TEST_F(ProcessWithFiles, AcceptDisclaimerInTheFileDoesNotSkipThePrompt) {
  std::string cfg = File("k.yaml", "acceptDisclaimer: true\n");
  Exit e = RunKelvane({"--config", cfg}, "n\n");
  EXPECT_TRUE(e.exited && e.status == 0);
  EXPECT_EQ(e.out, kPrompt);
}

TEST_F(ProcessWithFiles, ConfigurationFileErrors) {
  std::string missing = dir_ + "/missing.yaml";
  const std::pair<std::string, std::string> cases[] = {
      {dir_, "Cannot read from file: '" + dir_ + "': Is a directory"},
      {missing, "Unable to create input source with context: inner error: \\n'Cannot read from file: '" + missing +
                    "' because it does not exist.'"},
      {File("bad.yaml", "cluster0: [x"), "Unable to load Yaml file '" + dir_ + "/bad.yaml': inner error: "},
      {File("list.yaml", "- a\n"), "the top level is not a mapping of flag names to values"},
      {File("kind.yaml", "id: 5\n"), "mismatched type for flag 'id' in the configuration file"},
      {File("remote.yaml", "acceptRemoteAPIRequest: true\n"),
       "--acceptRemoteAPIRequest is only available in Vantor Live Migrate"},
      {"http://127.0.0.1:9/k.yaml", "GET http://127.0.0.1:9/k.yaml failed: "},
      {"https://127.0.0.1:9/k.yaml", "GET https://127.0.0.1:9/k.yaml failed: "},
      {"ftp://127.0.0.1/k.yaml", "unsupported scheme \\\"ftp\\\""},
  };
  for (const auto& [config, want] : cases) {
    Exit e = RunKelvane({"--acceptDisclaimer", "--config", config});
    EXPECT_TRUE(e.exited && e.status == 1) << config;
    EXPECT_EQ(e.out, "") << config;
    EXPECT_THAT(FatalLine(e.err), AllOf(HasSubstr(want), HasSubstr(kMainFatal))) << config;
  }
}

// The write end of a FIFO, opened once the child has opened it for reading (-1 when the bound passes first).
int OpenOnceRead(const std::string& fifo) {
  for (int i = 0; i < 60000; ++i) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

TEST_F(ProcessWithFiles, AFIFOSuppliesTheFileAndAStopEndsTheWaitOnIt) {
  // What the FIFO holds is applied (a kind mismatch shows that it was).
  std::string fifo = dir_ + "/fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    Process p({"--acceptDisclaimer", "--config", fifo});
    int w = OpenOnceRead(fifo);
    ASSERT_GE(w, 0);
    std::string text = "id: 5\n";
    EXPECT_EQ(::write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(w);
    ExpectExit(p.Wait(), 1, "", "mismatched type for flag 'id' in the configuration file");
  }
  // A writer that sends nothing keeps the child waiting; a stop signal ends the process quietly.
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    Process p({"--acceptDisclaimer", "--config", fifo});
    int w = OpenOnceRead(fifo);
    ASSERT_GE(w, 0);
    ASSERT_TRUE(p.Signal(signo));
    ExpectExit(p.Wait(), 0, "", "");
    ::close(w);
  }
}

TEST(Process, APlainHttpConfigurationIsReadWithAWarning) {
  httplib::Server server;
  server.Get("/k.yaml",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("id: 5\n", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/k.yaml";
  Exit e = RunKelvane({"--acceptDisclaimer", "--config", url});
  server.stop();
  serving.join();
  ExpectExit(e, 1, "", "mismatched type for flag 'id' in the configuration file");
  EXPECT_THAT(e.err, AllOf(HasSubstr("\"level\":\"warn\""), HasSubstr("\"address\":\"" + url + "\""),
                           HasSubstr("\"message\":\"The configuration file was fetched over plain http: what it "
                                     "holds travelled unencrypted.\"")));
}

TEST_F(ProcessWithFiles, FileSuppliesFlagsTheCommandLineWinsAndPasswordsStayOut) {
  std::string cfg = File("k.yaml",
                         "cluster0: quarndb://admin:filesecret@file0:0\ncluster1: quarndb://file1\nport: 2000\n"
                         "verbosity: Info\nloadLevel: 2\nunknownKey: 1\n");
  Exit e = RunKelvane({"--acceptDisclaimer", "--config", cfg, "--cluster1",
                       "quarndb://u:clisecret@cli/?proxyPassword=pp", "--port", "1000"});
  EXPECT_TRUE(e.exited && e.status == 1);
  EXPECT_THAT(e.err, HasSubstr("\"cluster0\":\"quarndb://admin:<REDACTED>@file0:0\","
                               "\"cluster1\":\"quarndb://u:<REDACTED>@cli/?proxyPassword=<REDACTED>\""));
  EXPECT_THAT(e.err, AllOf(HasSubstr("\"port\":1000,"), HasSubstr("\"verbosity\":\"Info\""),
                           HasSubstr("\"loadLevel\":{\"wasProvided\":true,\"loadLevel\":2}"),
                           HasSubstr("\"message\":\"Kelvane Options\""), HasSubstr("\"kelvaneID\":\"coordinator\"")));
  for (const char* secret : {"filesecret", "clisecret", "=pp"}) EXPECT_THAT(e.err, Not(HasSubstr(secret)));
  // The file's connection string has a port out of range: the start-up ends before any connection, its cause
  // on one line, then the fatal line.
  EXPECT_THAT(e.err, HasSubstr("\nerror parsing uri: invalid host \"file0:0\": port must be in the range [1, 65535]\n"));
  EXPECT_THAT(FatalLine(e.err), AllOf(HasSubstr(kStartUpFailed), HasSubstr(kExitedFatal), HasSubstr("\"stack\":[")));
}

TEST(Process, ValidatorsAndOptionErrors) {
  const std::pair<std::vector<std::string>, std::string> validators[] = {
      {{"--acceptRemoteAPIRequest"}, "--acceptRemoteAPIRequest is only available in Vantor Live Migrate"},
      {{"--transactionLifetimeLimitSeconds", "1"}, "transactionLifetimeLimitSeconds must be within 2 and 6000, got 1"},
      {{"--orchestrator", "managed"}, "invalid orchestrator option: managed (use one of: vantorLiveMigrate)"},
      {{"--numParallelPartitions", "0"}, "numParallelPartitions must be positive, got 0"},
  };
  for (const auto& [args, want] : validators) {
    std::vector<std::string> all = {"--acceptDisclaimer", "--cluster0", "a", "--cluster1", "b"};
    all.insert(all.end(), args.begin(), args.end());
    Exit e = RunKelvane(all);
    EXPECT_TRUE(e.exited && e.status == 1) << want;
    EXPECT_THAT(FatalLine(e.err), AllOf(HasSubstr(want), HasSubstr(kMainFatal)));
  }
  // Options errors: standard output is a pipe here, not a terminal, so nothing is printed there.
  const std::pair<std::vector<std::string>, std::string> optionErrors[] = {
      {{"--cluster0", "a"}, "missing required options: --cluster0 and --cluster1"},
      {{"--cluster0", "a", "--cluster1", "b", "--port", "0"},
       "the values for --port and --pprofPort cannot be the same"},
      {{"--cluster0", "a", "--cluster1", "b", "--loadLevel", "2", "--numTotalInserters", "8"},
       "--loadLevel and --numTotalInserters cannot be provided together"},
  };
  for (const auto& [args, want] : optionErrors) {
    std::vector<std::string> all = {"--acceptDisclaimer"};
    all.insert(all.end(), args.begin(), args.end());
    Exit e = RunKelvane(all);
    EXPECT_TRUE(e.exited && e.status == 1) << want;
    EXPECT_EQ(e.out, "");
    EXPECT_THAT(FatalLine(e.err), AllOf(HasSubstr(want), HasSubstr(kExitedFatal), HasSubstr("invalidUserInputError")));
  }
}

TEST(Process, OnATerminalAnOptionsErrorIsShownWithTheHelp) {
  Process p({"--acceptDisclaimer", "--cluster0", "a"}, /*stdoutTerminal=*/true);
  p.CloseStdin();
  Exit e = p.Wait();
  EXPECT_TRUE(e.exited && e.status == 1);
  EXPECT_THAT(e.out, StartsWith("missing required options: --cluster0 and --cluster1\r\n\r\nkelvane - enables "
                                "QuarnDB Kelvane\r\n"));
  EXPECT_THAT(e.out, HasSubstr("--cluster0 value"));
  EXPECT_THAT(FatalLine(e.err), HasSubstr(kExitedFatal));
}

TEST(Process, VerbosityIsParsedWhereTheLoggerIsMade) {
  // "" lets only lines without a level through and "PANIC" only panics, yet the fatal line that ends the run
  // is still written.
  for (const char* ok : {"Info", "INFO", "trace", "-1", "", "PANIC"}) {
    Exit e = RunKelvane({"--acceptDisclaimer", "--cluster0", "a", "--cluster1", "b", "--verbosity", ok});
    EXPECT_THAT(FatalLine(e.err), HasSubstr(kStartUpFailed)) << ok;
  }
  Exit e = RunKelvane({"--acceptDisclaimer", "--cluster0", "a", "--cluster1", "b", "--verbosity", "verbose"});
  EXPECT_TRUE(e.exited && e.status == 1);
  EXPECT_EQ(FatalLine(e.err).find("\"level\":\"fatal\",\"time\":"), 1u);  // the default logger: time after the fields
  EXPECT_THAT(FatalLine(e.err), HasSubstr("\"message\":\"verbose is not in the allowed verbosity levels: {TRACE, "
                                          "DEBUG, INFO, WARN, ERROR, FATAL, PANIC}\"}"));
}

TEST_F(ProcessWithFiles, LogFileAndFatalOnlyFile) {
  std::string logDir = dir_ + "/logs/nested";
  std::string fatalDir = dir_ + "/fatal";
  ASSERT_EQ(std::system(("mkdir -p " + logDir + " " + fatalDir).c_str()), 0);
  File("logs/nested/kelvane.log", "line of an earlier run\n");
  File("fatal/kelvane_fatal.log", "fatal line of an earlier run\n");
  Exit e = RunKelvane(
      {"--acceptDisclaimer", "--cluster0", "a", "--cluster1", "b", "--logPath", logDir, "--fatalLogPath", fatalDir});
  EXPECT_TRUE(e.exited && e.status == 1);
  // Log lines go to the file; standard error only has the innermost cause.
  EXPECT_THAT(e.err, HasSubstr(kRootCause));
  EXPECT_EQ(FatalLine(e.err), "");
  std::string log = Read(logDir + "/kelvane.log");
  EXPECT_THAT(log, AllOf(HasSubstr("\"message\":\"Version info\""), HasSubstr(kExitedFatal)));
  EXPECT_THAT(log, Not(HasSubstr("earlier run")));
  FILE* p = ::popen(("ls " + logDir).c_str(), "r");
  char buf[4096] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string listing(buf, n);
  EXPECT_THAT(listing,
              ::testing::MatchesRegex("kelvane-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\\.[0-9]{3}"
                                      "\\.log\nkelvane\\.log\n"));
  std::string fatal = Read(fatalDir + "/kelvane_fatal.log");
  EXPECT_EQ(fatal, FatalLine(log) + "\n");  // exactly this run's one fatal line
}

TEST_F(ProcessWithFiles, UnusableLogDirectoriesAreFatal) {
  std::string plain = File("plain", "not a directory");
  Exit e = RunKelvane({"--acceptDisclaimer", "--cluster0", "a", "--cluster1", "b", "--logPath", plain + "/logs"});
  EXPECT_TRUE(e.exited && e.status == 1);
  EXPECT_THAT(FatalLine(e.err), HasSubstr("\"message\":\"Failed to open logPath: " + plain + "/logs\"}"));
  EXPECT_THAT(FatalLine(e.err), Not(HasSubstr("\"error\"")));  // the cause is not logged

  e = RunKelvane({"--acceptDisclaimer", "--cluster0", "a", "--cluster1", "b", "--fatalLogPath", plain + "/f"});
  EXPECT_TRUE(e.exited && e.status == 1);
  EXPECT_THAT(FatalLine(e.err), AllOf(HasSubstr("failed to create directory: " + plain + "/f: "),
                                      HasSubstr("\"message\":\"Failed to open fatalLogPath: " + plain + "/f\"}")));
}

// A loopback port that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Waits (bounded) for the first client.
  bool Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return false;
    conn_ = ::accept(fd_, nullptr, nullptr);
    return conn_ >= 0;
  }

 private:
  int fd_ = -1, conn_ = -1;
  uint16_t port_ = 0;
};

TEST(Process, StopSignalsWhileTheConfigurationLoadsEndTheProcess) {
  for (int signo : {SIGINT, SIGTERM}) {
    SilentServer server;
    Process p({"--acceptDisclaimer", "--config", "https://127.0.0.1:" + std::to_string(server.port()) + "/k.yaml"});
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(p.Signal(signo));
    Exit e = p.Wait();
    EXPECT_TRUE(e.exited) << signo;
    EXPECT_EQ(e.status, 0) << signo;
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, "") << signo;
  }
}

TEST(Process, SignalsDuringThePrompt) {
  // SIGINT and SIGTERM end the wait as a "no" does. SIGPIPE is ignored, SIGUSR1 has no log file to rotate yet,
  // and SIGQUIT cancels the root context, which the prompt does not watch: the prompt still takes an answer,
  // and a "y" goes on to the options (which lack both clusters).
  struct Case {
    int signo;
    bool answered;
    int status;
    std::string out;
    std::string fatal;  // part of the fatal line; empty: standard error stays empty
  };
  const Case cases[] = {
      {SIGINT, false, 0, kPrompt, ""},
      {SIGTERM, false, 0, kPrompt, ""},
      {SIGPIPE, true, 1, kPrompt + kInvalid, "missing required options"},
      {SIGUSR1, true, 1, kPrompt + kInvalid, "missing required options"},
      {SIGQUIT, true, 1, kPrompt + kInvalid, "missing required options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signo);
    Process p({});
    ASSERT_TRUE(p.WaitForStdout("(y/n): "));
    // Returns once the child has dealt with the signal, so the lines below cannot overtake it.
    ASSERT_TRUE(p.Signal(c.signo));
    if (c.answered) {
      // The prompt still reads: an invalid line is answered as such, then "y" goes on.
      p.Write("x\n");
      EXPECT_TRUE(p.WaitForStdout(kInvalid));
      p.Write("y\n");
      p.CloseStdin();
    }
    ExpectExit(p.Wait(), c.status, c.out, c.fatal);
  }
}

}  // namespace
}  // namespace kelvane::testing
