#pragma once
// ResumeToken: the raw resume token of a change stream (the bytes of one BSON document), and the cluster
// time it carries. A token may be absent (no bytes at all), which differs from an empty list of bytes. A
// plain value; thread-safe to copy and read.
//
// Tokens come from the server, so every reading here checks the bytes it needs and reports what it cannot
// read as an error; nothing reads past the token's end.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarnlib::resumetoken {

class ResumeToken {
 public:
  // The absent token.
  ResumeToken() = default;
  explicit ResumeToken(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  bool IsAbsent() const { return !bytes_.has_value(); }
  // The bytes as a document view (empty for the absent token); valid while this token lives.
  ::quarn::bsoncore::Document Raw() const;

  // The cluster time in the hexadecimal "_data" text: a type byte 130, then the seconds and the increment,
  // each 32-bit big-endian. Missing bytes after the first time byte count as zero.
  base::Result<::quarn::bson::primitive::Timestamp> Timestamp() const;

  // A one-line text for messages and logs: the quoted "_data" text (cut at the truncation threshold) and
  // the timestamp, or the reason the timestamp cannot be read.
  std::string String() const;

  // The fields a log line shows for the token, in order: "tokenData" (or "tokenDataError" alone when the
  // token has no readable "_data"), then "timestamp" or "timestampError".
  std::vector<std::pair<std::string, std::string>> LogFields() const;

  friend bool operator==(const ResumeToken&, const ResumeToken&) = default;

 private:
  std::optional<std::vector<uint8_t>> bytes_;
};

// The timestamp as the logs print it: {T:<seconds> I:<increment>}.
std::string FormatTimestamp(const ::quarn::bson::primitive::Timestamp& ts);

}  // namespace quarnlib::resumetoken
