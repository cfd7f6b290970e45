/*
 * Formats and parses server versions and answers which releases, and which source and destination
 * pairs, are supported. Both unmarshalling paths end in FromDecimalString: UnmarshalJSON unwraps
 * the JSON string, then UnmarshalText assigns the version only once the whole parse has succeeded.
 * The support checks read function-local tables that are built at first use and handed out by
 * const reference.
 */
#include "quarnlib/versions/versions.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/parse_number.h"
#include "base/stack_error.h"

namespace quarnlib::versions {

bool ServerVersion::IsSupported() const {
  for (const ServerVersion& v : SupportedVersions()) {
    if (v == *this) return true;
  }
  return false;
}

std::string ServerVersion::String() const { return fmt::format("{}.{}", Major, Minor); }
// With no separator the text is ambiguous and cannot be parsed back: {4, 21} and {42, 1} both give
// "421".
std::string ServerVersion::StringNoDot() const { return fmt::format("{}{}", Major, Minor); }
std::string ServerVersion::VString() const { return fmt::format("v{}{}", Major, Minor); }

base::Status ServerVersion::UnmarshalText(std::string_view text) {
  base::Result<ServerVersion> v = FromDecimalString(text);
  if (!v.ok()) return v.error();
  *this = *v;
  return nullptr;
}

std::string ServerVersion::MarshalJSON() const { return nlohmann::json(String()).dump(); }

base::Status ServerVersion::UnmarshalJSON(std::string_view json) {
  std::string text;
  try {
    // get throws for a value that is not a string, so a bare 6.0 without quotes fails in the same
    // catch as malformed JSON.
    text = nlohmann::json::parse(json).get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return base::NewWithStack(e.what());
  }
  return UnmarshalText(text);
}

const std::vector<ServerVersion>& SupportedVersions() {
  static const std::vector<ServerVersion> kVersions{V42, V44, V50, V60, V70};
  return kVersions;
}

const std::map<ServerVersion, std::set<ServerVersion>>& SupportedVersionCombinations() {
  // 4.4 skips 5.0 on purpose: that pair was never supported.
  static const std::map<ServerVersion, std::set<ServerVersion>> kCombinations{
      {V42, {V42}}, {V44, {V44, V60}}, {V50, {V50, V60, V70}}, {V60, {V60, V70}}, {V70, {V70}},
  };
  return kCombinations;
}

bool IsSupportedCombination(const ServerVersion& source, const ServerVersion& destination) {
  const auto& table = SupportedVersionCombinations();
  auto it = table.find(source);
  // The end test comes first because a source without a row has no set to look in. For 4.4 to 5.0
  // the row exists but lacks 5.0, so the answer is false.
  return it != table.end() && it->second.count(destination) > 0;
}

base::Result<ServerVersion> FromDecimalString(std::string_view text) {
  if (text == "latest") return Latest;
  const std::string message = fmt::format(
      "Failed to parse {} as ServerVersion. Version must be \"latest\" or have the format: major.minor", text);
  std::vector<std::string_view> parts = base::Split(text, '.');
  // This is only a lower bound: "6" fails here, while parts after the second are never parsed, so
  // "7.0.x" gives 7.0.
  if (parts.size() < 2) return base::NewWithStack(message);
  base::Result<int64_t> major = base::ParseInt64(parts[0]);
  if (!major.ok()) return base::WrapWithStack(major.error(), message);
  base::Result<int64_t> minor = base::ParseInt64(parts[1]);
  if (!minor.ok()) return base::WrapWithStack(minor.error(), message);
  return ServerVersion{*major, *minor};
}

}  // namespace quarnlib::versions
