/*
 * Turns index requests on a collection into list, create and drop commands and maps their replies
 * and errors for the caller. Creation encodes the models into one BSON array before it takes a
 * session; the public drops differ in the value that names the index and meet in drop. Both kinds
 * of write get their session, write concern and selector from beginIndexWrite, whose result must
 * stay alive until Execute returns. Listing selects a server as a read does and hands its session
 * on to the cursor, which outlives the call.
 */
#include "quarn-driver/quarn/index_view.h"

#include <string>

#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/operation/indexes.h"
#include "quarn-driver/driver/operation/list_indexes.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection_internal.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/errors.h"
#include "quarn-driver/quarn/statements.h"

namespace quarn {

namespace {

// A cursor over nothing, for the listing of a collection that does not exist.
class emptyBatchCursor final : public batchCursor {
 public:
  bsoncore::DocumentSequence& Batch() override { return batch_; }
  base::Status Close(const base::Context&) override { return nullptr; }
  base::Error Err() const override { return nullptr; }
  int64_t ID() const override { return 0; }
  // False from Next together with a null Err reads as a normal end of results, so a loop over this
  // cursor stops at once without an error.
  bool Next(const base::Context&) override { return false; }
  void SetBatchSize(int32_t) override {}
  void SetComment(driver::OwnedValue) override {}
  void SetMaxTime(std::chrono::nanoseconds) override {}

 private:
  bsoncore::DocumentSequence batch_;
};

// What the index commands that write take from the context and the collection: the session (an implicit one
// ended on every way out), the write concern (none inside a transaction), no session under an unacknowledged
// write concern, and the write selector kept to a pinned server.
struct indexWrite {
  // Holds the session even when opSession is null, so an implicit session that the command does
  // not carry is ended too.
  implicitSessionGuard guard;
  std::shared_ptr<driver::session::Client> opSession;
  std::shared_ptr<const writeconcern::WriteConcern> wc;
  description::SelectorPtr selector;
};

base::Result<indexWrite> beginIndexWrite(const base::Context& ctx, const Collection& c) {
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, c.client()->internals().operationSession(ctx));
  indexWrite w{implicitSessionGuard{sess}, nullptr, nullptr, nullptr};
  // The order of these three steps matters: ackWrite must judge the write concern that will be
  // sent, which is null inside a transaction, and the selector must be built from the session the
  // command will carry.
  w.wc = transactionRunning(sess) ? nullptr : c.writeConcern();
  w.opSession = ackWrite(w.wc) ? sess : nullptr;
  w.selector = makePinnedSelector(w.opSession, c.writeSelector());
  return w;
}

template <typename Op>
void fillIndexWrite(Op& op, const Collection& c, const indexWrite& w) {
  detail::fillViewCommand(op, c, w.opSession, w.selector);
  op.WriteConcern(w.wc);
}

std::optional<std::chrono::nanoseconds> lastMaxTime(const std::vector<options::DropIndexesOptions>& opts) {
  return options::MergeDropIndexesOptions(opts).MaxTime;
}

}  // namespace

// The view takes its own copy of the collection, so it may outlive the object it was asked from.
IndexView Collection::Indexes() const { return IndexView(*this); }

