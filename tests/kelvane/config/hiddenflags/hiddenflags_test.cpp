/*
 * Drives the hidden flags from command-line text to the finished record. Arguments run through the
 * real flag list and its validators, a successful run hands back a copy of the parsed context, and
 * NewHiddenFlagValues builds the record from it. Errors therefore come from two stages: a
 * validator refuses a single flag before the action runs, while the load level and the rules
 * between the parallelism flags are checked only when the record is built. The last test reads the
 * record through its field table, so that a flag cannot be added without showing there.
 */
#include "kelvane/config/hiddenflags/hiddenflags.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <type_traits>
#include <variant>

#include "kelvane/config/hiddenflags/log_level.h"
#include "kelvane/config/options/options.h"

namespace kelvane::hiddenflags {
namespace {

using ::testing::HasSubstr;

// Runs the whole flag list over the arguments up to (not including) the action; returns the validators'
// error, or the context.
struct RunOutcome {
  // The result of the whole run; after a validator's refusal it holds that validator's message.
  base::Status status;
  // Filled by the action, so it stays empty when the run stops earlier. Check status before
  // dereferencing it.
  std::optional<cli::Context> ctx;
};

// Uses the full option list, not just the hidden flags, because the hidden ones are checked
// together with visible ones such as loadLevel. Output goes to a local stream, which keeps any
// usage text out of the test log.
RunOutcome RunFlags(std::vector<std::string> args) {
  cli::App app;
  app.flags = options::GetFlags();
  std::ostringstream out;
  app.out = &out;
  RunOutcome r;
  app.action = [&](const cli::Context& ctx) -> base::Status {
    // The action gets the context only by reference, so it is copied out for use after the run.
    r.ctx.emplace(ctx);
    return nullptr;
  };
  // The parser expects the program name as the first argument, as in argv; callers pass only the
  // flags.
  args.insert(args.begin(), "kelvane");
  r.status = app.Run(args);
  return r;
}

TEST(HiddenFlags, AreHiddenAndInOrder) {
  auto flags = HiddenFlagCLIDefinitions();
  ASSERT_EQ(flags.size(), 29u);
  EXPECT_EQ(flags.front().name, "numParallelPartitions");
  // The position matters as well as the name: orchestrator has to stand before
  // acceptRemoteAPIRequest, whose check depends on it, because the validators run in list order.
  EXPECT_EQ(flags[6].name, "orchestrator");
  EXPECT_EQ(flags.back().name, "disableVerification");
  for (const auto& f : flags) EXPECT_TRUE(f.hidden) << f.name;
}

// The numeric cases sit just outside a limit where there is one, such as 1 and 6001 for the range
// 2 to 6000, so a limit that moves by one is noticed. VantorLiveMigrate with a capital V shows
// that the orchestrator name is case-sensitive.
TEST(HiddenFlags, ValidatorsRefuseWithTheirMessages) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--numParallelPartitions", "0"}, "numParallelPartitions must be positive, got 0"},
      {{"--partitionCursorBatchSize", "-3"}, "partitionCursorBatchSize must be positive, got -3"},
      {{"--kelvaneSleepBeforeInitMS", "-1"}, "kelvaneSleepBeforeInitMS must be non-negative, got -1"},
      {{"--verifierMemoryRateGBPerMillionDocs", "-0.25"},
       "verifierMemoryRateGBPerMillionDocs must be non-negative, got -0.25"},
      {{"--transactionLifetimeLimitSeconds", "1"}, "transactionLifetimeLimitSeconds must be within 2 and 6000, got 1"},
      {{"--transactionLifetimeLimitSeconds", "6001"},
       "transactionLifetimeLimitSeconds must be within 2 and 6000, got 6001"},
      {{"--docBufferFlushBytes", "16777217"}, "docBufferFlushBytes must be within 1 and 16777216, got 16777217"},
      {{"--crudEventBatchFlushIntervalMS", "24"}, "crudEventBatchFlushIntervalMS must be within 25 and 5000, got 24"},
      {{"--verifierNumInitialHashers", "0"}, "verifierNumInitialHashers must be within 1 and 64, got 0"},
      {{"--orchestrator", "VantorLiveMigrate"},
       "invalid orchestrator option: VantorLiveMigrate (use one of: vantorLiveMigrate)"},
      {{"--acceptRemoteAPIRequest"}, "--acceptRemoteAPIRequest is only available in Vantor Live Migrate"},
      // The orchestrator is checked first (list order), so its error wins.
      {{"--acceptRemoteAPIRequest", "--orchestrator", "other"}, "invalid orchestrator option: other"},
      {{"--verifierVerbosity", "verbose"}, "invalid verifierVerbosity: "},
  };
  for (const auto& [args, want] : cases) {
    RunOutcome r = RunFlags(args);
    ASSERT_FALSE(r.status.ok()) << want;
    // Only the start is compared, since some expected texts stop early: the one for
    // verifierVerbosity ends before the detail about the bad value.
    EXPECT_THAT(r.status.error().Message(), ::testing::StartsWith(want));
    // An empty context proves that the refusal came before the action was reached.
    EXPECT_FALSE(r.ctx.has_value());
  }
}

