#pragma once
// The errors that refuse a change event whichever stage meets it: the reader (a definition event of a source
// older than 6.0) and the dispatcher (a rename across the namespace filter).
#include "base/error.h"
#include "kelvane/log/labelederror/labelederror.h"

namespace kelvane::replay::event {

class NsFilterRenamingOutOfFilterError final : public base::ErrorBase {
 public:
  std::string Message() const override { return "a collection cannot be renamed out of the included namespaces filter"; }
};

class NsFilterRenamingIntoFilterError final : public base::ErrorBase {
 public:
  std::string Message() const override { return "a collection cannot be renamed into the included namespaces filter"; }
};

// A definition event seen on a source older than 6.0, made once.
const labelederror::LabeledError& DDLEventsAreUnsupportedOnPre60SourcesError();

}  // namespace kelvane::replay::event
