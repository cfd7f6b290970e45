// kelvane_demo: a whole migration between two test-server replica sets, with a live writer on the source, driven
// through the HTTP API of the real kelvane binary the way an operator would drive it. Prints the progress as it
// goes, then the copy and replay rates, and compares the clusters at the end (exit status 1 when they differ or
// the migration does not commit).
//
//   kelvane_demo --kelvane build/release/cmd/kelvane/kelvane --docs 1000000
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "testing/support/clusters/clusters.h"
#include "testing/support/kelvaneapi/kelvaneapi.h"
#include "testing/support/kelvaneprocess/kelvaneprocess.h"
#include "testing/support/migration/migration.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::migration::LiveWriter;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using json = nlohmann::ordered_json;

std::string text(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string{};
}

// The member as a number, 0 when it is missing or not one.
int64_t number(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_number() ? j[key].get<int64_t>() : 0;
}

// The kelvane process's resident memory in MiB and its CPU seconds (user and system), read from /proc; zero when
// the process is gone.
double residentMiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool succeeded(const json& reply) { return reply.is_object() && reply.value("success", false); }

int fail(const std::string& why) {
  std::fprintf(stderr, "demo: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A whole migration between two test-server replica sets, with a live writer on the source."};
  std::string binary;
  int64_t docs = 1'000'000;
  int databases = 2;
  int rate = 2000;
  int timeout = 900;
  app.add_option("--kelvane", binary, "the kelvane binary")->required();
  app.add_option("--docs", docs, "documents seeded into the large collection, in all")->capture_default_str();
  app.add_option("--databases", databases, "databases seeded")->capture_default_str();
  app.add_option("--rate", rate, "live writes per second on the source (0: as fast as it takes them)")
      ->capture_default_str();
  app.add_option("--timeout", timeout, "seconds from the start request to the commit before the demo gives up")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  if (docs < 0 || databases < 1 || rate < 0 || timeout < 1) {
    return fail("--docs, --rate >= 0, --databases, --timeout >= 1");
  }

  const auto began = Clock::now();
  auto clusters = testsupport::Clusters::Start();
  if (!clusters.ok()) return fail(clusters.error().Message());
  auto src = (*clusters)->source->RawClient();
  auto dst = (*clusters)->destination->RawClient();
  if (!src.ok() || !dst.ok()) return fail("cannot connect to the clusters");

  std::printf("Seeding %lld documents in %d databases...\n", static_cast<long long>(docs), databases);
  auto seeded = testsupport::migration::Seed(
      **src, {.databases = databases, .docsPerCollection = docs / databases, .batch = 1000});
  if (!seeded.ok()) return fail(seeded.error().Message());
  std::printf("Seeded in %.1f s.\n", secondsSince(began));

  auto k = testsupport::KelvaneProcess::Start({.cluster0 = (*clusters)->source->ConnectionString(),
                                               .cluster1 = (*clusters)->destination->ConnectionString(),
                                               .verbosity = "INFO",
                                               .extraArgs = {"--syncStartDelay", "0"},
                                               .binary = binary});
  if (!k.ok()) return fail(k.error().Message());
  if (!(*k)->WaitForMessage("Running webserver.")) return fail("kelvane did not start:\n" + (*k)->Stderr());
  testsupport::KelvaneApi api((*k)->Port());
  const pid_t pid = (*k)->Pid();
  const double idleMiB = residentMiB(pid);
  double peakMiB = idleMiB, copyEndMiB = 0, copyCpu = 0, replayCpuStart = 0;
  const double cpuAtStart = cpuSeconds(pid);

  auto writer = std::make_unique<LiveWriter>(*src, LiveWriter::Options{.databases = databases, .opsPerSecond = rate});
  const auto started = Clock::now();
  auto reply =
      api.Post("/start", R"({"source": "cluster0", "destination": "cluster1", "verification": {"enabled": false}})");
  if (!succeeded(reply)) return fail("start refused: " + reply.dump());

  // The copy ends when the replay's phases begin; the replay's rate counts every event it applied, up to the
  // last poll that saw the count grow (the commit's replay included).
  double copySeconds = 0, replayStart = 0, lastEventSeen = 0;
  int64_t events = 0;
  std::string last;
  bool committing = false;
  for (;;) {
    if (!(*k)->Running()) return fail("kelvane ended:\n" + (*k)->Stderr());
    if (secondsSince(started) > timeout) return fail(fmt::format("no commit within {} s", timeout));
    const json p = api.Progress();
    peakMiB = std::max(peakMiB, residentMiB(pid));
    const std::string state = text(p, "state"), phase = text(p, "info");
    const json cc = p.is_object() && p.contains("collectionCopy") ? p["collectionCopy"] : json{};
    const int64_t applied = number(p, "totalEventsApplied");
    const std::string line =
        fmt::format("{:6.1f}s  {:<10} {:<45} copied {:>6.1f}/{:<6.1f} MB  events {:>8}  lag {}", secondsSince(started),
                    state, phase, static_cast<double>(number(cc, "estimatedCopiedBytes")) / 1e6,
                    static_cast<double>(number(cc, "estimatedTotalBytes")) / 1e6, applied,
                    p.is_object() && p.contains("lagTimeSeconds") ? p["lagTimeSeconds"].dump() : "-");
    if (line.substr(8) != last) std::printf("%s\n", line.c_str());
    last = line.substr(8);
    if (copySeconds == 0 &&
        (phase == "change event application" || phase == "waiting to start change event application")) {
      copySeconds = secondsSince(started);
      replayStart = copySeconds;
      copyEndMiB = residentMiB(pid);
      replayCpuStart = cpuSeconds(pid);
      copyCpu = replayCpuStart - cpuAtStart;
    }
    if (applied > events) {
      events = applied;
      lastEventSeen = secondsSince(started);
    }
    if (state == "COMMITTED" && p.value("canWrite", false)) break;
    if (state == "FAILED") return fail("the migration failed: " + p.dump());
    if (!committing && p.is_object() && p.value("canCommit", false) && secondsSince(started) > replayStart + 3) {
      // Writes stop before the commit, as an operator's application would be stopped: what is written after
      // the commit timestamp stays on the source.
      writer->Stop();
      auto c = api.Post("/commit", "{}");
      if (!succeeded(c)) return fail("commit refused: " + c.dump());
      committing = true;
      std::printf("Commit requested after %lld live writes.\n", static_cast<long long>(writer->Ops()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const double total = secondsSince(started);
  const double replayCpu = cpuSeconds(pid) - replayCpuStart;
  // The service keeps running after the commit: what it holds a few seconds on is what the host keeps paying for.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double afterMiB = residentMiB(pid);
  const double replaySeconds = lastEventSeen - replayStart;
  std::printf("Committed %.1f s after the start (%.1f s with the seeding).\n", total, secondsSince(began));
  std::printf("Copy: %lld documents in %.1f s from the start request, %.0f documents/s.\n",
              static_cast<long long>(docs), copySeconds,
              copySeconds > 0 ? static_cast<double>(docs) / copySeconds : 0.0);
  std::printf("Replay: %lld events applied in %.1f s, %.0f events/s (writer: %lld writes, %lld failed).\n",
              static_cast<long long>(events), replaySeconds,
              replaySeconds > 0 ? static_cast<double>(events) / replaySeconds : 0.0,
              static_cast<long long>(writer->Ops()), static_cast<long long>(writer->Failures()));

  std::printf(
      "kelvane process: resident %.0f MiB idle before the start, %.0f MiB when the copy ended, %.0f MiB at "
      "its peak, %.0f MiB 5 s after the commit (%+.0f MiB against idle).\n",
      idleMiB, copyEndMiB, peakMiB, afterMiB, afterMiB - idleMiB);
  std::printf(
      "kelvane process: CPU %.1f s for the copy (%.1f us per document), %.1f s for the replay and the commit "
      "(%.0f us per event).\n",
      copyCpu, docs > 0 ? copyCpu * 1e6 / static_cast<double>(docs) : 0.0, replayCpu,
      events > 0 ? replayCpu * 1e6 / static_cast<double>(events) : 0.0);

  const auto diffs = testsupport::migration::Compare(**src, **dst, {});
  if (!diffs.empty()) {
    for (const auto& d : diffs) std::fprintf(stderr, "difference: %s\n", d.c_str());
    return fail("the clusters differ after the commit");
  }
  std::printf("Source and destination hold the same databases, collections, indexes and documents.\n");
  return 0;
}