// Gives bare elements without a document's length and terminator, so the caller must splice them
// between the start and the end of a document it is writing.
base::Result<bsoncore::Buffer> createOptionsDoc(const options::IndexOptions& o, const bson::EncodeContext& ec) {
  bsoncore::Buffer out;
  // The value is encoded into a buffer of its own first, so a failure adds nothing to out; it then
  // ends createOptionsDoc with that error.
  auto document = [&](std::string_view key, const bson::primitive::Any& v) -> base::Status {
    if (v.IsEmpty()) return nullptr;
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer doc, marshalDocument(Encodable(v), ec));
    bsoncore::AppendDocumentElement(out, key, bsoncore::ByteView(doc.data(), doc.size()));
    return nullptr;
  };
  auto int32 = [&](std::string_view key, const std::optional<int32_t>& v) {
    // The test is on presence, not on the value: ExpireAfterSeconds set to 0 writes
    // expireAfterSeconds: 0, while an unset one writes no key. The helpers below follow the same
    // rule.
    if (v) bsoncore::AppendInt32Element(out, key, *v);
  };
  auto boolean = [&](std::string_view key, const std::optional<bool>& v) {
    if (v) bsoncore::AppendBooleanElement(out, key, *v);
  };
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) bsoncore::AppendStringElement(out, key, *v);
  };
  auto number = [&](std::string_view key, const std::optional<double>& v) {
    if (v) bsoncore::AppendDoubleElement(out, key, *v);
  };
  boolean("background", o.Background);
  int32("expireAfterSeconds", o.ExpireAfterSeconds);
  text("name", o.Name);
  boolean("sparse", o.Sparse);
  KL_RETURN_IF_ERROR(document("storageEngine", o.StorageEngine));
  boolean("unique", o.Unique);
  int32("v", o.Version);
  text("default_language", o.DefaultLanguage);
  text("language_override", o.LanguageOverride);
  int32("textIndexVersion", o.TextVersion);
  KL_RETURN_IF_ERROR(document("weights", o.Weights));
  int32("2dsphereIndexVersion", o.SphereVersion);
  int32("bits", o.Bits);
  number("max", o.Max);
  number("min", o.Min);
  int32("bucketSize", o.BucketSize);
  KL_RETURN_IF_ERROR(document("partialFilterExpression", o.PartialFilterExpression));
  if (o.Collation) {
    bsoncore::OwnedDocument c = o.Collation->ToDocument();
    bsoncore::AppendDocumentElement(out, "collation", c.View().bytes());
  }
  KL_RETURN_IF_ERROR(document("wildcardProjection", o.WildcardProjection));
  boolean("hidden", o.Hidden);
  return out;
}

// A given name is returned before the keys are looked at, so value types that cannot form a name
// are accepted with it. Otherwise {loc: "2dsphere", n: -1} gives "loc_2dsphere" on the first pass
// and "loc_2dsphere_n_-1" on the second. A double such as 1.0 is refused, and an empty key
// document gives an empty name.
base::Result<std::string> getOrGenerateIndexName(bsoncore::Document keys, const options::IndexOptions* o) {
  if (o != nullptr && o->Name) return *o->Name;
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, keys.Elements());
  std::string name;
  for (size_t i = 0; i < elems.size(); ++i) {
    const bsoncore::Element& e = elems[i];
    if (i > 0) name += '_';
    KL_ASSIGN_OR_RETURN(std::string key, e.KeyErr());
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    name += key;
    name += '_';
    if (auto s = v.StringValueOK()) {
      name += *s;
    } else if (auto i = v.Int32OK()) {
      // This i is the decoded value; it hides the loop counter for the rest of the if chain.
      name += std::to_string(*i);
    } else if (auto l = v.Int64OK()) {
      name += std::to_string(*l);
    } else {
      return ErrInvalidIndexValue();
    }
  }
  return name;
}

