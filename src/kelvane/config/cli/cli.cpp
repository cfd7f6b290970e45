/*
 * Turns an argument vector into typed flag values and drives one application run over them.
 * ParseArgs fills a Context, which keeps flags, values and sources in three vectors sharing one
 * index; Run then stops at help or version, or goes on to the before-hook, the validators and the
 * action, handing each the same Context. Text passes through ParseValueText and then Set, which
 * refuses a value of the wrong kind, so typed reads can rely on the stored alternative. Bad input
 * comes back as an error Status, while a mistake in the program's own flag definitions or reads
 * throws.
 */
#include "kelvane/config/cli/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <optional>
#include <ostream>

#include "base/format.h"

namespace kelvane::cli {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kInt:
      return "integer";
    case Kind::kFloat:
      return "floating point number";
    case Kind::kBool:
      return "boolean";
  }
  return "unknown";
}

std::string ValueText(const Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return base::FormatDoubleG(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, v);
}

namespace {

// Relies on the order of alternatives in Value: string 0, int64_t 1, double 2, bool last.
// Reordering the variant without changing this switch would make the kind checks in Context wrong.
Kind KindOf(const Value& v) {
  switch (v.index()) {
    case 0:
      return Kind::kString;
    case 1:
      return Kind::kInt;
    case 2:
      return Kind::kFloat;
    default:
      return Kind::kBool;
  }
}

Flag MakeFlag(std::string name, Kind kind, Value def, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.kind = kind;
  f.defaultValue = std::move(def);
  f.usage = std::move(usage);
  return f;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Flag StringFlag(std::string name, std::string def, std::string usage) {
  return MakeFlag(std::move(name), Kind::kString, std::move(def), std::move(usage));
}
Flag IntFlag(std::string name, int64_t def, std::string usage) {
  return MakeFlag(std::move(name), Kind::kInt, def, std::move(usage));
}
Flag FloatFlag(std::string name, double def, std::string usage) {
  return MakeFlag(std::move(name), Kind::kFloat, def, std::move(usage));
}
Flag BoolFlag(std::string name, bool def, std::string usage) {
  return MakeFlag(std::move(name), Kind::kBool, def, std::move(usage));
}

Flag HelpFlag() {
  Flag f = BoolFlag("help", false, "show help");
  f.aliases = {"h"};
  // A configuration file key named help or h is thereby ignored.
  f.fromConfigFile = false;
  return f;
}

base::Result<Value> ParseValueText(Kind kind, std::string_view text) {
  switch (kind) {
    case Kind::kString:
      return Value(std::string(text));
    case Kind::kInt: {
      std::string_view digits = text;
      // from_chars accepts a minus but no plus, so one plus is dropped here: "+42" gives 42, while
      // "++42" ends in the error at the bottom.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      if (digits.empty() || digits.front() == '+') break;
      int64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc::result_out_of_range) {
        return base::NewError(fmt::format("{} is out of range for a 64-bit integer", base::Quote(text)));
      }
      // The whole text must be used up: for "12x" parsing stops at the x, so the text is refused
      // rather than read as 12.
      if (ec != std::errc() || end != digits.data() + digits.size()) break;
      return Value(v);
    }
    case Kind::kFloat: {
      std::string_view digits = text;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      if (digits.empty() || digits.front() == '+') break;
      double v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc::result_out_of_range) {
        return base::NewError(fmt::format("{} is out of range for a floating point number", base::Quote(text)));
      }
      if (ec != std::errc() || end != digits.data() + digits.size()) break;
      return Value(v);
    }
    case Kind::kBool: {
      std::string l = Lower(text);
      if (l == "true" || l == "t" || l == "1") return Value(true);
      if (l == "false" || l == "f" || l == "0") return Value(false);
      break;
    }
  }
  return base::NewError(fmt::format("{} is not a valid {}", base::Quote(text), KindName(kind)));
}

Context::Context(std::vector<Flag> flags) : flags_(std::move(flags)) {
  // A second flag under a name already taken could never be read.
  std::vector<std::string_view> names;
  // The views borrow from flags_, which stays unchanged until the check is over.
  for (const Flag& f : flags_) {
    names.push_back(f.name);
    names.insert(names.end(), f.aliases.begin(), f.aliases.end());
  }
  std::sort(names.begin(), names.end());
  // Sorting puts equal names side by side. An application flag called help or h also ends here,
  // because Run appends HelpFlag to the list.
  if (auto dup = std::adjacent_find(names.begin(), names.end()); dup != names.end()) {
    throw base::ProgrammingError(fmt::format("flag name {} is defined twice", *dup));
  }
  for (const Flag& f : flags_) {
    // valueAs goes by the kind when it unpacks the variant, so a default of another alternative
    // must be stopped here.
    if (KindOf(f.defaultValue) != f.kind) {
      throw base::ProgrammingError("flag " + f.name + ": default value does not match its kind");
    }
    values_.push_back(f.defaultValue);
    sources_.push_back(Source::kDefault);
  }
}

