// kelvane_demo: a whole migration between two test-server replica sets, with a live writer on the source, driven
// through the HTTP API of the real kelvane binary the way an operator would drive it. Prints the progress as it
// goes, then the copy and replay rates, and compares the clusters at the end (exit status 1 when they differ or
// the migration does not commit).
//
//   kelvane_demo --kelvane build/release/cmd/kelvane/kelvane --docs 1000000
#include <httplib.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "testing/support/clusters/clusters.h"
#include "testing/support/kelvaneprocess/kelvaneprocess.h"
#include "testing/support/migration/migration.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::migration::LiveWriter;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Api {
  httplib::Client cli;
  explicit Api(const std::string& url) : cli(url) {
    cli.set_read_timeout(std::chrono::seconds(120));
    cli.set_connection_timeout(std::chrono::seconds(5));
  }
  nlohmann::json post(const std::string& path, const std::string& body) {
    auto res = cli.Post("/api/v1" + path, body, "application/json");
    if (!res) return {{"success", false}, {"errorDescription", "no reply from kelvane"}};
    return nlohmann::json::parse(res->body, nullptr, false);
  }
  nlohmann::json progress() {
    auto res = cli.Get("/api/v1/progress");
    if (!res) return {};
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    return j.is_object() && j.contains("progress") ? j["progress"] : nlohmann::json{};
  }
};

std::string text(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string{};
}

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
  app.add_option("--kelvane", binary, "the kelvane binary")->required();
  app.add_option("--docs", docs, "documents seeded into the large collection, in all")->capture_default_str();
  app.add_option("--databases", databases, "databases seeded")->capture_default_str();
  app.add_option("--rate", rate, "live writes per second on the source (0: as fast as it takes them)")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  if (docs < 0 || databases < 1 || rate < 0) return fail("--docs, --rate >= 0 and --databases >= 1");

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
  Api api((*k)->URL());

  auto writer = std::make_unique<LiveWriter>(*src, LiveWriter::Options{.databases = databases, .opsPerSecond = rate});
  const auto started = Clock::now();
  auto reply = api.post("/start", R"({"source": "cluster0", "destination": "cluster1", "verification": {"enabled": false}})");
  if (reply.value("success", false) != true) return fail("start refused: " + reply.dump());

  double copySeconds = 0, replayStart = 0;
  int64_t eventsAtCommit = 0;
  std::string last;
  bool committing = false;
  Clock::time_point commitAt{};
  for (;;) {
    if (!(*k)->Running()) return fail("kelvane ended:\n" + (*k)->Stderr());
    const auto p = api.progress();
    const std::string state = text(p, "state"), phase = text(p, "info");
    const auto& cc = p.contains("collectionCopy") && p["collectionCopy"].is_object() ? p["collectionCopy"] : nlohmann::json{};
    const std::string line =
        fmt::format("{:6.1f}s  {:<10} {:<45} copied {:>6.1f}/{:<6.1f} MB  events {:>8}  lag {}", secondsSince(started),
                    state, phase, cc.value("estimatedCopiedBytes", 0) / 1e6, cc.value("estimatedTotalBytes", 0) / 1e6,
                    p.value("totalEventsApplied", 0), p.contains("lagTimeSeconds") ? p["lagTimeSeconds"].dump() : "-");
    if (line.substr(8) != last) std::printf("%s\n", line.c_str());
    last = line.substr(8);
    if (copySeconds == 0 && (phase == "change event application" || phase == "waiting to start change event application")) {
      copySeconds = secondsSince(started);
      replayStart = copySeconds;
    }
    if (state == "COMMITTED" && p.value("canWrite", false)) break;
    if (state == "FAILED") return fail("the migration failed: " + p.dump());
    if (!committing && p.value("canCommit", false) && secondsSince(started) > replayStart + 3) {
      // Writes stop before the commit, as an operator's application would be stopped: what is written after
      // the commit timestamp stays on the source.
      writer->Stop();
      eventsAtCommit = p.value("totalEventsApplied", 0);
      auto c = api.post("/commit", "{}");
      if (c.value("success", false) != true) return fail("commit refused: " + c.dump());
      committing = true;
      commitAt = Clock::now();
      std::printf("Commit requested after %lld live writes.\n", static_cast<long long>(writer->Ops()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const double total = secondsSince(started);
  const double replaySeconds = std::chrono::duration<double>(commitAt - started).count() - replayStart;
  std::printf("Committed %.1f s after the start (%.1f s with the seeding).\n", total, secondsSince(began));
  std::printf("Copy: %lld documents in %.1f s, %.0f documents/s.\n", static_cast<long long>(docs), copySeconds,
              copySeconds > 0 ? static_cast<double>(docs) / copySeconds : 0.0);
  std::printf("Replay: %lld events applied in %.1f s, %.0f events/s (writer: %lld writes, %lld failed).\n",
              static_cast<long long>(eventsAtCommit), replaySeconds,
              replaySeconds > 0 ? static_cast<double>(eventsAtCommit) / replaySeconds : 0.0,
              static_cast<long long>(writer->Ops()), static_cast<long long>(writer->Failures()));

  const auto diffs = testsupport::migration::Compare(**src, **dst, {});
  if (!diffs.empty()) {
    for (const auto& d : diffs) std::fprintf(stderr, "difference: %s\n", d.c_str());
    return fail("the clusters differ after the commit");
  }
  std::printf("Source and destination hold the same databases, collections, indexes and documents.\n");
  return 0;
}