// The counterpart of the refusals above: 2, 6000, 16777216 and a sleep of 0 are the last accepted
// values next to 1, 6001, 16777217 and -1. An explicit false for acceptRemoteAPIRequest passes
// without an orchestrator, so only turning it on asks for one.
TEST(HiddenFlags, ValidatorsAcceptBoundsAndSkipDefaults) {
  const std::vector<std::string> cases[] = {
      {},  // verifierNumInitialHashers keeps its default 0 although 0 is out of its range
      {"--transactionLifetimeLimitSeconds", "2"},
      {"--transactionLifetimeLimitSeconds", "6000"},
      {"--docBufferFlushBytes", "16777216"},
      {"--acceptRemoteAPIRequest=false"},
      {"--acceptRemoteAPIRequest", "--orchestrator", "vantorLiveMigrate"},
      {"--verifierVerbosity", "WARN"},
      {"--verifierVerbosity", "-5"},
      {"--verifierVerbosity", ""},
      {"--verifierMemoryRateGBPerMillionDocs", "nan"},
      {"--kelvaneSleepBeforeInitMS", "0"},
  };
  for (const auto& args : cases) {
    RunOutcome r = RunFlags(args);
    // The empty case has no first argument to print, hence the check before front().
    EXPECT_TRUE(r.status.ok()) << (args.empty() ? "" : args.front()) << ": " << r.status.error().Message();
  }
}

// Names are read in any letter case, and the empty text has a level of its own, 6, between panic
// and disabled. Numbers are taken as they are, even where no name exists for them, from -128 to
// 127.
TEST(LogLevelText, ParsesNamesNumbersAndEmpty) {
  const std::pair<std::string, int> good[] = {{"trace", -1},   {"DEBUG", 0},   {"Info", 1},  {"warn", 2},
                                              {"error", 3},    {"FATAL", 4},   {"panic", 5}, {"", 6},
                                              {"disabled", 7}, {"-128", -128}, {"127", 127}};
  for (const auto& [text, level] : good) {
    auto r = ParseLogLevelText(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, level) << text;
  }
  // 128 and -129 are the first values outside the signed 8-bit range. The rest show that there is
  // no trimming of spaces, no fractions and no longer spelling of warn.
  for (const char* bad : {"verbose", "128", "-129", "1.5", " info", "warning"}) {
    EXPECT_FALSE(ParseLogLevelText(bad).ok()) << bad;
  }
}

// One set of arguments with either the numbers the record must hold or the error that building it
// must give.
struct LoadCase {
  std::vector<std::string> args;
  // An explicitLevel of 0 means that no load level was given, even though the flag has a default
  // of 3. In error cases all four numbers are fillers that are not compared.
  int64_t partitions, perPartition, appliers, explicitLevel;
  std::string err;  // non-empty: the expected error
};

