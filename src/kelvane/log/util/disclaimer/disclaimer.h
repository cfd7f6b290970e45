#pragma once
// The start-up prompt that asks the operator to accept a disclaimer: the prompt goes to the output, answers
// are read line by line from the input, and a stop signal ends the wait. One prompt at a time; not
// thread-safe.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvane::util::disclaimer {

inline constexpr std::string_view kInvalidInput = "Invalid input. Please enter 'y' or 'n': ";

// "y" and "yes" give true, "n" and "no" false, in any letter case and with surrounding white space;
// anything else is the invalid-input error.
base::Result<bool> parseInput(std::string_view line);

struct PromptIO {
  int inFd = 0;             // read line by line
  std::FILE* out = stdout;  // the prompt and the invalid-input texts
  int stopFd = -1;          // when readable, the wait ends unaccepted (a stop signal); -1: none
};

// Writes the prompt (no newline after it) and waits for the first valid answer, a read error (the end of
// input gives the error "EOF"; a last line without a newline is not considered), or the stop descriptor.
// Returns whether the disclaimer was accepted; a stop returns false with no error.
base::Result<bool> PromptUser(std::string_view prompt, const PromptIO& io);

// Same, reading standard input and writing standard output, stopped by SIGINT or SIGTERM.
base::Result<bool> PromptUser(std::string_view prompt);

// The end-of-input error (one identity).
const base::Error& ErrEOF();

}  // namespace kelvane::util::disclaimer
