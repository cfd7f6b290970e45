/*
 * Sends requests to a kelvane process as a small JSON client and judges the progress documents it
 * returns. ProgressProblems works from form to meaning: member order first, then missing members,
 * then what the state allows for phase, flags and lag, with VerificationProblems taking the nested
 * verifier part. The phase lists are the shared tables behind this, and PhaseIndex turns a phase
 * into a position that can be compared. The checks collect texts instead of stopping the test, so
 * one call can report several problems.
 */
#include "testing/support/kelvaneapi/kelvaneapi.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace testsupport {

using json = nlohmann::ordered_json;

// The order is part of the checks, not just a listing: ProgressProblems compares positions, with
// "change event application" at 4 as the last phase of RUNNING and "waiting for commit to
// complete" at 5 as the first of COMMITTING. A new phase must go in at its right place.
const std::vector<std::string>& PhaseOrder() {
  static const std::vector<std::string> kOrder = {
      "initializing collections and indexes",
      "initializing partitions",
      "collection copy",
      "waiting to start change event application",
      "change event application",
      "waiting for commit to complete",
      "waiting for index constraint enablement at the end of commit",
      "commit completed",
  };
  return kOrder;
}

int PhaseIndex(const std::string& phase) {
  const auto& order = PhaseOrder();
  auto it = std::find(order.begin(), order.end(), phase);
  return it == order.end() ? -1 : static_cast<int>(it - order.begin());
}

const std::vector<std::string>& FailurePhases() {
  static const std::vector<std::string> kPhases = {"generating the verification report", "synchronization failed"};
  return kPhases;
}

// VerificationProblems relies on the positions: from index 3, "generating result", a phase counts
// as forced.
const std::vector<std::string>& VerifierPhases() {
  static const std::vector<std::string> kPhases = {"not started",       "initial hashing", "stream hashing",
                                                   "generating result", "complete",        "found verification problem"};
  return kPhases;
}

KelvaneApi::KelvaneApi(int port) : cli_("127.0.0.1", port) {
  // Connecting may take 5 seconds, while the wait for reply data may last 120.
  cli_.set_read_timeout(std::chrono::seconds(120));
  cli_.set_connection_timeout(std::chrono::seconds(5));
}

// The HTTP status is not looked at, so an error reply's body is returned like any other. With
// exceptions off, a body that is not JSON comes back as a discarded value rather than null, so
// callers should test for the type they need.
json KelvaneApi::Post(const std::string& path, const std::string& body) {
  auto res = cli_.Post("/api/v1" + path, body, "application/json");
  if (!res) return nullptr;
  return json::parse(res->body, nullptr, false);
}

json KelvaneApi::Get(const std::string& path) {
  auto res = cli_.Get("/api/v1" + path);
  if (!res) return nullptr;
  return json::parse(res->body, nullptr, false);
}

json KelvaneApi::Progress() {
  json j = Get("/progress");
  // The is_object test comes first and covers both a missing answer and a body that did not parse.
  return j.is_object() && j.contains("progress") ? j["progress"] : json(nullptr);
}

