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
#include "quarn-driver/description/selector.h"
#include "quarn-driver/description/topology.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/wiremessage/wiremessage.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"
#include "quarn-driver/writeconcern/writeconcern.h"

namespace quarn::internal::logger {
class Logger;
}
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/event/monitoring.h"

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
  std::string Identifier;                         // the name of the document list in the command
  std::span<const bsoncore::Document> Documents;  // not yet sent
  std::span<const bsoncore::Document> Current;    // the batch being sent
  std::optional<bool> Ordered;                    // absent counts as true
};

// Documents sent after a command's body as one document sequence, from the caller's bytes: the message is
// written as its own buffer followed by these bytes, which are never copied into it. The command that
// monitoring and the command log see holds them as an array, copied only when one of them reads it.
struct RawSequence {
  std::string Identifier;
  bsoncore::ByteView Documents;  // whole documents one after another; valid until Execute returns
};

// The reference is set, the identifier is named and documents are left.
inline bool Valid(const Batches* b) { return b != nullptr && !b->Identifier.empty() && !b->Documents.empty(); }

// Batch cutting: see the rules in operation.cpp.
base::Status AdvanceBatch(Batches& b, int maxCount, int targetBatchSize, int maxDocSize);
inline void ClearBatch(Batches& b) { b.Current = {}; }

// What the executor knows of one attempt when it reports the command's start and end.
struct commandInformation {
  std::string cmdName;
  int32_t requestID = 0;
  std::string connID;
  uint64_t driverConnectionID = 0;
  std::optional<int64_t> serverConnID;
  bool redacted = false;
  std::optional<bson::primitive::ObjectID> serviceID;
  address::Address serverAddress;
};

struct startedInformation : commandInformation {
  bsoncore::Document cmd;  // the body as sent, a view into the message
  bool documentSequenceIncluded = false;
};

struct finishedInformation : commandInformation {
  bsoncore::OwnedDocument response;
  base::Error cmdErr;
  std::chrono::nanoseconds duration{0};
};

// Commands whose bodies or replies carry credentials are monitored without them.
bool redactCommand(std::string_view name, const bsoncore::Document& cmd);

struct ResponseInfo {
  bsoncore::Document ServerResponse;  // empty when there is none
  // The bytes ServerResponse lies in: a reader that keeps part of the reply (a cursor's batch) shares them.
  bsoncore::OwnedDocument ServerResponseOwner;
  std::shared_ptr<driver::Server> Server;
  driver::Connection* Connection = nullptr;
  // The same connection as a shared handle, for a reader that must hold it beyond the call (a pinned cursor).
  std::shared_ptr<driver::Connection> SharedConnection;
  description::Server ConnectionDescription;
  int64_t CurrentIndex = 0;  // documents of Batches sent in earlier batches of this call
};

struct Operation {
  // Appends the command's own elements, the command name first, to the open command document. Required.
  std::function<base::Status(bsoncore::Buffer& dst, const description::SelectedServer& server)> CommandFn;
  std::string Database;                            // required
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
  std::optional<RawSequence> Sequence;  // not with Batches, nor with automatic encryption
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

  // ---- Execution ------------------------------------------------------------------------------------------
  // Runs the command end to end on a copy of this record; the reply reaches the caller only through
  // ProcessResponseFn. ErrUnacknowledgedWrite after an unacknowledged write was sent.
  base::Status Execute(const base::Context& ctx) const;
  base::Status Validate() const;
  // Whether this command may be retried against that server.
  bool retryable(const description::Server& desc) const;
  // Reads the next streamed reply from a connection that is streaming; sends nothing.
  base::Status ExecuteExhaust(const base::Context& ctx, StreamerConnection& conn) const;

  // ---- Selection ------------------------------------------------------------------------------------------
  base::Result<std::shared_ptr<driver::Server>> selectServer(
      const base::Context& ctx, int32_t requestID, const std::vector<description::Server>& deprioritized) const;
  struct ServerAndConnection {
    std::shared_ptr<driver::Server> server;
    std::shared_ptr<driver::Connection> conn;
  };
  base::Result<ServerAndConnection> getServerAndConnection(const base::Context& ctx, int32_t requestID,
                                                           const std::vector<description::Server>& deprioritized) const;

  // ---- Command assembly: each appends its fields to the open command document -------------------------
  base::Status addCommandFields(const base::Context& ctx, bsoncore::Buffer& dst,
                                const description::SelectedServer& desc) const;
  base::Status addReadConcern(bsoncore::Buffer& dst, const description::SelectedServer& desc) const;
  base::Status addWriteConcern(bsoncore::Buffer& dst, const description::SelectedServer& desc) const;
  base::Status addSession(bsoncore::Buffer& dst, const description::SelectedServer& desc) const;
  void addClusterTime(bsoncore::Buffer& dst, const description::SelectedServer& desc) const;
  void addServerAPI(bsoncore::Buffer& dst) const;
  void addBatchArray(bsoncore::Buffer& dst) const;
  // The $readPreference document; an empty buffer when none is sent.
  base::Result<bsoncore::Buffer> createReadPref(const description::SelectedServer& desc, bool isOpQuery) const;
  // 0: no maxTimeMS.
  base::Result<int64_t> calculateMaxTimeMS(const base::Context& ctx, const RTTMonitor& rtt) const;
  void updateClusterTimes(const bsoncore::OwnedDocument& reply) const;
  void updateOperationTime(const bsoncore::OwnedDocument& reply) const;

