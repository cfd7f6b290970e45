/*
 * Finds the configuration text, parses it as YAML and copies its values into the flags of a
 * Context. LoadConfigText chooses between an HTTP fetch and a local read by the form of the
 * location; ParseYAML checks the top level; ApplyNode looks up each eligible flag and converts its
 * node through ValueFromNode. Conversion is strict: KindOfNode classifies the node first, and a
 * kind that differs from the flag's is an error, not a coercion. The command line must already be
 * in the Context, since its values are recognised by their source and left alone.
 */
#include "kelvane/config/cli/config_source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "base/errno_text.h"
#include "base/format.h"
#include "base/net/net.h"

namespace kelvane::cli {

namespace {

struct Address {
  std::string scheme;  // lower case
  std::string host;    // empty when the address has none
  std::string path;
};

// "scheme://[userinfo@]host[:port]/path..." with a letter-led scheme; nullopt for a plain path.
std::optional<Address> ParseAddress(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  Address a;
  for (char c : text.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    a.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last @ ends the user information, so an @ inside a password does not cut the host short; a
  // port stays part of host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  a.host = std::string(authority);
  a.path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  return a;
}

base::Error FileError(const std::string& path, int err) {
  if (err == ENOENT) {
    return base::NewError(fmt::format("Cannot read from file: '{}' because it does not exist.", path));
  }
  return base::NewError(fmt::format("Cannot read from file: '{}': {}", path, base::ErrnoText(err)));
}

// Whatever can be read is: a regular file, a FIFO or the pipe of a process substitution, a device. Opened
// without blocking (opening a FIFO would otherwise wait for a writer), and every read waits first for data
// in a poll that the cancellation ends: a FIFO nobody writes to, or a terminal, can keep it waiting for ever.
// (Reading without that wait would take a FIFO that has had no writer yet for an empty file.) An endless
// device is cut off at the size cap, and a directory fails its first read.
base::Result<std::string> ReadLocalFile(const std::string& path, const ConfigLoadOptions& opts) {
  base::net::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return FileError(path, errno);
  const base::Context never;
  const base::Context& cancel = opts.cancel != nullptr ? *opts.cancel : never;
  std::string out;
  char buf[65536];
  for (;;) {
    if (base::Error err = base::net::Await(cancel, fd.get(), base::net::Ready::kRead)) return err;
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A poll can report readiness and the read still find nothing, or a signal can interrupt it;
    // both go back to waiting.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return FileError(path, errno);
    if (n == 0) return out;
    // Tested before appending, so out never exceeds the cap, though it may reach it: with a cap of
    // 100000, reads of 65536 and 34464 bytes pass and one byte more fails.
    if (out.size() + static_cast<size_t>(n) > opts.maxBytes) {
      return base::NewError(fmt::format("Cannot read from file: '{}': larger than {} bytes", path, opts.maxBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// What a YAML scalar is under the core schema: a quoted or !!str-tagged scalar is always a string; a plain
// one is resolved by its text.
enum class YamlKind { kNull, kBool, kInt, kFloat, kString, kSequence, kMapping, kOther };

std::string_view YamlKindName(YamlKind k) {
  switch (k) {
    case YamlKind::kNull:
      return "null";
    case YamlKind::kBool:
      return "boolean";
    case YamlKind::kInt:
      return "integer";
    case YamlKind::kFloat:
      return "floating point number";
    case YamlKind::kString:
      return "string";
    case YamlKind::kSequence:
      return "list";
    case YamlKind::kMapping:
      return "mapping";
    case YamlKind::kOther:
      return "value of an unknown type";
  }
  return "value";
}

bool AllOf(std::string_view s, int (*pred)(int)) {
  // An empty rest is no number, so a bare "0x" or a lone sign ends up as a string.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int IsOctal(int c) { return c >= '0' && c <= '7'; }

bool IsCoreInt(std::string_view s) {
  // The prefixed forms take no sign: "-0x1F" fails the digit test below and is a string, while
  // "010" is decimal ten.
  if (s.starts_with("0x")) return AllOf(s.substr(2), &isxdigit);
  if (s.starts_with("0o")) return AllOf(s.substr(2), &IsOctal);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return AllOf(s, &isdigit);
}

bool IsCoreFloat(std::string_view s) {
  // Tested before the sign is removed, unlike infinity: "-.inf" is a number, "-.nan" is not.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  size_t i = 0;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
  }
  // Digits on one side of the point are enough, so "1." and ".5" pass and "." does not.
  if (intDigits + fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

YamlKind KindOfNode(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
      return YamlKind::kNull;
    case YAML::NodeType::Sequence:
      return YamlKind::kSequence;
    case YAML::NodeType::Map:
      return YamlKind::kMapping;
    case YAML::NodeType::Scalar:
      break;
    default:
      return YamlKind::kOther;
  }
  // yaml-cpp tags quoted scalars "!" and untagged plain ones "?". An explicit tag other than the
  // string one, even one for integers, gives kOther, which no flag kind accepts.
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return YamlKind::kString;
  if (tag != "?") return YamlKind::kOther;
  const std::string& s = n.Scalar();
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return YamlKind::kNull;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return YamlKind::kBool;
  }
  // The integer test has to come first, because IsCoreFloat accepts plain digits such as "12" too.
  if (IsCoreInt(s)) return YamlKind::kInt;
  if (IsCoreFloat(s)) return YamlKind::kFloat;
  return YamlKind::kString;
}

// Expects text that IsCoreInt accepted, so nullopt means that the number does not fit.
std::optional<int64_t> CoreIntValue(std::string_view s) {
  int base = 10;
  bool negative = false;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The magnitude is read unsigned because that of the lowest int64_t, -9223372036854775808, is
  // one more than the largest positive value. That single case is returned directly, as negating
  // it would overflow.
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (mag > kMax + 1) return std::nullopt;
    return mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<int64_t>(mag);
}

double CoreFloatValue(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // The sign is taken off here and put back at the end, since from_chars takes no plus and the
  // infinity spellings are compared without one.
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  double v = 0;
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    v = std::numeric_limits<double>::infinity();
  } else {
    // from_chars does not take a leading '.', so give it a zero first.
    std::string text = s.starts_with(".") ? "0" + std::string(s) : std::string(s);
    if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc::result_out_of_range) {
      v = std::numeric_limits<double>::infinity();
    }
  }
  return negative ? -v : v;
}

base::Error Mismatch(const Flag& f, YamlKind got, const YAML::Node& n) {
  std::string shown = n.IsScalar() ? " " + base::Quote(n.Scalar()) : "";
  return base::NewError(
      fmt::format("mismatched type for flag '{}' in the configuration file: expected a {}, got a {}{}", f.name,
                  KindName(f.kind), YamlKindName(got), shown));
}

base::Result<Value> ValueFromNode(const Flag& f, const YAML::Node& n) {
  YamlKind got = KindOfNode(n);
  // Kinds must match exactly: an unquoted 8080 is refused for a string flag, and 3 for a float
  // flag, which needs 3.0. The command line, whose text carries no kind, is read by ParseValueText
  // instead.
  switch (f.kind) {
    case Kind::kString:
      if (got == YamlKind::kString) return Value(n.Scalar());
      break;
    case Kind::kInt:
      if (got == YamlKind::kInt) {
        if (auto v = CoreIntValue(n.Scalar())) return Value(*v);
        return base::NewError(fmt::format("value {} of flag '{}' in the configuration file is out of range",
                                          base::Quote(n.Scalar()), f.name));
      }
      break;
    case Kind::kFloat:
      if (got == YamlKind::kFloat) return Value(CoreFloatValue(n.Scalar()));
      break;
    case Kind::kBool:
      if (got == YamlKind::kBool) {
        const std::string& s = n.Scalar();
        return Value(s == "true" || s == "True" || s == "TRUE");
      }
      break;
  }
  return Mismatch(f, got, n);
}

}  // namespace

std::string RedactAddressPassword(std::string_view address) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos) return std::string(address);
  size_t start = sep + 3;
  size_t end = address.find_first_of("/?#", start);
  std::string_view authority = address.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  // Searched only before the @, so the colon of a port is not taken for the start of a password.
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start + colon + 1));
  out += "<REDACTED>";
  out += address.substr(start + at);
  return out;
}

base::Result<std::string> LoadConfigText(std::string_view location, const ConfigLoadOptions& opts) {
  std::string loc(location);
  if (auto addr = ParseAddress(loc)) {
    // The host decides the route first: file with a host is refused as an unsupported scheme, as
    // is https without one.
    if (!addr->host.empty()) {
      if (addr->scheme == "https") return FetchHTTP(loc, opts);
      if (addr->scheme == "http") {
        KL_ASSIGN_OR_RETURN(std::string text, FetchHTTP(loc, opts));
        opts.log.Warn()
            .Str("address", RedactAddressPassword(loc))
            .Msg("The configuration file was fetched over plain http: what it holds travelled unencrypted.");
        return text;
      }
      return base::NewError(fmt::format("unsupported scheme {} in the configuration address {}",
                                        base::Quote(addr->scheme), RedactAddressPassword(loc)));
    }
    if (addr->scheme != "file") {
      return base::NewError(fmt::format("unsupported scheme {} in the configuration address {}",
                                        base::Quote(addr->scheme), RedactAddressPassword(loc)));
    }
    loc = addr->path;
  }
  return ReadLocalFile(loc, opts);
}

namespace {

// The loader's part: the text must be YAML with a mapping (or nothing) at the top.
base::Result<YAML::Node> ParseYAML(std::string_view text, std::string_view location) {
  YAML::Node root;
  try {
    // Load throws on malformed text; the catch turns that into an error Status that names the
    // location.
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return base::NewError(fmt::format("Unable to load Yaml file '{}': inner error: \n'{}'", location, e.what()));
  }
  if (!root.IsNull() && !root.IsMap()) {
    return base::NewError(fmt::format("Unable to load Yaml file '{}': inner error: \n'{}'", location,
                                      "the top level is not a mapping of flag names to values"));
  }
  return root;
}

base::Status ApplyNode(Context& ctx, const YAML::Node& root) {
  if (root.IsNull()) return nullptr;  // an empty file sets nothing
  // Goes by flags and not by keys, so a key that matches no flag is passed over silently and
  // errors appear in flag order. Set changes values and sources but not the flag list, so the loop
  // stays valid.
  for (const Flag& f : ctx.Flags()) {
    if (!f.fromConfigFile || ctx.IsSetOnCommandLine(f.name)) continue;
    // An optional and not a bare Node: assigning to a YAML::Node that already refers to something
    // would change the tree itself.
    std::optional<YAML::Node> found;
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      if (key == f.name || std::find(f.aliases.begin(), f.aliases.end(), key) != f.aliases.end()) {
        found = kv.second;
        break;
      }
    }
    if (!found) continue;
    // An early return leaves the flags already handled set, so after an error the context is only
    // partly updated. A key with an empty value is found too, as null, and is refused as a
    // mismatch.
    KL_ASSIGN_OR_RETURN(Value v, ValueFromNode(f, *found));
    KL_RETURN_IF_ERROR(ctx.Set(f.name, std::move(v), Source::kConfigFile));
  }
  return nullptr;
}

base::Error SourceError(const base::Error& cause) {
  return base::WrapWithText(
      fmt::format("Unable to create input source with context: inner error: \n'{}'", cause.Message()), {cause});
}

}  // namespace

base::Status ApplyYAML(Context& ctx, std::string_view text, std::string_view location) {
  KL_ASSIGN_OR_RETURN(YAML::Node root, ParseYAML(text, location));
  return ApplyNode(ctx, root);
}

base::Status ApplyConfigSource(Context& ctx, std::string_view location, const ConfigLoadOptions& opts) {
  auto text = LoadConfigText(location, opts);
  // Only loading and parsing failures get this outer text; errors about a single flag's value are
  // returned as ApplyNode made them.
  if (!text.ok()) return SourceError(text.error());
  auto root = ParseYAML(*text, RedactAddressPassword(location));
  if (!root.ok()) return SourceError(root.error());
  return ApplyNode(ctx, *root);
}

}  // namespace kelvane::cli
