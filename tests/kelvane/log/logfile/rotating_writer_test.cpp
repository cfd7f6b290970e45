/*
 * Tests the log file writer on real files in a temporary directory. The writer opens its file at
 * the first write, moves it to a name with a time stamp when asked or when a write would pass the
 * size limit, and then goes on in a new file under the old name. A hand-moved clock makes the
 * rotated names predictable, so most tests compare the exact directory listing and file contents.
 * The last test covers the two factory functions, which also create directories.
 */
#include "kelvane/log/logfile/rotating_writer.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelvane::logfile::rotating_writer_test {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;

class RotatingFile : public ::testing::Test {
 protected:
  // Each test gets its own directory. The fixed umask keeps the permission checks from depending
  // on the user's settings.
  void SetUp() override {
    ::umask(022);
    char tmpl[] = "/tmp/kelvane_log_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // A clock that stands still unless the test moves it.
  WallClock Clock() {
    // Reads now_ through this on each call, so a writer built earlier sees later changes. The
    // writer must not outlive the fixture.
    return [this] { return now_; };
  }
  // Sorted because readdir gives no fixed order; a directory that cannot be opened counts as
  // empty.
  std::vector<std::string> Files(const std::string& sub = "") {
    std::vector<std::string> out;
    DIR* d = ::opendir((dir_ + sub).c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Read(const std::string& name) {
    std::ifstream f(dir_ + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Drops the file type bits and keeps the nine permission bits.
  unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  std::string dir_;
  system_clock::time_point now_ = system_clock::time_point(milliseconds(1741335302123));  // 2025-03-07T08:15:02.123Z
};

TEST_F(RotatingFile, OpensLazilyAppendsAndCreatesPrivateFiles) {
  // Text from an earlier run has to survive: the writer appends to it.
  std::ofstream(dir_ + "/kelvane.log") << "old\n";
  RotatingWriter w(dir_ + "/kelvane.log", Clock());
  ASSERT_TRUE(w.Write("a\n").ok());
  EXPECT_EQ(Read("kelvane.log"), "old\na\n");

  RotatingWriter fresh(dir_ + "/other.log", Clock());
  EXPECT_THAT(Files(), ElementsAre("kelvane.log"));  // nothing until the first write
  ASSERT_TRUE(fresh.Write("x\n").ok());
  EXPECT_EQ(Mode(dir_ + "/other.log"), 0600u);
}

TEST_F(RotatingFile, RotationMovesTheFileToATimedNameAndKeepsItsMode) {
  std::ofstream(dir_ + "/kelvane.log") << "earlier run\n";
  ::chmod((dir_ + "/kelvane.log").c_str(), 0640);
  RotatingWriter w(dir_ + "/kelvane.log", Clock());
  // Rotating before any write still moves the file already on disk, although this writer has not
  // written to it yet.
  ASSERT_TRUE(w.Rotate().ok());
  ASSERT_TRUE(w.Write("line 1\n").ok());
  // A second rotation in the same millisecond must not overwrite the first rotated file.
  ASSERT_TRUE(w.Rotate().ok());
  ASSERT_TRUE(w.Write("line 2\n").ok());
  // The clock has not moved, so .123 is taken at the second rotation and the name goes on to .124.
  EXPECT_THAT(Files(),
              ElementsAre("kelvane-2025-03-07T08-15-02.123.log", "kelvane-2025-03-07T08-15-02.124.log", "kelvane.log"));
  EXPECT_EQ(Read("kelvane-2025-03-07T08-15-02.123.log"), "earlier run\n");
  EXPECT_EQ(Read("kelvane-2025-03-07T08-15-02.124.log"), "line 1\n");
  EXPECT_EQ(Read("kelvane.log"), "line 2\n");
  // The new file takes over 0640 from the rotated one, not the 0600 of a file made from nothing.
  EXPECT_EQ(Mode(dir_ + "/kelvane.log"), 0640u);
}

TEST_F(RotatingFile, RotatesBeforeAWriteThatWouldPassTheLimitAndRefusesOversizedWrites) {
  RotatingWriter w(dir_ + "/kelvane.log", Clock(), 10);
  ASSERT_TRUE(w.Write("12345").ok());
  ASSERT_TRUE(w.Write("67890").ok());  // exactly the limit: no rotation
  EXPECT_THAT(Files(), ElementsAre("kelvane.log"));
  // Moves the clock so that the rotated file is named for 09:15, the time of the rotation.
  now_ += hours(1);
  // The file holds 10 bytes and 10 + 1 passes the limit, so it is rotated first and the new file
  // has just "a".
  ASSERT_TRUE(w.Write("a").ok());
  EXPECT_THAT(Files(), ElementsAre("kelvane-2025-03-07T09-15-02.123.log", "kelvane.log"));
  EXPECT_EQ(Read("kelvane.log"), "a");
  // 11 bytes would not fit even into an empty file of 10, so the write is refused and the current
  // file stays as it was.
  base::Status big = w.Write(std::string(11, 'x'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "write length 11 exceeds maximum file size 10");
  EXPECT_EQ(Read("kelvane.log"), "a");
  // An existing file near the limit is rotated at the first write, not appended to.
  RotatingWriter again(dir_ + "/kelvane.log", Clock(), 10);
  now_ += hours(1);
  // The new writer has to count the 1 byte already on disk: 1 + 10 = 11 passes the limit, so the
  // old file is moved away first.
  ASSERT_TRUE(again.Write("0123456789").ok());
  EXPECT_EQ(Read("kelvane.log"), "0123456789");
}

TEST_F(RotatingFile, ConcurrentWritersKeepLinesWhole) {
  // Each line is 41 bytes with its newline, so 99 fit into 4096 bytes. The 800 lines therefore
  // force eight rotations while four threads write.
  RotatingWriter w(dir_ + "/kelvane.log", nullptr, 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(w.Write(std::string(40, static_cast<char>('a' + t)) + "\n").ok());
    });
  }
  for (auto& th : threads) th.join();
  size_t lines = 0;
  for (const std::string& f : Files()) {
    std::istringstream in(Read(f));
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      ASSERT_EQ(line.size(), 40u) << f;
      // A line consists of one repeated letter, so pieces of two threads' lines mixed together
      // show as a wrong length or a second letter.
      ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << f;
    }
  }
  // Summed over all files, 4 x 200 lines: none may be lost or overwritten by a rotation.
  EXPECT_EQ(lines, 800u);
}

TEST_F(RotatingFile, DestinationsCreateTheirDirectories) {
  auto main = NewRotatingWriter(dir_ + "/a/b", Clock());
  ASSERT_TRUE(main.ok()) << main.error().Message();
  EXPECT_EQ((*main)->Path(), dir_ + "/a/b/kelvane.log");
  // The umask 022 takes away write permission for group and others, which 0740 does not grant, so
  // the result is 0740.
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0740u & ~022u);

  std::ofstream(dir_ + "/kelvane_fatal.log") << "from an earlier run\n";
  auto fatal = NewFatalLogWriter(dir_, Clock());
  ASSERT_TRUE(fatal.ok()) << fatal.error().Message();
  EXPECT_THAT(Files(), ElementsAre("a"));  // deleted, and not created again until a fatal line comes
  ASSERT_TRUE((*fatal)->Write("fatal\n").ok());
  EXPECT_EQ(Read("kelvane_fatal.log"), "fatal\n");

  // A plain file where a directory is needed makes both factories fail, whether it is a parent in
  // the path or the path itself.
  std::ofstream(dir_ + "/plainfile") << "x";
  auto notDir = NewFatalLogWriter(dir_ + "/plainfile/sub", Clock());
  ASSERT_FALSE(notDir.ok());
  // Only the start is compared, as the system's own reason follows it.
  EXPECT_THAT(notDir.error().Message(),
              ::testing::StartsWith("failed to create directory: " + dir_ + "/plainfile/sub: "));
  auto notDirMain = NewRotatingWriter(dir_ + "/plainfile", Clock());
  ASSERT_FALSE(notDirMain.ok());
}

}  // namespace
}  // namespace kelvane::logfile::rotating_writer_test