int Context::indexOf(std::string_view name) const {
  for (size_t i = 0; i < flags_.size(); ++i) {
    const Flag& f = flags_[i];
    if (f.name == name || std::find(f.aliases.begin(), f.aliases.end(), name) != f.aliases.end()) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

const Flag* Context::Find(std::string_view name) const {
  int i = indexOf(name);
  return i < 0 ? nullptr : &flags_[static_cast<size_t>(i)];
}

size_t Context::mustIndexOf(std::string_view name) const {
  int i = indexOf(name);
  if (i < 0) throw base::ProgrammingError(fmt::format("flag {} is not defined", name));
  return static_cast<size_t>(i);
}

// The kind check gives a message naming the flag. T must be the alternative belonging to kind, as
// in the four readers below, or std::get throws.
template <typename T>
const T& Context::valueAs(std::string_view name, Kind kind) const {
  size_t i = mustIndexOf(name);
  if (flags_[i].kind != kind) {
    throw base::ProgrammingError(
        fmt::format("flag {} is read as a {} but is a {}", flags_[i].name, KindName(kind), KindName(flags_[i].kind)));
  }
  return std::get<T>(values_[i]);
}

Source Context::SourceOf(std::string_view name) const { return sources_[mustIndexOf(name)]; }

// True even when the given value equals the default, since the source is compared and not the
// value.
bool Context::IsSet(std::string_view name) const { return SourceOf(name) != Source::kDefault; }

bool Context::IsSetOnCommandLine(std::string_view name) const { return SourceOf(name) == Source::kCommandLine; }

const Value* Context::Get(std::string_view name) const {
  int i = indexOf(name);
  return i < 0 ? nullptr : &values_[static_cast<size_t>(i)];
}

std::string Context::String(std::string_view name) const { return valueAs<std::string>(name, Kind::kString); }

int64_t Context::Int(std::string_view name) const { return valueAs<int64_t>(name, Kind::kInt); }

double Context::Float(std::string_view name) const { return valueAs<double>(name, Kind::kFloat); }

bool Context::Bool(std::string_view name) const { return valueAs<bool>(name, Kind::kBool); }

// Returns errors instead of throwing, since names and values here can come from user input. Both
// checks precede the writes, so a refused value leaves the flag as it was. The source is recorded
// without comparing ranks: a later call overwrites an earlier one, and callers that need
// precedence must check it first.
base::Status Context::Set(std::string_view name, Value v, Source src) {
  int i = indexOf(name);
  if (i < 0) return base::NewError(fmt::format("flag provided but not defined: {}", name));
  auto idx = static_cast<size_t>(i);
  if (KindOf(v) != flags_[idx].kind) {
    return base::NewError(
        fmt::format("flag {} takes a {}, not a {}", flags_[idx].name, KindName(flags_[idx].kind), KindName(KindOf(v))));
  }
  values_[idx] = std::move(v);
  sources_[idx] = src;
  return nullptr;
}

base::Status Context::SetFromText(std::string_view name, std::string_view text, Source src) {
  const Flag* f = Find(name);
  if (f == nullptr) return base::NewError(fmt::format("flag provided but not defined: {}", name));
  auto parsed = ParseValueText(f->kind, text);
  if (!parsed.ok()) {
    return base::Wrap(parsed.error(), fmt::format("invalid value {} for flag -{}", base::Quote(text), name));
  }
  return Set(name, std::move(parsed).value(), src);
}

namespace {

struct Parsed {
  Context ctx;
  bool helpCommand = false;
};

// Flags are written -name or --name, with the value after '=' or in the next argument; a boolean flag
// alone means true. "--" ends the flags. The only word the application takes is the hidden help command.
base::Result<Parsed> ParseArgs(const std::vector<Flag>& flags, const std::vector<std::string>& args) {
  Parsed p{Context(flags)};
  std::vector<std::string> words;
  bool flagsEnded = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument count as words. Scanning goes on after a word, so flags
    // behind it are still read.
    if (flagsEnded || arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      flagsEnded = true;
      continue;
    }
    std::string_view body(arg);
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    // One or two dashes are gone by now, so "---x" and "--=v" are refused here.
    if (body.empty() || body.front() == '-' || body.front() == '=') {
      return base::NewError(fmt::format("bad flag syntax: {}", arg));
    }
    std::string_view name = body;
    // Kept optional so that "--name=" gives an empty value, while "--name" gives none and may take
    // the next argument.
    std::optional<std::string_view> value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Flag* f = p.ctx.Find(name);
    if (f == nullptr) return base::NewError(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      // A boolean never takes the next argument: in "--name false" the flag becomes true and false
      // is left as a word, which is then refused. Switching one off takes "--name=false".
      if (f->kind == Kind::kBool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // Taken as it is, even with a leading dash, so "--name -5" works for an integer flag; the
        // increment keeps the loop from reading it again.
        value = args[++i];
      } else {
        return base::NewError(fmt::format("flag needs an argument: -{}", name));
      }
    }
    // A repeated flag keeps its last value.
    KL_RETURN_IF_ERROR(p.ctx.SetFromText(name, *value, Source::kCommandLine));
  }
  if (!words.empty()) {
    // Only the first word decides; words after help are ignored.
    if (words.front() == "help" || words.front() == "h") {
      p.helpCommand = true;
    } else {
      return base::NewError(fmt::format("unexpected argument: {}", base::Quote(words.front())));
    }
  }
  return p;
}

// The usage text without back quotes, and the value's name given by the first `word` in them.
std::pair<std::string, std::string> UsageAndValueName(const Flag& f) {
  std::string usage = f.usage;
  std::string valueName = f.kind == Kind::kBool ? "" : "value";
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    // If the usage is "read path first" with path in back quotes, the quotes are dropped and path
    // becomes the value name; an unpaired quote leaves both untouched.
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      valueName = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + valueName + usage.substr(close + 1);
    }
  }
  return {usage, valueName};
}

}  // namespace

