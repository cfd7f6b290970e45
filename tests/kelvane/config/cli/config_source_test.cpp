#include "kelvane/config/cli/config_source.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace kelvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<Flag> Flags() {
  std::vector<Flag> f;
  f.push_back(StringFlag("id", "", "instance"));
  f.push_back(IntFlag("loadLevel", 3, "level"));
  f.push_back(FloatFlag("rate", 0.5, "rate"));
  f.push_back(BoolFlag("acceptDisclaimer", false, "accept"));
  f.push_back(StringFlag("config", "", "config"));
  f.back().fromConfigFile = false;
  f.push_back(BoolFlag("version", false, "version"));
  f.back().aliases = {"v"};
  f.back().fromConfigFile = false;
  return f;
}

struct KindCase {
  std::string yaml;
  bool ok;
  std::string errPart;  // when !ok
};

TEST(ApplyYAML, ValuesMustAlreadyHaveTheFlagsKind) {
  const KindCase cases[] = {
      {"id: shard1", true, ""},
      {"id: 'shard1'", true, ""},
      {"id: \"12\"", true, ""},
      {"id: !!str 12", true, ""},
      {"id: 12", false,
       "mismatched type for flag 'id' in the configuration file: expected a string, got a integer \"12\""},
      {"id: true", false, "got a boolean"},
      {"id: ~", false, "got a null"},
      {"id: [a]", false, "got a list"},
      {"loadLevel: 2", true, ""},
      {"loadLevel: 0x2", true, ""},
      {"loadLevel: 2.0", false, "expected a integer, got a floating point number"},
      {"loadLevel: '2'", false, "got a string"},
      {"loadLevel: 99999999999999999999", false, "out of range"},
      {"rate: 1.5", true, ""},
      {"rate: .nan", true, ""},
      {"rate: 1", false, "expected a floating point number, got a integer"},
      {"acceptDisclaimer: true", true, ""},
      {"acceptDisclaimer: FALSE", true, ""},
      {"acceptDisclaimer: yes", false, "expected a boolean, got a string"},
      {"acceptDisclaimer: 1", false, "got a integer"},
      {"unknownKey: [1, 2]\nid: a", true, ""},  // keys that match no flag are ignored
  };
  for (const auto& c : cases) {
    Context ctx(Flags());
    base::Status st = ApplyYAML(ctx, c.yaml, "f.yaml");
    EXPECT_EQ(st.ok(), c.ok) << c.yaml << ": " << (st.ok() ? "" : st.error().Message());
    if (!c.ok && !st.ok()) {
      EXPECT_THAT(st.error().Message(), HasSubstr(c.errPart)) << c.yaml;
    }
  }
}

TEST(ApplyYAML, SetsFlagsAsSetByTheFileAndTheCommandLineWins) {
  Context ctx(Flags());
  ASSERT_TRUE(ctx.SetFromText("id", "fromCLI", Source::kCommandLine).ok());
  base::Status st =
      ApplyYAML(ctx, "id: fromFile\nloadLevel: 2\nrate: 2.25\nconfig: other.yaml\nversion: true\nv: true\n", "f");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(ctx.String("id"), "fromCLI");
  EXPECT_TRUE(ctx.IsSetOnCommandLine("id"));
  EXPECT_EQ(ctx.Int("loadLevel"), 2);
  EXPECT_EQ(ctx.SourceOf("loadLevel"), Source::kConfigFile);
  EXPECT_TRUE(ctx.IsSet("loadLevel"));
  EXPECT_EQ(ctx.Float("rate"), 2.25);
  // config and version are never taken from the file.
  EXPECT_FALSE(ctx.IsSet("config"));
  EXPECT_FALSE(ctx.IsSet("version"));
  EXPECT_FALSE(ctx.IsSet("acceptDisclaimer"));
}

