#pragma once
// InitialHasher: reads every document of one collection of one cluster once, with a single find that reads
// with majority read concern after a given cluster time, and hands each document's key and digest to the
// collection's aggregator. Documents are digested over their bytes as they arrive in the cursor's batch,
// never decoded. It stops early when its controller says that the collection was dropped or is no longer
// verified.
//
// Run belongs to one task (the controller's); the control queue may be posted to from any thread.
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "kelvane/log/logger/logger.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "verifier/clusterrole/clusterrole.h"
#include "verifier/components/components.h"
#include "verifier/digest/digest.h"

namespace verifier::initialhasher {

// One scanned document's key and digest; always carries its checksum.
struct InitialPayload {
  verifier::digest::Key key;
  verifier::digest::Sum sum;
  operator verifier::digest::Payload() && { return verifier::digest::Payload(std::move(key), sum); }
};

// "collection was dropped while hashing"
const base::Error& ErrCollectionDropped();
// "explicit shutdown"
const base::Error& ErrExplicitShutdown();

// Most payloads handed to the aggregator at once; a cursor batch is handed over whole when it holds fewer.
inline constexpr size_t kMaxPayloadsPerSend = 1024;

struct Options {
  kelvane::logger::Logger Logger;
  clusterrole::WatcherClient WatcherClient;
  components::CollectionOptions CollOpts;
  components::Channels Channels;  // CtrlCh and HashCh
};

class InitialHasher {
 public:
  // Missing inputs are ProgrammingErrors.
  explicit InitialHasher(Options opts);

  // Scans the collection, through the verifier's retryer (QueryPlanKilled is never retried); every attempt
  // starts again from the first document. No error after a complete scan; ErrCollectionDropped or
  // ErrExplicitShutdown (wrapped) when told to stop; the context's error when it ends.
  base::Error Run(const base::Context& ctx, quarn::bson::primitive::Timestamp afterClusterTime);

 private:
  base::Error scan(const base::Context& ctx, const quarn::bson::primitive::Timestamp& afterClusterTime);
  // Nil to go on; the error that ends the scan when the context ended or a stop message is waiting.
  base::Error checkForStop(const base::Context& ctx);

  kelvane::logger::Logger origLogger_;
  kelvane::logger::Logger logger_;
  clusterrole::WatcherClient watcherClient_;
  components::CollectionOptions coll_;
  std::shared_ptr<base::Chan<components::Message>> ctrlCh_;
  std::shared_ptr<components::HashQueue> hashCh_;
};

}  // namespace verifier::initialhasher
