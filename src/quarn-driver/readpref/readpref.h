#pragma once
// Read preferences: which kinds of servers an operation may read from, with tag sets and a staleness bound.
// A ReadPref is built once and then shared read-only (by shared_ptr); thread-safe to read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "quarn-driver/tag/tag.h"

namespace quarn::readpref {

enum class Mode : uint8_t {
  Primary = 1,
  PrimaryPreferred = 2,
  Secondary = 3,
  SecondaryPreferred = 4,
  Nearest = 5,
};

// "primary", …, "nearest"; "unknown" for any other value.
std::string_view String(Mode m);
inline bool IsValid(Mode m) { return static_cast<uint8_t>(m) >= 1 && static_cast<uint8_t>(m) <= 5; }
// Case-insensitive; "unknown read preference <text>" (the text as written) otherwise.
base::Result<Mode> ModeFromString(std::string_view text);

class ReadPref {
 public:
  // (duration, whether set)
  std::pair<std::chrono::nanoseconds, bool> MaxStaleness() const { return {maxStaleness_, maxStalenessSet_}; }
  readpref::Mode Mode() const { return mode_; }
  const std::vector<tag::Set>& TagSets() const { return tagSets_; }
  std::optional<bool> HedgeEnabled() const { return hedgeEnabled_; }

  // "secondary(maxStaleness=1m30s tagSet=dc=ny,rack=1)", or the mode's name alone.
  std::string String() const;

 private:
  friend base::Result<std::shared_ptr<const ReadPref>> New(readpref::Mode,
                                                           const std::vector<std::function<base::Status(ReadPref&)>>&);
  friend std::function<base::Status(ReadPref&)> WithMaxStaleness(std::chrono::nanoseconds);
  friend std::function<base::Status(ReadPref&)> WithTagSets(std::vector<tag::Set>);

  std::chrono::nanoseconds maxStaleness_{0};
  bool maxStalenessSet_ = false;
  readpref::Mode mode_ = readpref::Mode::Primary;
  std::vector<tag::Set> tagSets_;
  std::optional<bool> hedgeEnabled_;
};

// Adjusts a read preference under construction; an empty function is an absent option.
using Option = std::function<base::Status(ReadPref&)>;

// The mode is not validated; mode primary refuses every option (present or absent) with
// "can not specify tags, max staleness, or hedge with mode primary".
base::Result<std::shared_ptr<const ReadPref>> New(readpref::Mode mode, const std::vector<Option>& opts);
std::shared_ptr<const ReadPref> Primary();
base::Result<std::shared_ptr<const ReadPref>> PrimaryPreferred(const std::vector<Option>& opts = {});
base::Result<std::shared_ptr<const ReadPref>> Secondary(const std::vector<Option>& opts = {});

// Not checked here: the selectors check the bound.
Option WithMaxStaleness(std::chrono::nanoseconds d);
Option WithTagSets(std::vector<tag::Set> sets);

}  // namespace quarn::readpref
