#pragma once
// A small command-line application runner. It keeps a fixed order that the process entry relies on:
// parse the arguments, then the help flag, then the version flag, then the before-hook (which may apply a
// configuration file), then the validators of the flags that are set (in flag-list order), then the action.
// Flags have four kinds; a flag counts as set once the command line or a configuration file gave it a value.
// Not thread-safe: one App is run once, on one thread.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kelvane::cli {

enum class Kind { kString, kInt, kFloat, kBool };

// "string", "integer", "floating point number", "boolean".
std::string_view KindName(Kind k);

using Value = std::variant<std::string, int64_t, double, bool>;

// Default text form of a value: strings as they are, integers in decimal, doubles in their shortest %g
// form, booleans as true or false.
std::string ValueText(const Value& v);

class Context;
using Validator = std::function<base::Status(const Context&, const Value&)>;

struct Flag {
  std::string name;
  std::vector<std::string> aliases;
  Kind kind = Kind::kString;
  Value defaultValue = std::string();  // holds the alternative that matches kind
  std::string usage;                   // a `word` in back quotes names the value in the help
  bool hidden = false;                 // left out of the help
  bool showDefault = false;            // the help shows "(default: ...)"
  bool fromConfigFile = true;          // may be given as a top-level key of the configuration file
  Validator validator;                 // runs only when the flag is set
};

Flag StringFlag(std::string name, std::string def, std::string usage);
Flag IntFlag(std::string name, int64_t def, std::string usage);
Flag FloatFlag(std::string name, double def, std::string usage);
Flag BoolFlag(std::string name, bool def, std::string usage);

enum class Source { kDefault, kCommandLine, kConfigFile };

// The parsed flags: values by name (or alias) and where each value came from. Reading a name that no flag
// defines, or a flag as another kind than its own, is a mistake in the program: it throws
// base::ProgrammingError instead of reading as an unset zero value.
class Context {
 public:
  // Throws base::ProgrammingError when two flags share a name or alias.
  explicit Context(std::vector<Flag> flags);

  const std::vector<Flag>& Flags() const { return flags_; }
  // The flag with this name or alias, or nullptr.
  const Flag* Find(std::string_view name) const;

  bool IsSet(std::string_view name) const;
  bool IsSetOnCommandLine(std::string_view name) const;
  Source SourceOf(std::string_view name) const;

  std::string String(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  double Float(std::string_view name) const;
  bool Bool(std::string_view name) const;
  // The value, or nullptr for an undefined name (the one lookup that tolerates one).
  const Value* Get(std::string_view name) const;

  // Sets a flag; the value's alternative must match the flag's kind.
  base::Status Set(std::string_view name, Value v, Source src);
  // Sets a flag from its command-line text.
  base::Status SetFromText(std::string_view name, std::string_view text, Source src);

 private:
  int indexOf(std::string_view name) const;
  size_t mustIndexOf(std::string_view name) const;
  template <typename T>
  const T& valueAs(std::string_view name, Kind kind) const;

  std::vector<Flag> flags_;
  std::vector<Value> values_;
  std::vector<Source> sources_;
};

// Parses one command-line text as a value of the kind: decimal integers with an optional sign, decimal or
// exponent floating-point numbers, booleans as true/false/1/0/t/f in any letter case.
base::Result<Value> ParseValueText(Kind kind, std::string_view text);

struct App {
  std::string name;
  std::string usage;
  std::string usageText;
  std::string description;
  std::string version;
  std::vector<Flag> flags;  // the help flag is added by Run
  std::string versionFlagName = "version";
  std::function<base::Status(Context&)> before;
  std::function<base::Status(const Context&)> action;
  std::function<void(std::ostream&)> versionPrinter;
  std::ostream* out = nullptr;  // help, version and usage errors; standard output when unset

  // Runs the application over the arguments (args[0] is the program name). Help and version end the run
  // with no error after printing. A parse error is printed with the help and returned.
  base::Status Run(const std::vector<std::string>& args) const;

  // The help text: name, usage, version, description and the visible flags in list order.
  void ShowHelp(std::ostream& os) const;
};

// The help flag that Run adds to every application.
Flag HelpFlag();

}  // namespace kelvane::cli
