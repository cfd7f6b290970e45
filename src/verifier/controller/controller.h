#pragma once
// Controller: owns the hashing of one collection on one cluster. It builds the collection's initial hasher,
// stream hasher and aggregator, wires them with queues, runs the initial scan and the aggregator in two tasks
// of its own, reports the end of the scan to the auditor with an exit code, and forwards the auditor's
// decisions (drop, removal from verification, shutdown, end of hashing) to its components.
//
// Threads: every operation but FinishHashing comes from the auditor's one loop task; FinishHashing from a
// task of the auditor's own. The two tasks of the controller are the only other users of the components.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/log/logger/logger.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/errgroup/errgroup.h"
#include "quarnlib/uuid/uuid.h"
#include "verifier/aggregator/aggregator.h"
#include "verifier/clusterrole/clusterrole.h"
#include "verifier/components/components.h"
#include "verifier/events/events.h"
#include "verifier/initialhasher/initialhasher.h"
#include "verifier/streamhasher/streamhasher.h"

namespace verifier::controller {

// A controller's identifier: process-wide, the first is 1, never reused.
using ID = uint64_t;

enum class HasherExitCode : int { ExitSuccess = 0, ExitStopProcessing = 1, ExitWithRetry = 2 };
// "ExitSuccess", "ExitStopProcessing", "ExitWithRetry", or "HasherExitCode(<n>)".
std::string String(HasherExitCode c);

struct HasherExitedEvent {
  quarnlib::uuid::UUID CollUUID;
  ID ControllerID = 0;
  HasherExitCode ExitCode = HasherExitCode::ExitSuccess;
  // Why the scan failed, for ExitWithRetry.
  base::Error Err;
  // "collectionUUID", "controllerID", "exitCode".
  void WriteLogFields(kelvane::logger::Event& e) const;
};

// How far a collection's hashing has come; the text is what the progress report shows.
using Phase = std::string;
inline const Phase PhaseNotStarted = "not started";
inline const Phase PhaseInitialHashing = "initial hashing";
inline const Phase PhaseStreamHashing = "stream hashing";
inline const Phase PhaseDropped = "dropped";
inline const Phase PhaseGeneratingResult = "generating result";
inline const Phase PhaseComplete = "complete";
inline const Phase PhaseFoundVerificationProblem = "found verification problem";

// The pause before a scan that failed is reported for a retry.
inline constexpr base::Duration CollectionRetrySleepTime = std::chrono::seconds(1);

// "canceling initial hasher in response to shutdown request": the cause with which Shutdown ends the scan.
const base::Error& errCancelForShutdown();

struct Options {
  kelvane::logger::Logger Logger;
  components::CollectionOptions CollOpts;
  clusterrole::WatcherClient WatcherClient;
  clusterrole::MetadataClient MetadataClient;  // handed to the aggregator; the auditor gives an empty one
  std::shared_ptr<base::Chan<HasherExitedEvent>> HasherExitCh;
};

class Controller {
 public:
  // Builds the controller and its components; starts nothing.
  explicit Controller(Options opts);
  // A controller dropped without Shutdown or FinishHashing ends its tasks first.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  aggregator::HashAggregator& Aggregator() { return *aggregator_; }
  // The collection was dropped: the stream hasher stops, the aggregator drops its result. A running scan is
  // not told and goes on until its cursor ends, its payloads ignored.
  base::Error Drop(const base::Context& ctx);
  // Closes the aggregator's inbox and waits for both tasks. Only after every scan has ended and no more
  // events come: nothing may be sent on the closed inbox.
  base::Error FinishHashing();
  base::Error HandleCRUDEvent(const base::Context& ctx, const verifier::events::CRUDEvent& event);
  // The collection is no longer verified: the scan stops too.
  base::Error IgnoreCollection(const base::Context& ctx);
  // Ends the scan and the aggregator and waits for both tasks.
  base::Error Shutdown(const base::Context& ctx);
  // Starts the aggregator and the initial scan (reading after startTime).
  void StartComponents(const base::Context& ctx, quarn::bson::primitive::Timestamp startTime);
  // After ExitSuccess: the stream hasher replays what it kept and goes on sending.
  base::Error StartStreamHashing(const base::Context& ctx);

  const quarnlib::uuid::UUID UUID;
  const ID ControllerID;

 private:
  base::Error initialScanStep(const base::Context& ctx, quarn::bson::primitive::Timestamp startTime);
  base::Error forwardControlMessage(const base::Context& ctx, components::Message msg);

  kelvane::logger::Logger origLogger_;
  kelvane::logger::Logger logger_;
  std::shared_ptr<base::Chan<HasherExitedEvent>> hasherExitCh_;
  std::shared_ptr<components::HashQueue> hashCh_;
  std::shared_ptr<base::Chan<components::Message>> ihCtrlCh_;
  std::unique_ptr<aggregator::HashAggregator> aggregator_;
  std::unique_ptr<initialhasher::InitialHasher> initialHasher_;
  std::unique_ptr<streamhasher::StreamHasher> streamHasher_;
  std::atomic<bool> ihRunning_{false};
  base::CancelFunc ihCancel_;
  bool started_ = false;
  bool waited_ = false;
  // Last: its destructor joins the tasks, which use the members above.
  std::unique_ptr<quarnlib::errgroup::Group> group_;
};

}  // namespace verifier::controller
