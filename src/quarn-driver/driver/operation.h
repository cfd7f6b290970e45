#pragma once
// The record through which every command travels to the executor, the reply record its response routine
// receives, and the documents of a multi-document write. Operation is copied by value into each execution;
// the Batches, session and cluster clock it points to are shared with the caller and changed in place.
// Not thread-safe: one execution uses one Operation copy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/quarn/description/selector.h"
#include "quarn-driver/quarn/description/topology.h"
#include "quarn-driver/quarn/readconcern/readconcern.h"
#include "quarn-driver/quarn/readpref/readpref.h"
#include "quarn-driver/quarn/writeconcern/writeconcern.h"

namespace quarn::internal::logger {
class Logger;
}
namespace quarn::event {
struct CommandMonitor;
}

namespace quarn::driver {

namespace session {
class Client;
}

enum class Type : int {
  None = 0,
  Write = 1,
  Read = 2,
};

enum class RetryMode : int {
  RetryNone = 0,
  RetryOnce = 1,
  RetryOncePerCommand = 2,  // one retry for each batch
  RetryContext = 3,         // retry while the context allows
};

inline bool Enabled(RetryMode m) {
  return m == RetryMode::RetryOnce || m == RetryMode::RetryOncePerCommand || m == RetryMode::RetryContext;
}

enum class LegacyOperationKind : int {
  LegacyNone = 0,
  LegacyFind = 1,
  LegacyGetMore = 2,
  LegacyKillCursors = 3,
  LegacyListCollections = 4,
  LegacyListIndexes = 5,
  LegacyHandshake = 6,  // the only kind that changes what the executor sends
};

// The documents of a multi-document write. Documents and Current are views of one list owned by the caller:
// advancing moves the front of Documents into Current without copying documents.
struct Batches {
  std::string Identifier;                        // the name of the document list in the command
  std::span<const bsoncore::Document> Documents;  // not yet sent
  std::span<const bsoncore::Document> Current;    // the batch being sent
  std::optional<bool> Ordered;                   // absent counts as true
};

// The reference is set, the identifier is named and documents are left.
inline bool Valid(const Batches* b) { return b != nullptr && !b->Identifier.empty() && !b->Documents.empty(); }

struct ResponseInfo {
  bsoncore::Document ServerResponse;  // empty when there is none
  std::shared_ptr<driver::Server> Server;
  driver::Connection* Connection = nullptr;
  description::Server ConnectionDescription;
  int64_t CurrentIndex = 0;  // documents of Batches sent in earlier batches of this call
};

struct Operation {
  // Appends the command's own elements, the command name first, to the open command document. Required.
  std::function<base::Status(bsoncore::Buffer& dst, const description::SelectedServer& server)> CommandFn;
  std::string Database;  // required
  std::shared_ptr<driver::Deployment> Deployment;  // required
  std::function<base::Status(const ResponseInfo& info)> ProcessResponseFn;
  description::SelectorPtr Selector;  // replaces the default selection
  std::shared_ptr<const readpref::ReadPref> ReadPreference;
  std::shared_ptr<const readconcern::ReadConcern> ReadConcern;
  int32_t MinimumReadConcernWireVersion = 0;
  std::shared_ptr<const writeconcern::WriteConcern> WriteConcern;
  int32_t MinimumWriteConcernWireVersion = 0;
  std::shared_ptr<session::Client> Client;
  std::shared_ptr<session::ClusterClock> Clock;
  std::optional<driver::RetryMode> RetryMode;  // absent: no retries
  driver::Type Type = driver::Type::None;
  std::shared_ptr<driver::Batches> Batches;
  LegacyOperationKind Legacy = LegacyOperationKind::LegacyNone;
  std::shared_ptr<const event::CommandMonitor> CommandMonitor;
  std::shared_ptr<driver::Crypt> Crypt;
  std::optional<ServerAPIOptions> ServerAPI;
  bool IsOutputAggregate = false;
  std::optional<std::chrono::nanoseconds> MaxTime;
  std::optional<std::chrono::nanoseconds> Timeout;
  std::shared_ptr<internal::logger::Logger> Logger;
  std::string Name;  // overwritten with the command name on every attempt
  bool OmitCSOTMaxTimeMS = false;
  std::shared_ptr<driver::Authenticator> Authenticator;
  bool omitReadPreference = false;
};

}  // namespace quarn::driver
