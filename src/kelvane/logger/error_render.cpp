// The error object of log lines: labelled-error metadata, then the keys of the error's own kind.
#include "kelvane/labelederror/labelederror.h"
#include "kelvane/logger/entry.h"
#include "quarnlib/truncate/truncate.h"

namespace kelvane::logger {

namespace {

// Texts that are empty or exactly "[]" say nothing and are left out.
void TextField(Event& ev, std::string_view key, std::string_view text) {
  if (text.empty() || text == "[]") return;
  ev.Str(key, text);
}

void logMetadataFromLabeledError(Event& ev, const labelederror::LabeledError& le) {
  if (!le) return;
  std::vector<labelederror::Label> labels = le.Labels();
  std::vector<std::string> names;
  names.reserve(labels.size());
  for (const auto& l : labels) names.push_back(l.String());
  // A labelled error without labels still gets the key, so "klErrorLabels" is present whenever
  // there is a labelled error.
  if (names.empty()) names.emplace_back("unclassifiedError");
  ev.Strs("klErrorLabels", names);
  TextField(ev, "clientType", le.ClientType());
  TextField(ev, "database", le.Database());
  TextField(ev, "remapSourceDatabase", le.RemapSourceDatabase());
  TextField(ev, "remapDestinationDatabase", le.RemapDestinationDatabase());
  TextField(ev, "collection", le.Collection());
  // The UUID and the partition are optional and must be tested before they are dereferenced; the
  // text fields rely on TextField to drop empty values.
  if (le.CollectionUUID()) ev.Str("collectionUUID", le.CollectionUUID()->String());
  TextField(ev, "indexName", le.IndexName());
  if (le.Partition()) ev.Object("partition", *le.Partition());
  TextField(ev, "operationDescription", le.OperationDescription());
  TextField(ev, "failedCommand", quarnlib::truncate::Truncate(le.FailedCommand()));
  TextField(ev, "transactionIdentifier", le.TransactionIdentifier());
}

}  // namespace

namespace detail {

// Splits a labelled error into its wrapper and the error inside: the metadata comes from the
// wrapper, the message from the wrapped error. A plain error gives only its message.
void MarshalErrorFields(Event& ev, const base::Error& err) {
  base::Error e = err;
  labelederror::LabeledError le;
  // The shared pointer is to a const object while the LabeledError handle takes a mutable one,
  // hence the const cast; the handle is only read from here on.
  if (auto impl = std::dynamic_pointer_cast<const labelederror::implLabeledError>(err.shared())) {
    le = labelederror::LabeledError(std::const_pointer_cast<labelederror::implLabeledError>(impl));
    e = le.Unwrap();
  }
  // With no underlying error nothing is written at all, not even the labels of the wrapper.
  if (!e) return;
  logMetadataFromLabeledError(ev, le);
  ev.Str("message", e.Message());
}

}  // namespace detail

}  // namespace kelvane::logger
