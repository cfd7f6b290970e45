/*
 * Builds version records from a release text or a server's buildInfo reply, and orders them by
 * their numbers. The client path sends one command and hands the raw reply to the parser, which
 * reads the two fields if present and fills a missing number list from the text. The text path is
 * stricter and pads nothing, so 7.0.13 gives three numbers there but at least four from a reply,
 * and the two records compare as unequal.
 */
#include "quarnlib/quarn/buildinfo/buildinfo.h"

#include <fmt/format.h>

#include <cmath>

#include "base/format.h"
#include "base/parse_number.h"
#include "base/programming_error.h"
#include "base/stack_error.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bsoncore/errors.h"
#include "quarn-driver/quarn/database.h"

namespace quarnlib::quarn::buildinfo {

namespace bsoncore = ::quarn::bsoncore;
using ::quarn::bson::bsontype::Type;

versions::ServerVersion BuildInfo::ServerVersion() const {
  if (VersionArray.size() < 2) {
    throw base::ProgrammingError(
        fmt::format("BuildInfo version array has {} numbers, a server version needs two", VersionArray.size()));
  }
  return versions::ServerVersion{VersionArray[0], VersionArray[1]};
}

bool BuildInfo::VersionLessThan(const BuildInfo& other) const {
  for (size_t i = 0; i < other.VersionArray.size(); ++i) {
    // Must come before the indexing below, which would otherwise read past the end of a shorter
    // array. For [7, 0, 2] against [7, 0, 13] the first difference is at index 2, and 2 < 13 gives
    // true.
    if (VersionArray.size() == i) return true;
    if (VersionArray[i] != other.VersionArray[i]) return VersionArray[i] < other.VersionArray[i];
  }
  return false;
}

namespace {

// A number of the array: integers of either width, or a double holding a whole number.
base::Result<int64_t> arrayNumber(const bsoncore::Value& v, size_t index) {
  if (v.Type == Type::Double) {
    std::optional<double> d = v.DoubleOK();
    // The trunc test accepts 7.0 and rejects 7.5 and NaN. The bounds reject infinities and keep
    // the cast inside int64_t, since converting an out-of-range double is undefined.
    if (d && std::trunc(*d) == *d && *d >= -9.2e18 && *d <= 9.2e18) return static_cast<int64_t>(*d);
  } else if (std::optional<int64_t> n = v.AsInt64OK()) {
    return *n;
  }
  return base::NewWithStack(fmt::format("buildInfo versionArray element {} is not a whole number ({})", index,
                                        ::quarn::bson::bsontype::TypeName(v.Type)));
}

}  // namespace

base::Result<BuildInfo> FromString(std::string_view version) {
  std::vector<std::string_view> parts = base::Split(version, '.');
  if (parts.size() != 3)
    return base::NewWithStack("the version string must have exactly 3 components (major, minor, patch)");
  BuildInfo info;
  info.Version = std::string(version);
  for (std::string_view part : parts) {
    // 7.0.2-rc1 passes the count of three but fails here on its last part.
    base::Result<int64_t> n = base::ParseInt64(part);
    if (!n.ok()) {
      return base::WrapWithStack(n.error(),
                                 fmt::format("value in version string must be an integer but got '{}'", part));
    }
    info.VersionArray.push_back(*n);
  }
  return info;
}

base::Result<BuildInfo> FromReply(bsoncore::Document reply) {
  KL_RETURN_IF_ERROR(reply.Validate());
  BuildInfo info;
  base::Result<bsoncore::Value> version = reply.LookupErr("version");
  if (version.ok()) {
    std::optional<std::string> text = version->StringValueOK();
    if (!text)
      return base::NewWithStack(
          fmt::format("buildInfo version is a {}, not a string", ::quarn::bson::bsontype::TypeName(version->Type)));
    info.Version = std::move(*text);
  }
  base::Result<bsoncore::Value> array = reply.LookupErr("versionArray");
  if (array.ok()) {
    std::optional<bsoncore::Array> arr = array->ArrayOK();
    if (!arr)
      return base::NewWithStack(
          fmt::format("buildInfo versionArray is a {}, not an array", ::quarn::bson::bsontype::TypeName(array->Type)));
    base::Result<std::vector<bsoncore::Value>> values = arr->Values();
    if (!values.ok()) return values.error();
    for (size_t i = 0; i < values->size(); ++i) {
      // One bad element fails the whole reply; the text is consulted only when the array is absent
      // or empty.
      KL_ASSIGN_OR_RETURN(int64_t n, arrayNumber((*values)[i], i));
      info.VersionArray.push_back(n);
    }
  }
  if (info.VersionArray.empty()) {
    for (std::string_view part : base::Split(info.Version, '.')) {
      base::Result<int64_t> n = base::ParseInt64(part);
      // Stopping, rather than skipping the part, keeps each number in its own position: 7.x.3 must
      // not become 7, 3.
      if (!n.ok()) break;
      info.VersionArray.push_back(*n);
    }
  }
  while (info.VersionArray.size() < 4) info.VersionArray.push_back(0);
  // The padding above means ServerVersion finds its two numbers in every record returned here.
  return info;
}

base::Result<BuildInfo> GetFromClient(const base::Context& ctx, const ::quarn::Client& client) {
  ::quarn::SingleResult res =
      client.Database("admin").RunCommand(ctx, ::quarn::bson::primitive::D{{"buildInfo", int32_t(1)}});
  auto [reply, err] = res.Raw();
  if (err) return err;
  return FromReply(bsoncore::Document(reply.bytes()));
}

}  // namespace quarnlib::quarn::buildinfo
