#include "quarn-driver/address/address.h"

#include "base/format.h"

namespace quarn::address {

namespace {

// Unicode simple lower-case mapping over UTF-8; bytes that are not UTF-8 stay as they are.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t r = base::DecodeRune(s.substr(i), &n);
    if (r == base::kRuneError && n <= 1) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    char32_t lower = r;
    // The letters host names can hold beyond ASCII: Latin-1, Latin Extended-A, Greek and Cyrillic
    // capitals. Other scripts have no case or are left as written.
    if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
        (r >= 0x410 && r <= 0x42F)) {
      lower = r + 0x20;
    } else if (r >= 0x400 && r <= 0x40F) {
      lower = r + 0x50;
    } else if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F) {
      bool evenUpper = (r < 0x139) || (r > 0x148 && r < 0x178);
      if (evenUpper && r % 2 == 0) lower = r + 1;
      if (!evenUpper && r % 2 == 1 && r != 0x178) lower = r + 1;
      if (r == 0x178) lower = 0xFF;
    }
    base::AppendRune(&out, lower);
    i += n;
  }
  return out;
}

enum class Split { kOK, kMissingPort, kInvalid };

// Host:port split by the usual rules: the port follows the last colon, and a bracketed IPv6 literal may
// hold colons. Only tells whether the text splits, lacks a port, or is malformed; an empty port is valid.
Split SplitHostPort(std::string_view s) {
  size_t lastColon = s.rfind(':');
  if (lastColon == std::string_view::npos) return Split::kMissingPort;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return Split::kInvalid;
    if (close + 1 == s.size()) return Split::kMissingPort;
    if (s[close + 1] != ':') return Split::kMissingPort;
    if (close + 1 != lastColon) return Split::kInvalid;
    // A second bracket after the host part is misplaced.
    if (s.find('[', 1) != std::string_view::npos || s.find(']', close + 1) != std::string_view::npos) {
      return Split::kInvalid;
    }
    return Split::kOK;
  }
  std::string_view host = s.substr(0, lastColon);
  if (host.find(':') != std::string_view::npos) return Split::kInvalid;  // too many colons
  if (s.find('[') != std::string_view::npos || s.find(']') != std::string_view::npos) return Split::kInvalid;
  return Split::kOK;
}

}  // namespace

std::string_view Address::Network() const {
  if (text_.size() > 3 && text_.ends_with("sock")) return "unix";
  return "tcp";
}

std::string Address::String() const {
  std::string s = ToLower(text_);
  if (s.empty()) return s;
  if (Network() == "unix") return s;
  if (SplitHostPort(s) == Split::kMissingPort) s += ":" + std::to_string(kDefaultPort);
  return s;
}

}  // namespace quarn::address
