#pragma once
// FindOneUnderRetry: the one-document read the sync repeats wherever it reads a record of its own back: a find
// by filter inside the retry policy's transient-error loop, where no document is an answer (the record does not
// exist), not an error. Stateless; thread-safe as the collection handle is.
#include <functional>
#include <string_view>
#include <utility>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"

namespace kelvane::access::collections {

// Finds one document of coll matching filter and hands the result to read (a Decode into the caller's record, or
// Raw), once per attempt: read starts its record afresh. The driver's no-document error, from the find or from
// read, ends the run with false and no error; any other error of either is retried when transient. True when a
// document was found and read.
std::pair<bool, labelederror::LabeledError> FindOneUnderRetry(
    const opcontext::C& ctx, const retry::Retryer& retryer, std::string_view description,
    const handles::UnsafeCollection& coll, const quarn::Encodable& filter,
    const std::function<labelederror::LabeledError(handles::SingleResultWithLabeledError&)>& read);

}  // namespace kelvane::access::collections
