#include "quarnlib/truncate/truncate.h"

#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarnlib::truncate {

std::string Truncate(std::string_view text) {
  if (text.size() <= TruncateThreshold) return std::string(text);
  std::string out(text.substr(0, TruncateThreshold));
  out += "...";
  return out;
}

std::string TruncateBSONRaw(std::span<const uint8_t> document) {
  return Truncate(::quarn::bsoncore::Document(document).String());
}

std::string TruncateBytes(std::span<const uint8_t> bytes) {
  std::string text = "[";
  for (size_t i = 0; i < bytes.size() && text.size() <= TruncateThreshold; ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(bytes[i]);
  }
  // Stopping early leaves the text past the threshold, so the closing bracket is cut away with the rest.
  if (text.size() <= TruncateThreshold) text += ']';
  return Truncate(text);
}

}  // namespace quarnlib::truncate