base::Result<std::unique_ptr<Cursor>> IndexView::List(const base::Context& ctx,
                                                      const std::vector<options::ListIndexesOptions>& opts) const {
  const Client& cl = *coll_.client();
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, cl.internals().operationSession(ctx));
  implicitSessionGuard guard{sess};
  description::SelectorPtr selector = makeReadPrefSelector(
      sess,
      description::CompositeSelector({description::ReadPrefSelector(readpref::Primary()),
                                      description::LatencySelector(cl.internals().localThreshold)}),
      cl.internals().localThreshold);
  options::ListIndexesOptions o = options::MergeListIndexesOptions(opts);
  auto op = driver::operation::ListIndexes::NewListIndexes();
  detail::fillViewCommand(op, coll_, sess, selector);
  op.MaxTime(o.MaxTime);
  driver::CursorOptions cursorOpts = cl.internals().createBaseCursorOptions();
  // The size is set in two places because the command and the cursor made from its reply take it
  // separately.
  if (o.BatchSize) {
    op.BatchSize(*o.BatchSize);
    cursorOpts.BatchSize = *o.BatchSize;
  }
  if (cl.internals().retryReads) op.Retry(driver::RetryMode::RetryOncePerCommand);
  if (base::Status st = op.Execute(ctx); !st.ok()) {
    // Releasing the guard as the session is closed keeps the guard from ending it a second time;
    // the empty cursor below therefore gets a null session.
    closeImplicitSession(guard.release());
    // A collection that does not exist has no indexes.
    if (const auto* de = dynamic_cast<const driver::Error*>(st.error().get()); de != nullptr && de->Code == 26) {
      return Cursor::newCursorWithSession(std::make_unique<emptyBatchCursor>(), coll_.bsonOpts(), coll_.registry(),
                                          nullptr);
    }
    return replaceErrors(st.error());
  }
  base::Result<std::unique_ptr<driver::BatchCursor>> bc = op.Result(cursorOpts);
  // The guard still holds the session here, so this return ends an implicit one.
  if (!bc.ok()) return replaceErrors(bc.error());
  // The session leaves the guard for the cursor, because later batches are fetched after this
  // function has returned; ending it here would cut them off.
  base::Result<std::unique_ptr<Cursor>> cur = Cursor::newCursorWithSession(
      wrapBatchCursor(std::move(*bc)), coll_.bsonOpts(), coll_.registry(), guard.release());
  if (!cur.ok()) return replaceErrors(cur.error());
  return cur;
}

base::Result<std::vector<IndexSpecification>> IndexView::ListSpecifications(
    const base::Context& ctx, const std::vector<options::ListIndexesOptions>& opts) const {
  KL_ASSIGN_OR_RETURN(std::unique_ptr<Cursor> cur, List(ctx, opts));
  std::vector<IndexSpecification> specs;
  KL_RETURN_IF_ERROR(cur->All(ctx, &specs));
  const std::string ns = coll_.Database().Name() + "." + coll_.Name();
  // Replaces whatever IndexSpecification::UnmarshalBSON read from "ns", so the field is filled
  // even when the server sends none.
  for (IndexSpecification& s : specs) s.Namespace = ns;
  return specs;
}

base::Result<std::string> IndexView::CreateOne(const base::Context& ctx, const IndexModel& model,
                                               const std::vector<options::CreateIndexesOptions>& opts) const {
  KL_ASSIGN_OR_RETURN(std::vector<std::string> names, CreateMany(ctx, {model}, opts));
  // CreateMany returns one name per model on success, so front is valid for the single model
  // passed.
  return names.front();
}