void App::ShowHelp(std::ostream& os) const {
  os << name << " - " << usage << "\n\n";
  os << "Usage: " << usageText << "\n";
  if (!version.empty()) os << "Version: " << version << "\n";
  if (!description.empty()) os << "\n" << description << "\n";
  os << "\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<Flag> all = flags;
  all.push_back(HelpFlag());
  for (const Flag& f : all) {
    if (f.hidden) continue;
    auto [text, valueName] = UsageAndValueName(f);
    std::string left = "--" + f.name;
    if (!valueName.empty()) left += " " + valueName;
    for (const std::string& a : f.aliases) left += (a.size() == 1 ? ", -" : ", --") + a;
    if (f.showDefault) {
      const auto* s = std::get_if<std::string>(&f.defaultValue);
      text += " (default: " + (s ? base::Quote(*s) : ValueText(f.defaultValue)) + ")";
    }
    rows.emplace_back(std::move(left), std::move(text));
  }
  // The widest left part sets the text column: with a width of 12, a left part of 6 is followed by
  // 12 - 6 + 3 = 9 blanks.
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [left, text] : rows) {
    os << "  " << left << std::string(width - left.size() + 3, ' ') << text << "\n";
  }
}

base::Status App::Run(const std::vector<std::string>& args) const {
  std::ostream& os = out ? *out : std::cout;
  std::vector<Flag> all = flags;
  all.push_back(HelpFlag());
  auto parsed = ParseArgs(all, args);
  if (!parsed.ok()) {
    os << "Incorrect usage: " << parsed.error().Message() << "\n\n";
    ShowHelp(os);
    os.flush();
    return parsed.error();
  }
  // A reference into parsed, so what the before-hook sets is what the validators and the action
  // see.
  Context& ctx = parsed->ctx;
  if (parsed->helpCommand || ctx.Bool("help")) {
    ShowHelp(os);
    os.flush();
    return nullptr;
  }
  // Find guards the read, as Bool throws for a name that no flag defines.
  if (!versionFlagName.empty() && ctx.Find(versionFlagName) && ctx.Bool(versionFlagName)) {
    if (versionPrinter) versionPrinter(os);
    os.flush();
    return nullptr;
  }
  if (before) KL_RETURN_IF_ERROR(before(ctx));
  // Runs after the hook so that values it set are validated too; defaults are not validated. Get
  // cannot return null here, because the name comes from the context's own list.
  for (const Flag& f : ctx.Flags()) {
    if (f.validator && ctx.IsSet(f.name)) KL_RETURN_IF_ERROR(f.validator(ctx, *ctx.Get(f.name)));
  }
  if (action) return action(ctx);
  return nullptr;
}

}  // namespace kelvane::cli
