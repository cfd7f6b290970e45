/*
 * Decodes the body of a start request, collects what is wrong with it as one text, and builds the
 * reduced copy that telemetry may carry. CheckStartRequest first decodes, then looks for trailing
 * text and missing keys, and finally tests unknown keys, disabled keys and the older-version
 * option on whatever was decoded. It returns the request even when it complains, so callers must
 * look at the text before using it. RedactedStartRequestForTelemetry has to run before JSON, which
 * writes the namespaces and shard keys exactly as it finds them.
 */
#include "kelvane/coordinator/operations/start_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "kelvane/prep/checks/document_filter.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "quarnlib/english/english.h"

namespace kelvane::coordinator::operations {

namespace {

using quarn::bson::primitive::D;
using ojson = nlohmann::ordered_json;

// An optional counts as set once it holds a value, even an empty or false one, while a plain bool
// or string sent as false or "" looks the same as one left out. A field of a new type in
// StartRequest needs a fitting overload here.
template <typename T>
bool isZeroValue(const std::optional<T>& v) {
  return !v.has_value();
}
bool isZeroValue(bool v) { return !v; }
bool isZeroValue(const std::string& v) { return v.empty(); }
bool isZeroValue(const quarn::bson::primitive::M& v) { return v.empty(); }

// For Source this gives "Key: 'StartRequest.Source' Error:Field validation for 'Source' failed on
// the 'required' tag".
std::string bindingFailure(std::string_view path, std::string_view field) {
  return fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", path, field, "required");
}

bool isJSONBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The complaint about text after the body's first JSON value (a second object, stray characters); empty when
// there is none. The decoder reads one value and stops, so what follows would otherwise be ignored silently.
// Called only after the body decoded, so the first value is a well-formed object or array.
std::string trailingContentComplaint(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && isJSONBlank(body[i])) ++i;
  // One counter serves braces and brackets alike, which is enough because the decoder has already
  // accepted the nesting. In {"a":"}"} x the brace inside the string is skipped, the last one
  // brings the depth back to 0, and x is reported.
  int depth = 0;
  bool inString = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      // Steps past the closing bracket, so the scan for trailing text starts right behind the
      // value.
      ++i;
      break;
    }
  }
  while (i < body.size() && isJSONBlank(body[i])) ++i;
  if (i >= body.size()) return "";
  return fmt::format("invalid character {} after top-level value", base::Quote(std::string_view(&body[i], 1)));
}

