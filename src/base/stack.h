#pragma once
// Call stacks captured where an error is made, symbolised only when somebody looks at them.
// A StackTrace is an immutable value (thread-safe to copy and read); symbolisation results are cached
// process-wide behind a lock.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace base {

struct StackFrame {
  // Function name without its namespace path ("Logger::Info", "ParseThing", "Foo::Bar::{lambda()#1}").
  std::string func;
  // Source file path as recorded in the debug information when the program was built; empty if unknown.
  std::string file;
  int line = 0;
};

class StackTrace {
 public:
  static constexpr int kMaxFrames = 32;

  // Captures the stack of the caller. `skip` drops that many further frames above the caller (the
  // constructors of an error facility skip themselves so the first frame is where the error was made).
  [[gnu::noinline]] static StackTrace Capture(int skip = 0);

  int size() const { return n_; }
  uintptr_t pc(int i) const { return pcs_[static_cast<size_t>(i)]; }

  // The frames, innermost first. Inlined calls show as frames of their own. Frames for which no
  // symbol is found are left out.
  std::vector<StackFrame> Frames() const;

 private:
  std::array<uintptr_t, kMaxFrames> pcs_{};
  int n_ = 0;
};

// Shortens a demangled C++ function name to the form printed in stack frames: no return type, no
// parameter list, no leading namespace components (lower-case components before the first type name).
std::string ShortFunctionName(const std::string& demangled);

}  // namespace base
