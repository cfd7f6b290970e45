#pragma once
// The HTTP API of a kelvane process on loopback, as end-to-end tests drive it, and the checks every progress
// document must pass: the member order, the members each state writes and the state table.
//
//   testsupport::KelvaneApi api(proc->Port());
//   auto r = api.Post("/start", R"({"source": "cluster0", "destination": "cluster1"})");
//   for (const auto& p : testsupport::ProgressProblems(api.Progress(), {})) ADD_FAILURE() << p;
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

// The phases of one instance's migration, in order.
const std::vector<std::string>& PhaseOrder();
// The phase's place in PhaseOrder, or -1 for a text that is not a phase.
int PhaseIndex(const std::string& phase);

// The phases in which a failed migration's progress stays ("FAILED" after a verification mismatch).
const std::vector<std::string>& FailurePhases();
// The phases the embedded verifier reports for one cluster, in the order a run goes through them (a collection
// created while stream hashing brings "initial hashing" back; the last three are forced at the verdict).
const std::vector<std::string>& VerifierPhases();

class KelvaneApi {
 public:
  explicit KelvaneApi(int port);
  // POST /api/v1<path> with a JSON body; the reply's JSON (members in their order), null without an answer.
  nlohmann::ordered_json Post(const std::string& path, const std::string& body);
  // GET /api/v1<path>; as Post.
  nlohmann::ordered_json Get(const std::string& path);
  // The "progress" member of GET /api/v1/progress; null without one.
  nlohmann::ordered_json Progress();

 private:
  httplib::Client cli_;
};

// What a progress document should show beside the state table.
struct ProgressExpect {
  // The cluster names that "directionMapping" starts its two texts with ("cluster1" as the source after a
  // reverse).
  std::string source = "cluster0";
  std::string destination = "cluster1";
  std::string kelvaneID = "coordinator";
  std::string coordinatorID = "coordinator";
  // A "verification" member is required (true) or refused (false); when written, its shape is checked too.
  bool verification = false;
  // The state "FAILED" is expected (with its "errorDescription"); otherwise it is a problem.
  bool failureAllowed = false;
};

// Every problem of one progress document; empty when it passes.
std::vector<std::string> ProgressProblems(const nlohmann::ordered_json& progress, const ProgressExpect& expect);

// Every problem of a progress document's "verification" member: "source" and "destination", each with its
// members in order, a known verifier phase, counts that are not negative, and a lag only while no phase is
// forced. Empty when it passes.
std::vector<std::string> VerificationProblems(const nlohmann::ordered_json& verification);

}  // namespace testsupport