// The failures of the request's required keys, one line each.
std::string bindingComplaint(const StartRequest& req) {
  std::vector<std::string> lines;
  // An empty string fails just like a missing key.
  if (req.Source.empty()) lines.push_back(bindingFailure("StartRequest.Source", "Source"));
  if (req.Destination.empty()) lines.push_back(bindingFailure("StartRequest.Destination", "Destination"));
  // Only an absent list of entries fails here; an empty list passes.
  if (req.Sharding && !req.Sharding->ShardingEntries) {
    lines.push_back(bindingFailure("StartRequest.Sharding.ShardingEntries", "ShardingEntries"));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

ojson regexJSON(const std::optional<publicapi::RegexSpec>& r) {
  if (!r) return nullptr;
  ojson o = ojson::object();
  o["Pattern"] = r->Pattern ? ojson(*r->Pattern) : ojson(nullptr);
  o["Options"] = r->Options ? ojson(*r->Options) : ojson(nullptr);
  return o;
}

ojson filterEntriesJSON(const std::optional<std::vector<publicapi::NamespaceFilterEntry>>& entries) {
  if (!entries) return nullptr;
  ojson list = ojson::array();
  for (const auto& e : *entries) {
    ojson o = ojson::object();
    o["Database"] = e.Database ? ojson(*e.Database) : ojson(nullptr);
    o["DatabaseRegex"] = regexJSON(e.DatabaseRegex);
    o["Collections"] = e.Collections ? ojson(*e.Collections) : ojson(nullptr);
    o["CollectionsRegex"] = regexJSON(e.CollectionsRegex);
    list.push_back(std::move(o));
  }
  return list;
}

// Absent entries are written as null and an empty list as [], so the two stay distinct.
ojson shardingJSON(const ShardingRequest& s) {
  ojson o = ojson::object();
  if (s.ShardingEntries) {
    ojson entries = ojson::array();
    for (const ShardingEntry& e : *s.ShardingEntries) {
      ojson key = nullptr;
      // A key without parts becomes null, which is what the redacted entry yields since its key is
      // never filled.
      if (!e.ShardCollection.Key.empty()) {
        key = ojson::array();
        for (const D& part : e.ShardCollection.Key) {
          auto text = quarn::bson::MarshalExtJSON(part, /*canonical=*/false, /*escapeHTML=*/false);
          key.push_back(text.ok() ? ojson::parse(*text, nullptr, false) : ojson(nullptr));
        }
      }
      entries.push_back(ojson{{"Database", e.Database}, {"Collection", e.Collection}, {"ShardCollection", {{"Key", key}}}});
    }
    o["ShardingEntries"] = std::move(entries);
  } else {
    o["ShardingEntries"] = nullptr;
  }
  o["IgnoreUnusedShardingEntries"] = s.IgnoreUnusedShardingEntries;
  o["CreateSupportingIndexes"] = s.CreateSupportingIndexes;
  return o;
}

// One placeholder entry stands for the whole list, whatever its length, so not even the number of
// filters shows. The regex members stay unset and come out as null.
std::vector<publicapi::NamespaceFilterEntry> redactedFilterEntries() {
  publicapi::NamespaceFilterEntry e;
  e.Database = std::string(kRedactedDBNames);
  e.Collections = std::vector<std::string>{std::string(kRedactedCollectionNames)};
  return {e};
}

}  // namespace

std::vector<std::string> getDisabledBetaKeys(const StartRequest& req) {
  std::vector<std::string> keys;
  // Walks the fields of the BSON record, so a new field is covered as soon as it is listed there,
  // and it counts as disabled until its tag says production.
  std::apply(
      [&](const auto&... field) {
        auto visit = [&](const auto& f) {
          if (isZeroValue(req.*(f.member))) return;
          if (quarn::bson::bsoncodec::LookupTag(f.tag, "kl") == std::optional<std::string_view>("production")) return;
          std::string key(f.name);
          // Only the first letter changes: DocumentFilter is reported as documentFilter.
          if (!key.empty() && key[0] >= 'A' && key[0] <= 'Z') key[0] = static_cast<char>(key[0] - 'A' + 'a');
          keys.push_back(std::move(key));
        };
        (visit(field), ...);
      },
      quarn::bson::bsoncodec::kRecord<StartRequest>.fields);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::pair<StartRequest, std::string> CheckStartRequest(const opcontext::C& ctx, std::string_view body) {
  StartRequest req;
  std::string complaint;
  // Trailing text is looked for only after a successful decode, and missing keys only when there
  // is no trailing text, so at most one of the three complaints is set here.
  if (base::Status st = quarn::bson::UnmarshalExtJSON(body, /*canonical=*/false, req); !st.ok()) {
    complaint = st.error().Message();
  } else if (complaint = trailingContentComplaint(body); complaint.empty()) {
    complaint = bindingComplaint(req);
  }

  // Unknown keys replace any earlier complaint, since a misspelt key often explains a missing one,
  // and they keep the disabled keys from being listed. Sorting makes the text independent of the
  // map's order: foo and bar give "Unrecognized keys in request: bar, foo".
  if (!req.ExtraArgs.empty()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : req.ExtraArgs) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    std::string joined;
    for (size_t i = 0; i < keys.size(); ++i) joined += (i ? ", " : "") + keys[i];
    complaint = fmt::format("Unrecognized {} in request: {}", keys.size() == 1 ? "key" : "keys", joined);
  } else if (std::vector<std::string> disabled = getDisabledBetaKeys(req); !disabled.empty()) {
    complaint += fmt::format("{} {} unavailable in production kelvane builds.", quarnlib::english::ListAndQuoted(disabled),
                             disabled.size() == 1 ? "is" : "are");
    complaint += " Please contact support to access this functionality.";
  }

  // This is added to any complaint above, also the one about unknown keys.
  if (req.SupportOlderVersions && ctx.HiddenFlags()->Orchestrator != flagvalues::kVantorLiveMigrate) {
    complaint += " Older version support is only available in Vantor Live Migrate.";
  }
  return {std::move(req), std::move(complaint)};
}

std::tuple<D, std::vector<quarn::bson::bsontype::Type>, labelederror::LabeledError> DocumentFilterExprAndTypes(
    const DocumentFilter& filter) {
  auto [expr, types, err] = prep::checks::GetAggExprAndTypes(filter.Field, filter.MatchValues);
  if (err) return {D{}, {}, labelederror::Wrap(err, "document filter is invalid")};
  return {std::move(expr), std::move(types), nullptr};
}

RedactedStartRequest RedactedStartRequestForTelemetry(const StartRequest& req) {
  // Starts from a full copy and then removes or replaces parts, so a new field with private
  // content must be handled here before JSON writes it.
  RedactedStartRequest r{.Request = req};
  r.Request.DocumentFilter.reset();
  r.Request.NamespaceRemap.reset();
  r.Request.ExtraArgs.clear();
  // The placeholder has a single entry and both flags false, whatever the request said; only the
  // presence of sharding is kept.
  if (req.Sharding) {
    ShardingEntry entry;
    entry.Database = std::string(kRedactedDBNames);
    entry.Collection = std::string(kRedactedCollectionNames);
    r.Request.Sharding = ShardingRequest{std::vector<ShardingEntry>{entry}, false, false};
  }
  // Absent filters stay absent, so the event still shows whether a filter was given.
  if (req.IncludeNamespaces) r.Request.IncludeNamespaces = redactedFilterEntries();
  if (req.ExcludeNamespaces) r.Request.ExcludeNamespaces = redactedFilterEntries();
  if (req.DocumentFilter) {
    DocumentFilterStatsForTelemetry stats;
    // Counts the values by type name and drops the values themselves: two strings and one boolean
    // give counts of 2 and 1.
    for (const auto& v : req.DocumentFilter->MatchValues) ++stats.MatchValueTypeCount[quarn::bson::bsontype::String(v.Type)];
    r.DocumentFilterStats = std::move(stats);
  }
  // An empty remap gets no counts, just like an absent one. Entries a to x and b to x give 2
  // sources and 1 unique destination.
  if (req.NamespaceRemap && !req.NamespaceRemap->empty()) {
    std::set<std::string> destinations;
    for (const auto& e : *req.NamespaceRemap) destinations.insert(e.To.Database);
    r.NamespaceRemapStats = NamespaceRemapStatsForTelemetry{static_cast<int>(req.NamespaceRemap->size()),
                                                            static_cast<int>(destinations.size())};
  }
  return r;
}

// Members appear in the order they are assigned because the JSON type keeps insertion order, so
// moving a line changes the output. A field added to StartRequest is not written until it gets a
// line here.
std::string RedactedStartRequest::JSON() const {
  const StartRequest& r = Request;
  ojson o = ojson::object();
  o["source"] = r.Source;
  o["destination"] = r.Destination;
  o["reversible"] = r.Reversible;
  o["enableUserWriteBlocking"] = r.EnableUserWriteBlocking;
  if (r.Sharding) o["sharding"] = shardingJSON(*r.Sharding);
  o["includeNamespaces"] = filterEntriesJSON(r.IncludeNamespaces);
  o["excludeNamespaces"] = filterEntriesJSON(r.ExcludeNamespaces);
  o["buildIndexes"] = r.BuildIndexes ? ojson(*r.BuildIndexes) : ojson(nullptr);
  o["supportOlderVersions"] = r.SupportOlderVersions;
  o["destinationDataHandling"] = r.DestinationDataHandling ? ojson(*r.DestinationDataHandling) : ojson(nullptr);
  if (DocumentFilterStats) {
    ojson counts = ojson::object();
    for (const auto& [type, n] : DocumentFilterStats->MatchValueTypeCount) counts[type] = n;
    o["document_filter_stats"] = ojson{{"match_value_type_count", std::move(counts)}};
  } else {
    o["document_filter_stats"] = nullptr;
  }
  if (NamespaceRemapStats) {
    o["namespace_remap_stats"] = ojson{{"num_source_dbs", NamespaceRemapStats->NumSourceDBs},
                                       {"num_unique_destination_dbs", NamespaceRemapStats->NumUniqueDestinationDBs}};
  } else {
    o["namespace_remap_stats"] = nullptr;
  }
  o["verification"] = r.Verification ? ojson{{"Enabled", r.Verification->Enabled}} : ojson(nullptr);
  // Writes compact text. The replace handler turns invalid UTF-8 in a string into the replacement
  // character, where the default would throw.
  return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace kelvane::coordinator::operations
