/*
 * Checks the logger from settings to output: level words, levels per component, the choice of
 * sink, the JSON line format, truncation, the serializers and the values kept in a context. Most
 * tests build a Logger through mustNew with variables taken from a map, so the process's own log
 * settings play no part. A Print that passes the level test goes on to the sink. RecordingSink
 * keeps the calls for inspection, while IOSink formats each one as a line for its writer, here
 * often a StringWriter.
 */
#include "quarn-driver/internal/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quarn-driver/internal/logger/serialize.h"

namespace quarn::internal::logger {
namespace {

using Env = std::map<std::string, std::string>;

// The map is moved into the closure, so the returned Environment owns its variables. A missing
// name gives an empty string, which makes unset and empty look alike.
Environment envOf(Env vars) {
  return [vars = std::move(vars)](std::string_view name) {
    // Env uses the default comparator, which cannot look up a string_view, hence the temporary
    // string.
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Accepts every write in full and counts the calls, so a test can tell one write per line from
// several. It has no lock, so with many threads it relies on the sink to serialize the calls.
class StringWriter final : public base::Writer {
 public:
  base::IOResult Write(std::span<const uint8_t> p) override {
    text.append(reinterpret_cast<const char*>(p.data()), p.size());
    ++writes;
    return {p.size(), nullptr};
  }
  std::string text;
  int writes = 0;
};

struct Recorded {
  int level;
  std::string message;
  KeyValues pairs;
};

// Keeps Info calls whole but flattens an error to "error text|message" and drops its pairs. It
// does no locking, so use it from one thread.
class RecordingSink final : public LogSink {
 public:
  void Error(const base::Error& err, std::string_view message, const KeyValues& pairs) override {
    errors.push_back(err.Message() + "|" + std::string(message));
    (void)pairs;
  }
  void Info(int level, std::string_view message, const KeyValues& pairs) override {
    lines.push_back({level, std::string(message), pairs});
  }
  std::vector<Recorded> lines;
  std::vector<std::string> errors;
};

// A null sink leaves the choice to QUARNDB_LOG_PATH, and a maxLen of 0 means the option is not
// given. Use it only where construction should succeed, since it takes the value right after the
// check; the failure test calls NewWithEnvironment itself.
std::unique_ptr<Logger> mustNew(const Env& env, std::shared_ptr<LogSink> sink = nullptr, uint64_t maxLen = 0,
                                const std::map<int, int>& levels = {}) {
  auto r = NewWithEnvironment(envOf(env), std::move(sink), maxLen, levels);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return std::move(r).value();
}

TEST(DriverLogLevels, ParseLevelMatchesTheTenWordsInAnyCase) {
  // The whole text must match a word, ignoring case. Spaces are not trimmed, and unknown words or
  // numbers such as "warn" and "2" give LevelOff rather than an error.
  struct Case {
    std::string text;
    Level want;
  } cases[] = {
      {"off", LevelOff},       {"OFF", LevelOff},    {"emergency", LevelInfo}, {"Alert", LevelInfo},
      {"critical", LevelInfo}, {"ERROR", LevelInfo}, {"warning", LevelInfo},   {"notice", LevelInfo},
      {"info", LevelInfo},     {"Info", LevelInfo},  {"debug", LevelDebug},    {"DeBuG", LevelDebug},
      {"trace", LevelDebug},   {"", LevelOff},       {" debug", LevelOff},     {"debug ", LevelOff},
      {"verbose", LevelOff},   {"2", LevelOff},      {"warn", LevelOff},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << "'" << c.text << "'";
  EXPECT_EQ(LevelLiteralMap().size(), 10u);
}

TEST(DriverLogLevels, ComponentLevelsFromOptionsAllVariableAndComponentVariables) {
  // For a single component the order is its own option, then QUARNDB_LOG_ALL if not empty, then
  // its own variable, then off. "verbose" is not a level word, yet it is not empty, so it parses
  // to off and still hides QUARNDB_LOG_COMMAND. An option for ComponentAll fills only its own
  // entry and leaves the others to their variables.
  struct Case {
    std::string name;
    Env env;
    std::map<int, int> options;
    std::map<Component, Level> want;
  } cases[] = {
      {"nothing set",
       {},
       {},
       {{ComponentAll, LevelOff},
        {ComponentCommand, LevelOff},
        {ComponentTopology, LevelOff},
        {ComponentServerSelection, LevelOff},
        {ComponentConnection, LevelOff}}},
      {"component variables alone",
       {{"QUARNDB_LOG_COMMAND", "info"}, {"QUARNDB_LOG_CONNECTION", "trace"}, {"QUARNDB_LOG_SERVER_SELECTION", "x"}},
       {},
       {{ComponentAll, LevelOff},
        {ComponentCommand, LevelInfo},
        {ComponentTopology, LevelOff},
        {ComponentServerSelection, LevelOff},
        {ComponentConnection, LevelDebug}}},
      {"the all variable wins over a component's own",
       {{"QUARNDB_LOG_ALL", "Debug"}, {"QUARNDB_LOG_COMMAND", "off"}},
       {},
       {{ComponentAll, LevelDebug},
        {ComponentCommand, LevelDebug},
        {ComponentTopology, LevelDebug},
        {ComponentServerSelection, LevelDebug},
        {ComponentConnection, LevelDebug}}},
      {"an all variable outside the table hides the others",
       {{"QUARNDB_LOG_ALL", "verbose"}, {"QUARNDB_LOG_COMMAND", "debug"}},
       {},
       {{ComponentAll, LevelOff},
        {ComponentCommand, LevelOff},
        {ComponentTopology, LevelOff},
        {ComponentServerSelection, LevelOff},
        {ComponentConnection, LevelOff}}},
      {"options come first",
       {{"QUARNDB_LOG_ALL", "debug"}},
       {{ComponentCommand, LevelInfo}},
       {{ComponentAll, LevelDebug},
        {ComponentCommand, LevelInfo},
        {ComponentTopology, LevelDebug},
        {ComponentServerSelection, LevelDebug},
        {ComponentConnection, LevelDebug}}},
      {"an options entry for all components does not hide component variables",
       {{"QUARNDB_LOG_TOPOLOGY", "info"}},
       {{ComponentAll, LevelDebug}},
       {{ComponentAll, LevelDebug},
        {ComponentCommand, LevelOff},
        {ComponentTopology, LevelInfo},
        {ComponentServerSelection, LevelOff},
        {ComponentConnection, LevelOff}}},
  };
  auto sink = std::make_shared<RecordingSink>();
  for (const auto& c : cases) {
    auto lg = mustNew(c.env, sink, 0, c.options);
    // The whole map is compared, so each of the five components needs an entry even when it is
    // off.
    EXPECT_EQ(lg->ComponentLevels, c.want) << c.name;
  }
}

TEST(DriverLogLevels, PrintTestAcceptsTheComponentOrTheAllEntry) {
  auto sink = std::make_shared<RecordingSink>();
  // Command at info from the options, all components at debug from the environment.
  auto lg = mustNew({{"QUARNDB_LOG_ALL", "debug"}}, sink, 0, {{ComponentCommand, LevelInfo}});
  // The command entry alone stops at info, but the all entry is at debug, and either one is
  // enough.
  EXPECT_TRUE(lg->LevelComponentEnabled(LevelDebug, ComponentCommand));
  auto onlyCommand = mustNew({{"QUARNDB_LOG_COMMAND", "info"}}, sink);
  // Asking for LevelOff gives false even where the component is enabled, so off cannot be used as
  // a message level.
  struct Case {
    Level level;
    Component component;
    bool want;
  } cases[] = {
      {LevelInfo, ComponentCommand, true},     {LevelDebug, ComponentCommand, false},
      {LevelOff, ComponentCommand, false},     {LevelInfo, ComponentTopology, false},
      {LevelInfo, ComponentConnection, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(onlyCommand->LevelComponentEnabled(c.level, c.component), c.want) << c.level << " " << c.component;
  }
  // A Logger made directly has no level entries, and a missing entry counts as disabled even with
  // a sink set.
  Logger empty;
  empty.Sink = sink;
  EXPECT_FALSE(empty.LevelComponentEnabled(LevelInfo, ComponentCommand));

  onlyCommand->Print(LevelInfo, ComponentCommand, "started", {{"a", int64_t{1}}});
  onlyCommand->Print(LevelDebug, ComponentCommand, "hidden", {});
  onlyCommand->Print(LevelInfo, ComponentTopology, "hidden", {});
  lg->Print(LevelDebug, ComponentCommand, "debug line", {});
  // Two of the four calls get through: "started" at the command's own level, and the debug line by
  // way of lg's all entry.
  ASSERT_EQ(sink->lines.size(), 2u);
  // Sinks are given 0 for LevelInfo and 1 for LevelDebug.
  EXPECT_EQ(sink->lines[0].level, 0);
  EXPECT_EQ(sink->lines[0].message, "started");
  EXPECT_EQ(sink->lines[0].pairs, (KeyValues{{"a", int64_t{1}}}));
  EXPECT_EQ(sink->lines[1].level, 1);

  // Error takes neither a level nor a component and goes to the sink.
  lg->Error(base::NewError("boom"), "failed", {});
  EXPECT_EQ(sink->errors, std::vector<std::string>{"boom|failed"});
}

TEST(DriverLogLevels, NothingIsPrintedWhenEverythingIsOff) {
  auto sink = std::make_shared<RecordingSink>();
  auto lg = mustNew({}, sink);
  // The loop relies on the components having consecutive values from ComponentAll to
  // ComponentConnection. A component added after the last one would need a new bound.
  for (int c = ComponentAll; c <= ComponentConnection; ++c) {
    lg->Print(LevelInfo, static_cast<Component>(c), "x", {});
    lg->Print(LevelDebug, static_cast<Component>(c), "x", {});
  }
  EXPECT_TRUE(sink->lines.empty());
}

TEST(DriverLogEnvironment, ComponentVariablesAreDetected) {
  EXPECT_FALSE(EnvHasComponentVariables(envOf({})));
  // The path and the maximum length are not component variables, and a component variable with an
  // empty value counts as unset.
  EXPECT_FALSE(EnvHasComponentVariables(envOf({{"QUARNDB_LOG_PATH", "stdout"}, {"QUARNDB_LOG_COMMAND", ""}})));
  EXPECT_FALSE(EnvHasComponentVariables(envOf({{"QUARNDB_LOG_MAX_DOCUMENT_LENGTH", "5"}})));
  for (const auto& [name, component] : componentEnvVarMap()) {
    // Being set is what counts, not the level: even "off" is detected.
    EXPECT_TRUE(EnvHasComponentVariables(envOf({{name, "off"}}))) << name;
  }
}

TEST(DriverLogEnvironment, MaximumDocumentLength) {
  // A nonzero option wins over the variable. The variable must be plain digits that fit 32 bits:
  // 4294967295 is taken, while 4294967296, "-1" and "+42" fall back to 1000. Zero differs by
  // source: as an option it means not given, as a variable it is a real limit of 0.
  struct Case {
    std::string env;
    uint64_t option;
    uint64_t want;
  } cases[] = {
      {"", 0, 1000},
      {"letters", 0, 1000},
      {"-1", 0, 1000},
      {"4294967296", 0, 1000},
      {"4294967295", 0, 4294967295u},
      {"0", 0, 0},
      {"42", 0, 42},
      {"+42", 0, 1000},
      {"42", 7, 7},
      {"", 5000, 5000},
  };
  for (const auto& c : cases) {
    auto lg = mustNew({{"QUARNDB_LOG_MAX_DOCUMENT_LENGTH", c.env}}, std::make_shared<RecordingSink>(), c.option);
    EXPECT_EQ(lg->MaxDocumentLength, c.want) << "'" << c.env << "' " << c.option;
  }
}

// Declare it before the loggers that write into it, so that it is destroyed, and the directory
// removed, after they are.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/driverlog-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DriverLogSink, PathVariableChoosesTheStream) {
  testing::internal::CaptureStdout();
  // No sink is passed, so the path variable decides. Capturing starts before the logger is built,
  // so nothing it writes is missed.
  auto out = mustNew({{"QUARNDB_LOG_PATH", "STDOUT"}, {"QUARNDB_LOG_COMMAND", "info"}});
  out->Print(LevelInfo, ComponentCommand, "to stdout", {});
  std::string got = testing::internal::GetCapturedStdout();
  EXPECT_NE(got.find("\"message\":\"to stdout\""), std::string::npos) << got;

  // An empty path falls back to stderr, and the stream names match in any letter case.
  for (const std::string path : {"stderr", "", "StdErr"}) {
    testing::internal::CaptureStderr();
    auto err = mustNew({{"QUARNDB_LOG_PATH", path}, {"QUARNDB_LOG_COMMAND", "info"}});
    err->Print(LevelInfo, ComponentCommand, "to stderr", {});
    got = testing::internal::GetCapturedStderr();
    EXPECT_NE(got.find("\"message\":\"to stderr\""), std::string::npos) << "'" << path << "' " << got;
  }
}

TEST(DriverLogSink, PathVariableNamesAFileThatIsAppendedTo) {
  TempDir dir;
  std::string path = dir.path + "/Driver.LOG";  // the file name keeps its letter case
  {
    // The inner scope closes the stream, which puts the first line on disk before a logger opens
    // the file.
    std::ofstream pre(path);
    pre << "earlier\n";
  }
  auto lg = mustNew({{"QUARNDB_LOG_PATH", path}, {"QUARNDB_LOG_TOPOLOGY", "debug"}});
  lg->Print(LevelDebug, ComponentTopology, "one", {});
  // A second logger on the same path must add to the file, not truncate it or overwrite the first
  // logger's line.
  auto second = mustNew({{"QUARNDB_LOG_PATH", path}, {"QUARNDB_LOG_TOPOLOGY", "debug"}});
  second->Print(LevelInfo, ComponentTopology, "two", {});
  EXPECT_TRUE(lg->Close().ok());
  EXPECT_TRUE(lg->Close().ok());  // a second close has nothing left to close
  // Printing after Close is allowed and the line is dropped; the logger on the same path stays
  // usable until its own Close.
  lg->Print(LevelDebug, ComponentTopology, "after close", {});
  EXPECT_TRUE(second->Close().ok());
  std::string text = readFile(path);
  EXPECT_EQ(text.substr(0, 8), "earlier\n");
  EXPECT_NE(text.find("\"message\":\"one\""), std::string::npos);
  EXPECT_NE(text.find("\"message\":\"two\""), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);
  // One newline each for "earlier", "one" and "two".
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);

  // A sink given by the caller is used as it is; no file is opened.
  std::string unused = dir.path + "/unused.log";
  auto given = mustNew({{"QUARNDB_LOG_PATH", unused}}, std::make_shared<RecordingSink>());
  EXPECT_FALSE(std::filesystem::exists(unused));
}

TEST(DriverLogSink, AFileThatCannotBeOpenedFailsNew) {
  TempDir dir;
  // The parent directory does not exist and is not created, so opening the file fails.
  std::string path = dir.path + "/missing/driver.log";
  auto r = NewWithEnvironment(envOf({{"QUARNDB_LOG_PATH", path}}), nullptr, 0, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unable to open log file: open " + path + ": No such file or directory");
  // The outer error adds its prefix to the text and keeps the open error as its single cause.
  ASSERT_EQ(r.error().Unwrap().size(), 1u);
  EXPECT_EQ(r.error().Unwrap()[0].Message(), "open " + path + ": No such file or directory");
}

TEST(DriverLogSink, LinesAreOneJSONObjectWithSortedKeys) {
  auto w = std::make_shared<StringWriter>();
  // A fixed clock makes the timestamp constant, so whole lines can be compared exactly.
  IOSink sink(w, [] { return int64_t{1700000000123456789}; });
  sink.Info(1, "hello <b> & \xe2\x80\xa8 bad\xff",
            {{"zeta", int64_t{-5}},
             {"alpha", uint64_t{18446744073709551615u}},
             {"Beta", true},
             {"num", 1.5},
             {"big", 1e21},
             {"tiny", 1e-7}});
  EXPECT_EQ(w->text,
            "{\"Beta\":true,\"alpha\":18446744073709551615,\"big\":1e+21,"
            "\"message\":\"hello \\u003cb\\u003e \\u0026 \\u2028 bad\\ufffd\",\"num\":1.5,"
            "\"timestamp\":1700000000123456789,\"tiny\":1e-7,\"zeta\":-5}\n");
  // The line and its newline go out in one Write call, which keeps a line whole at the writer.
  EXPECT_EQ(w->writes, 1);

  w->text.clear();
  // The caller's pairs override the built-in message and timestamp instead of adding duplicate
  // keys.
  sink.Info(0, "ignored", {{"message", std::string("replaced")}, {"timestamp", std::string("t")}});
  EXPECT_EQ(w->text, "{\"message\":\"replaced\",\"timestamp\":\"t\"}\n");

  w->text.clear();
  sink.Info(0, "later key wins", {{"k", int64_t{1}}, {"k", int64_t{2}}});
  EXPECT_EQ(w->text, "{\"k\":2,\"message\":\"later key wins\",\"timestamp\":1700000000123456789}\n");

  w->text.clear();
  // NaN has no JSON form, so the whole line is dropped with no partial output, and the next line
  // is unaffected.
  sink.Info(0, "not encodable", {{"bad", std::nan("")}});
  sink.Info(0, "next", {});
  EXPECT_EQ(w->text, "{\"message\":\"next\",\"timestamp\":1700000000123456789}\n");

  w->text.clear();
  sink.Error(base::NewError("dial failed"), "oops", {{"a", std::string("b")}});
  EXPECT_EQ(w->text,
            "{\"a\":\"b\",\"error\":\"dial failed\",\"message\":\"oops\",\"timestamp\":1700000000123456789}\n");
}

TEST(DriverLogSink, LinesFromManyThreadsNeverInterleave) {
  auto w = std::make_shared<StringWriter>();
  auto sink = std::make_shared<IOSink>(w, [] { return int64_t{1}; });
  Logger lg;
  lg.Sink = sink;
  // The all entry alone enables the command lines printed below.
  lg.ComponentLevels = {{ComponentAll, LevelDebug}};
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&lg, t] {
      for (int i = 0; i < kLines; ++i) {
        lg.Print(LevelInfo, ComponentCommand, "m", {{"t", int64_t{t}}, {"pad", std::string(100, 'x')}});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Everything before the thread number is the same in each line, so a single foreign byte in this
  // part shows up as a mismatch.
  std::string want = "\"message\":\"m\",\"pad\":\"" + std::string(100, 'x') + "\",\"t\":";
  std::istringstream in(w->text);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.substr(0, want.size() + 1), "{" + want) << line;
    // The 15 characters are the length of the expected ending, from the comma to the closing
    // brace.
    ASSERT_EQ(line.substr(line.size() - 15), ",\"timestamp\":1}") << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(w->writes, kThreads * kLines);
}

TEST(DriverLogTruncation, CutsAtWidthWithoutSplittingCharacters) {
  const std::string hello = "h\xc3\xa9llo";  // h, é (two bytes), llo
  // The width counts bytes, and the dots are added on top of it. If the last byte within the width
  // is not ASCII, the cut moves back to before that character's lead byte: at width 4, "ab" plus
  // two of the three euro sign bytes becomes "ab...". Text that fits is unchanged, and width 0
  // gives an empty string without dots.
  struct Case {
    std::string text;
    uint64_t width;
    std::string want;
  } cases[] = {
      {"hello", 3, "hel..."},
      {"abc", 3, "abc"},
      {"abc", 4, "abc"},
      {"abcd", 3, "abc..."},
      {hello, 2, "h..."},  // the last kept byte is a lead byte
      {hello, 3, "h..."},  // a character that ends exactly at the cut is dropped as well
      {hello, 4, "h\xc3\xa9l..."},
      {"hello", 0, ""},
      {"", 0, ""},
      {"\xa9\xa9\xa9\xa9", 2, "\xa9\xa9..."},  // no lead byte down to the start: keep width bytes
      {"ab\xe2\x82\xac", 4, "ab..."},          // three-byte character cut in its middle
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.text, c.width), c.want) << c.text << " " << c.width;
  // Empty text becomes "{}" whatever the width, even 0, while other text is truncated as above.
  EXPECT_EQ(FormatMessage("", 0), "{}");
  EXPECT_EQ(FormatMessage("", 5), "{}");
  EXPECT_EQ(FormatMessage("{\"a\": 1}", 0), "");
  EXPECT_EQ(FormatMessage("{\"a\": 1}", 4), "{\"a\"...");
}

TEST(DriverLogSerializers, PairsInTheirOrder) {
  bson::primitive::ObjectID id;
  // Each byte is different, so a swapped or missing byte would change the hex text.
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  const std::string hex = "a0a1a2a3a4a5a6a7a8a9aaab";
  KeyValues extra{{"durationMS", int64_t{7}}};

  // Seven fixed pairs come first, then the caller's extra pairs, then the optional port, server
  // connection id and service id. The port is given as text and logged as an int64.
  Command cmd{3, "find", "db", "Command started", 9, 42, int64_t{77}, "h1", "27017", id};
  EXPECT_EQ(SerializeCommand(cmd, extra), (KeyValues{{"commandName", std::string("find")},
                                                     {"databaseName", std::string("db")},
                                                     {"driverConnectionId", uint64_t{3}},
                                                     {"message", std::string("Command started")},
                                                     {"operationId", int64_t{9}},
                                                     {"requestId", int64_t{42}},
                                                     {"serverHost", std::string("h1")},
                                                     {"durationMS", int64_t{7}},
                                                     {"serverPort", int64_t{27017}},
                                                     {"serverConnectionId", int64_t{77}},
                                                     {"serviceId", hex}}));
  Command bare{3, "find", "db", "m", 0, 1, std::nullopt, "h1", "", std::nullopt};
  // Without a port, server connection id and service id, the seven fixed pairs remain. An
  // operation id of 0 is still written.
  EXPECT_EQ(SerializeCommand(bare, {}).size(), 7u);

  // The port is read as a signed 32-bit number: 2147483647 is kept, and 2147483648 is left out
  // rather than clamped. Signs are accepted here, unlike in the maximum document length.
  struct PortCase {
    std::string port;
    std::optional<int64_t> want;
  } ports[] = {{"27017", 27017}, {"", std::nullopt},         {"abc", std::nullopt},       {"-1", -1},
               {"+5", 5},        {"2147483647", 2147483647}, {"2147483648", std::nullopt}};
  for (const auto& p : ports) {
    KeyValues kv = SerializeConnection({"Connection created", "h", p.port}, {});
    KeyValues want{{"message", std::string("Connection created")}, {"serverHost", std::string("h")}};
    if (p.want) want.Add("serverPort", *p.want);
    EXPECT_EQ(kv, want) << p.port;
  }
  EXPECT_EQ(SerializeConnection({"m", "h", "1"}, extra), (KeyValues{{"message", std::string("m")},
                                                                    {"serverHost", std::string("h")},
                                                                    {"durationMS", int64_t{7}},
                                                                    {"serverPort", int64_t{1}}}));

  Server srv{5, id, "Server heartbeat started", int64_t{8}, "h2", "27018"};
  // Here the extra pairs come last, after the optional ones, unlike in SerializeCommand and
  // SerializeConnection.
  EXPECT_EQ(SerializeServer(srv, extra), (KeyValues{{"driverConnectionId", uint64_t{5}},
                                                    {"message", std::string("Server heartbeat started")},
                                                    {"serverHost", std::string("h2")},
                                                    {"topologyId", hex},
                                                    {"serverConnectionId", int64_t{8}},
                                                    {"serverPort", int64_t{27018}},
                                                    {"durationMS", int64_t{7}}}));

  // The message given to the topology is not among the pairs; only its id and the extras are.
  EXPECT_EQ(SerializeTopology({id, "Starting topology monitoring"}, extra),
            (KeyValues{{"topologyId", hex}, {"durationMS", int64_t{7}}}));

  // The operation id is optional: 0 is a real id and is written, widened to int64, while nullopt
  // leaves the pair out.
  EXPECT_EQ(SerializeServerSelection({"ReadPref", int32_t{0}, "find", "desc"}, extra),
            (KeyValues{{"selector", std::string("ReadPref")},
                       {"operation", std::string("find")},
                       {"topologyDescription", std::string("desc")},
                       {"operationId", int64_t{0}},
                       {"durationMS", int64_t{7}}}));
  EXPECT_EQ(SerializeServerSelection({"s", std::nullopt, "op", "d"}, {}).size(), 3u);
}

TEST(DriverLogContext, OperationNameAndID) {
  base::Context ctx;
  // The second member says whether a value was stored, as an empty name or a 0 alone could not.
  EXPECT_EQ(OperationName(ctx), std::make_pair(std::string(), false));
  EXPECT_EQ(OperationID(ctx), std::make_pair(int32_t{0}, false));
  base::Context named = WithOperationName(ctx, "insert");
  base::Context both = WithOperationID(named, 12);
  EXPECT_EQ(OperationName(both), std::make_pair(std::string("insert"), true));
  EXPECT_EQ(OperationID(both), std::make_pair(int32_t{12}, true));
  // Adding an id returns a new context and leaves the one it was made from unchanged.
  EXPECT_EQ(OperationID(named), std::make_pair(int32_t{0}, false));
  EXPECT_EQ(OperationID(WithOperationID(ctx, 0)), std::make_pair(int32_t{0}, true));
}

}  // namespace
}  // namespace quarn::internal::logger
