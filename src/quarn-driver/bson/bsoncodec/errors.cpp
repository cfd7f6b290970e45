/*
 * Builds the texts of codec failures and the key path that a failed decode reports. As an error
 * travels outwards, newDecodeError adds one key per call to a list kept innermost first, and
 * Message and Keys read that list backwards so that the outermost key comes first. The errors with
 * a fixed text are function-local statics, made on the first call and shared by later ones.
 */
#include "quarn-driver/bson/bsoncodec/errors.h"

#include <fmt/format.h>

namespace quarn::bson::bsoncodec {

namespace {

// Types come before kinds in one flat list. The separator is added only once out holds text, so
// {"A"} and {"slice", "map"} give "A, slice, map".
std::string acceptedList(const std::vector<std::string>& types, const std::vector<std::string>& kinds) {
  std::string out;
  for (const auto* list : {&types, &kinds}) {
    for (const std::string& name : *list) {
      if (!out.empty()) out += ", ";
      out += name;
    }
  }
  return out;
}

}  // namespace

std::string valueCodecError::text(std::string_view verb) const {
  // Decoders also need a target they may store into.
  return fmt::format("{} can only {} valid {}{}, but got {}", Name, verb, verb == "decode" ? "and settable " : "",
                     acceptedList(Types, Kinds), Received.empty() ? "invalid" : Received);
}

const base::Error& ErrNilType() {
  static const base::Error err = base::NewError("cannot perform a decoder lookup on <nil>");
  return err;
}

std::string DecodeError::Message() const {
  std::string path;
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
    if (!path.empty()) path += '.';
    path += *it;
  }
  return fmt::format("error decoding key {}: {}", path, wrapped_.Message());
}

std::vector<std::string> DecodeError::Keys() const { return {keys_.rbegin(), keys_.rend()}; }

base::Error newDecodeError(std::string key, base::Error err) {
  if (auto found = base::AsShared<DecodeError>(err)) {
    // Records are immutable once shared: the longer path is a new record with the same cause.
    std::vector<std::string> keys = found->keys_;
    // Appending puts the outer key last: adding c, then b, then a gives {c, b, a}, which Message
    // prints as a.b.c.
    keys.push_back(std::move(key));
    return base::MakeError<DecodeError>(std::move(keys), found->wrapped_);
  }
  return base::MakeError<DecodeError>(std::vector<std::string>{std::move(key)}, std::move(err));
}

const base::Error& errCannotTruncate() {
  static const base::Error err =
      base::NewError("float64 can only be truncated to a lower precision type when truncation is enabled");
  return err;
}

std::string decodeBinaryError::Message() const {
  return fmt::format("only binary values with subtype 0x00 or 0x02 can be decoded into {}, but got subtype {}",
                     typeName, subtype);
}

}  // namespace quarn::bson::bsoncodec
