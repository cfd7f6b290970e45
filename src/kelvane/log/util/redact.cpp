#include "kelvane/log/util/redact.h"

#include <cctype>
#include <optional>
#include <vector>

namespace kelvane::util {

namespace {

constexpr std::string_view kRedacted = "<REDACTED>";
constexpr std::string_view kUnparsable = "<unparsable URI>";

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Checks the host list of the authority: an optional port after the last colon (outside brackets) must
// be decimal digits.
bool ValidHost(std::string_view host) {
  if (!ValidEscapes(host)) return false;
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return true;
  for (char c : host.substr(colon + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ContainsFold(std::string_view s, std::string_view lower) {
  for (size_t i = 0; i + lower.size() <= s.size(); ++i) {
    if (EqualFold(s.substr(i, lower.size()), lower)) return true;
  }
  return false;
}

// Where the secret of the user information lies in uri, if any; nullopt when uri does not parse. The
// secret is the password, or, when the user part is malformed (no "//" before the user information, an
// '@' or an escaped colon in the user name), everything before the last '@': the password cannot be told
// apart from the rest there, and a secret must never be printed.
struct Parsed {
  size_t secretBegin = std::string_view::npos;
  size_t secretEnd = std::string_view::npos;
};

std::optional<Parsed> Parse(std::string_view uri) {
  if (HasControl(uri)) return std::nullopt;
  Parsed p;
  size_t pos = 0;
  // Scheme: a letter followed by letters, digits, '+', '-' or '.', then ':'.
  size_t colon = uri.find(':');
  bool hasScheme = false;
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(uri[0]))) {
    hasScheme = true;
    for (size_t i = 1; i < colon; ++i) {
      char c = uri[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        hasScheme = false;
        break;
      }
    }
  }
  if (hasScheme) {
    pos = colon + 1;
  } else if (colon != std::string_view::npos && colon < uri.find('/')) {
    return std::nullopt;  // a colon in the first path segment
  }
  std::string_view rest = uri.substr(pos);
  size_t end = rest.find_first_of("?#");
  std::string_view beforeQuery = rest.substr(0, end);
  if (!ValidEscapes(beforeQuery)) return std::nullopt;
  if (beforeQuery.substr(0, 2) != "//") {
    // No authority: a scheme-less "user:password@host" reads as an opaque text.
    size_t at = beforeQuery.rfind('@');
    if (at != std::string_view::npos) {
      p.secretBegin = 0;
      p.secretEnd = pos + at;
    }
    return p;
  }
  size_t authBegin = pos + 2;
  std::string_view afterSlashes = beforeQuery.substr(2);
  std::string_view authority = afterSlashes.substr(0, afterSlashes.find('/'));
  size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    size_t sep = userinfo.find(':');
    std::string_view user = userinfo.substr(0, sep);
    if (user.find('@') != std::string_view::npos || ContainsFold(user, "%3a")) {
      p.secretBegin = authBegin;
      p.secretEnd = authBegin + at;
    } else if (sep != std::string_view::npos) {
      p.secretBegin = authBegin + sep + 1;
      p.secretEnd = authBegin + at;
    }
  }
  if (!ValidHost(host)) return std::nullopt;
  return p;
}

std::string RedactAWSToken(std::string_view value) {
  constexpr std::string_view kToken = "AWS_SESSION_TOKEN:";
  std::string out;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    std::string_view elem =
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (elem.substr(0, kToken.size()) == kToken) {
      out += kToken;
      out += kRedacted;
    } else {
      out += elem;
    }
    if (comma == std::string_view::npos) break;
    out += ',';
    start = comma + 1;
  }
  return out;
}

// Replaces the value of every query option named `name` (any letter case), or, for an empty name, of every
// option whose name holds "password" (any letter case), in the text after the first '?'; every other byte
// stays.
std::string RedactOption(const std::string& uri, std::string_view name, bool awsToken) {
  size_t q = uri.find('?');
  if (q == std::string::npos) return uri;
  std::string out = uri.substr(0, q + 1);
  std::string_view query = std::string_view(uri).substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t sep = query.find_first_of("&;", start);
    size_t stop = sep == std::string_view::npos ? query.size() : sep;
    std::string_view opt = query.substr(start, stop - start);
    size_t eq = opt.find('=');
    std::string_view key = opt.substr(0, eq == std::string_view::npos ? 0 : eq);
    const bool match = name.empty() ? ContainsFold(key, "password") : EqualFold(key, name);
    if (eq != std::string_view::npos && match) {
      out += opt.substr(0, eq + 1);
      out += awsToken ? RedactAWSToken(opt.substr(eq + 1)) : std::string(kRedacted);
    } else {
      out += opt;
    }
    if (sep == std::string_view::npos) break;
    out += query[sep];
    start = sep + 1;
  }
  return out;
}

}  // namespace

std::string RedactPasswordsInURI(std::string_view uri) {
  std::optional<Parsed> p = Parse(uri);
  if (!p) return std::string(kUnparsable);
  std::string out(uri);
  if (p->secretBegin != std::string_view::npos) {
    out.replace(p->secretBegin, p->secretEnd - p->secretBegin, kRedacted);
  }
  // "proxyPassword", "tlsCertificateKeyFilePassword", and any other option a user may have put a password in.
  out = RedactOption(out, "", false);
  out = RedactOption(out, "authMechanismProperties", true);
  return out;
}

}  // namespace kelvane::util
