#pragma once
// The part of a server's build information the program keeps: the release text and its numbers, read
// from a server with the buildInfo command. A plain value; thread-safe to copy and read.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/quarn/client.h"
#include "quarnlib/versions/versions.h"

namespace quarnlib::quarn::buildinfo {

struct BuildInfo {
  std::string Version;                // as the server spells it, such as 7.0.13
  std::vector<int64_t> VersionArray;  // major, minor, patch and a fourth number

  // The first two numbers. A record with fewer than two (only one made by hand can be so) is a
  // programming error.
  versions::ServerVersion ServerVersion() const;

  // Compares the arrays position by position along other's array; running out first counts as older
  // ([6, 0, 5] is older than [6, 0, 5, 0]), and a longer array that begins with other's is not older.
  bool VersionLessThan(const BuildInfo& other) const;

  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// A release text with exactly three numbers, such as 6.0.17.
base::Result<BuildInfo> FromString(std::string_view version);

// The record from a buildInfo reply: "version" (a string) and "versionArray" (whole numbers); other fields
// are skipped. An empty array is rebuilt from the text's leading numeric parts (7.0.2-rc1 gives 7, 0),
// and the array is padded with zeros to at least four numbers.
base::Result<BuildInfo> FromReply(::quarn::bsoncore::Document reply);

// {buildInfo: 1} on "admin" under ctx, read as FromReply does. One attempt: the command's error (or a
// reply that cannot be read) goes back unchanged, and callers retry as they see fit.
base::Result<BuildInfo> GetFromClient(const base::Context& ctx, const ::quarn::Client& client);

}  // namespace quarnlib::quarn::buildinfo
