// Costs of the logging and error foundation. Each group has a baseline measured in the same run:
// formatting the same fields with snprintf for log lines, and making a plain error for errors.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "base/stack_error.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/logger.h"

namespace {

using kelvane::logger::Level;

class NullWriter : public kelvane::logger::LogWriter {
 public:
  base::Status Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return nullptr;
  }
};

// Every caller gets its own logger over a fresh NullWriter, with one fixed field and two nested
// components set up before the timed loop starts.
kelvane::logger::Logger MakeLogger(Level level) {
  return kelvane::logger::NewLogger(std::make_shared<NullWriter>(), level)
      .WithSubLogger([](kelvane::logger::FacilityLogger z) { return z.With().Str("kelvaneID", "bench").Logger(); })
      .WithComponent("copy")
      .WithComponent("copier-1");
}

void BM_DisabledLogCall(benchmark::State& state) {
  auto log = MakeLogger(Level::kInfo);
  int64_t n = 0;
  for (auto _ : state) {
    // Debug lies below the kInfo level given to MakeLogger, so this measures the field calls on a
    // line that is not logged. The arguments are still evaluated, so n keeps rising.
    log.Debug().Str("database", "db").Collection("coll").Int64("n", ++n).Msg("copied a batch");
  }
}
BENCHMARK(BM_DisabledLogCall);

void BM_FiveFieldLineToNullSink(benchmark::State& state) {
  auto log = MakeLogger(Level::kInfo);
  int64_t n = 0;
  for (auto _ : state) {
    log.Info()
        .Database("db")
        .Collection("coll")
        .Int64("numDocs", ++n)
        .Bool("capped", false)
        .Float64("ratio", 0.25)
        .Msg("copied a batch");
  }
}
BENCHMARK(BM_FiveFieldLineToNullSink);

void BM_BaselineSnprintfFiveFields(benchmark::State& state) {
  char buf[512];
  int64_t n = 0;
  for (auto _ : state) {
    // The line stays below 200 bytes even with a 19-digit count, so it fits the buffer. The cast
    // is there because %lld needs long long, which int64_t need not be.
    int len = std::snprintf(buf, sizeof buf,
                            "{\"level\":\"info\",\"database\":\"%s\",\"collection\":\"%s\",\"numDocs\":%lld,"
                            "\"capped\":%s,\"ratio\":%g,\"message\":\"%s\"}\n",
                            "db", "coll", static_cast<long long>(++n), "false", 0.25, "copied a batch");
    benchmark::DoNotOptimize(len);
    // Marking the buffer as used keeps the writes of snprintf from being optimized away.
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_BaselineSnprintfFiveFields);

void BM_LabeledErrorWithStack(benchmark::State& state) {
  for (auto _ : state) {
    // The error dies at the end of each pass, so its release is timed along with its creation.
    auto err = kelvane::labelederror::New("failed to copy", {kelvane::labelederror::NonTransientError});
    benchmark::DoNotOptimize(err.impl());
  }
}
BENCHMARK(BM_LabeledErrorWithStack);

void BM_BaselinePlainError(benchmark::State& state) {
  for (auto _ : state) {
    base::Error err = base::NewError("failed to copy");
    benchmark::DoNotOptimize(err.get());
  }
}
BENCHMARK(BM_BaselinePlainError);

void BM_ErrorLineWithStackFrames(benchmark::State& state) {
  kelvane::logger::SetupLogging();
  auto log = MakeLogger(Level::kInfo);
  // One error is made here and logged in every pass, so building it stays out of the timing and
  // only writing the line is measured.
  auto err = kelvane::labelederror::New("failed to copy", {kelvane::labelederror::NonTransientError});
  // The first look at a stack reads the debug information; the frames are cached from then on.
  log.WithLevel(Level::kError).Stack().Err(err).Msg("warm-up");
  for (auto _ : state) {
    log.WithLevel(Level::kError).Stack().Err(err).Msg("copy failed");
  }
}
BENCHMARK(BM_ErrorLineWithStackFrames);

}  // namespace

BENCHMARK_MAIN();