std::vector<std::string> ProgressProblems(const json& p, const ProgressExpect& expect) {
  std::vector<std::string> out;
  if (!p.is_object()) return {"not an object: " + p.dump()};
  static const std::vector<std::string> kOrder = {
      "state",        "canCommit",     "canWrite",     "info",
      "lagTimeSeconds", "collectionCopy", "directionMapping", "totalEventsApplied",
      "kelvaneID",    "coordinatorID", "verification", "vantorLiveMigrateMetrics",
      "error",        "errorDescription"};
  size_t pos = 0;
  for (auto it = p.begin(); it != p.end(); ++it) {
    // The search starts just after the previous match, so optional members may be left out but
    // none may come late. With canWrite (2) ahead of canCommit (1), the search for canCommit
    // starts at 3 and finds nothing.
    auto at = std::find(kOrder.begin() + static_cast<std::ptrdiff_t>(pos), kOrder.end(), it.key());
    if (at == kOrder.end()) {
      out.push_back(fmt::format("member {} unknown or out of order in {}", it.key(), p.dump()));
      return out;
    }
    pos = static_cast<size_t>(at - kOrder.begin()) + 1;
  }
  for (const char* k : {"state", "canCommit", "canWrite", "info", "lagTimeSeconds", "collectionCopy",
                        "directionMapping", "totalEventsApplied", "kelvaneID", "coordinatorID"}) {
    if (!p.contains(k)) out.push_back(fmt::format("member {} missing in {}", k, p.dump()));
  }
  // The code below reads these members through a const reference, where operator[] needs the key
  // to exist, so a document that lacks one must not get further.
  if (!out.empty()) return out;
  const std::string state = p["state"].is_string() ? p["state"].get<std::string>() : "";
  // Only the states of a running or committed migration report the verifier.
  const bool verifies = state == "RUNNING" || state == "COMMITTING" || state == "COMMITTED";
  // Presence must equal the expectation in both directions: with verification expected, a RUNNING
  // document needs the member and a PAUSED one must not have it.
  if ((expect.verification && verifies) != p.contains("verification")) {
    out.push_back(fmt::format("member verification {} in {}", p.contains("verification") ? "written" : "missing",
                              p.dump()));
  }
  if (state != "FAILED") {
    for (const char* k : {"error", "errorDescription"}) {
      if (p.contains(k)) out.push_back(fmt::format("member {} written without a failure: {}", k, p.dump()));
    }
  }
  // An info that is not a string becomes "", which has no place in the phase order and is reported
  // as an unknown phase.
  const std::string info = p["info"].is_string() ? p["info"].get<std::string>() : "";
  // Comparing with true keeps a value that is not a boolean from throwing; it counts as false.
  const bool canCommit = p["canCommit"] == true, canWrite = p["canWrite"] == true;
  const bool failurePhase = state == "FAILED" && expect.failureAllowed &&
                            std::find(FailurePhases().begin(), FailurePhases().end(), info) != FailurePhases().end();
  // A reversal's own phases, outside the order of a migration's: only a reversing migration is in them.
  const bool reversalPhase = info == "reversing" || info == "waiting for reverse to complete";
  // Checks both directions: a reversal phase in another state is a problem, and so is REVERSING in
  // an ordinary phase.
  if (reversalPhase != (state == "REVERSING")) out.push_back(state + " in " + p["info"].dump());
  if (PhaseIndex(info) < 0 && !failurePhase && !reversalPhase) out.push_back("unknown phase " + p["info"].dump());
  if (expect.verification && p.contains("verification")) {
    for (auto& problem : VerificationProblems(p["verification"])) out.push_back(std::move(problem));
  }
  if (!p["collectionCopy"].is_object() || !p["collectionCopy"]["estimatedTotalBytes"].is_number_integer() ||
      !p["collectionCopy"]["estimatedCopiedBytes"].is_number_integer()) {
    out.push_back("collectionCopy without its byte counts: " + p["collectionCopy"].dump());
  }
  const json& dm = p["directionMapping"];
  // The colon and space belong to the prefix, so "cluster1" does not match a text that starts with
  // "cluster10: ".
  if (!dm.is_object() || !dm["Source"].is_string() || !dm["Destination"].is_string() ||
      !dm["Source"].get<std::string>().starts_with(expect.source + ": ") ||
      !dm["Destination"].get<std::string>().starts_with(expect.destination + ": ")) {
    out.push_back("directionMapping " + dm.dump());
  }
  if (p["kelvaneID"] != expect.kelvaneID || p["coordinatorID"] != expect.coordinatorID) {
    out.push_back("ids " + p["kelvaneID"].dump() + " " + p["coordinatorID"].dump());
  }
  if (state == "RUNNING") {
    // canCommit has to be true in this one phase and false in every other, so a late or an early
    // offer to commit is caught.
    if (canCommit != (info == "change event application")) out.push_back("RUNNING canCommit in " + info);
    if (canWrite) out.push_back("RUNNING with canWrite");
    // An unknown phase has index -1 and passes this comparison; the phase check above reports it.
    if (PhaseIndex(info) > PhaseIndex("change event application")) out.push_back("RUNNING in " + info);
  } else if (state == "COMMITTING") {
    if (canCommit) out.push_back("COMMITTING with canCommit");
    // During a commit, writes open with the last two phases: canWrite must be false at index 5 and
    // true at 6 and 7.
    const bool writable =
        info == "waiting for index constraint enablement at the end of commit" || info == "commit completed";
    if (canWrite != writable) out.push_back("COMMITTING canWrite in " + info);
    // Index -1 is below 5, so an unknown phase is reported here as well as above.
    if (PhaseIndex(info) < PhaseIndex("waiting for commit to complete")) out.push_back("COMMITTING in " + info);
  } else if (state == "COMMITTED") {
    if (canCommit || !canWrite) out.push_back("COMMITTED without canWrite or with canCommit");
    if (p["lagTimeSeconds"] != 0) out.push_back("COMMITTED with lag " + p["lagTimeSeconds"].dump());
    if (info != "commit completed") out.push_back("COMMITTED in " + info);
  } else if (state == "PAUSED" || state == "REVERSING" || (state == "FAILED" && expect.failureAllowed)) {
    if (canCommit || canWrite) out.push_back(state + " with canCommit or canWrite");
    // A reversing migration must show a lag of 0, a paused or failed one must show null.
    const json want = state == "REVERSING" ? json(0) : json(nullptr);
    if (p["lagTimeSeconds"] != want) out.push_back(state + " with lag " + p["lagTimeSeconds"].dump());
    if (state == "FAILED" && !p.contains("errorDescription")) out.push_back("FAILED without errorDescription");
  } else {
    // FAILED lands here when expect does not allow it, and so does a state that is not a string,
    // which was read as "".
    out.push_back("unexpected state " + state);
  }
  return out;
}

