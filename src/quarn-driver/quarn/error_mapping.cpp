/*
 * Translates command-layer and topology failures into the client API's own error records, copying
 * the fields across one by one. replaceErrors is the general path; processWriteError stands in
 * front of it for writes and pairs the translated error with the kinds of call that still hand
 * back a result. Write-command failures take a separate route through the two convert functions,
 * which build a WriteException.
 */
#include "quarn-driver/quarn/error_mapping.h"

#include "base/error.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/topology/topology.h"
#include "quarn-driver/internal/codecutil/codecutil.h"

namespace quarn {

KL_FIXED_ERROR(ErrClientDisconnected, "client is disconnected")
KL_FIXED_ERROR(ErrWrongClient, "session was not created by this client")
KL_FIXED_ERROR(ErrEmptySlice, "must provide at least one element in input slice")
KL_FIXED_ERROR(ErrNilDocument, "document is nil")
KL_FIXED_ERROR(ErrNilValue, "value is nil")

base::Error replaceErrors(const base::Error& err) {
  // Null in, null out, so a caller can pass a status through without testing it first.
  if (!err) return nullptr;
  if (base::Is(err, driver::topology::ErrTopologyClosed())) return ErrClientDisconnected();
  // The casts look at err itself and not at its causes, unlike the base::Is tests: a driver error
  // wrapped inside another error is not converted here.
  if (const auto* de = dynamic_cast<const driver::Error*>(err.get())) {
    auto ce = std::make_shared<CommandError>();
    ce->Code = de->Code;
    ce->Msg = de->Msg;
    ce->Labels = de->Labels;
    ce->Name = de->Name;
    ce->Wrapped = de->Wrapped;
    ce->Raw = de->Raw;
    return base::Error(std::move(ce));
  }
  // The record's Name takes the failure's text, while Msg and Code come from the reply's "$err"
  // and "code". A field that is absent or of another type leaves the default, an empty Msg or a
  // Code of 0.
  if (const auto* qf = dynamic_cast<const driver::QueryFailureError*>(err.get())) {
    auto ce = std::make_shared<CommandError>();
    ce->Name = qf->Msg;
    ce->Wrapped = qf->Wrapped;
    ce->Raw = qf->Response;
    if (auto v = qf->Response.View().LookupErr("$err"); v.ok()) {
      if (auto s = v->StringValueOK()) ce->Msg = *s;
    }
    if (auto v = qf->Response.View().LookupErr("code"); v.ok()) {
      if (auto c = v->Int32OK()) ce->Code = *c;
    }
    return base::Error(std::move(ce));
  }
  // No encryption library is built in, so nothing of that layer reaches here.
  if (base::Is(err, internal::codecutil::ErrNilValue())) return ErrNilValue();
  if (const auto* me = dynamic_cast<const internal::codecutil::MarshalError*>(err.get())) {
    auto out = std::make_shared<MarshalError>();
    out->ValueType = me->ValueType;
    out->Err = me->Err;
    return base::Error(std::move(out));
  }
  // An unrecognised error goes back as it came, so tests against its identity or type still work.
  return err;
}

std::shared_ptr<const WriteConcernError> convertDriverWriteConcernError(const driver::WriteConcernError* wce) {
  // Null stands for a write without a write concern error, and WriteException keeps it as null.
  if (wce == nullptr) return nullptr;
  auto out = std::make_shared<WriteConcernError>();
  out->Name = wce->Name;
  out->Code = wce->Code;
  out->Msg = wce->Msg;
  out->Details = wce->Details;
  out->Raw = wce->Raw;
  return out;
}

std::shared_ptr<WriteException> convertDriverWriteCommandError(const driver::WriteCommandError& wce) {
  auto we = std::make_shared<WriteException>();
  we->WriteConcernError = convertDriverWriteConcernError(wce.WriteConcernError.get());
  for (const driver::WriteError& e : wce.WriteErrors) {
    WriteError w;
    w.Index = e.Index;
    w.Code = e.Code;
    w.Msg = e.Msg;
    w.Details = e.Details;
    w.Raw = e.Raw;
    we->WriteErrors.push_back(std::move(w));
  }
  we->Labels = wce.Labels;
  we->Raw = wce.Raw;
  return we;
}

processedWriteError processWriteError(const base::Error& err) {
  // This case reports returnAll and still carries an error, so returnAll alone does not mean
  // success; the err field has to be read too.
  if (base::Is(err, driver::ErrUnacknowledgedWrite()))
    return {returnResult::returnAll, driver::ErrUnacknowledgedWrite()};
  if (!err) return {returnResult::returnAll, nullptr};
  if (const auto* wce = dynamic_cast<const driver::WriteCommandError*>(err.get())) {
    // The kinds are bits: returnMany is 4 and shares none with returnOne, 2, whereas returnAll is
    // 6 and covers both.
    return {returnResult::returnMany, base::Error(convertDriverWriteCommandError(*wce))};
  }
  // Command errors land here as well, and are converted by replaceErrors.
  return {returnResult::returnNone, replaceErrors(err)};
}

}  // namespace quarn
