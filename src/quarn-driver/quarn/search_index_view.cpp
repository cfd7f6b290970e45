/*
 * Manages the search indexes of a collection. Listing is an aggregation with a single stage, run
 * by the collection's own Aggregate; creating, updating and dropping are separate commands that
 * share beginSearchCall and fillSearchCall. Those commands check and encode their input before
 * they take a session, and the searchCall must live until Execute returns, because its guard ends
 * an implicit session.
 */
#include "quarn-driver/quarn/search_index_view.h"

#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/operation/search_index.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection_internal.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/errors.h"
#include "quarn-driver/quarn/index_view.h"
#include "quarn-driver/quarn/statements.h"

namespace quarn {

namespace {

// The session (an implicit one ended on every way out) and the write selector kept to a pinned server. The
// search commands take no write concern.
struct searchCall {
  implicitSessionGuard guard;
  description::SelectorPtr selector;
};

base::Result<searchCall> beginSearchCall(const base::Context& ctx, const Collection& c) {
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, c.client()->internals().operationSession(ctx));
  // Must come before the return, which moves sess into the guard and leaves it null.
  description::SelectorPtr selector = makePinnedSelector(sess, c.writeSelector());
  return searchCall{implicitSessionGuard{std::move(sess)}, std::move(selector)};
}

template <typename Op>
void fillSearchCall(Op& op, const Collection& c, const searchCall& call) {
  // The session is read from the guard, which keeps ownership of it. It is attached on each call,
  // since there is no write concern here that could rule it out.
  detail::fillViewCommand(op, c, call.guard.s, call.selector);
}

}  // namespace

SearchIndexView Collection::SearchIndexes() const { return SearchIndexView(*this); }

base::Result<std::unique_ptr<Cursor>> SearchIndexView::List(
    const base::Context& ctx, const options::SearchIndexesOptions* which,
    const std::vector<options::ListSearchIndexesOptions>& opts) const {
  // An empty stage document asks for every search index; with Name set to "s" the pipeline becomes
  // [{$listSearchIndexes: {name: "s"}}].
  bson::primitive::D stage;
  if (which != nullptr && which->Name) stage.push_back({"name", *which->Name});
  const bson::primitive::A pipeline{bson::primitive::D{{"$listSearchIndexes", stage}}};
  std::vector<options::AggregateOptions> aggOpts;
  for (const options::ListSearchIndexesOptions& o : opts) {
    // Entries without aggregate options are skipped; the others keep their order, so Aggregate
    // sees them as the caller listed them.
    if (o.AggregateOpts) aggOpts.push_back(*o.AggregateOpts);
  }
  return coll_.Aggregate(ctx, Encodable(pipeline), aggOpts);
}

base::Result<std::string> SearchIndexView::CreateOne(
    const base::Context& ctx, const SearchIndexModel& model,
    const std::vector<options::CreateSearchIndexesOptions>& opts) const {
  KL_ASSIGN_OR_RETURN(std::vector<std::string> names, CreateMany(ctx, {model}, opts));
  // The names come from the server's reply, which might name nothing.
  if (names.empty()) return base::NewError("the server reported no created search index");
  return names.front();
}

base::Result<std::vector<std::string>> SearchIndexView::CreateMany(
    const base::Context& ctx, const std::vector<SearchIndexModel>& models,
    const std::vector<options::CreateSearchIndexesOptions>&) const {
  const bson::EncodeContext ec = coll_.encodeContext();
  bsoncore::Buffer indexes;
  const int32_t arrayStart = bsoncore::AppendArrayStart(indexes);
  for (size_t i = 0; i < models.size(); ++i) {
    const SearchIndexModel& m = models[i];
    if (m.Definition.IsEmpty()) return base::NewError("search index model definition cannot be nil");
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer definition, marshalDocument(Encodable(m.Definition), ec));
    const int32_t docStart = bsoncore::AppendDocumentElementStart(indexes, std::to_string(i));
    // Name and type are written just when set, and no name is generated here, unlike in
    // IndexView::CreateMany. A model with the name "s" and no type becomes {name: "s", definition:
    // {...}}.
    if (m.Options && m.Options->Name) bsoncore::AppendStringElement(indexes, "name", *m.Options->Name);
    if (m.Options && m.Options->Type) bsoncore::AppendStringElement(indexes, "type", *m.Options->Type);
    bsoncore::AppendDocumentElement(indexes, "definition", bsoncore::ByteView(definition.data(), definition.size()));
    KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(indexes, docStart));
  }
  KL_RETURN_IF_ERROR(bsoncore::AppendArrayEnd(indexes, arrayStart));

  // The session is taken once the whole array is built, so the early returns above have none to
  // end.
  KL_ASSIGN_OR_RETURN(searchCall call, beginSearchCall(ctx, coll_));
  auto op = driver::operation::CreateSearchIndexes::NewCreateSearchIndexes(std::move(indexes));
  fillSearchCall(op, coll_, call);
  if (base::Status st = op.Execute(ctx); !st.ok()) return processWriteError(st.error()).err;
  // The names are read from the reply, in its order, because the server names an index that was
  // sent without one. Their number is the reply's, not models.size().
  std::vector<std::string> names;
  for (const driver::operation::CreateSearchIndexResult& r : op.Result().IndexesCreated) names.push_back(r.Name);
  return names;
}

base::Status SearchIndexView::DropOne(const base::Context& ctx, const std::string& name,
                                      const std::vector<options::DropSearchIndexOptions>&) const {
  // Refused before a session is taken, so nothing reaches the server.
  if (name == "*") return ErrMultipleIndexDrop();
  KL_ASSIGN_OR_RETURN(searchCall call, beginSearchCall(ctx, coll_));
  auto op = driver::operation::DropSearchIndex::NewDropSearchIndex(name);
  fillSearchCall(op, coll_, call);
  base::Status st = op.Execute(ctx);
  if (st.ok()) return nullptr;
  // Nothing to drop on a collection that does not exist.
  if (const auto* de = dynamic_cast<const driver::Error*>(st.error().get()); de != nullptr && de->NamespaceNotFound()) {
    return nullptr;
  }
  return st;
}

base::Status SearchIndexView::UpdateOne(const base::Context& ctx, const std::string& name,
                                        const bson::primitive::Any& definition,
                                        const std::vector<options::UpdateSearchIndexOptions>&) const {
  // An empty definition is refused before encoding, so it cannot reach the server as an update.
  if (definition.IsEmpty()) return base::NewError("search index definition cannot be nil");
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer def, marshalDocument(Encodable(definition), coll_.encodeContext()));
  KL_ASSIGN_OR_RETURN(searchCall call, beginSearchCall(ctx, coll_));
  auto op = driver::operation::UpdateSearchIndex::NewUpdateSearchIndex(name, std::move(def));
  fillSearchCall(op, coll_, call);
  // The status is passed on unchanged: a missing collection is an error here, though DropOne
  // accepts it.
  return op.Execute(ctx);
}

}  // namespace quarn
