/*
 * Adapts the utility library's plain log data to this logger: callbacks forward its lines, and
 * write functions add its values as fields. The view objects declared in the header call those
 * write functions when a line is being built.
 */
#include "kelvane/core/logviews/quarnlib_views.h"

#include <utility>
#include <vector>

namespace kelvane::logviews {

namespace {

namespace marshalable = quarnlib::marshalable;

// JSON values go in as they are; errors take this logger's error form.
void writeFields(logger::Event& e, const std::vector<marshalable::Field>& fields) {
  // A field holds either an error or JSON text; the error wins when it is set. The order of the
  // list is kept.
  for (const marshalable::Field& f : fields) {
    if (f.Err) {
      e.AnErr(f.Key, f.Err);
    } else {
      e.RawJSON(f.Key, f.JSON);
    }
  }
}

}  // namespace

quarnlib::errgroup::Logger GroupLogger(logger::Logger log) {
  // The callback owns its logger, so it can outlive the caller's. The tasks key depends on the
  // list being present, not on its having entries.
  return [log = std::move(log)](const quarnlib::errgroup::LogLine& line) {
    logger::Event e = log.Debug();
    if (line.Tasks) e.Strs("tasks", *line.Tasks);
    e.Msg(line.Message);
  };
}

quarnlib::quarn::WaitLogger BalancerWaitLogger(logger::Logger log) {
  // A level other than kInfo is logged at debug.
  return [log = std::move(log)](quarnlib::quarn::LogLevel level, const std::string& message) {
    (level == quarnlib::quarn::LogLevel::kInfo ? log.Info() : log.Debug()).Msg(message);
  };
}

namespace detail {

void WriteResumeToken(logger::Event& e, const quarnlib::resumetoken::ResumeToken& token) {
  for (const auto& [key, value] : token.LogFields()) e.Str(key, value);
}
void WriteChangeStreamOptions(logger::Event& e, const marshalable::ChangeStreamOptions& o) {
  writeFields(e, marshalable::ChangeStreamOptionsLogObject(o));
}
void WriteCollation(logger::Event& e, const marshalable::Collation& c) { writeFields(e, marshalable::CollationLogObject(c)); }
void WriteBalancerStatus(logger::Event& e, const quarnlib::quarn::BalancerStatus& s) {
  e.Str("balancerMode", s.Mode)
      .Bool("inBalancerRound", s.InBalancerRound)
      .Int64("numBalancerRounds", s.NumBalancerRounds);
}

}  // namespace detail

void PipelineArray::MarshalLogArray(logger::Array& a) const {
  for (const marshalable::Element& el : marshalable::PipelineLogArray(p_)) {
    // Empty JSON marks a stage that could not be written, and its fields are shown instead. The
    // view borrows el.Object, which lives until the end of this loop step, long enough for the
    // array to write it.
    if (el.JSON.empty()) {
      a.Object(detail::BorrowedObject<std::vector<marshalable::Field>, &writeFields>(el.Object));
    } else {
      a.RawJSON(el.JSON);
    }
  }
}

}  // namespace kelvane::logviews
