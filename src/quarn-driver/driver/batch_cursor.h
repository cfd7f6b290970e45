#pragma once
// The client side of a server cursor: the cursor part of a command reply (CursorResponse) and the cursor that
// hands out one batch at a time, fetching the next with getMore and ending the server cursor with
// killCursors (BatchCursor). Batches are views into the reply that carried them, which the cursor keeps alive
// until the next batch replaces it.
//
// Not thread-safe: a BatchCursor is used by one task at a time. The session, clock and pinned connection it
// refers to lock themselves.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/bsoncore/document_sequence.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/operation.h"
#include "quarn-driver/event/monitoring.h"

namespace quarn::driver {

namespace session {
class Client;
class ClusterClock;
}  // namespace session

// A BSON value held with its own bytes (a comment). Type 0 means none.
struct OwnedValue {
  bsoncore::Type Type = bsoncore::Type(0);
  bsoncore::Buffer Data;

  static OwnedValue Of(const bsoncore::Value& v) { return {v.Type, bsoncore::Buffer(v.Data.begin(), v.Data.end())}; }
  bool empty() const { return static_cast<uint8_t>(Type) == 0; }
  bsoncore::Value View() const { return bsoncore::Value(Type, bsoncore::ByteView(Data.data(), Data.size())); }
};

struct CursorResponse {
  std::shared_ptr<driver::Server> Server;
  std::shared_ptr<driver::ErrorProcessor> ErrorProcessor;  // pinned cursors only
  std::shared_ptr<driver::PinnedConnection> Connection;    // pinned cursors only
  description::Server Desc;
  std::optional<bsoncore::DocumentSequence> FirstBatch;
  bsoncore::OwnedDocument Reply;  // the bytes FirstBatch lies in
  std::string Database;
  std::string Collection;
  int64_t ID = 0;
  bsoncore::OwnedDocument postBatchResumeToken;
};

// The cursor part of a command reply; ErrNoCursor when the reply has none.
base::Result<CursorResponse> NewCursorResponse(const ResponseInfo& info);

struct CursorOptions {
  int32_t BatchSize = 0;
  OwnedValue Comment;
  int64_t MaxTimeMS = 0;
  int32_t Limit = 0;
  std::shared_ptr<const event::CommandMonitor> CommandMonitor;
  std::shared_ptr<driver::Crypt> Crypt;
  std::optional<ServerAPIOptions> ServerAPI;
};

class BatchCursor {
 public:
  static base::Result<std::unique_ptr<BatchCursor>> New(CursorResponse cr, std::shared_ptr<session::Client> session,
                                                        std::shared_ptr<session::ClusterClock> clock,
                                                        const CursorOptions& opts);

  int64_t ID() const { return id_; }
  // Whether a non-empty batch is now current. False with a non-zero ID and no Err: the server sent an empty
  // batch and the caller may ask again.
  bool Next(const base::Context& ctx);
  // The current batch; its documents live until the next Next or Close.
  bsoncore::DocumentSequence& Batch() { return currentBatch_; }
  const base::Error& Err() const { return err_; }
  base::Status Close(const base::Context& ctx);
  const std::shared_ptr<driver::Server>& Server() const { return server_; }
  base::Status KillCursor(const base::Context& ctx);
  const bsoncore::OwnedDocument& PostBatchResumeToken() const { return postBatchResumeToken_; }
  void SetBatchSize(int32_t size) { batchSize_ = size; }
  void SetMaxTime(std::chrono::nanoseconds d) {
    maxTimeMS_ = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  void SetComment(OwnedValue comment) { comment_ = std::move(comment); }

  // The getMore and killCursors bodies, for the executor and for tests.
  base::Status getMoreCommand(bsoncore::Buffer& dst, int32_t numToReturn) const;
  void killCursorsCommand(bsoncore::Buffer& dst) const;
  int32_t calcGetMoreBatchSize(bool* finished) const;

 private:
  BatchCursor() = default;
  void getMore(const base::Context& ctx);
  base::Status handleGetMoreReply(const ResponseInfo& info);
  std::shared_ptr<Deployment> getOperationDeployment() const;
  Operation cursorOperation(LegacyOperationKind legacy) const;
  base::Status unpinConnection();
  void clearBatch();

  std::shared_ptr<session::Client> clientSession_;
  std::shared_ptr<session::ClusterClock> clock_;
  OwnedValue comment_;
  std::string database_;
  std::string collection_;
  int64_t id_ = 0;
  base::Error err_;
  std::shared_ptr<driver::Server> server_;
  description::Server serverDescription_;
  std::shared_ptr<driver::ErrorProcessor> errorProcessor_;
  std::shared_ptr<PinnedConnection> connection_;
  int32_t batchSize_ = 0;
  int64_t maxTimeMS_ = 0;
  bsoncore::DocumentSequence currentBatch_;
  bsoncore::OwnedDocument currentReply_;  // keeps currentBatch_'s bytes alive
  bool firstBatch_ = true;
  std::shared_ptr<const event::CommandMonitor> cmdMonitor_;
  bsoncore::OwnedDocument postBatchResumeToken_;
  std::shared_ptr<driver::Crypt> crypt_;
  std::optional<ServerAPIOptions> serverAPI_;
  int32_t limit_ = 0;
  int32_t numReturned_ = 0;
  base::Error pendingReplyErr_;  // recorded by the getMore reply handler
};

// getMore and killCursors of a pinned cursor run on the connection that opened it.
class loadBalancedCursorDeployment final : public Deployment,
                                           public driver::Server,
                                           public ErrorProcessor,
                                           public std::enable_shared_from_this<loadBalancedCursorDeployment> {
 public:
  loadBalancedCursorDeployment(std::shared_ptr<driver::ErrorProcessor> ep, std::shared_ptr<PinnedConnection> conn)
      : errorProcessor_(std::move(ep)), conn_(std::move(conn)) {}
  description::TopologyKind Kind() const override { return description::TopologyKind::LoadBalanced; }
  base::Result<std::shared_ptr<driver::Server>> SelectServer(const base::Context&,
                                                             const description::ServerSelector&) override {
    return std::shared_ptr<driver::Server>(shared_from_this());
  }
  base::Result<std::shared_ptr<driver::Connection>> Connection(const base::Context&) override;
  driver::RTTMonitor& RTTMonitor() override;
  ProcessErrorResult ProcessError(const base::Error& err, driver::Connection& conn) override {
    return errorProcessor_->ProcessError(err, conn);
  }

 private:
  std::shared_ptr<driver::ErrorProcessor> errorProcessor_;
  std::shared_ptr<PinnedConnection> conn_;
};

}  // namespace quarn::driver
