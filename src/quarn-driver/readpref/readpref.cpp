/*
 * Converts modes to and from text and assembles read preferences. New creates the object, sets its
 * mode and runs the options over it while it is still mutable, then hands it out as a pointer to
 * const; the named constructors go through it. Options are closures that write the private fields,
 * and one that fails aborts the build.
 */
#include "quarn-driver/readpref/readpref.h"

#include "base/format.h"

namespace quarn::readpref {

std::string_view String(Mode m) {
  switch (m) {
    case Mode::Primary:
      return "primary";
    case Mode::PrimaryPreferred:
      return "primaryPreferred";
    case Mode::Secondary:
      return "secondary";
    case Mode::SecondaryPreferred:
      return "secondaryPreferred";
    case Mode::Nearest:
      return "nearest";
  }
  return "unknown";
}

base::Result<Mode> ModeFromString(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Folds ASCII letters only, whatever the locale, which is why the table below is in lower
    // case: "SecondaryPreferred" becomes "secondarypreferred" and matches.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, Mode> kModes[] = {
      {"primary", Mode::Primary},     {"primarypreferred", Mode::PrimaryPreferred},
      {"secondary", Mode::Secondary}, {"secondarypreferred", Mode::SecondaryPreferred},
      {"nearest", Mode::Nearest},
  };
  for (const auto& [name, mode] : kModes) {
    if (lower == name) return mode;
  }
  return base::NewError("unknown read preference " + std::string(text));
}

std::string ReadPref::String() const {
  std::string out(readpref::String(mode_));
  bool any = false;
  auto item = [&](const std::string& text) {
    // The first item opens the parenthesis and later ones add a space; any also decides whether it
    // is closed at the end.
    out += any ? " " : "(";
    out += text;
    any = true;
  };
  if (maxStalenessSet_) item("maxStaleness=" + base::FormatDuration(maxStaleness_));
  for (const tag::Set& s : tagSets_) item("tagSet=" + s.String());
  if (hedgeEnabled_) item(std::string("hedgeEnabled=") + (*hedgeEnabled_ ? "true" : "false"));
  if (any) out += ")";
  return out;
}

base::Result<std::shared_ptr<const ReadPref>> New(Mode mode, const std::vector<Option>& opts) {
  auto rp = std::make_shared<ReadPref>();
  rp->mode_ = mode;
  if (mode == Mode::Primary && !opts.empty()) {
    return base::NewError("can not specify tags, max staleness, or hedge with mode primary");
  }
  for (const Option& opt : opts) {
    // Calling an empty std::function throws, so absent options are skipped.
    if (!opt) continue;
    KL_RETURN_IF_ERROR(opt(*rp));
  }
  return std::shared_ptr<const ReadPref>(std::move(rp));
}

std::shared_ptr<const ReadPref> Primary() {
  // New cannot fail for primary without options, so value() needs no check. The static is
  // initialised once, even under concurrent first calls, and all callers share it.
  static const std::shared_ptr<const ReadPref> primary = std::move(New(Mode::Primary, {})).value();
  return primary;
}

base::Result<std::shared_ptr<const ReadPref>> PrimaryPreferred(const std::vector<Option>& opts) {
  return New(Mode::PrimaryPreferred, opts);
}

base::Result<std::shared_ptr<const ReadPref>> Secondary(const std::vector<Option>& opts) {
  return New(Mode::Secondary, opts);
}

Option WithMaxStaleness(std::chrono::nanoseconds d) {
  return [d](ReadPref& rp) -> base::Status {
    rp.maxStaleness_ = d;
    rp.maxStalenessSet_ = true;
    return nullptr;
  };
}

Option WithTagSets(std::vector<tag::Set> sets) {
  return [sets = std::move(sets)](ReadPref& rp) -> base::Status {
    // Copied rather than moved, so the same option can be applied to more than one preference.
    rp.tagSets_ = sets;
    return nullptr;
  };
}

}  // namespace quarn::readpref
