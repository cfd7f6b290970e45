// The operation descriptions of definition events, and the reassembly of an event the source split into
// fragments.
#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "base/programming_error.h"
#include "kelvane/access/collections/options.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/replay/event/event.h"
#include "quarn-driver/bson/marshal.h"
#include "quarnlib/qbson/qbson.h"

namespace kelvane::replay::event {

namespace {

namespace bsoncore = quarn::bsoncore;
using quarn::bson::Raw;

// Keys of a modify description that are never reported as unknown.
const std::vector<std::string>& fieldsToIgnore() {
  static const std::vector<std::string> f{"collation"};
  return f;
}


// On failure returns a default T rather than the partly decoded value, with the given message
// around the decoder's error.
template <typename T>
std::pair<T, labelederror::LabeledError> decodeOpDesc(const ParsedEvent& ev, std::string_view wrapMsg) {
  T out;
  if (base::Status s = quarn::bson::Unmarshal(ev.OpDesc.bytes(), out); !s.ok()) {
    return {T{}, labelederror::NewFromErrorWithMsg(s.error(), wrapMsg)};
  }
  return {std::move(out), nullptr};
}

}  // namespace

// The noun follows the count: the single key a gives "unexpected field (a)", the keys a and b give
// "unexpected fields (a, b)".
std::string UnknownModifyParamKeysError::Message() const {
  return fmt::format("unexpected {} ({}) found in {} event ({})", Keys.size() == 1 ? "field" : "fields",
                     fmt::join(Keys, ", "), base::QuoteBackquote(opType_), eventText_);
}

// Decodes strictly: keys the description does not model are collected in Unknown and, apart from
// the ignored ones, make the event fail. A modification that cannot be carried over is thus
// reported instead of being dropped silently. The error is labelled non-transient, since the same
// event would fail again.
std::pair<ModifyOpDesc, labelederror::LabeledError> GetModifyOpDesc(const ParsedEvent& ev) {
  ModifyOpDesc desc;
  if (base::Status s = quarn::bson::Unmarshal(ev.OpDesc.bytes(), desc); !s.ok()) {
    return {ModifyOpDesc{}, labelederror::NewFromErrorWithMsgf(
                                s.error(), "failed to unmarshal operation description for {} event ({})",
                                base::QuoteBackquote(ev.OpType), ev.String())};
  }
  std::vector<std::string> unknown;
  for (const auto& [key, value] : desc.Unknown) {
    if (std::find(fieldsToIgnore().begin(), fieldsToIgnore().end(), key) == fieldsToIgnore().end()) {
      unknown.push_back(key);
    }
  }
  if (unknown.empty()) return {std::move(desc), nullptr};
  // Sorted so that the message lists the keys in the same order however the event held them.
  std::sort(unknown.begin(), unknown.end());
  base::Error err = base::MakeError<UnknownModifyParamKeysError>(std::move(unknown), std::string(ev.OpType), ev.String());
  return {ModifyOpDesc{}, labelederror::NewFromErrorWithLabels(err, {labelederror::NonTransientError,
                                                                     labelederror::UnsupportedOperationOnSourceError})};
}

// Goes through BSON and back, so the command parts take their field names and encoding from the
// type's own marshalling. A failure here comes from a value that was already decoded, so it is
// thrown as a programming error rather than returned.
primitive::D ModifyOpDesc::toCmdParts() const {
  auto bytes = quarn::bson::Marshal(*this);
  if (!bytes.ok()) throw base::ProgrammingError(fmt::format("failed to marshal {}: {}", "ModifyOpDesc", bytes.error().Message()));
  primitive::D parts;
  if (base::Status s = quarn::bson::Unmarshal(*bytes, parts); !s.ok()) {
    throw base::ProgrammingError(fmt::format("failed to marshal to {}: {}", "primitive.D", s.error().Message()));
  }
  return parts;
}

// Copies just the options that belong to a collection into an empty description, which keeps view
// fields out of the command. One set option is enough for a result; with none set there is nothing
// to modify and the result is empty.
std::optional<primitive::D> ModifyOpDesc::GetCollectionCollModParts() const {
  ModifyOpDesc only;
  only.Validator = Validator;
  only.ValidationLevel = ValidationLevel;
  only.ValidationAction = ValidationAction;
  only.ChangeStreamPreAndPostImages = ChangeStreamPreAndPostImages;
  if (only.Validator.IsNone() && only.ValidationLevel.IsNone() && only.ValidationAction.IsNone() &&
      only.ChangeStreamPreAndPostImages.IsNone()) {
    return std::nullopt;
  }
  return only.toCmdParts();
}

// ViewOn decides whether there is a view part at all: a pipeline without it gives an empty result.
std::optional<primitive::D> ModifyOpDesc::GetViewCollModParts() const {
  if (ViewOn.IsNone()) return std::nullopt;
  ModifyOpDesc only;
  only.ViewOn = ViewOn;
  only.Pipeline = Pipeline;
  return only.toCmdParts();
}

std::pair<Rename, labelederror::LabeledError> GetRenameOpDesc(const ParsedEvent& ev) {
  return decodeOpDesc<Rename>(ev, "failed to unmarshal rename event operation description field");
}

// Success guarantees at least one index and a name on each, so callers can address indexes by name
// without checking. One unnamed index rejects the whole event.
std::pair<IndexesDesc, labelederror::LabeledError> GetIndexesOpDesc(const ParsedEvent& ev) {
  auto [desc, err] = decodeOpDesc<IndexesDesc>(ev, "failed to umarshal index changing event operation description field");
  if (err) return {IndexesDesc{}, err};
  if (desc.Indexes.empty()) {
    return {IndexesDesc{}, labelederror::Newf("index changing event {} has empty 'OpDesc.indexes' field.", ev.String())};
  }
  for (const IndexDesc& idx : desc.Indexes) {
    if (idx.Name.empty()) {
      return {IndexesDesc{},
              labelederror::Newf("index changing event {} has empty 'OpDesc.indexes.name' field", ev.String())};
    }
  }
  return {std::move(desc), nullptr};
}

std::pair<ShardCollectionOpDesc, labelederror::LabeledError> GetShardCollectionOpDesc(const ParsedEvent& ev) {
  return decodeOpDesc<ShardCollectionOpDesc>(ev, "failed to umarshal shardCollection event operation description field");
}

std::pair<primitive::D, labelederror::LabeledError> GetCollationBsonFromOpDesc(const ParsedEvent& ev) {
  return access::collections::GetCollationBson(ev.OpDesc);
}

// ---- Split events --------------------------------------------------------------------------------------------

namespace {

// A missing field and one that does not decode both give an empty result; the callers treat either
// as a broken invariant.
std::optional<SplitEvent> unmarshalSplitEventField(const Raw& event) {
  auto v = event.LookupErr("splitEvent");
  if (!v.ok()) return std::nullopt;
  SplitEvent se;
  if (base::Status s = v->Unmarshal(se); !s.ok()) return std::nullopt;
  return se;
}

// Joins a complete set of fragments, in order, into one event. For example, a first fragment with
// _id A and field x and a second with _id B and field y become an event with _id B, then x, then
// y. Any mismatch between the fragments is an assertion, not a returned error.
Raw assembleSplitEvents(const opcontext::C& ctx, const std::vector<Raw>& fragments, const SplitEvent& last) {
  // The joined event takes the last fragment's _id; the loop below skips the _id of each fragment,
  // so the key appears once.
  auto id = fragments.back().LookupErr("_id");
  invariant::Assert(&ctx, id.ok(), "attempting to assemble a split event without {} field", base::Quote("_id"));
  bsoncore::Buffer b;
  int32_t at = bsoncore::AppendDocumentStart(b);
  bsoncore::AppendValueElement(b, "_id", id->core());
  for (size_t i = 0; i < fragments.size(); ++i) {
    std::optional<SplitEvent> se = unmarshalSplitEventField(fragments[i]);
    invariant::Assert(&ctx, se.has_value(), "attempting to assemble events with invalid splitEvent field");
    // Fragments count from 1 and the index from 0, so the fragment at index 0 must carry number 1.
    // A gap, a repeat or a swap fails here.
    invariant::Assert(&ctx, se->Fragment == static_cast<int64_t>(i + 1),
                      "attempting to assemble an event that is out of order");
    invariant::Assert(&ctx, se->Of == last.Of, "attempting to assemble split events with inconsistent Of values");
    bsoncore::ElementCursor c(fragments[i].bytes());
    while (c.next()) {
      // Leaving out splitEvent makes the result look like an event that was never split. The other
      // elements are copied as encoded bytes, without decoding their values.
      if (c.key() == "_id" || c.key() == "splitEvent") continue;
      b.insert(b.end(), c.element().bytes().begin(), c.element().bytes().end());
    }
    // The cursor also stops at a malformed element, so the end of the loop alone does not prove
    // that the fragment was read to its end.
    invariant::Assert(&ctx, c.ok(), "attempting to assemble events with invalid elements");
  }
  bsoncore::CloseDocument(b, at);
  Raw whole(std::move(b));
  // Checks the joined bytes as a whole, since they were put together by hand from separate
  // documents.
  invariant::AssertNoError(&ctx, whole.Validate().error(),
                           "attempting to marshal an invalid event after assembling split events");
  return whole;
}

}  // namespace

// Takes the fragments received so far, in order, and returns an empty result while some are
// outstanding. With two fragments, the last marked 2 of 3, the count matches its number but is
// below 3, so nothing is assembled; once the third arrives the caller passes all three and gets
// the event.
std::optional<Raw> MaybeAssembleSplitEvents(const opcontext::C& ctx, const std::vector<Raw>& fragments) {
  invariant::Assert(&ctx, !fragments.empty(), "attempting to assemble an empty slice of events");
  std::optional<SplitEvent> last = unmarshalSplitEventField(fragments.back());
  invariant::Assert(&ctx, last.has_value(), "attempting to unmarshal an invalid splitEvent value");
  // Each fragment carries its own position, so the last one's number must equal the count; a lost
  // or repeated fragment shows up here even before the set is complete.
  invariant::Assert(&ctx, static_cast<int64_t>(fragments.size()) == last->Fragment,
                    "attempting to assemble out-of-order split events");
  if (static_cast<int64_t>(fragments.size()) < last->Of) {
    ctx.Logger().Debug().Msgf("Not assembling split events because only {} out of {} fragments were received.",
                              fragments.size(), last->Of);
    return std::nullopt;
  }
  return assembleSplitEvents(ctx, fragments, *last);
}

}  // namespace kelvane::replay::event
