#include "kelvane/config/cli/cli.h"

#include "base/programming_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace kelvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<Flag> TestFlags() {
  std::vector<Flag> f;
  f.push_back(StringFlag("name", "dflt", "the `WORD` to use"));
  f.back().showDefault = true;
  f.push_back(IntFlag("count", 3, "how many"));
  f.back().showDefault = true;
  f.push_back(FloatFlag("rate", 0.5, "a rate"));
  f.push_back(BoolFlag("on", false, "switch"));
  f.push_back(IntFlag("secret", 7, "not shown"));
  f.back().hidden = true;
  f.push_back(BoolFlag("version", false, "print the version"));
  f.back().aliases = {"v"};
  return f;
}

struct ParseCase {
  std::vector<std::string> args;
  std::string name;
  int64_t count;
  double rate;
  bool on;
};

TEST(CliParse, AcceptsEveryFlagForm) {
  const ParseCase cases[] = {
      {{}, "dflt", 3, 0.5, false},
      {{"--name", "x", "--count", "9"}, "x", 9, 0.5, false},
      {{"-name=x=y", "-count=-4"}, "x=y", -4, 0.5, false},
      {{"--on", "--rate", "1e3"}, "dflt", 3, 1000, true},
      {{"--on=false", "--count=+5"}, "dflt", 5, 0.5, false},
      {{"--name", "a", "--name", "b"}, "b", 3, 0.5, false},  // the last one wins
      {{"--name", "--count"}, "--count", 3, 0.5, false},     // a value may look like a flag
      {{"--on", "--", "--count"}, "", 0, 0, false},          // "--count" after -- is an argument: refused
  };
  for (const auto& c : cases) {
    App app;
    app.flags = TestFlags();
    std::ostringstream out;
    app.out = &out;
    std::optional<ParseCase> seen;
    app.action = [&](const Context& ctx) -> base::Status {
      seen = ParseCase{{}, ctx.String("name"), ctx.Int("count"), ctx.Float("rate"), ctx.Bool("on")};
      return nullptr;
    };
    std::vector<std::string> args = {"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    base::Status st = app.Run(args);
    if (c.name.empty()) {
      EXPECT_FALSE(st.ok());
      EXPECT_FALSE(seen.has_value());
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->name, c.name);
    EXPECT_EQ(seen->count, c.count);
    EXPECT_EQ(seen->rate, c.rate);
    EXPECT_EQ(seen->on, c.on);
  }
}

TEST(CliParse, ErrorsArePrintedWithTheHelpAndReturned) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--count"}, "flag needs an argument: -count"},
      {{"--count", "ten"}, "invalid value \"ten\" for flag -count: \"ten\" is not a valid integer"},
      {{"--count", "99999999999999999999"}, "out of range"},
      {{"--on=maybe"}, "\"maybe\" is not a valid boolean"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"stray"}, "unexpected argument: \"stray\""},
  };
  for (const auto& [args, want] : cases) {
    App app;
    app.name = "prog";
    app.flags = TestFlags();
    std::ostringstream out;
    app.out = &out;
    bool ran = false;
    app.action = [&](const Context&) -> base::Status {
      ran = true;
      return nullptr;
    };
    std::vector<std::string> full = {"prog"};
    full.insert(full.end(), args.begin(), args.end());
    base::Status st = app.Run(full);
    ASSERT_FALSE(st.ok()) << want;
    EXPECT_THAT(st.error().Message(), HasSubstr(want));
    EXPECT_THAT(out.str(), HasSubstr("Incorrect usage: "));
    EXPECT_THAT(out.str(), HasSubstr("--count value"));  // the help follows
    EXPECT_FALSE(ran);
  }
}

// Records the steps of a run so the order is visible.
struct Recorder {
  std::vector<std::string> steps;
  App Make(std::ostringstream* out, base::Error beforeErr = nullptr, base::Error validatorErr = nullptr) {
    App app;
    app.name = "prog";
    app.flags = TestFlags();
    app.out = out;
    app.versionPrinter = [this](std::ostream& os) {
      steps.push_back("version");
      os << "v1\n";
    };
    app.before = [this, beforeErr](Context& ctx) -> base::Status {
      steps.push_back("before");
      // The hook may set flags; they then count as set for the validators.
      KL_RETURN_IF_ERROR(ctx.Set("count", int64_t{11}, Source::kConfigFile));
      return beforeErr;
    };
    for (Flag& f : app.flags) {
      f.validator = [this, name = f.name, validatorErr](const Context&, const Value& v) -> base::Status {
        steps.push_back("validate " + name + "=" + ValueText(v));
        return validatorErr;
      };
    }
    app.action = [this](const Context&) -> base::Status {
      steps.push_back("action");
      return nullptr;
    };
    return app;
  }
};

