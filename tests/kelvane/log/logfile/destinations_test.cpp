/*
 * Checks the writer that copies fatal lines to a second destination, and Rotate, which reaches
 * through such a logger to its main file. Memory writers show which lines arrive on each side and
 * that a failure on one side does not keep the line from the other. The rotation test uses real
 * files in a temporary directory and counts what is left there.
 */
#include "kelvane/log/logfile/destinations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kelvane/log/logfile/rotating_writer.h"

namespace kelvane::logfile {
namespace {

using logger::Level;

class FailingWriter : public logger::LogWriter {
 public:
  base::Status Write(std::string_view) override { return base::NewError("disk full"); }
};

TEST(FatalTee, FatalAndHigherLinesAlsoReachTheFatalFile) {
  auto all = std::make_shared<logger::MemoryWriter>();
  auto fatal = std::make_shared<logger::MemoryWriter>();
  logger::Logger log = NewLoggerWithAdditionalFatalWriter(all, fatal, Level::kDebug);
  log.Info().Msg("info");
  log.WithLevel(Level::kError).Msg("error");
  log.WithLevel(Level::kFatal).Msg("fatal");  // WithLevel does not end the process
  log.WithLevel(Level::kPanic).Msg("panic");
  log.WithLevel(Level::kNoLevel).Msg("nolevel");
  log.WithLevel(Level::kDisabled).Msg("disabled");
  // Six calls give five lines, as a line at kDisabled is written nowhere.
  ASSERT_EQ(all->Lines().size(), 5u);
  auto f = fatal->Lines();
  // Info and error stay out. A line with no level ranks above fatal, so it is copied too.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_NE(f[0].find("\"message\":\"fatal\""), std::string::npos);
  EXPECT_NE(f[1].find("\"message\":\"panic\""), std::string::npos);
  EXPECT_NE(f[2].find("\"message\":\"nolevel\""), std::string::npos);
  EXPECT_EQ(f[0], all->Lines()[2]);  // the very same line
}

TEST(FatalTee, OneFailingDestinationDoesNotStopTheOther) {
  auto good = std::make_shared<logger::MemoryWriter>();
  auto bad = std::make_shared<FailingWriter>();
  // The main destination comes first and the fatal one second. The failure is returned to the
  // caller even though the other side has its line.
  FatalTeeWriter failingMain(bad, good);
  base::Status st = failingMain.WriteLevel(Level::kFatal, "x\n");
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(good->Text(), "x\n");
  FatalTeeWriter failingFatal(good, bad);
  st = failingFatal.WriteLevel(Level::kFatal, "y\n");
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(good->Text(), "x\ny\n");
}

TEST(Rotate, ActsOnTheMainLogFileOnly) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kelvane_rot_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto main = NewRotatingWriter(dir + "/main");
  auto fatal = NewFatalLogWriter(dir + "/fatal");
  ASSERT_TRUE(main.ok() && fatal.ok());
  logger::Logger log = NewLoggerWithAdditionalFatalWriter(*main, *fatal, Level::kDebug);
  // Gives the main file some content to be moved; the fatal line below likewise creates the fatal
  // file, so that one exists to be counted.
  log.Info().Msg("before");
  log.WithLevel(Level::kFatal).Msg("fatal");
  Rotate(log);
  log.Info().Msg("after");
  int mainFiles = 0;
  std::string current;
  for (const char* sub : {"/main", "/fatal"}) {
    // Counts directory entries: the main directory should hold the rotated file and the new one,
    // the fatal directory just its single file.
    std::string cmd = "ls " + dir + sub + " | wc -l";
    FILE* p = ::popen(cmd.c_str(), "r");
    int n = 0;
    ASSERT_EQ(std::fscanf(p, "%d", &n), 1);
    ::pclose(p);
    if (std::string(sub) == "/main")
      mainFiles = n;
    else
      EXPECT_EQ(n, 1) << "the fatal file is not rotated";
  }
  EXPECT_EQ(mainFiles, 2);
  std::ifstream f(dir + "/main/kelvane.log");
  std::stringstream ss;
  ss << f.rdbuf();
  // The new file starts with the line logged after the rotation; "before" went away with the old
  // file.
  EXPECT_NE(ss.str().find("\"message\":\"after\""), std::string::npos);
  EXPECT_EQ(ss.str().find("\"message\":\"before\""), std::string::npos);
  // A logger on any other destination is left alone.
  Rotate(logger::NewLogger(std::make_shared<logger::MemoryWriter>(), Level::kDebug));
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace kelvane::logfile
