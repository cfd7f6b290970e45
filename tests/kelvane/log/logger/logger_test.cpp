/*
 * Pins down the exact text the logger writes and when it writes it. Most tests log through a
 * CapturedLogger, whose fixed clock, UTC zone and masked serverID make whole lines comparable;
 * others share a MemoryWriter directly to look at several lines or loggers. The death tests run
 * the statement in a child process and match its exit status and standard error. Tests that change
 * the time zone or the default facility logger affect the whole process, so they set UTC or put
 * the saved logger back before they end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

#include "base/thread.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/logger.h"
#include "kelvane/log/util/dbtypes/client_type.h"
#include "log_test_util.h"

namespace kelvane::logger {
namespace {

using testing::CapturedLogger;
using testing::kPrefix;

TEST(Logger, WholeLineKeyOrder) {
  CapturedLogger c;
  // The callback gets the inner FacilityLogger and returns a replacement. Fields added this way
  // come after serverID and before componentNames, although the components are added later in the
  // chain.
  Logger log = c.log.WithSubLogger([](FacilityLogger z) { return z.With().Str("kelvaneID", "inst1").Logger(); })
                   .WithComponent("copy")
                   .WithComponent("copier-3");
  // Fields are printed in call order, so n stays between collection and database.
  log.Info().Collection("c").Int("n", 3).Database("db").Msg("hello");
  EXPECT_EQ(c.Line(), std::string(kPrefix) +
                          R"("level":"info","serverID":"SERVERID","kelvaneID":"inst1",)"
                          R"("componentNames":["copy","copier-3"],"collection":"c","n":3,"database":"db",)"
                          R"("message":"hello"})");
  // Line() gives the line without its terminator, so the newline is checked on the raw text.
  EXPECT_EQ(c.writer->Text().back(), '\n');
}

TEST(Logger, Levels) {
  // A begin function is stored instead of an event because each case needs a logger of its own.
  struct Case {
    const char* name;
    std::function<Event(const Logger&)> begin;
    const char* want;  // after the time member; empty means no line
  } cases[] = {
      {"trace", [](const Logger& l) { return l.Trace(); }, R"("level":"trace","serverID":"SERVERID"})"},
      {"debug", [](const Logger& l) { return l.Debug(); }, R"("level":"debug","serverID":"SERVERID"})"},
      {"info", [](const Logger& l) { return l.Info(); }, R"("level":"info","serverID":"SERVERID"})"},
      {"warn", [](const Logger& l) { return l.Warn(); }, R"("level":"warn","serverID":"SERVERID"})"},
      {"error", [](const Logger& l) { return l.WithLevel(Level::kError); },
       R"("level":"error","serverID":"SERVERID"})"},
      {"panic", [](const Logger& l) { return l.WithLevel(Level::kPanic); },
       R"("level":"panic","serverID":"SERVERID"})"},
      {"nolevel", [](const Logger& l) { return l.WithLevel(Level::kNoLevel); }, R"("serverID":"SERVERID"})"},
      {"disabled", [](const Logger& l) { return l.WithLevel(Level::kDisabled); }, ""},
  };
  // A new logger per case keeps Line() to at most one line. For kDisabled nothing is written and
  // Line() is empty, which equals the empty want; kNoLevel does write a line, but without a level
  // member.
  for (const Case& tc : cases) {
    CapturedLogger c;
    tc.begin(c.log).Send();
    std::string want = *tc.want ? std::string(kPrefix) + tc.want : "";
    EXPECT_EQ(c.Line(), want) << tc.name;
  }
}

TEST(Logger, MinimumLevelFilters) {
  CapturedLogger c(Level::kWarn);
  // A filtered event reports itself as not enabled, yet the calls chained on it below remain valid
  // and do nothing.
  EXPECT_FALSE(c.log.Info().Enabled());
  c.log.Debug().Str("a", "b").Msg("dropped");
  c.log.Info().Msg("dropped");
  c.log.Warn().Msg("kept");
  c.log.WithLevel(Level::kError).Msg("kept too");
  auto lines = c.writer->Lines();
  // Stops the test here if the count is wrong, since the next checks index into lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("message":"kept")"));
  EXPECT_EQ(c.log.GetLevel(), Level::kWarn);

  // kNoLevel ranks above kPanic, so the panic line is dropped and "y" passes. Line() would return
  // an empty string for two lines, so the comparison also proves the drop.
  CapturedLogger noLevelOnly(Level::kNoLevel);
  noLevelOnly.log.WithLevel(Level::kPanic).Msg("x");
  noLevelOnly.log.WithLevel(Level::kNoLevel).Msg("y");
  EXPECT_EQ(noLevelOnly.Line(), std::string(kPrefix) + R"("serverID":"SERVERID","message":"y"})");
}

TEST(Logger, EmptyMessageAndSendOmitMessage) {
  CapturedLogger c;
  c.log.Info().Str("k", "v").Msg("");
  // Send() and Msg("") must give the same line, with no message member at all, not an empty one.
  c.log.Info().Str("k", "v").Send();
  auto lines = c.writer->Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(testing::NormaliseServerID(l), std::string(kPrefix) + R"("level":"info","serverID":"SERVERID","k":"v"})");
  }
}

TEST(Logger, Components) {
  CapturedLogger c;
  // Each With call returns a new logger. The three built here have the lists A, then A B, then A B
  // A.
  Logger a = c.log.WithComponent("A");
  Logger ab = a.WithComponent("B");
  Logger aba = ab.WithComponent("A");
  EXPECT_EQ(ab.Components(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(a.Components(), (std::vector<std::string>{"A"}));  // the parent never changes
  // Removal takes out every match, not just the last one: A B A becomes B.
  EXPECT_EQ(aba.WithoutComponent("A").Components(), (std::vector<std::string>{"B"}));
  EXPECT_EQ(aba.Components().size(), 3u);

  c.log.Info().Send();
  ab.Info().Send();
  // Removing the last name drops the whole componentNames member; an empty array is not written.
  aba.WithoutComponent("A").WithoutComponent("B").Info().Send();
  auto lines = c.writer->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("componentNames")));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("componentNames":["A","B"]})"));
  EXPECT_THAT(lines[2], ::testing::Not(::testing::HasSubstr("componentNames")));
}

// Skips the 12 characters of the key, colon and opening quote, then takes the 8 hex digits. A line
// without the key gives an empty string.
std::string ServerID(const std::string& line) {
  auto at = line.find("\"serverID\":\"");
  return at == std::string::npos ? "" : line.substr(at + 12, 8);
}

TEST(Logger, ServerIDPerConstructorCall) {
  auto w = std::make_shared<MemoryWriter>();
  // Both loggers write to one writer, so the lines are stored in the order of the calls below.
  Logger one = NewLogger(w, Level::kInfo);
  Logger two = NewLogger(w, Level::kInfo);
  one.Info().Send();
  two.Info().Send();
  // Loggers derived from one keep its serverID, with an added component as well as with a changed
  // sub-logger. Only another NewLogger call brings a new ID.
  one.WithComponent("x").Info().Send();
  one.WithSubLogger([](FacilityLogger z) { return z.With().Str("kelvaneID", "").Logger(); }).Info().Send();
  auto lines = w->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(ServerID(lines[0]).size(), 8u);
  EXPECT_NE(ServerID(lines[0]), ServerID(lines[1]));
  EXPECT_EQ(ServerID(lines[0]), ServerID(lines[2]));
  EXPECT_EQ(ServerID(lines[0]), ServerID(lines[3]));
  // An empty string is still a value, so the member is written.
  EXPECT_THAT(lines[3], ::testing::HasSubstr(R"("kelvaneID":"")"));
}

// Writes members without braces of its own. Object() and Partition() wrap them in an object, while
// EmbedObject() and UUIDEntry() place them directly in the line.
struct Part : LogObject {
  void MarshalLogObject(Event& e) const override { e.Str("lo", "a").Int("n", 1); }
};
// Mixes element types on purpose: the result is ["k1",2,{"lo":"a","n":1},false].
struct Keys : LogArray {
  void MarshalLogArray(Array& a) const override { a.Str("k1").Int64(2).Object(Part()).Bool(false); }
};
// Has no base class. A String() method is enough for CollectionUUID, Stringer and Any to print it
// as text.
struct Named {
  std::string String() const { return "named"; }
};

// Each case fills one info event, and the members it adds are compared as exact text. Null
// pointers differ by method: UUIDEntry(nullptr) adds nothing, while Stringer with a null pointer
// writes null under its key.
TEST(Logger, TypedFields) {
  using Fill = std::function<void(Event&)>;
  const auto t = testing::FixedTime();
  const Part part;
  const Keys keys;
  const Named named;
  struct Case {
    const char* name;
    Fill fill;
    const char* want;
  } cases[] = {
      {"clientType", [](Event& e) { e.ClientType(util::dbtypes::Destination); }, R"("clientType":"destination")"},
      {"same db", [](Event& e) { e.SourceAndDestinationDatabase("d", "d"); }, R"("database":"d")"},
      {"remapped db", [](Event& e) { e.SourceAndDestinationDatabase("s", "d"); },
       R"("remapSourceDatabase":"s","remapDestinationDatabase":"d")"},
      {"collection uuid", [&](Event& e) { e.CollectionUUID(named); }, R"("collectionUUID":"named")"},
      {"index", [](Event& e) { e.IndexName("i_1"); }, R"("indexName":"i_1")"},
      {"partition", [&](Event& e) { e.Partition(part); }, R"("partition":{"lo":"a","n":1})"},
      {"embed", [&](Event& e) { e.EmbedObject(part).UUIDEntry(&part).UUIDEntry(nullptr); },
       R"("lo":"a","n":1,"lo":"a","n":1)"},
      {"object", [&](Event& e) { e.Object("o", part); }, R"("o":{"lo":"a","n":1})"},
      {"dict", [](Event& e) { e.Dict("d", [](Event& d) { d.Str("x", "y").Dict("in", [](Event&) {}); }); },
       R"("d":{"x":"y","in":{}})"},
      {"array", [&](Event& e) { e.IgnoredDuplicateKeys(keys); },
       R"("ignoredDuplicateKeys":["k1",2,{"lo":"a","n":1},false])"},
      {"driver log", [](Event& e) { e.IsDriverLog(); }, R"("isDriverLog":true)"},
      {"escapes", [](Event& e) { e.Str("s", std::string("q\"b\\n\n\t\x01\x7f\xff\xc3\xa9", 12)); },
       R"("s":"q\"b\\n\n\t\u0001)"
       "\x7f"
       R"(\ufffdé")"},
      {"key escapes", [](Event& e) { e.Bool("a\"b", true); }, R"("a\"b":true)"},
      {"numbers",
       [](Event& e) {
         // The limits show that no value passes through a narrower type or a double, which could
         // not hold the largest uint64 exactly. The int32 minimum is written as a subtraction
         // because 2147483648 does not fit in an int.
         e.Int("i", -5)
             .Int32("i32", -2147483647 - 1)
             .Int64("i64", std::numeric_limits<int64_t>::min())
             .Uint("u", 7)
             .Uint32("u32", 4294967295u)
             .Uint64("u64", std::numeric_limits<uint64_t>::max());
       },
       R"("i":-5,"i32":-2147483648,"i64":-9223372036854775808,"u":7,"u32":4294967295,"u64":18446744073709551615)"},
      {"floats",
       [](Event& e) {
         // JSON has no numbers for NaN and infinity, so they are written as quoted strings. 0.1
         // must come out short, without the digits of its binary approximation.
         e.Float64("a", 1.5)
             .Float64("b", 1e21)
             .Float64("c", std::numeric_limits<double>::quiet_NaN())
             .Float64("d", -std::numeric_limits<double>::infinity())
             .Float64("e", 0.1);
       },
       R"("a":1.5,"b":1e+21,"c":"NaN","d":"-Inf","e":0.1)"},
      {"lists",
       [](Event& e) {
         // An empty list is written as [], so its key is kept.
         e.Strs("s", {"a", "b"}).Ints("i", {1, -2}).Strs("none", {});
       },
       R"("s":["a","b"],"i":[1,-2],"none":[])"},
      {"bytes raw", [](Event& e) { e.Bytes("b", "ab").RawJSON("r", R"({"x":[1]})"); }, R"("b":"ab","r":{"x":[1]})"},
      {"time", [&](Event& e) { e.Time("at", t); }, R"("at":"2025-03-07T08:15:02.000431Z")"},
      {"stringer", [&](Event& e) { e.Stringer("n", named).Stringer("p", static_cast<const Named*>(nullptr)); },
       R"("n":"named","p":null)"},
      {"any",
       [&](Event& e) {
         // Any chooses the form from the type: an empty optional gives null, a LogObject an
         // object, a type with String() its text, and an error an object with its message. The map
         // prints a before b because std::map is ordered by key.
         std::map<std::string, int> m{{"b", 2}, {"a", 1}};
         std::optional<int> none;
         e.Any("m", m)
             .Any("v", std::vector<double>{0.5})
             .Any("o", none)
             .Any("obj", part)
             .Interface("s", "txt")
             .Any("n", named)
             .Any("e", base::NewError("bad"));
       },
       R"("m":{"a":1,"b":2},"v":[0.5],"o":null,"obj":{"lo":"a","n":1},"s":"txt","n":"named","e":{"message":"bad"})"},
      {"duplicate keys stay", [](Event& e) { e.Str("k", "1").Str("k", "2"); }, R"("k":"1","k":"2")"},
  };
  for (const Case& tc : cases) {
    CapturedLogger c;
    // The event is kept in a variable so that fill can add to it by reference before it is sent.
    Event ev = c.log.Info();
    tc.fill(ev);
    ev.Send();
    EXPECT_EQ(c.Line(), std::string(kPrefix) + R"("level":"info","serverID":"SERVERID",)" + tc.want + "}") << tc.name;
  }
}

TEST(Logger, MsgfFormats) {
  CapturedLogger c;
  // The arguments replace the braces in order, and 1.5 is printed without trailing zeros.
  c.log.Warn().Msgf("{} of {} took {}", 3, "x", 1.5);
  EXPECT_EQ(c.Line(), std::string(kPrefix) + R"("level":"warn","serverID":"SERVERID","message":"3 of x took 1.5"})");
}

TEST(Logger, TimeText) {
  using namespace std::chrono;
  // The offset is in seconds east of UTC. With -34200, which is nine and a half hours west, 08:15
  // becomes 22:45 on the day before. One microsecond before the epoch must round down to
  // 23:59:59.999999, and a whole second still gets six decimals.
  struct Case {
    system_clock::time_point t;
    long offset;
    const char* want;
  } cases[] = {
      {testing::FixedTime(), 0, "2025-03-07T08:15:02.000431Z"},
      {testing::FixedTime(), 3600, "2025-03-07T09:15:02.000431+01:00"},
      {testing::FixedTime(), -(9 * 3600 + 30 * 60), "2025-03-06T22:45:02.000431-09:30"},
      {system_clock::time_point(microseconds(-1)), 0, "1969-12-31T23:59:59.999999Z"},
      {system_clock::time_point(seconds(951782400)), 0, "2000-02-29T00:00:00.000000Z"},
  };
  for (const Case& tc : cases) {
    std::string out;
    // The function appends to the string, so out is declared anew for each case.
    AppendLogTime(&out, tc.t, tc.offset);
    EXPECT_EQ(out, tc.want);
  }
  // The process's zone: POSIX "XYZ-1" is one hour east of UTC.
  setenv("TZ", "XYZ-1", 1);  // NOLINT(concurrency-mt-unsafe): the test runs no other thread
  // Makes the C library read the changed TZ variable.
  tzset();
  std::string local;
  AppendLocalLogTime(&local, testing::FixedTime());
  EXPECT_EQ(local, "2025-03-07T09:15:02.000431+01:00");
  // The zone belongs to the whole process, so it is set back to UTC for whatever runs next.
  testing::UseUTC();
}

TEST(Logger, TimeIsTakenWhenTheEntryBegins) {
  // Shared with the clock's lambda, so the test can move the time after the logger has been built.
  auto now = std::make_shared<std::chrono::system_clock::time_point>(testing::FixedTime());
  testing::UseUTC();
  auto w = std::make_shared<MemoryWriter>();
  Logger log = NewLogger(w, Level::kInfo).WithClock([now] { return *now; });
  // The clock is read here. Five seconds are then added before Msg, so a time taken at writing
  // would show :07 where kPrefix has :02.
  Event ev = log.Info();
  *now += std::chrono::seconds(5);
  ev.Msg("m");
  EXPECT_THAT(w->Text(), ::testing::StartsWith(kPrefix));
}

// Fails on each write, which forces the logger onto its error path.
struct FailingWriter : LogWriter {
  base::Status Write(std::string_view) override { return base::NewError("disk full"); }
};

TEST(Logger, WriteFailureIsReportedOnStandardErrorAndLoggingGoesOn) {
  Logger log = NewLogger(std::make_shared<FailingWriter>(), Level::kInfo);
  ::testing::internal::CaptureStderr();
  // Both messages must show up on standard error, along with the reason. That proves the lines are
  // not lost and that the first failure does not switch logging off.
  log.Info().Msg("first");
  log.Info().Msg("second");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("disk full"));
  EXPECT_THAT(err, ::testing::HasSubstr(R"("message":"first")"));
  EXPECT_THAT(err, ::testing::HasSubstr(R"("message":"second")"));
}

TEST(Logger, NilWriterAndNilLoggerDiscard) {
  // A null writer is accepted even at the lowest level; lines are dropped.
  Logger discard = NewLogger(nullptr, Level::kTrace);
  discard.Info().Str("a", "b").Msg("nothing");  // must not crash
  // A default-constructed logger can be called too. It counts as nil and reports kDisabled as its
  // level.
  Logger nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(nil.Info().Enabled());
  EXPECT_EQ(nil.GetLevel(), Level::kDisabled);
}

TEST(Logger, SameLoggerComparesEqual) {
  CapturedLogger c;
  // A copy equals its source, but a logger derived with a component does not.
  Logger copy = c.log;
  EXPECT_TRUE(copy == c.log);
  EXPECT_FALSE(c.log.WithComponent("x") == c.log);
}

TEST(Logger, DefaultFacilityLoggerPutsTimeLast) {
  testing::UseUTC();
  auto w = std::make_shared<MemoryWriter>();
  // Saved first because the default is shared by the whole process and has to be put back.
  FacilityLogger saved = DefaultFacilityLogger();
  // With this setting the time follows the fields, but the message still comes after it.
  SetDefaultFacilityLogger(FacilityLogger(w, Level::kTrace).WithTimeLast().WithClock(testing::FixedTime));
  DefaultFacilityLogger().Info().Str("k", "v").Msg("m");
  // Put back before the check, so the default is restored whatever the comparison gives.
  SetDefaultFacilityLogger(saved);
  // A bare FacilityLogger writes no serverID. Text() includes the newline, so it is part of the
  // expected value.
  EXPECT_EQ(w->Text(), R"({"level":"info","k":"v","time":"2025-03-07T08:15:02.000431Z","message":"m"})"
                       "\n");
}

TEST(Logger, CustomFatalActionRunsAfterTheLine) {
  CapturedLogger c;
  std::string gotMessage;
  size_t linesAtAction = 0;
  // The given function takes the place of ending the process. It records how many lines exist when
  // it runs: a count of 1 shows that the line was written first.
  Logger log = c.log.FatalFunc([&](std::string_view m) {
    gotMessage = m;
    linesAtAction = c.writer->Lines().size();
  });
  // Control comes back here after the action, so the checks below can run in the same process.
  log.Fatal().Msg("going down");
  EXPECT_EQ(gotMessage, "going down");
  EXPECT_EQ(linesAtAction, 1u);
  EXPECT_EQ(c.Line(), std::string(kPrefix) + R"("level":"fatal","serverID":"SERVERID","message":"going down"})");
}

TEST(LoggerDeathTest, FatalEndsTheProcessWithStatusOneAfterWriting) {
  // In this style the child runs the test binary afresh instead of continuing from a plain fork,
  // which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The regex is matched against the child's standard error, where the default writer's line must
  // appear. If Fatal returned, the statement would finish without exiting and the test would fail.
  EXPECT_EXIT(
      {
        Logger log = NewLogger(DefaultLogWriter(), Level::kInfo);
        log.Fatal().Str("why", "broken").Msg("bye");
        std::fprintf(stderr, "still running\n");
      },
      ::testing::ExitedWithCode(1),
      R"(\{"time":"[^"]+","level":"fatal","serverID":"[0-9a-f]{8}","why":"broken","message":"bye"\})");
}

TEST(LoggerDeathTest, AnExceptionEscapingAThreadIsAFatalLineOfTheDefaultLogger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The line has its time after the fields and no serverID, the shape of the default facility
  // logger, not of a Logger. Join keeps the child waiting for the thread, whose uncaught exception
  // ends the process with status 1.
  EXPECT_EXIT(
      {
        SetupLogging();
        base::Thread t("log-test", [] { throw std::runtime_error("kaput"); });
        t.Join();
      },
      ::testing::ExitedWithCode(1),
      R"(\{"level":"fatal","thread":"log-test","error":"kaput","time":"[^"]+","message":"A thread ended with an uncaught exception\."\})");
}

// Fatal() writes its line even when the minimum level is above fatal. Only kDisabled silences it,
// and the process still ends with status 1.
TEST(LoggerDeathTest, FatalBelowMinimumLevelIsStillWrittenUnlessDisabled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    Level level;
    const char* output;
  } cases[] = {
      {Level::kPanic, R"(\{"time":"[^"]+","level":"fatal","serverID":"[0-9a-f]{8}","why":"x","message":"bye"\})"},
      {Level::kNoLevel, R"(\{"time":"[^"]+","level":"fatal","serverID":"[0-9a-f]{8}","why":"x","message":"bye"\})"},
      {Level::kDisabled, "^$"},
  };
  for (const auto& c : cases) {
    // For kDisabled the pattern ^$ demands empty output, so the fallback text must not appear
    // either.
    EXPECT_EXIT(
        {
          Logger log = NewLogger(DefaultLogWriter(), c.level);
          log.Fatal().Str("why", "x").Msg("bye");
          std::fprintf(stderr, "still running\n");
        },
        ::testing::ExitedWithCode(1), c.output);
  }
  // Lines that do not end the process keep the minimum level.
  CapturedLogger panicOnly(Level::kPanic);
  // WithLevel(kFatal) is filtered like other levels: fatal ranks below panic, so neither this line
  // nor the warning is written.
  panicOnly.log.WithLevel(Level::kFatal).Msg("x");
  panicOnly.log.Warn().Msg("y");
  EXPECT_TRUE(panicOnly.writer->Lines().empty());
}

TEST(Logger, WithLevelFatalDoesNotExit) {
  CapturedLogger c;
  // Only Fatal() ends the process. WithLevel sets just the level text, so the test goes on and can
  // read the line.
  c.log.WithLevel(Level::kFatal).Msg("logged only");
  EXPECT_EQ(c.Line(), std::string(kPrefix) + R"("level":"fatal","serverID":"SERVERID","message":"logged only"})");
}

}  // namespace
}  // namespace kelvane::logger
