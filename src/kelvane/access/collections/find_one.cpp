/*
 * Runs a single find inside the transient-error retry loop and turns the driver's no-document
 * error into a plain false.
 */
#include "kelvane/access/collections/find_one.h"

#include "base/error.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::access::collections {

std::pair<bool, labelederror::LabeledError> FindOneUnderRetry(
    const opcontext::C& ctx, const retry::Retryer& retryer, std::string_view description,
    const handles::UnsafeCollection& coll, const quarn::Encodable& filter,
    const std::function<labelederror::LabeledError(handles::SingleResultWithLabeledError&)>& read) {
  bool found = false;
  labelederror::LabeledError err =
      retryer.RunForTransientErrorsOnly(ctx, description, [&](const opcontext::C& c, retry::State&) -> labelederror::LabeledError {
        found = false;
        handles::SingleResultWithLabeledError result = coll.FindOne(c, filter);
        labelederror::LabeledError e = read(result);
        // Checked after read, because the outcome of the find surfaces there. Returning null ends
        // the loop without a retry and leaves found false.
        if (e && base::Is(e, quarn::ErrNoDocuments())) return nullptr;
        found = !e;
        return e;
      });
  if (err) return {false, err};
  return {found, nullptr};
}

}  // namespace kelvane::access::collections