// Without a load level, inserters per partition is the total divided by the partitions: 16 / 4 = 4
// by default, 16 / 8 = 2 with 8 partitions, and 512 / 8 = 64 at the upper limit. With 5 partitions
// 16 does not divide evenly, so the record is refused. A given load level sets all three numbers
// itself, for example 2, 2 and 48 for level 2.
TEST(LoadLevels, ExpandAndCheckTheParallelismNumbers) {
  // Some cases also fix the order of the checks. With a load level beside three conflicting flags,
  // the error names numParallelPartitions although it comes last in the arguments. With 2
  // inserters for 4 partitions, both the minimum and the multiple rule are broken, and the minimum
  // is reported.
  const LoadCase cases[] = {
      {{}, 4, 4, 128, 0, ""},
      {{"--loadLevel", "1"}, 1, 1, 8, 1, ""},
      {{"--loadLevel", "2"}, 2, 2, 48, 2, ""},
      {{"--loadLevel", "4"}, 8, 8, 256, 4, ""},
      {{"--loadLevel", "0"}, 0, 0, 0, 0, "loadLevel must be an integer between 1 and 4 (inclusive)"},
      {{"--loadLevel", "5"}, 0, 0, 0, 0, "loadLevel must be an integer between 1 and 4 (inclusive)"},
      {{"--loadLevel", "2", "--numEventApplierThreads", "10"},
       0,
       0,
       0,
       0,
       "--loadLevel and --numEventApplierThreads cannot be provided together"},
      {{"--loadLevel", "2", "--numEventApplierThreads", "10", "--numTotalInserters", "4", "--numParallelPartitions",
        "2"},
       0,
       0,
       0,
       0,
       "--loadLevel and --numParallelPartitions cannot be provided together"},
      {{"--numParallelPartitions", "5"}, 0, 0, 0, 0, "numTotalInserters must be a multiple of numParallelPartitions"},
      {{"--numParallelPartitions", "8"}, 8, 2, 128, 0, ""},
      {{"--numTotalInserters", "513", "--numParallelPartitions", "1"},
       0,
       0,
       0,
       0,
       "numTotalInserters cannot be greater than 512"},
      {{"--numTotalInserters", "2", "--numParallelPartitions", "4"},
       0,
       0,
       0,
       0,
       "numTotalInserters cannot be less than numParallelPartitions"},
      {{"--numTotalInserters", "512", "--numParallelPartitions", "8"}, 8, 64, 128, 0, ""},
      {{"--numEventApplierThreads", "3"}, 4, 4, 3, 0, ""},
  };
  for (const auto& c : cases) {
    RunOutcome r = RunFlags(c.args);
    // Even the cases with an expected error must pass here: these rules span several flags and are
    // not the validators' work.
    ASSERT_TRUE(r.status.ok()) << r.status.error().Message();
    auto v = NewHiddenFlagValues(*r.ctx);
    // Reading the second argument relies on each non-empty case having at least a flag and its
    // value.
    std::string label = c.args.empty() ? "(none)" : c.args.front() + " " + c.args[1];
    if (!c.err.empty()) {
      ASSERT_FALSE(v.ok()) << label;
      EXPECT_EQ(v.error().Message(), c.err) << label;
      continue;
    }
    ASSERT_TRUE(v.ok()) << label << ": " << v.error().Message();
    EXPECT_EQ((*v)->NumParallelPartitions, c.partitions) << label;
    EXPECT_EQ((*v)->NumInsertersPerPartition, c.perPartition) << label;
    EXPECT_EQ((*v)->NumEventApplierThreads, c.appliers) << label;
    EXPECT_EQ((*v)->ExplicitLoadLevelValue, c.explicitLevel) << label;
    // The level and the question whether one was given must agree, with 0 standing for not given.
    EXPECT_EQ((*v)->HasExplicitLoadLevel(), c.explicitLevel != 0) << label;
  }
}

