#pragma once
// The utility library sits below this logger, so its task groups, resume tokens and change-stream views
// hand over plain data (lines, string pairs, ordered JSON fields). These adapters turn that data into lines
// and fields of this logger. The objects and arrays only borrow the value they show: make them where the
// line is written and let them go with it.
#include "kelvane/log/logger/event.h"
#include "kelvane/log/logger/log_object.h"
#include "kelvane/log/logger/logger.h"
#include "quarnlib/errgroup/errgroup.h"
#include "quarnlib/marshalable/marshalable.h"
#include "quarnlib/quarn/balancer.h"
#include "quarnlib/resumetoken/resumetoken.h"

namespace kelvane::logviews {

// Every line of a task group at debug level; the still-running report carries its "tasks" list. Safe to
// call from the group's threads, as Logger is.
quarnlib::errgroup::Logger GroupLogger(logger::Logger log);

// The balancer wait's lines at their own levels (info or debug).
quarnlib::quarn::WaitLogger BalancerWaitLogger(logger::Logger log);

namespace detail {

// An object view over a borrowed value; `write` adds the value's fields to the line.
template <typename T, void (*write)(logger::Event&, const T&)>
class BorrowedObject final : public logger::LogObject {
 public:
  explicit BorrowedObject(const T& v) : v_(v) {}
  void MarshalLogObject(logger::Event& e) const override { write(e, v_); }

 private:
  const T& v_;
};

void WriteResumeToken(logger::Event& e, const quarnlib::resumetoken::ResumeToken& token);
void WriteChangeStreamOptions(logger::Event& e, const quarnlib::marshalable::ChangeStreamOptions& o);
void WriteCollation(logger::Event& e, const quarnlib::marshalable::Collation& c);
void WriteBalancerStatus(logger::Event& e, const quarnlib::quarn::BalancerStatus& s);

}  // namespace detail

// A resume token as an object: "tokenData" (or "tokenDataError" alone), then "timestamp" or
// "timestampError".
using ResumeTokenObject = detail::BorrowedObject<quarnlib::resumetoken::ResumeToken, &detail::WriteResumeToken>;

// The change-stream options that are set; a custom map that cannot be written shows as an error field.
using ChangeStreamOptionsObject =
    detail::BorrowedObject<quarnlib::marshalable::ChangeStreamOptions, &detail::WriteChangeStreamOptions>;

// "locale" always, then each other collation setting only when it is set.
using CollationObject = detail::BorrowedObject<quarnlib::marshalable::Collation, &detail::WriteCollation>;

// "balancerMode", "inBalancerRound", "numBalancerRounds".
using BalancerStatusObject = detail::BorrowedObject<quarnlib::quarn::BalancerStatus, &detail::WriteBalancerStatus>;

// A change stream's pipeline: one raw JSON element per stage, or an object naming the stage that could
// not be written and the error.
class PipelineArray final : public logger::LogArray {
 public:
  explicit PipelineArray(const quarnlib::marshalable::Pipeline& p) : p_(p) {}
  void MarshalLogArray(logger::Array& a) const override;

 private:
  const quarnlib::marshalable::Pipeline& p_;
};

}  // namespace kelvane::logviews
