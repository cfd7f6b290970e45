/*
 * Turns a command reply into a cursor and walks its batches until the server has no more.
 * NewCursorResponse parses the reply and, behind a load balancer, pins the connection;
 * BatchCursor::New takes over the result, and Next first offers the batch that came with it, then
 * fetches others through getMore. Batches are views into currentReply_, so the two change
 * together. A zero id_ means there is nothing left to ask or kill on the server. Commands go to
 * the pinned connection if there is one, otherwise to the server that opened the cursor, so
 * killing must precede unpinning.
 */
#include "quarn-driver/driver/batch_cursor.h"

#include <fmt/format.h>

#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/driver/session/cluster_clock.h"
#include "quarn-driver/internal/csot/csot.h"

namespace quarn::driver {

namespace {

std::string typeName(bsoncore::Type t) { return bson::bsontype::String(t); }

// "%w" texts: the whole text, unwrapping to the cause.
base::Error wrapf(std::string_view prefix, const base::Error& cause) {
  return base::WrapWithText(std::string(prefix) + cause.Message(), {cause});
}

// The same bytes as `inner` (which lies in `from`) inside a copy `to` of `from`.
bsoncore::ByteView rebase(bsoncore::ByteView inner, bsoncore::ByteView from, bsoncore::ByteView to) {
  // `inner` must really point into `from`: a view starting 40 bytes into `from` becomes one
  // starting 40 bytes into `to`, with the same length.
  return to.subspan(static_cast<size_t>(inner.data() - from.data()), inner.size());
}

}  // namespace

base::Result<CursorResponse> NewCursorResponse(const ResponseInfo& info) {
  base::Result<bsoncore::Value> cur = info.ServerResponse.LookupErr("cursor");
  if (!cur.ok()) {
    // Kept apart from other failures so that callers can tell a reply without a cursor from a
    // damaged one.
    if (base::Is(cur.error(), bsoncore::ErrElementNotFound())) return ErrNoCursor();
    return wrapf("error getting cursor from database response: ", cur.error());
  }
  std::optional<bsoncore::Document> curDoc = cur->DocumentOK();
  if (cur->Type != bsoncore::Type::EmbeddedDocument || !curDoc) {
    return base::NewError("cursor should be an embedded document but is BSON type " + typeName(cur->Type));
  }
  base::Result<std::vector<bsoncore::Element>> elems = curDoc->Elements();
  if (!elems.ok()) return wrapf("error getting elements from cursor: ", elems.error());

  CursorResponse cr;
  cr.Server = info.Server;
  cr.Desc = info.ConnectionDescription;
  cr.Reply = info.ServerResponseOwner;
  for (const bsoncore::Element& e : *elems) {
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    if (e.CompareKey("id")) {
      // Only a BSON int64 is accepted; an int32 id is an error, not widened.
      std::optional<int64_t> id = v.Type == bsoncore::Type::Int64 ? v.Int64OK() : std::nullopt;
      if (!id) return base::NewError("id should be an int64 but it is a BSON " + typeName(v.Type));
      cr.ID = *id;
    } else if (e.CompareKey("ns")) {
      std::optional<std::string> ns = v.Type == bsoncore::Type::String ? v.StringValueOK() : std::nullopt;
      if (!ns) return base::NewError("ns should be a string but is a BSON " + typeName(v.Type));
      // Split at the first dot, because a collection name may hold dots itself: "db.a.b" gives
      // database "db" and collection "a.b".
      size_t dot = ns->find('.');
      if (dot == std::string::npos) {
        return base::NewError("ns field must contain a valid namespace, but is missing '.'");
      }
      cr.Database = ns->substr(0, dot);
      cr.Collection = ns->substr(dot + 1);
    } else if (e.CompareKey("firstBatch")) {
      std::optional<bsoncore::Array> arr = v.Type == bsoncore::Type::Array ? v.ArrayOK() : std::nullopt;
      if (!arr) return base::NewError("firstBatch should be an array but is a BSON " + typeName(v.Type));
      // Still a view into the server's reply; cr.Reply, or the copy made after the loop, keeps its
      // bytes alive.
      cr.FirstBatch = bsoncore::DocumentSequence{bsoncore::ArraySequenceStyle, arr->bytes(), 0};
    } else if (e.CompareKey("postBatchResumeToken")) {
      std::optional<bsoncore::Document> tok =
          v.Type == bsoncore::Type::EmbeddedDocument ? v.DocumentOK() : std::nullopt;
      if (!tok) {
        return base::NewError("post batch resume token should be a document but it is a BSON " + typeName(v.Type));
      }
      // Shares the reply's bytes when the reply owns them. Otherwise the token gets its own copy,
      // as the copy of the whole reply is made only after this loop.
      cr.postBatchResumeToken = cr.Reply.empty() ? bsoncore::OwnedDocument::Copy(*tok) : cr.Reply.Share(*tok);
    }
  }
  // A reply that did not come with its bytes (a test's view) is copied so the batch outlives the call.
  if (cr.Reply.empty() && cr.FirstBatch) {
    cr.Reply = bsoncore::OwnedDocument::Copy(info.ServerResponse);
    cr.FirstBatch->Data = rebase(cr.FirstBatch->Data, info.ServerResponse.bytes(), cr.Reply.bytes());
  }

  // With id 0 no getMore or killCursors will follow, so such a cursor needs no pinned connection.
  if (cr.Desc.LoadBalanced() && cr.ID != 0) {
    auto ep = std::dynamic_pointer_cast<driver::ErrorProcessor>(info.Server);
    if (!ep) {
      std::string name = "<nil>";
      if (const driver::Server* srv = info.Server.get()) name = base::DemangledName(typeid(*srv));
      return base::NewError("expected Server used to establish a cursor to implement ErrorProcessor, but got " + name);
    }
    auto pinned = std::dynamic_pointer_cast<PinnedConnection>(info.SharedConnection);
    if (!pinned) {
      std::string name = "<nil>";
      if (const driver::Connection* c = info.Connection) name = base::DemangledName(typeid(*c));
      return base::NewError("expected Connection used to establish a cursor to implement PinnedConnection, but got " +
                            name);
    }
    // Taken after both type checks, so those failures leave no reference behind.
    // BatchCursor::unpinConnection gives it back.
    if (base::Status st = pinned->PinToCursor(); !st.ok()) {
      return wrapf("error incrementing connection reference count when creating a cursor: ", st.error());
    }
    cr.ErrorProcessor = std::move(ep);
    cr.Connection = std::move(pinned);
  }
  return cr;
}

base::Result<std::unique_ptr<BatchCursor>> BatchCursor::New(CursorResponse cr, std::shared_ptr<session::Client> session,
                                                            std::shared_ptr<session::ClusterClock> clock,
                                                            const CursorOptions& opts) {
  std::unique_ptr<BatchCursor> bc(new BatchCursor());
  bc->clientSession_ = std::move(session);
  bc->clock_ = std::move(clock);
  bc->comment_ = opts.Comment;
  bc->database_ = std::move(cr.Database);
  bc->collection_ = std::move(cr.Collection);
  bc->id_ = cr.ID;
  bc->server_ = std::move(cr.Server);
  bc->connection_ = std::move(cr.Connection);
  bc->errorProcessor_ = std::move(cr.ErrorProcessor);
  bc->batchSize_ = opts.BatchSize;
  bc->maxTimeMS_ = opts.MaxTimeMS;
  bc->cmdMonitor_ = opts.CommandMonitor;
  bc->crypt_ = opts.Crypt;
  bc->serverAPI_ = opts.ServerAPI;
  bc->postBatchResumeToken_ = std::move(cr.postBatchResumeToken);
  bc->serverDescription_ = std::move(cr.Desc);
  bc->currentReply_ = std::move(cr.Reply);
  bc->firstBatch_ = true;
  if (cr.FirstBatch) {
    // Counts the whole first batch, even if the limit below cuts it, so a later getMore sees the
    // limit as reached.
    bc->numReturned_ = static_cast<int32_t>(cr.FirstBatch->DocumentCount());
    bc->currentBatch_ = *cr.FirstBatch;
  }
  // A server that states no wire versions does not apply the limit itself.
  if (!bc->serverDescription_.WireVersion) {
    bc->limit_ = opts.Limit;
    if (bc->limit_ != 0 && bc->limit_ < bc->numReturned_) {
      // Steps over the documents to keep, so that Pos marks where they end. With a limit of 3 and
      // 5 documents, the data is cut after the third and the iterator goes back to the first.
      for (int32_t i = 0; i < bc->limit_; ++i) {
        base::Result<bsoncore::Document> d = bc->currentBatch_.Next();
        if (!d.ok()) return d.error();
      }
      bc->currentBatch_.Data = bc->currentBatch_.Data.first(bc->currentBatch_.Pos);
      bc->currentBatch_.ResetIterator();
    }
  }
  return bc;
}

bool BatchCursor::Next(const base::Context& ctx) {
  // The first call sends nothing, it only reports on the batch from the opening reply. False then
  // need not mean the end: an empty first batch can come with a live id, and the next call
  // fetches.
  if (firstBatch_) {
    firstBatch_ = false;
    return !currentBatch_.Empty();
  }
  if (id_ == 0 || !server_) return false;
  getMore(ctx);
  return !currentBatch_.Empty();
}

int32_t BatchCursor::calcGetMoreBatchSize(bool* finished) const {
  *finished = false;
  int32_t n = batchSize_;
  // Summed in 64 bits so that a large batch size cannot overflow. With limit 10 and batch size 4,
  // 4 returned asks for 4, 8 returned asks for 2, and 10 returned sets `finished`. Zero without
  // `finished` means that no size is requested.
  if (limit_ != 0 && static_cast<int64_t>(numReturned_) + batchSize_ >= limit_) {
    n = limit_ - numReturned_;
    if (n <= 0) *finished = true;
  }
  return n;
}

base::Status BatchCursor::getMoreCommand(bsoncore::Buffer& dst, int32_t numToReturn) const {
  // The command name has to be the first element of the document, so this append stays in front.
  bsoncore::AppendInt64Element(dst, "getMore", id_);
  bsoncore::AppendStringElement(dst, "collection", collection_);
  if (numToReturn > 0) bsoncore::AppendInt32Element(dst, "batchSize", numToReturn);
  if (maxTimeMS_ > 0) bsoncore::AppendInt64Element(dst, "maxTimeMS", maxTimeMS_);
  // Servers before wire version 9 refuse a comment on getMore.
  if (!comment_.empty() && serverDescription_.WireVersion && serverDescription_.WireVersion->Max >= 9) {
    bsoncore::AppendValueElement(dst, "comment", comment_.View());
  }
  return nullptr;
}

void BatchCursor::killCursorsCommand(bsoncore::Buffer& dst) const {
  bsoncore::AppendStringElement(dst, "killCursors", collection_);
  int32_t arr = bsoncore::AppendArrayElementStart(dst, "cursors");
  bsoncore::AppendInt64Element(dst, "0", id_);
  bsoncore::CloseArray(dst, arr);
}

base::Status BatchCursor::handleGetMoreReply(const ResponseInfo& info) {
  base::Result<bsoncore::Value> idv = info.ServerResponse.LookupErr("cursor", "id");
  bsoncore::Type idType = idv.ok() ? idv->Type : bsoncore::Type(0);
  std::optional<int64_t> id = idType == bsoncore::Type::Int64 ? idv->Int64OK() : std::nullopt;
  if (!id) return base::NewError("cursor.id should be an int64 but is a BSON " + typeName(idType));
  // Stored before the batch is examined, so a reply with a malformed batch still updates whether
  // the cursor lives on the server.
  id_ = *id;

  base::Result<bsoncore::Value> nb = info.ServerResponse.LookupErr("cursor", "nextBatch");
  bsoncore::Type nbType = nb.ok() ? nb->Type : bsoncore::Type(0);
  std::optional<bsoncore::Array> arr = nbType == bsoncore::Type::Array ? nb->ArrayOK() : std::nullopt;
  if (!arr) return base::NewError("cursor.nextBatch should be an array but is a BSON " + typeName(nbType));
  bsoncore::OwnedDocument owner = info.ServerResponseOwner;
  if (owner.empty()) {
    owner = bsoncore::OwnedDocument::Copy(info.ServerResponse);
    // The copy has its own address, so the array view must move to it before the reply's bytes go
    // away.
    arr = bsoncore::Array(rebase(arr->bytes(), info.ServerResponse.bytes(), owner.bytes()));
  }
  currentReply_ = std::move(owner);
  currentBatch_ = bsoncore::DocumentSequence{bsoncore::ArraySequenceStyle, arr->bytes(), 0};
  // Only a limit the cursor applies itself needs the count.
  if (limit_ != 0) numReturned_ += static_cast<int32_t>(currentBatch_.DocumentCount());

  if (base::Result<bsoncore::Value> tok = info.ServerResponse.LookupErr("cursor", "postBatchResumeToken"); tok.ok()) {
    std::optional<bsoncore::Document> d =
        tok->Type == bsoncore::Type::EmbeddedDocument ? tok->DocumentOK() : std::nullopt;
    if (d) {
      // Replaced only when the reply carries a token; without one the token of an earlier batch
      // stays.
      postBatchResumeToken_ = currentReply_.Share(*d);
    } else {
      // Recorded instead of returned: the batch is already stored and remains readable, and
      // getMore puts this error into err_ once the operation has succeeded.
      pendingReplyErr_ = base::NewError(
          "expected BSON type for post batch resume token to be EmbeddedDocument but got " + typeName(tok->Type));
    }
  }
  return nullptr;
}

std::shared_ptr<Deployment> BatchCursor::getOperationDeployment() const {
  // A pinned cursor exists only on the server behind this one connection; another connection
  // through the load balancer might reach a different server.
  if (connection_) return std::make_shared<loadBalancedCursorDeployment>(errorProcessor_, connection_);
  return std::make_shared<SingleServerDeployment>(server_);
}

Operation BatchCursor::cursorOperation(LegacyOperationKind legacy) const {
  // No selector, read preference, retry, logger or time-out: the cursor's commands go where it lives.
  Operation op;
  op.Database = database_;
  op.Deployment = getOperationDeployment();
  op.Client = clientSession_;
  op.Clock = clock_;
  op.Legacy = legacy;
  op.CommandMonitor = cmdMonitor_;
  op.ServerAPI = serverAPI_;
  op.omitReadPreference = true;
  return op;
}

void BatchCursor::getMore(const base::Context& ctx) {
  // Emptied before the reply is released, since it views those bytes. It also makes Next return
  // false if the fetch below fails.
  currentBatch_.Data = currentBatch_.Data.first(0);
  currentBatch_.Pos = 0;
  // The spent batch's reply is let go before the next one is read, not after: a cursor holds one reply at a time
  // (up to 16 MiB), not two. What still views it (a resume token) keeps it on its own.
  currentReply_ = bsoncore::OwnedDocument();
  if (id_ == 0) return;

  bool finished = false;
  int32_t numToReturn = calcGetMoreBatchSize(&finished);
  if (finished) {
    // The limit is used up, so no getMore is sent. Close kills the server's cursor and releases
    // the pinned connection.
    base::Status st = Close(ctx);
    err_ = st.ok() ? base::Error() : st.error();
    return;
  }

  Operation op = cursorOperation(LegacyOperationKind::LegacyGetMore);
  op.CommandFn = [this, numToReturn](bsoncore::Buffer& dst, const description::SelectedServer&) {
    return getMoreCommand(dst, numToReturn);
  };
  op.ProcessResponseFn = [this](const ResponseInfo& info) { return handleGetMoreReply(info); };
  op.Crypt = crypt_;

  pendingReplyErr_ = base::Error();
  base::Status st = op.Execute(ctx);
  // A failed operation takes precedence over a bad resume token, and a success clears the error of
  // an earlier round.
  err_ = st.ok() ? pendingReplyErr_ : st.error();

  // An exhausted cursor gives its connection back at once instead of holding it until Close. An
  // unpin failure is reported only if the fetch itself succeeded.
  if (id_ == 0) {
    base::Status unpin = unpinConnection();
    if (!err_ && !unpin.ok()) err_ = unpin.error();
  }
  // After a network error the pinned connection is gone: nothing more may be sent on it.
  if (const auto* de = dynamic_cast<const Error*>(err_.get()); de && de->HasErrorLabel(NetworkError) && connection_) {
    // With the id cleared, KillCursor returns early, both just below and in a later Close, while
    // connection_ stays set so that Close can still unpin it.
    id_ = 0;
  }
  // The batch just read fills the limit, so the server's cursor is no longer needed. KillCursor is
  // used because Close would also drop that batch before the caller reads it.
  if (limit_ != 0 && numReturned_ >= limit_) {
    base::Status kill = KillCursor(ctx);
    if (!err_ && !kill.ok()) err_ = kill.error();
  }
}

base::Status BatchCursor::KillCursor(const base::Context& ctx) {
  // Nothing is sent for a cursor that is exhausted or already closed, which lets Close be called
  // repeatedly.
  if (!server_ || id_ == 0) return nullptr;
  Operation op = cursorOperation(LegacyOperationKind::LegacyKillCursors);
  op.CommandFn = [this](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
    killCursorsCommand(dst);
    return nullptr;
  };
  return op.Execute(ctx);
}

void BatchCursor::clearBatch() {
  currentBatch_ = bsoncore::DocumentSequence{};
  currentReply_ = bsoncore::OwnedDocument();
}

base::Status BatchCursor::unpinConnection() {
  if (!connection_) return nullptr;
  // Both calls run even if the first fails, and the unpin error wins. Resetting the pointer makes
  // a second call do nothing, so the reference is given back once.
  base::Status unpin = connection_->UnpinFromCursor();
  base::Status close = connection_->Close();
  connection_.reset();
  if (!unpin.ok()) return unpin;
  return close;
}

base::Status BatchCursor::Close(const base::Context& ctx) {
  // Comes first because the command needs the id and, if pinned, the connection. Its error is held
  // back until the batch and the connection are released, then reported ahead of an unpin error.
  base::Status kill = KillCursor(ctx);
  id_ = 0;
  clearBatch();
  base::Status unpin = unpinConnection();
  if (!kill.ok()) return kill;
  return unpin;
}

base::Result<std::shared_ptr<Connection>> loadBalancedCursorDeployment::Connection(const base::Context&) {
  // Hands out the same pinned connection on each call. The qualified type is needed because a
  // plain Connection names this method here.
  return std::shared_ptr<driver::Connection>(conn_);
}

RTTMonitor& loadBalancedCursorDeployment::RTTMonitor() {
  // One static object serves all such deployments, so the returned reference outlives the
  // deployment that gave it.
  static internal::csot::ZeroRTTMonitor zero;
  return zero;
}

}  // namespace quarn::driver