// The flags carry plain integers in the unit of their name or usage text, while the record holds
// durations, so each conversion is checked with a value that a wrong unit would change.
TEST(HiddenFlagValues, ConvertsDurationsAndCopiesEveryField) {
  // The delay is in seconds, so the largest int64 would have to be multiplied by a billion to
  // become nanoseconds, which does not fit.
  RunOutcome r = RunFlags({"--crudEventBatchFlushIntervalMS",
                           "250",
                           "--slowOperationWarningThresholdSeconds",
                           "9",
                           "--kelvaneSleepBeforeInitMS",
                           "1500",
                           "--syncStartDelay",
                           "9223372036854775807",
                           "--partitionCursorBatchSize",
                           "77",
                           "--fatalLogPath",
                           "/x",
                           "--skipSrcAndDstVersionsCheck",
                           "--verifierV2Test",
                           "--verifierVerbosity",
                           "info",
                           "--baseMemoryRequirementGB",
                           "3",
                           "--verifierMemoryRateGBPerMillionDocs",
                           "0.75"});
  ASSERT_TRUE(r.status.ok()) << r.status.error().Message();
  auto v = NewHiddenFlagValues(*r.ctx);
  ASSERT_TRUE(v.ok());
  const flagvalues::HiddenFlagValues& h = **v;
  using namespace std::chrono;
  EXPECT_EQ(h.CRUDEventBatchFlushInterval, milliseconds(250));
  EXPECT_EQ(h.SlowOperationWarningThreshold, seconds(9));
  EXPECT_EQ(h.KelvaneSleepBeforeInitDuration, milliseconds(1500));
  EXPECT_EQ(h.SyncStartDelay, nanoseconds::max());  // saturates instead of overflowing
  EXPECT_EQ(h.PartitionCursorBatchSize, 77);
  EXPECT_EQ(h.FatalLogPath, "/x");
  // From here to the copy, the flags were not given, so the record must show the defaults:
  // 15728640 is 15 MiB and 419430400 is 400 MiB.
  EXPECT_EQ(h.Orchestrator, "noOrchestrator");
  EXPECT_EQ(h.TransactionLifetimeLimitSeconds, 60);
  EXPECT_EQ(h.DocBufferFlushBytes, 15728640);
  EXPECT_EQ(h.PartitionSizeInBytes, 419430400);
  EXPECT_EQ(h.DispatcherCheckpointIntervalSecs, 5);
  // The remaining values are read from the copy and differ from the defaults, so a field that the
  // copy leaves out is noticed.
  flagvalues::HiddenFlagValues c = h.DeepCopy();
  EXPECT_TRUE(c.SkipSrcAndDstVersionsCheck);
  EXPECT_TRUE(c.VerifierV2Test);
  EXPECT_EQ(c.VerifierVerbosity, "info");
  EXPECT_EQ(c.BaseMemoryRequirementGB, 3);
  EXPECT_EQ(c.VerifierMemoryRateGBPerMillionDocs, 0.75);
}


// The record's field-by-field form, read off a record built from the arguments.
std::map<std::string, std::string> FormOf(const std::vector<std::string>& args) {
  RunOutcome r = RunFlags(args);
  // Throws because the ASSERT macros work only in functions returning void; GoogleTest reports the
  // exception as a failure of the calling test.
  if (!r.status.ok()) throw std::runtime_error(r.status.error().Message());
  auto v = NewHiddenFlagValues(*r.ctx);
  if (!v.ok()) throw std::runtime_error(v.error().Message());
  std::map<std::string, std::string> out;
  // The table gives each field a name and a reader that returns a variant, so this loop needs no
  // change when a field is added.
  for (const auto& f : RecordFields()) {
    out[f.name] = std::visit(
        [](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          // Durations print as a bare count with a unit, such as 250000000ns for 250 ms. Strings
          // get quotes, so an empty one still shows.
          if constexpr (std::is_same_v<X, std::chrono::nanoseconds>) {
            return std::to_string(x.count()) + "ns";
          } else if constexpr (std::is_same_v<X, std::string_view>) {
            return "'" + std::string(x) + "'";
          } else {
            return fmt::format("{}", x);
          }
        },
        f.read(**v));
  }
  return out;
}