base::Result<std::vector<std::string>> IndexView::CreateMany(
    const base::Context& ctx, const std::vector<IndexModel>& models,
    const std::vector<options::CreateIndexesOptions>& opts) const {
  const bson::EncodeContext ec = coll_.encodeContext();
  std::vector<std::string> names;
  names.reserve(models.size());
  bsoncore::Buffer indexes;
  const int32_t arrayStart = bsoncore::AppendArrayStart(indexes);
  for (size_t i = 0; i < models.size(); ++i) {
    const IndexModel& m = models[i];
    if (m.Keys.IsEmpty()) return base::NewError("index model keys cannot be nil");
    if (const auto* map = m.Keys.Get<bson::primitive::M>(); map != nullptr && map->size() > 1) {
      return base::MakeError<ErrMapForOrderedArgument>("keys");
    }
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer keys, marshalDocument(Encodable(m.Keys), ec));
    // The name is built from the encoded keys, so it follows the field order that is sent. The
    // view points into keys, which must stay unchanged until it is appended below.
    KL_ASSIGN_OR_RETURN(
        std::string name,
        getOrGenerateIndexName(bsoncore::Document(bsoncore::ByteView(keys.data(), keys.size())), m.Options.get()));
    // Works on a copy because the caller's options are shared and const. Storing the name there
    // makes createOptionsDoc write it even when it was generated.
    options::IndexOptions o = m.Options ? *m.Options : options::Index();
    o.Name = name;
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer elems, createOptionsDoc(o, ec));
    // Array elements are keyed by their decimal position. Models {a: 1} with Unique true and {b:
    // -1} without options give [{key: {a: 1}, name: "a_1", unique: true}, {key: {b: -1}, name:
    // "b_-1"}].
    const int32_t docStart = bsoncore::AppendDocumentElementStart(indexes, std::to_string(i));
    bsoncore::AppendDocumentElement(indexes, "key", bsoncore::ByteView(keys.data(), keys.size()));
    indexes.insert(indexes.end(), elems.begin(), elems.end());
    KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(indexes, docStart));
    names.push_back(std::move(name));
  }
  KL_RETURN_IF_ERROR(bsoncore::AppendArrayEnd(indexes, arrayStart));

  // Taken after the encoding, so a model that is refused costs no session.
  KL_ASSIGN_OR_RETURN(indexWrite w, beginIndexWrite(ctx, coll_));
  options::CreateIndexesOptions o = options::MergeCreateIndexesOptions(opts);
  auto op = driver::operation::CreateIndexes::NewCreateIndexes(std::move(indexes));
  fillIndexWrite(op, coll_, w);
  op.MaxTime(o.MaxTime);
  if (!o.CommitQuorum.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(driver::OwnedValue quorum, marshalSingleValue(Encodable(o.CommitQuorum), ec));
    op.CommitQuorum(std::move(quorum));
  }
  if (base::Status st = op.Execute(ctx); !st.ok()) return processWriteError(st.error()).err;
  // These are the names computed above, not ones read from the server's reply.
  return names;
}

base::Result<bson::Raw> IndexView::DropOne(const base::Context& ctx, const std::string& name,
                                           const std::vector<options::DropIndexesOptions>& opts) const {
  if (name == "*") return ErrMultipleIndexDrop();
  bsoncore::Buffer text;
  // OwnedValue pairs a type with bare value bytes, so the name is stored as a BSON string value:
  // "a_1" takes a 4-byte length, 3 characters and a terminating zero, 8 bytes in all.
  bsoncore::AppendString(text, name);
  return drop(ctx, driver::OwnedValue{bsoncore::Type::String, std::move(text)}, opts);
}

base::Result<bson::Raw> IndexView::DropOneWithKey(const base::Context& ctx, const bson::primitive::Any& keys,
                                                  const std::vector<options::DropIndexesOptions>& opts) const {
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer doc, marshalDocument(encodableOf(keys), coll_.encodeContext()));
  // An embedded document makes the server look the index up by its key pattern instead of by its
  // name.
  return drop(ctx, driver::OwnedValue{bsoncore::Type::EmbeddedDocument, std::move(doc)}, opts);
}

base::Result<bson::Raw> IndexView::DropAll(const base::Context& ctx,
                                           const std::vector<options::DropIndexesOptions>& opts) const {
  bsoncore::Buffer all;
  // Goes straight to drop, past the refusal of "*" in DropOne.
  bsoncore::AppendString(all, "*");
  return drop(ctx, driver::OwnedValue{bsoncore::Type::String, std::move(all)}, opts);
}

base::Result<bson::Raw> IndexView::drop(const base::Context& ctx, driver::OwnedValue index,
                                        const std::vector<options::DropIndexesOptions>& opts) const {
  KL_ASSIGN_OR_RETURN(indexWrite w, beginIndexWrite(ctx, coll_));
  auto op = driver::operation::DropIndexes::NewDropIndexes(std::move(index));
  fillIndexWrite(op, coll_, w);
  op.MaxTime(lastMaxTime(opts));
  if (base::Status st = op.Execute(ctx); !st.ok()) return replaceErrors(st.error());
  // The caller gets a new document with just the count, not the server's reply: for a reply that
  // reports 3 indexes it is {"nIndexesWas": 3}.
  bsoncore::Buffer out;
  const int32_t start = bsoncore::AppendDocumentStart(out);
  bsoncore::AppendInt32Element(out, "nIndexesWas", op.Result().NIndexesWas);
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(out, start));
  return bson::Raw(std::move(out));
}

}  // namespace quarn