std::vector<std::string> VerificationProblems(const json& v) {
  std::vector<std::string> out;
  // Two members, the first of them "source" and "destination" present, leave only one possible
  // order. The size test precedes begin().key(), which needs a member to look at.
  if (!v.is_object() || v.size() != 2 || v.begin().key() != "source" || !v.contains("destination")) {
    return {"verification without source and destination, in that order: " + v.dump()};
  }
  static const std::vector<std::string> kOrder = {"scannedCollectionCount", "totalCollectionCount", "phase",
                                                  "lagTimeSeconds",         "hashedDocumentCount",  "estimatedDocumentCount"};
  const auto& phases = VerifierPhases();
  for (const char* side : {"source", "destination"}) {
    const json& d = v[side];
    std::vector<std::string> keys;
    if (d.is_object()) {
      for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    }
    std::vector<std::string> want = kOrder;
    // Index 3 is lagTimeSeconds, the one optional member. Dropping it from the wanted list lets
    // the exact comparison below catch any other missing, extra or misplaced name.
    if (d.is_object() && !d.contains("lagTimeSeconds")) want.erase(want.begin() + 3);
    if (keys != want) {
      out.push_back(fmt::format("verification {} members: {}", side, d.dump()));
      // The lookups below need all the members, so a side with the wrong ones is left at this
      // single problem.
      continue;
    }
    for (const char* k : {"scannedCollectionCount", "totalCollectionCount", "hashedDocumentCount", "estimatedDocumentCount"}) {
      if (!d[k].is_number_integer() || d[k].get<int64_t>() < 0) out.push_back(fmt::format("verification {} {}: {}", side, k, d.dump()));
    }
    // The types are tested again because the loop above only reports a wrong one and goes on, and
    // get would throw on a text.
    if (d["scannedCollectionCount"].is_number_integer() && d["totalCollectionCount"].is_number_integer() &&
        d["scannedCollectionCount"].get<int64_t>() > d["totalCollectionCount"].get<int64_t>()) {
      out.push_back(fmt::format("verification {} scanned more collections than it counts: {}", side, d.dump()));
    }
    const std::string phase = d["phase"].is_string() ? d["phase"].get<std::string>() : "";
    const auto at = std::find(phases.begin(), phases.end(), phase);
    if (at == phases.end()) {
      out.push_back(fmt::format("verification {} phase unknown: {}", side, d.dump()));
      continue;
    }
    // A forced phase (from "generating result" on) hides the lag.
    const bool forced = at - phases.begin() >= 3;
    // A lag may be absent in any phase. When written, it passes in "stream hashing" (index 2) if
    // it is an integer of at least 0, and fails in "complete" (index 4) whatever its value.
    if (d.contains("lagTimeSeconds") && (forced || !d["lagTimeSeconds"].is_number_integer() ||
                                         d["lagTimeSeconds"].get<int64_t>() < 0)) {
      out.push_back(fmt::format("verification {} lag: {}", side, d.dump()));
    }
  }
  return out;
}

}  // namespace testsupport