TEST(CliRun, KeepsTheOrderHelpVersionBeforeValidatorsAction) {
  struct Case {
    std::vector<std::string> args;
    bool beforeFails;
    bool validatorFails;
    std::vector<std::string> steps;
  };
  base::Error boom = base::NewError("boom");
  const Case cases[] = {
      {{"--help", "--version"}, false, false, {}},
      {{"help"}, false, false, {}},
      {{"-h"}, false, false, {}},
      {{"-v", "--name", "x"}, false, false, {"version"}},
      // Validators run for set flags only (command line or hook), in list order, after the hook.
      {{"--on", "--name", "x"},
       false,
       false,
       {"before", "validate name=x", "validate count=11", "validate on=true", "action"}},
      {{"--on"}, true, false, {"before"}},
      {{"--on"}, false, true, {"before", "validate count=11"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    std::ostringstream out;
    App app = r.Make(&out, c.beforeFails ? boom : nullptr, c.validatorFails ? boom : nullptr);
    std::vector<std::string> args = {"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    base::Status st = app.Run(args);
    EXPECT_EQ(r.steps, c.steps) << c.args.front();
    EXPECT_EQ(st.ok(), !c.beforeFails && !c.validatorFails);
    if (!st.ok()) {
      EXPECT_EQ(st.error(), boom);
    }
  }
}

TEST(CliHelp, ShowsVisibleFlagsWithValueNamesAndDefaults) {
  App app;
  app.name = "prog";
  app.usage = "does things";
  app.usageText = "prog [global options]";
  app.version = "1.2.3";
  app.flags = TestFlags();
  std::ostringstream out;
  app.ShowHelp(out);
  std::string help = out.str();
  EXPECT_THAT(help, HasSubstr("prog - does things\n"));
  EXPECT_THAT(help, HasSubstr("Usage: prog [global options]\n"));
  EXPECT_THAT(help, HasSubstr("--name WORD"));
  EXPECT_THAT(help, HasSubstr("the WORD to use (default: \"dflt\")"));
  EXPECT_THAT(help, HasSubstr("how many (default: 3)"));
  EXPECT_THAT(help, HasSubstr("--version, -v"));
  EXPECT_THAT(help, HasSubstr("--help, -h"));
  EXPECT_THAT(help, Not(HasSubstr("secret")));
  EXPECT_LT(help.find("--name"), help.find("--count"));
}

TEST(CliContext, ReadingAnUndefinedNameOrAnotherKindIsAProgrammingError) {
  Context ctx(TestFlags());
  EXPECT_THROW(ctx.IsSet("migrationName"), base::ProgrammingError);
  EXPECT_THROW(ctx.IsSetOnCommandLine("nope"), base::ProgrammingError);
  EXPECT_THROW(ctx.String("migrationName"), base::ProgrammingError);
  EXPECT_THROW(ctx.Int("nope"), base::ProgrammingError);
  EXPECT_THROW(ctx.Float("nope"), base::ProgrammingError);
  EXPECT_THROW(ctx.Bool("nope"), base::ProgrammingError);
  EXPECT_EQ(ctx.Get("nope"), nullptr);
  EXPECT_THROW(ctx.Int("name"), base::ProgrammingError);      // a string flag
  EXPECT_THROW(ctx.String("count"), base::ProgrammingError);  // an integer flag
  EXPECT_THROW(ctx.Bool("rate"), base::ProgrammingError);     // a floating-point flag
  EXPECT_THROW(ctx.Float("on"), base::ProgrammingError);      // a boolean flag
  EXPECT_EQ(ctx.Int("count"), 3);
  EXPECT_FALSE(ctx.IsSet("count"));
  EXPECT_FALSE(ctx.Set("nope", std::string("x"), Source::kCommandLine).ok());
  EXPECT_FALSE(ctx.Set("count", std::string("x"), Source::kCommandLine).ok());  // wrong kind
  EXPECT_TRUE(ctx.Set("v", true, Source::kCommandLine).ok());                   // alias
  EXPECT_TRUE(ctx.IsSetOnCommandLine("version"));

  std::vector<Flag> twice = TestFlags();
  twice.push_back(BoolFlag("count", false, "a second count"));
  EXPECT_THROW(Context{twice}, base::ProgrammingError);
  twice = TestFlags();
  twice.back().aliases.push_back("on");  // an alias that another flag's name takes
  EXPECT_THROW(Context{twice}, base::ProgrammingError);
}

}  // namespace
}  // namespace kelvane::cli