TEST(ApplyYAML, TheTextMustBeAYamlMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"id: [unclosed", "Unable to load Yaml file 'f.yaml': inner error: \n'"},
      {"- a\n- b\n", "Unable to load Yaml file 'f.yaml': inner error: \n'the top level is not a mapping"},
      {"just text", "Unable to load Yaml file 'f.yaml'"},
  };
  for (const auto& [yaml, want] : cases) {
    Context ctx(Flags());
    base::Status st = ApplyYAML(ctx, yaml, "f.yaml");
    ASSERT_FALSE(st.ok()) << yaml;
    EXPECT_THAT(st.error().Message(), StartsWith(want));
  }
  Context ctx(Flags());
  EXPECT_TRUE(ApplyYAML(ctx, "", "f.yaml").ok());  // an empty file sets nothing
  EXPECT_TRUE(ApplyYAML(ctx, "# only a comment\n", "f.yaml").ok());
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane_cfg_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string dir_;
};

using ConfigSource = TempDir;

TEST_F(ConfigSource, LoadsLocalFilesAndReportsTheirErrors) {
  std::string good = Write("good.yaml", "id: a\nloadLevel: 4\n");
  Context ctx(Flags());
  ASSERT_TRUE(ApplyConfigSource(ctx, good, {}).ok());
  EXPECT_EQ(ctx.Int("loadLevel"), 4);

  Context ctx2(Flags());
  ASSERT_TRUE(ApplyConfigSource(ctx2, "file://" + good, {}).ok());
  EXPECT_EQ(ctx2.String("id"), "a");

  std::string missing = dir_ + "/missing.yaml";
  base::Status st = ApplyConfigSource(ctx, missing, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "Unable to create input source with context: inner error: \n'Cannot read from file: '" + missing +
                "' because it does not exist.'");

  std::string bad = Write("bad.yaml", "id: [x");
  st = ApplyConfigSource(ctx, bad, {});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("Unable to create input source with context: inner error: \n'Unable to "
                                               "load Yaml file '" +
                                               bad + "': inner error: \n'"));

  // A kind mismatch is the source's own error, not wrapped as a load failure.
  std::string mismatch = Write("mismatch.yaml", "id: 5\n");
  st = ApplyConfigSource(ctx, mismatch, {});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("mismatched type for flag 'id'"));

  // A file larger than the cap (or an endless one) is refused rather than read whole.
  std::string big = Write("big.yaml", std::string(2000, '#'));
  ConfigLoadOptions small;
  small.maxBytes = 1000;
  st = ApplyConfigSource(ctx, big, small);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), HasSubstr("larger than 1000 bytes"));
  // Exactly the cap is read; one byte more is not.
  EXPECT_TRUE(ApplyConfigSource(ctx, Write("cap.yaml", std::string(1000, '#')), small).ok());
  EXPECT_FALSE(ApplyConfigSource(ctx, Write("cap1.yaml", std::string(1001, '#')), small).ok());
  // An endless device is read up to the cap, then refused.
  st = ApplyConfigSource(ctx, "/dev/zero", small);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), HasSubstr("Cannot read from file: '/dev/zero': larger than 1000 bytes"));

  // A directory has no text.
  st = ApplyConfigSource(ctx, dir_, {});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), HasSubstr("Cannot read from file: '" + dir_ + "': Is a directory"));
}

// Fills a FIFO from another thread: opening its write end waits for a reader, as a shell's writer does. When
// the code under test never opens the FIFO, the destructor's own brief reader lets the writer go (its writes
// then fail, without a signal), so a failing test ends rather than hangs.
class FifoWriter {
 public:
  FifoWriter(std::string path, std::string text)
      : path_(std::move(path)), thread_([this, text = std::move(text)] {
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) return;
          for (size_t at = 0; at < text.size();) {
            ssize_t n = ::write(fd, text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
          }
          ::close(fd);
        }) {}
  ~FifoWriter() {
    int release = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (release >= 0) ::close(release);
    thread_.join();
  }

 private:
  std::string path_;
  std::thread thread_;
};

