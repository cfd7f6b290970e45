#pragma once
// Targets whose every input runs much code gather many coverage features per input; libFuzzer's entropic input
// scheduling then spends most of the time on its bookkeeping (ten to twenty times fewer runs per second). Such
// targets turn it off from their LLVMFuzzerInitialize, unless the command line chooses.
#include <string_view>
#include <vector>

namespace kelvane::fuzz {

inline void EntropicOffUnlessChosen(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).rfind("-entropic=", 0) == 0) return;
  }
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  static char flag[] = "-entropic=0";
  args.push_back(flag);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
}

}  // namespace kelvane::fuzz