// Every hidden flag, set away from its default, changes the record's field-by-field form: a flag whose field
// the table leaves unnamed shows here. The flags come from the definitions;
// only the values that the generic change would not pass their validators are given by hand.
TEST(HiddenFlagValues, EveryHiddenFlagShowsInTheFieldByFieldForm) {
  // Adding 1 to a default fails for the first two: 16 inserters do not divide over 5 partitions,
  // nor 17 over 4. With the values here they give 16 / 8 = 2 and 32 / 4 = 8. The orchestrator and
  // the verbosity accept only certain texts, so an appended x would be refused.
  const std::map<std::string, std::vector<std::string>> byHand = {
      {"numParallelPartitions", {"--numParallelPartitions", "8"}},
      {"numTotalInserters", {"--numTotalInserters", "32"}},
      {"docBufferFlushBytes", {"--docBufferFlushBytes", "1"}},
      {"orchestrator", {"--orchestrator", std::string(flagvalues::kVantorLiveMigrate)}},
      {"verifierVerbosity", {"--verifierVerbosity", "debug"}},
  };
  // What a flag needs set beside it (and so in the form it is compared with as well).
  const std::map<std::string, std::vector<std::string>> needs = {
      {"acceptRemoteAPIRequest", {"--orchestrator", std::string(flagvalues::kVantorLiveMigrate)}},
  };
  const std::map<std::string, std::string> defaults = FormOf({});
  ASSERT_FALSE(defaults.empty());
  for (const cli::Flag& f : HiddenFlagCLIDefinitions()) {
    ASSERT_TRUE(f.hidden) << f.name;
    std::vector<std::string> base;
    if (auto n = needs.find(f.name); n != needs.end()) base = n->second;
    std::vector<std::string> args = base;
    if (auto h = byHand.find(f.name); h != byHand.end()) {
      args.insert(args.end(), h->second.begin(), h->second.end());
    } else {
      args.push_back("--" + f.name);
      switch (f.kind) {
        case cli::Kind::kInt: {
          int64_t d = std::get<int64_t>(f.defaultValue);
          // One more than the default is enough to show, for example 128 becomes 129. For
          // verifierNumInitialHashers it turns 0 into 1, the lowest value its validator accepts.
          args.push_back(std::to_string(d + 1));
          break;
        }
        case cli::Kind::kFloat:
          args.push_back(fmt::format("{}", std::get<double>(f.defaultValue) + 1));
          break;
        case cli::Kind::kBool:
          // A bare boolean flag sets true, which is a change only if the default is false.
          ASSERT_FALSE(std::get<bool>(f.defaultValue)) << f.name;
          break;
        case cli::Kind::kString:
          // An empty default becomes x, so the flag differs from its default in any case.
          args.push_back(std::get<std::string>(f.defaultValue) + "x");
          break;
      }
    }
    // The comparison must include the flags set beside the tested one. Otherwise the orchestrator
    // alone would make the two forms differ, and a missing acceptRemoteAPIRequest field would go
    // unnoticed.
    std::map<std::string, std::string> before = base.empty() ? defaults : FormOf(base);
    std::map<std::string, std::string> after = FormOf(args);
    // The same number of fields on both sides means that the difference looked for next lies in a
    // value, not in a field that came or went.
    ASSERT_EQ(after.size(), before.size()) << f.name;
    EXPECT_NE(after, before) << f.name << " changes nothing in the form";
  }
}

}  // namespace
}  // namespace kelvane::hiddenflags
