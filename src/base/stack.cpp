#include "base/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"

namespace base {

namespace {

// Frames of StackTrace::Capture itself, when the caller's return address is not found.
constexpr int kOwnFrames = 1;

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  if (name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = (status == 0 && out != nullptr) ? out : name;
  std::free(out);
  return s;
}

class Symbolizer {
 public:
  static Symbolizer& Get() {
    static Symbolizer* s = new Symbolizer();  // never destroyed: used from any thread until exit
    return *s;
  }

  // Frames for one return address (pc already moved into the call instruction); innermost first.
  std::vector<StackFrame> Lookup(uintptr_t pc) {
    MutexLock lock(mu_);
    auto it = cache_.find(pc);
    if (it != cache_.end()) return it->second;
    std::vector<StackFrame> frames;
    if (state_ != nullptr) {
      backtrace_pcinfo(state_, pc, &Symbolizer::OnPcInfo, &Symbolizer::OnError, &frames);
      // The debug information names methods without their class; the symbol table has the full name of
      // the function that really holds pc, which is the outermost of the (inlined) frames.
      std::string sym;
      backtrace_syminfo(state_, pc, &Symbolizer::OnSymInfo, &Symbolizer::OnError, &sym);
      if (!sym.empty()) {
        if (frames.empty()) frames.push_back(StackFrame{});
        frames.back().func = ShortFunctionName(sym);
      }
    }
    cache_.emplace(pc, frames);
    return frames;
  }

 private:
  Symbolizer() { state_ = backtrace_create_state(nullptr, /*threaded=*/1, &Symbolizer::OnError, nullptr); }

  // Line tables without function entries (clang's -gline-tables-only with DWARF 5, for one) give file and line
  // but no function: the frame keeps them, and the symbol table names it below.
  static int OnPcInfo(void* data, uintptr_t, const char* filename, int lineno, const char* function) {
    if (function == nullptr && filename == nullptr && lineno == 0) return 0;
    auto* frames = static_cast<std::vector<StackFrame>*>(data);
    std::string name = function != nullptr ? ShortFunctionName(Demangle(function)) : "";
    // Sources are compiled through batch files that include them by paths relative to the build folder
    // ("…/unity/t/../../../x.cpp"): the frame names the file itself, relative to the source root (the build
    // folders sit inside it), so that a stack reads the same whichever clone compiled the object.
    std::string file = filename ? std::filesystem::path(filename).lexically_normal().string() : "";
    while (file.rfind("../", 0) == 0) file.erase(0, 3);
    frames->push_back(StackFrame{std::move(name), std::move(file), lineno});
    return 0;
  }
  static void OnSymInfo(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
    if (symname != nullptr) *static_cast<std::string*>(data) = Demangle(symname);
  }
  // Missing debug information only means fewer details in the frames.
  static void OnError(void*, const char*, int) {}

  Mutex mu_;
  backtrace_state* state_ = nullptr;  // set once by the constructor
  std::unordered_map<uintptr_t, std::vector<StackFrame>> cache_ GUARDED_BY(mu_);
};

// Splits at top-level "::" (outside <>, (), [] and {}).
std::vector<std::string_view> SplitQualified(std::string_view s) {
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == '>' || c == ')' || c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (depth == 0 && c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      parts.push_back(s.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Drops a trailing parameter list and qualifiers: "Run(int) const" -> "Run"; "operator()(int)" ->
// "operator()". Lambda and block names ("{lambda(int)#1}") are kept as they are.
// Drops template argument lists: "apply<int>" -> "apply", "vector<int>::push_back" keeps "vector".
std::string StripTemplateArgs(std::string_view part) {
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    // "operator<", "operator<<" and friends are names, not argument lists.
    if (depth == 0 && c == '<' && i >= 8 && part.substr(i - 8, 8) == "operator") {
      out += c;
      continue;
    }
    if (c == '<') {
      ++depth;
      continue;
    }
    if (c == '>' && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0) out += c;
  }
  return out;
}

std::string_view StripParams(std::string_view part) {
  if (!part.empty() && part.front() == '{') return part;
  int depth = 0;
  size_t open = std::string_view::npos;
  // An operator's own symbols ("operator()", "operator<") are part of its name.
  size_t begin = 0;
  if (part.rfind("operator", 0) == 0) {
    begin = 8;
    if (part.substr(begin, 2) == "()") {
      begin += 2;
    } else {
      while (begin < part.size() && std::string_view("<>=!+-*/%&|^~[],").find(part[begin]) != std::string_view::npos) {
        ++begin;
      }
    }
  }
  for (size_t i = begin; i < part.size(); ++i) {
    char c = part[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      open = i;
      break;
    }
  }
  return open == std::string_view::npos ? part : part.substr(0, open);
}

bool IsNamespaceLike(std::string_view part) {
  if (part == "(anonymous namespace)") return true;
  if (part.empty()) return false;
  for (char c : part) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ShortFunctionName(const std::string& demangled) {
  std::string_view s = demangled;
  // A leading return type (demangled template functions carry one): cut at the last top-level blank
  // that comes before the first top-level parenthesis.
  int depth = 0;
  size_t lastBlank = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '[' || c == '{') ++depth;
    if ((c == '>' || c == ']' || c == '}') && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      if (s.substr(i).rfind("(anonymous namespace)", 0) == 0) {
        i += std::string_view("(anonymous namespace)").size() - 1;
        continue;
      }
      break;
    }
    if (c == ' ' && depth == 0) lastBlank = i;
  }
  if (lastBlank != std::string_view::npos) s = s.substr(lastBlank + 1);

  std::vector<std::string_view> parts = SplitQualified(s);
  size_t first = 0;
  while (first + 1 < parts.size() && IsNamespaceLike(StripParams(parts[first]))) ++first;
  std::string out;
  for (size_t i = first; i < parts.size(); ++i) {
    if (!out.empty()) out += "::";
    out += StripTemplateArgs(StripParams(parts[i]));
  }
  return out;
}

StackTrace StackTrace::Capture(int skip) {
  // Room for the frames we keep plus those above them that are skipped.
  constexpr int kRaw = 2 * kMaxFrames;
  void* raw[kRaw];
  if (skip < 0) skip = 0;
  int got = backtrace(raw, kRaw);
  // The number of frames above this one differs between builds (a sanitizer may add its own), so find
  // our caller by its return address instead of counting.
  void* ret = __builtin_return_address(0);
  int from = kOwnFrames;
  for (int i = 0; i < got; ++i) {
    if (raw[i] == ret) {
      from = i;
      break;
    }
  }
  from += skip;
  StackTrace t;
  for (int i = from; i < got && t.n_ < kMaxFrames; ++i) {
    t.pcs_[static_cast<size_t>(t.n_++)] = reinterpret_cast<uintptr_t>(raw[i]);
  }
  return t;
}

std::vector<StackFrame> StackTrace::Frames() const {
  std::vector<StackFrame> out;
  Symbolizer& sym = Symbolizer::Get();
  for (int i = 0; i < n_; ++i) {
    // Return addresses point after the call; step back into it so the line is the call's own.
    uintptr_t pc = pcs_[static_cast<size_t>(i)];
    std::vector<StackFrame> frames = sym.Lookup(pc > 0 ? pc - 1 : pc);
    out.insert(out.end(), frames.begin(), frames.end());
  }
  return out;
}

}  // namespace base
