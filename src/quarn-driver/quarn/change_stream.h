#pragma once
// ChangeStream: the resumable iterator over a server change stream of one collection, one database or the
// whole cluster. It runs one aggregate whose first stage is $changeStream, hands out one change event at a
// time, keeps the resume token of the last event (or the server's post-batch resume token) current and, when
// a getMore fails with a resumable error, closes the cursor and re-runs the aggregate from that token without
// the caller noticing.
//
// Not thread-safe: a stream belongs to one task at a time. It shares only the client's session pool,
// deployment and cluster clock, which lock themselves.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/bson/raw.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/driver/batch_cursor.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/options/readoptions.h"
#include "quarn-driver/quarn/encodable.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"

namespace quarn {

class Client;

enum class StreamType : int { CollectionStream = 0, DatabaseStream = 1, ClientStream = 2 };

// Server codes after which a stream resumes, for servers that do not label resumable errors themselves.
inline constexpr int32_t resumableChangeStreamErrors[] = {6,     7,     89,    91, 189, 262,   9001, 10107, 11600,
                                                          11602, 13435, 13436, 63, 150, 13388, 234,  133};
inline constexpr int32_t errorCursorNotFound = 43;
// From this wire version on the server labels resumable errors.
inline constexpr int32_t minResumableLabelWireVersion = 9;
inline constexpr std::string_view resumableErrorLabel = "ResumableChangeStreamError";

// What a watch operation hands the stream.
struct changeStreamConfig {
  std::shared_ptr<const readconcern::ReadConcern> readConcern;
  std::shared_ptr<const readpref::ReadPref> readPreference;
  std::shared_ptr<const Client> client;
  std::shared_ptr<const options::BSONOptions> bsonOpts;
  std::shared_ptr<const bson::Registry> registry;  // null: the default registry
  StreamType streamType = StreamType::CollectionStream;
  std::string collectionName;
  std::string databaseName;
  std::shared_ptr<driver::Crypt> crypt;
};

class ChangeStream {
 public:
  // Runs the first aggregate; its first batch then waits in the cursor.
  static base::Result<std::unique_ptr<ChangeStream>> newChangeStream(
      const base::Context& ctx, changeStreamConfig config, Encodable pipeline,
      const std::vector<options::ChangeStreamOptions>& opts = {});

  // Kills a server cursor still open and ends an implicit session.
  ~ChangeStream();
  ChangeStream(const ChangeStream&) = delete;
  ChangeStream& operator=(const ChangeStream&) = delete;

  // The event the last successful Next or TryNext returned.
  bson::Raw Current;

  // Blocks until an event is there (true), or an error, the end of the cursor or of ctx stops it (false).
  bool Next(const base::Context& ctx) { return next(ctx, false); }
  // Like Next, but gives up after one getMore that brought no event (Err is then none).
  bool TryNext(const base::Context& ctx) { return next(ctx, true); }

  template <typename T>
  base::Status Decode(T& val) const {
    if (!cursor_) return nilCursor();
    return decodeDocument(Current.bytes(), bsonOpts_.get(), *registry_, val);
  }

  base::Error Err() const;
  base::Status Close(const base::Context& ctx);
  int64_t ID() const { return cursor_ ? cursor_->ID() : 0; }
  int RemainingBatchLength() const { return batchLeft_; }
  // Also used by every cursor a resume opens.
  void SetBatchSize(int32_t size);
  // The token the stream would resume from; empty when none is known yet.
  const bsoncore::OwnedDocument& ResumeToken() const { return resumeToken_; }

 private:
  ChangeStream() = default;
  static base::Error nilCursor();

  bool next(const base::Context& ctx, bool nonBlocking);
  void loopNext(const base::Context& ctx, bool nonBlocking);
  base::Status executeOperation(const base::Context& ctx, bool resuming);
  base::Result<bsoncore::Buffer> optionsDocument() const;
  base::Status buildPipeline();
  void replaceOptions();
  void updatePbrtFromCommand();
  bool storeResumeToken();
  bool isResumableError() const;
  void endImplicitSession();

  std::shared_ptr<const Client> client_;
  changeStreamConfig config_;
  std::shared_ptr<const options::BSONOptions> bsonOpts_;
  std::shared_ptr<const bson::Registry> registry_;
  description::SelectorPtr selector_;
  std::shared_ptr<driver::session::Client> sess_;
  driver::CursorOptions cursorOptions_;

  // The aggregate's own settings, kept to rebuild it on every resume.
  bsoncore::Buffer collation_;
  std::optional<std::string> comment_;
  std::optional<int32_t> batchSize_;
  std::vector<std::pair<std::string, driver::OwnedValue>> custom_;

  // The $changeStream stage's fields; the resume fields are rewritten before each resume.
  std::optional<std::string> fullDocument_;
  std::optional<std::string> fullDocumentBeforeChange_;
  bsoncore::Buffer resumeAfter_;  // empty: unset
  std::optional<bool> showExpandedEvents_;
  bsoncore::Buffer startAfter_;  // empty: unset
  std::optional<driver::session::Timestamp> startAtOperationTime_;
  std::vector<std::pair<std::string, driver::OwnedValue>> pipelineOptions_;
  bsoncore::Buffer userStages_;  // the caller's stages as an array
  bsoncore::Buffer pipeline_;    // $changeStream first, then the caller's stages

  std::unique_ptr<driver::BatchCursor> cursor_;
  int batchLeft_ = 0;
  bsoncore::OwnedDocument current_;  // the bytes Current views
  bsoncore::OwnedDocument resumeToken_;
  bool operationTimeRecorded_ = false;
  bool openedWithStartAfter_ = false;
  bool eventReturned_ = false;
  std::optional<description::VersionRange> wireVersion_;
  base::Error err_;
};

}  // namespace quarn
