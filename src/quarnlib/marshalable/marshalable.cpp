/*
 * Renders pipelines, collations and change stream options as fields whose values are already JSON
 * text, so they can be pasted together without being parsed again. Nested views, such as the
 * collation or a resume token inside the options, are built as a field list first and then folded
 * into one JSON object. A failed conversion adds its error to the list, and the remaining entries
 * are still built.
 */
#include "quarnlib/marshalable/marshalable.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/qbson/qbson.h"
#include "quarnlib/resumetoken/resumetoken.h"

namespace quarnlib::marshalable {

namespace primitive = ::quarn::bson::primitive;

namespace {

// The replace handler writes U+FFFD for bytes that are not valid UTF-8. The library's default
// handler would throw there, and a log view has to come out even for broken text.
std::string jsonString(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Pastes each JSON value in as it is, so it must already be valid JSON. The text has no place for
// an error object, so an Err is reduced to its message as a quoted string. No fields give {}.
std::string objectJSON(const std::vector<Field>& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += jsonString(fields[i].Key) + ":" + (fields[i].Err ? jsonString(fields[i].Err.Message()) : fields[i].JSON);
  }
  return out + "}";
}

// The generic form with field names: [{Key:a Value:1} {Key:b Value:x}].
std::string stageText(const D& stage) {
  std::string out = "[";
  for (size_t i = 0; i < stage.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{Key:" + stage[i].Key + " Value:" + primitive::ToString(stage[i].Value) + "}";
  }
  return out + "]";
}

Field resumeField(std::string key, const Any& v) {
  Extracted e = ExtractBSONRaw(v);
  // Success is told by the empty Message, not by Bytes: an empty byte list passes here and goes on
  // as a token of no bytes.
  if (!e.Message.empty()) return {std::move(key), jsonString(e.Message), nullptr};
  std::vector<Field> fields;
  for (auto& [k, text] : resumetoken::ResumeToken(std::move(e.Bytes)).LogFields()) {
    fields.push_back({k, jsonString(text), nullptr});
  }
  return {std::move(key), objectJSON(fields), nullptr};
}

// Adds nothing for none and exactly one field otherwise. A failure goes under errorKey, so a field
// named key holds JSON whenever it appears.
void addMap(std::vector<Field>& out, std::string key, std::string errorKey, const option::Option<M>& m) {
  if (m.IsNone()) return;
  base::Result<std::string> json = ::quarn::bson::MarshalExtJSON(m.MustGet(), false, false);
  if (json.ok()) {
    out.push_back({std::move(key), *json, nullptr});
  } else {
    out.push_back({std::move(errorKey), "", json.error()});
  }
}

}  // namespace

std::vector<Element> PipelineLogArray(const Pipeline& p) {
  std::vector<Element> out;
  out.reserve(p.size());
  for (const D& stage : p) {
    base::Result<std::string> json = ::quarn::bson::MarshalExtJSON(stage, false, false);
    if (json.ok()) {
      out.push_back({*json, {}});
    } else {
      out.push_back({"",
                     {{"pipelineElement", jsonString(stageText(stage)), nullptr},
                      {"errorMarshalingPipelineElementToExtJSON", "", json.error()}}});
    }
  }
  return out;
}

std::vector<Field> CollationLogObject(const Collation& c) {
  std::vector<Field> out;
  out.push_back({"locale", jsonString(c.Locale), nullptr});
  if (c.CaseLevel) out.push_back({"caseLevel", "true", nullptr});
  if (!c.CaseFirst.empty()) out.push_back({"caseFirst", jsonString(c.CaseFirst), nullptr});
  // Zero stands for unset here, as false and the empty text do for the other settings.
  if (c.Strength != 0) out.push_back({"strength", std::to_string(c.Strength), nullptr});
  if (c.NumericOrdering) out.push_back({"numericOrdering", "true", nullptr});
  if (!c.Alternate.empty()) out.push_back({"alternate", jsonString(c.Alternate), nullptr});
  if (!c.MaxVariable.empty()) out.push_back({"maxVariable", jsonString(c.MaxVariable), nullptr});
  if (c.Normalization) out.push_back({"normalization", "true", nullptr});
  if (c.Backwards) out.push_back({"backwards", "true", nullptr});
  return out;
}

std::vector<Field> ChangeStreamOptionsLogObject(const ChangeStreamOptions& o) {
  std::vector<Field> out;
  // For the Option fields presence decides, not the value: a batch size of 0 still shows as 0.
  if (o.BatchSize.IsSome()) out.push_back({"batchSize", std::to_string(o.BatchSize.MustGet()), nullptr});
  if (o.Collation) out.push_back({"collation", objectJSON(CollationLogObject(*o.Collation)), nullptr});
  if (o.Comment.IsSome()) out.push_back({"comment", jsonString(o.Comment.MustGet()), nullptr});
  if (o.FullDocument.IsSome()) out.push_back({"fullDocument", jsonString(o.FullDocument.MustGet()), nullptr});
  if (o.FullDocumentBeforeChange.IsSome()) {
    out.push_back({"fullDocumentBeforeChange", jsonString(o.FullDocumentBeforeChange.MustGet()), nullptr});
  }
  if (o.MaxAwaitTime.IsSome()) {
    out.push_back({"maxAwaitTime", jsonString(base::FormatDuration(o.MaxAwaitTime.MustGet())), nullptr});
  }
  if (o.ShowExpandedEvents.IsSome()) {
    out.push_back({"showExpandedEvents", o.ShowExpandedEvents.MustGet() ? "true" : "false", nullptr});
  }
  if (o.StartAtOperationTime) {
    // Doubled braces are fmt's escape for literal ones: T = 5 and I = 1 give the text &{T:5 I:1}.
    out.push_back({"startAtOperationTime",
                   jsonString(fmt::format("&{{T:{} I:{}}}", o.StartAtOperationTime->T, o.StartAtOperationTime->I)),
                   nullptr});
  }
  if (!o.ResumeAfter.IsEmpty()) out.push_back(resumeField("resumeAfter", o.ResumeAfter));
  if (!o.StartAfter.IsEmpty()) out.push_back(resumeField("startAfter", o.StartAfter));
  addMap(out, "custom", "errorMarshalingCustomFieldToExtJSON", o.Custom);
  addMap(out, "customPipeline", "errorMarshalingCustomPipelineFieldToExtJSON", o.CustomPipeline);
  return out;
}

Extracted ExtractBSONRaw(const Any& v) {
  // Two null tests are needed: Get yields null when v is of another kind, and the shared pointer
  // it finds may itself be empty. Both cases end in the wrong type message below.
  if (const auto* h = v.Get<std::shared_ptr<const primitive::AnyHolder>>(); h && *h) {
    if (const auto* raw = dynamic_cast<const primitive::AnyHolderOf<::quarn::bson::Raw>*>(h->get())) {
      const auto& bytes = raw->value().bytes();
      return {std::vector<uint8_t>(bytes.begin(), bytes.end()), ""};
    }
    if (const auto* list = dynamic_cast<const primitive::AnyHolderOf<std::vector<uint8_t>>*>(h->get())) {
      return {list->value(), ""};
    }
  }
  return {{},
          fmt::format("wrong type ({}); expected bson.Raw or compatible ({})", qbson::detail::typeNameOf(v),
                      primitive::ToString(v))};
}

}  // namespace quarnlib::marshalable