  // ---- Messages -------------------------------------------------------------------------------------------
  // Builds the message into dst (emptied first) and fills info's cmd, requestID and documentSequenceIncluded.
  base::Status createWireMessage(const base::Context& ctx, int64_t maxTimeMS, bsoncore::Buffer& dst, Connection& conn,
                                 int32_t requestID, const description::SelectedServer& desc,
                                 startedInformation& info) const;
  bool isLegacyHandshake(const description::SelectedServer& desc) const;
  struct Reply {
    bsoncore::OwnedDocument doc;
    base::Error err;
    bool malformed = false;  // the message itself could not be read (not a server error)
  };
  Reply roundTrip(const base::Context& ctx, Connection& conn, bsoncore::ByteView wm) const;
  Reply moreToComeRoundTrip(const base::Context& ctx, Connection& conn, bsoncore::ByteView wm) const;
  // The same with a message in pieces (the built message, then the bytes of a raw sequence).
  Reply roundTrip(const base::Context& ctx, Connection& conn, std::span<const bsoncore::ByteView> pieces) const;
  Reply moreToComeRoundTrip(const base::Context& ctx, Connection& conn,
                            std::span<const bsoncore::ByteView> pieces) const;
  Reply readWireMessage(const base::Context& ctx, Connection& conn) const;
  base::Error networkError(base::Error err) const;
  Reply decodeResult(const base::Context& ctx, wiremessage::OpCode op, std::shared_ptr<const bsoncore::Buffer> storage,
                     bsoncore::ByteView body) const;

 private:
  base::Status createMsgWireMessage(const base::Context& ctx, int64_t maxTimeMS, bsoncore::Buffer& dst,
                                    Connection& conn, int32_t requestID, const description::SelectedServer& desc,
                                    startedInformation& info) const;
  base::Status createLegacyHandshakeWireMessage(int64_t maxTimeMS, bsoncore::Buffer& dst,
                                                const description::SelectedServer& desc,
                                                startedInformation& info) const;
  // readConcern through maxTimeMS, in the order every command carries them.
  base::Status addAssembledFields(bsoncore::Buffer& dst, const description::SelectedServer& desc,
                                  int64_t maxTimeMS) const;
  // The command as a monitor sees it: the body, with the documents of a sequence as an array at its end.
  bsoncore::OwnedDocument monitoredCommand(const startedInformation& info) const;
  void publishStartedEvent(const base::Context& ctx, const startedInformation& info) const;
  void publishFinishedEvent(const base::Context& ctx, const finishedInformation& info) const;
  // One call of Execute: its state across attempts and the steps of each attempt (operation.cpp).
  class Executor;
};

// Runs commands against one given server, or one given connection (handshake, heartbeat, authentication).
class SingleServerDeployment final : public Deployment {
 public:
  explicit SingleServerDeployment(std::shared_ptr<driver::Server> s) : Server(std::move(s)) {}
  description::TopologyKind Kind() const override { return description::TopologyKind::Single; }
  base::Result<std::shared_ptr<driver::Server>> SelectServer(const base::Context&,
                                                             const description::ServerSelector&) override {
    return Server;
  }
  std::shared_ptr<driver::Server> Server;
};

class SingleConnectionDeployment final : public Deployment,
                                         public driver::Server,
                                         public std::enable_shared_from_this<SingleConnectionDeployment> {
 public:
  explicit SingleConnectionDeployment(std::shared_ptr<driver::Connection> c) : C(std::move(c)) {}
  description::TopologyKind Kind() const override { return description::TopologyKind::Single; }
  base::Result<std::shared_ptr<driver::Server>> SelectServer(const base::Context&,
                                                             const description::ServerSelector&) override;
  base::Result<std::shared_ptr<driver::Connection>> Connection(const base::Context&) override { return C; }
  driver::RTTMonitor& RTTMonitor() override;
  std::shared_ptr<driver::Connection> C;
};

// The local threshold of the default selector.
inline constexpr std::chrono::milliseconds defaultLocalThreshold{15};
inline constexpr int32_t cryptMaxBsonObjectSize = 2097152;
inline constexpr int32_t readSnapshotMinWireVersion = 13;
inline constexpr int32_t cryptMinWireVersion = 8;

}  // namespace quarn::driver