TEST_F(ConfigSource, ReadsFIFOsPipesAndDevices) {
  // A named FIFO whose writer comes after the reader opened it, with more text than a pipe holds at once.
  std::string fifo = dir_ + "/fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    FifoWriter writer(fifo, "id: fromFifo\n" + std::string(200000, '#') + "\nloadLevel: 2\n");
    Context ctx(Flags());
    base::Status st = ApplyConfigSource(ctx, fifo, {});
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(ctx.String("id"), "fromFifo");
    EXPECT_EQ(ctx.Int("loadLevel"), 2);
  }
  // Past the cap, a FIFO is refused like a file.
  {
    FifoWriter writer(fifo, std::string(2000, '#'));
    ConfigLoadOptions small;
    small.maxBytes = 1000;
    auto got = LoadConfigText(fifo, small);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "Cannot read from file: '" + fifo + "': larger than 1000 bytes");
  }
  // The pipe of a process substitution, named through /dev/fd, its writer already gone.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string piped = "id: fromPipe\n";
  ASSERT_EQ(::write(p[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
  ::close(p[1]);
  {
    Context ctx(Flags());
    base::Status st = ApplyConfigSource(ctx, "/dev/fd/" + std::to_string(p[0]), {});
    ::close(p[0]);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(ctx.String("id"), "fromPipe");
  }
  // A character device with nothing in it is an empty file.
  Context ctx(Flags());
  EXPECT_TRUE(ApplyConfigSource(ctx, "/dev/null", {}).ok());
  EXPECT_FALSE(ctx.IsSet("id"));
}

// Whether the thread is blocked in poll, as /proc shows it ("running" or another call otherwise).
bool BlockedInPoll(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  f >> nr;
  return nr == SYS_poll || nr == SYS_ppoll;
}

TEST_F(ConfigSource, AStopEndsTheWaitOnAFIFO) {
  std::string fifo = dir_ + "/stalled.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that sends nothing yet, and a read end of the test's own so that the late write below never
  // meets a pipe without readers.
  int keeper = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(keeper, 0);
  int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  base::CancelableContext stop = base::WithCancel(base::Context::Background());
  ConfigLoadOptions opts;
  opts.cancel = &stop.ctx;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  base::Result<std::string> got = std::string();
  std::thread reader([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    got = LoadConfigText(fifo, opts);
    done = true;
  });
  // The stop comes while the reader waits for data.
  while (!done && (tid == 0 || !BlockedInPoll(tid))) std::this_thread::yield();
  stop.cancel();
  // Text that arrives after the stop must not be taken: a reader deaf to the stop returns it.
  std::string late = "id: late\n";
  EXPECT_EQ(::write(w, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  ::close(w);
  reader.join();
  ::close(keeper);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ContextCanceled())) << got.error().Message();
}

TEST(ConfigAddress, SchemesOtherThanHttpHttpsAndFileAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://config.example/k.yaml", "unsupported scheme \"ftp\" in the configuration address"},
      {"FTP://user:hunter2@config.example/k.yaml",
       "unsupported scheme \"ftp\" in the configuration address FTP://user:<REDACTED>@config.example/k.yaml"},
      {"gopher:///k.yaml", "unsupported scheme \"gopher\""},
  };
  for (const auto& [addr, want] : cases) {
    auto text = LoadConfigText(addr, {});
    ASSERT_FALSE(text.ok()) << addr;
    EXPECT_THAT(text.error().Message(), HasSubstr(want));
    EXPECT_THAT(text.error().Message(), ::testing::Not(HasSubstr("hunter2")));
  }
}

TEST(ConfigAddress, RedactsTheUserInformationPassword) {
  EXPECT_EQ(RedactAddressPassword("https://u:p@h:1/x?y=1"), "https://u:<REDACTED>@h:1/x?y=1");
  EXPECT_EQ(RedactAddressPassword("https://u@h/x"), "https://u@h/x");
  EXPECT_EQ(RedactAddressPassword("https://h/a@b"), "https://h/a@b");
  EXPECT_EQ(RedactAddressPassword("/plain/path"), "/plain/path");
}

}  // namespace
}  // namespace kelvane::cli
