/*
 * Turns a collection mapping entry into text and into a structured log object, hands out its
 * optional parts as copies, and decodes capped limits from a collection's raw options. Both
 * renderings share the same helpers, so an absent capped spec reads as nil in either. The options
 * decoder fills a private record first and builds a CappedSpec only once a size is known.
 */
#include "kelvane/state/globalstate/uuid_entry.h"

#include <fmt/format.h>

namespace kelvane::state::globalstate {

namespace {

std::string optionalText(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "nil"; }

std::string cappedSpecText(const std::shared_ptr<CappedSpec>& spec) { return spec ? spec->String() : "nil"; }

// The capped limits as a collection's options hold them; other keys are ignored.
struct cappedOptions {
  std::optional<int64_t> Size;
  std::optional<int64_t> Max;
};
QUARN_BSON_RECORD(cappedOptions, (Size, R"(bson:"size")")(Max, R"(bson:"max")"));

}  // namespace

std::string CappedSpec::String() const {
  // Doubled braces are fmt's escape for a literal brace: a size of 4096 without a max gives
  // "{size: 4096, max: nil}", while a max of 0 prints as 0.
  return fmt::format("{{size: {}, max: {}}}", optionalText(Size), optionalText(Max));
}

std::optional<quarn::bson::primitive::D> UUIDEntry::GetCollation() const {
  // An empty collation document and a missing one are not told apart; both come back as nullopt.
  if (Collation.empty()) return std::nullopt;
  return Collation;
}

std::optional<CappedSpec> UUIDEntry::GetCappedSpec() const {
  if (!CappedSpec) return std::nullopt;
  return *CappedSpec;
}

std::string UUIDEntry::String() const {
  return fmt::format(
      "{{srcUUID: {}, dstUUID: {}, collation: {}, cappedSpec: {}, srcDBName: {}, dstDBName: {}, srcCollName: {}, "
      "dstCollName: {}, shouldKeepDummyShardKeyIndex: {}}}",
      SrcUUID.String(), DstUUID.String(), quarn::bson::primitive::ToString(Collation), cappedSpecText(CappedSpec),
      SrcDBName, DstDBName, SrcCollName, DstCollName, ShouldKeepDummyShardKeyIndex);
}

void UUIDEntry::MarshalZerologObject(logger::Event& e) const {
  e.Dict("UUIDEntry", [this](logger::Event& d) {
    d.Str("sourceCollectionUUID", SrcUUID.String())
        .Str("destinationCollectionUUID", DstUUID.String())
        .Str("collation", quarn::bson::primitive::ToString(Collation))
        .Str("cappedSpec", cappedSpecText(CappedSpec))
        .Str("sourceDatabase", SrcDBName)
        .Str("destinationDatabase", DstDBName)
        .Str("sourceCollection", SrcCollName)
        .Str("destinationCollection", DstCollName)
        .Bool("shouldKeepDummyShardKeyIndex", ShouldKeepDummyShardKeyIndex);
  });
}

std::pair<std::shared_ptr<CappedSpec>, labelederror::LabeledError> GetCappedCollectionOptions(
    const quarn::bson::Raw& options, std::string_view collName) {
  cappedOptions opts;
  // Empty options skip the decoding and leave both fields unset, which ends in the null spec
  // below.
  if (!options.empty()) {
    base::Status st = quarn::bson::Unmarshal(options.bytes(), opts);
    if (!st.ok()) {
      return {nullptr, labelederror::NewFromErrorWithMsg(st.error(), "failed to unmarshal capped collection options")
                           .WithCollection(collName)};
    }
  }
  // A null spec is returned here and on a decoding failure, so callers have to check the error
  // before they read null as "not capped".
  if (!opts.Size) return {nullptr, nullptr};
  return {std::make_shared<CappedSpec>(CappedSpec{opts.Size, opts.Max}), nullptr};
}

}  // namespace kelvane::state::globalstate
