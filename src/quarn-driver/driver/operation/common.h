#pragma once
// What every command type shares: the common fields with their chaining setters, the executor record they
// fill, the wire-version gates of optional parameters, the typed-reply error texts and the small appenders of
// optional values. A command record is used by one task at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/driver/batch_cursor.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/operation.h"

namespace quarn::internal::logger {
class Logger;
}

namespace quarn::driver::operation {

// "the '<option>' command parameter requires a minimum server wire version of <n>" unless the server's
// known wire-version range holds n.
base::Status wireVersionGate(const description::Server& server, int32_t n, std::string_view option);
bool holdsWireVersion(const description::Server& server, int32_t n);

// "the 'hint' command parameter cannot be used with unacknowledged writes"; one shared value.
const base::Error& ErrUnacknowledgedHint();
// A hint on a write: gate n, then refused with a write concern that is set and unacknowledged.
base::Status checkHint(const description::Server& server, int32_t n,
                       const std::shared_ptr<const writeconcern::WriteConcern>& wc);

// "response field '<key>' is type <expected>, but received BSON type <type name>".
base::Error responseFieldError(std::string_view key, std::string_view expected, bsoncore::Type got);

// "the <type> operation must have a Deployment set before Execute can be called".
base::Error deploymentError(std::string_view typeName);

// An owned raw document or array (bytes of one complete BSON document or array); empty means unset.
using RawDocument = bsoncore::Buffer;

void appendBool(bsoncore::Buffer& dst, std::string_view key, const std::optional<bool>& v);
void appendInt32(bsoncore::Buffer& dst, std::string_view key, const std::optional<int32_t>& v);
void appendInt64(bsoncore::Buffer& dst, std::string_view key, const std::optional<int64_t>& v);
void appendString(bsoncore::Buffer& dst, std::string_view key, const std::optional<std::string>& v);
void appendDocument(bsoncore::Buffer& dst, std::string_view key, const RawDocument& v);
void appendArray(bsoncore::Buffer& dst, std::string_view key, const RawDocument& v);
void appendValue(bsoncore::Buffer& dst, std::string_view key, const OwnedValue& v);
// A cursor sub-document: {batchSize: n} when set, else empty.
base::Status appendCursor(bsoncore::Buffer& dst, const std::optional<int32_t>& batchSize);

// The documents of a batched write under their list key; unset `ordered` counts as true in the executor.
std::shared_ptr<Batches> newBatches(std::string identifier, const std::vector<bsoncore::Document>& docs,
                                    std::optional<bool> ordered);
// Reads `key` of a write reply as int64 into out (the last occurrence wins); absent leaves out as it is. A
// wrong type gives "response field '<key>' is type int32 or int64, but received BSON type <type>".
base::Status readCount(const bsoncore::Document& reply, std::string_view key, int64_t& out);

// Reads an int32-compatible reply value; "response field '<key>' is type int32, but received BSON type <type>".
base::Status readInt32(const bsoncore::Value& v, std::string_view key, int32_t& out);
// A record key as the default decoding matches a reply key: as written, or the reply key in lower case.
bool keyMatches(const bsoncore::Element& e, std::string_view key);
// The _id a write reply gives for an upserted document. The write may have happened: an id that does not
// decode makes the reply malformed (a ResponseError), never an upsert reported without its id.
base::Result<bson::primitive::Any> readUpsertedID(const bsoncore::Value& v);

// Top-level elements of a reply; the reading error when they cannot be listed.
base::Result<std::vector<bsoncore::Element>> replyElements(const bsoncore::Document& reply);

// The reader of the cursor-opening commands: the parsed cursor reply replaces the stored one.
base::Status readCursorReply(const ResponseInfo& info, CursorResponse& out);
// Their Result: a cursor over the stored reply, speaking the command's declared server API whatever the options say.
base::Result<std::unique_ptr<BatchCursor>> cursorResult(const CursorResponse& cr, std::shared_ptr<session::Client> s,
                                                        std::shared_ptr<session::ClusterClock> clock,
                                                        CursorOptions opts,
                                                        const std::optional<ServerAPIOptions>& serverAPI);

// The fields every command type carries, with chaining setters returning the command itself.
template <typename Derived>
class commandBase {
 public:
  Derived& Authenticator(std::shared_ptr<driver::Authenticator> a) {
    authenticator_ = std::move(a);
    return self();
  }
  Derived& Session(std::shared_ptr<session::Client> s) {
    session_ = std::move(s);
    return self();
  }
  Derived& ClusterClock(std::shared_ptr<session::ClusterClock> c) {
    clock_ = std::move(c);
    return self();
  }
  Derived& CommandMonitor(std::shared_ptr<const event::CommandMonitor> m) {
    monitor_ = std::move(m);
    return self();
  }
  Derived& Crypt(std::shared_ptr<driver::Crypt> c) {
    crypt_ = std::move(c);
    return self();
  }
  Derived& Database(std::string db) {
    database_ = std::move(db);
    return self();
  }
  Derived& Deployment(std::shared_ptr<driver::Deployment> d) {
    deployment_ = std::move(d);
    return self();
  }
  Derived& ServerSelector(description::SelectorPtr s) {
    selector_ = std::move(s);
    return self();
  }
  Derived& ServerAPI(std::optional<ServerAPIOptions> api) {
    serverAPI_ = std::move(api);
    return self();
  }

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }

  // The executor record with the common fields and the record's builder and reader (a type without a reader
  // sets none); the caller adds the type's own. The deployment error when there is no deployment.
  base::Result<Operation> prepare(std::string_view typeName) {
    if (!deployment_) return deploymentError(typeName);
    Operation op = baseOperation();
    Derived* d = &self();
    op.CommandFn = [d](bsoncore::Buffer& dst, const description::SelectedServer& server) {
      return d->command(dst, server);
    };
    if constexpr (requires(Derived & x, const ResponseInfo& i) { x.processResponse(i); }) {
      op.ProcessResponseFn = [d](const ResponseInfo& info) { return d->processResponse(info); };
    }
    return op;
  }

  Operation baseOperation() const {
    Operation op;
    op.Database = database_;
    op.Deployment = deployment_;
    op.Selector = selector_;
    op.Client = session_;
    op.Clock = clock_;
    op.CommandMonitor = monitor_;
    op.Crypt = crypt_;
    op.ServerAPI = serverAPI_;
    op.Authenticator = authenticator_;
    return op;
  }

  std::shared_ptr<driver::Authenticator> authenticator_;
  std::shared_ptr<session::Client> session_;
  std::shared_ptr<session::ClusterClock> clock_;
  std::shared_ptr<const event::CommandMonitor> monitor_;
  std::shared_ptr<driver::Crypt> crypt_;
  std::string database_;
  std::shared_ptr<driver::Deployment> deployment_;
  description::SelectorPtr selector_;
  std::optional<ServerAPIOptions> serverAPI_;
};

// The commands whose reply opens a cursor: the reader keeps the parsed cursor reply and Result turns it into
// a cursor speaking the command's declared server API, whatever the options say.
template <typename Derived>
class cursorCommandBase : public commandBase<Derived> {
 public:
  base::Result<std::unique_ptr<BatchCursor>> Result(CursorOptions opts) const {
    return cursorResult(result_, this->session_, this->clock_, std::move(opts), this->serverAPI_);
  }
  base::Status processResponse(const ResponseInfo& info) { return readCursorReply(info, result_); }

 protected:
  CursorResponse result_;
};

// The writes whose statements the executor cuts into batches (insert, update, delete). The statements are
// views: their bytes must live until Execute returns.
template <typename Derived>
class batchedWriteBase : public commandBase<Derived> {
 public:
  Derived& Ordered(bool v) {
    ordered_ = v;
    return this->self();
  }
  Derived& Comment(OwnedValue v) {
    comment_ = std::move(v);
    return this->self();
  }
  Derived& Collection(std::string v) {
    collection_ = std::move(v);
    return this->self();
  }
  Derived& WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> v) {
    writeConcern_ = std::move(v);
    return this->self();
  }
  Derived& Retry(RetryMode v) {
    retry_ = v;
    return this->self();
  }
  Derived& Timeout(std::optional<std::chrono::nanoseconds> v) {
    timeout_ = v;
    return this->self();
  }
  Derived& Logger(std::shared_ptr<internal::logger::Logger> v) {
    logger_ = std::move(v);
    return this->self();
  }

 protected:
  // typeName for the deployment error, name of the command, identifier of its statement list.
  base::Status run(const base::Context& ctx, std::string_view typeName, std::string name, std::string identifier) {
    KL_ASSIGN_OR_RETURN(Operation op, this->prepare(typeName));
    op.Name = std::move(name);
    op.Type = driver::Type::Write;
    op.Batches = newBatches(std::move(identifier), statements_, ordered_);
    op.WriteConcern = writeConcern_;
    op.RetryMode = retry_;
    op.Timeout = timeout_;
    op.Logger = logger_;
    return op.Execute(ctx);
  }

  OwnedValue comment_;
  std::vector<bsoncore::Document> statements_;
  std::optional<bool> ordered_;
  std::string collection_;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
  std::optional<RetryMode> retry_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::shared_ptr<internal::logger::Logger> logger_;
};

// Adds a write reply's "n" to sum; the reading error after adding what was read.
base::Status addCount(const ResponseInfo& info, int64_t& sum);

}  // namespace quarn::driver::operation
