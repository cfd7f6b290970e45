// Configuration files and command lines are operator input: any bytes must give a value or a clear error.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "kelvane/config/cli/config_source.h"
#include "kelvane/config/options/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  kelvane::cli::Context ctx(kelvane::options::GetFlags());
  (void)kelvane::cli::ApplyYAML(ctx, text, "fuzz.yaml");
  (void)kelvane::options::NewFromCLIContext(ctx);

  // The same bytes as a command line, split at newlines.
  std::vector<std::string> args = {"kelvane"};
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) args.push_back(line);
  kelvane::cli::App app;
  app.flags = kelvane::options::GetFlags();
  std::ostringstream out;
  app.out = &out;
  app.action = [](const kelvane::cli::Context& c) -> base::Status {
    return kelvane::options::NewFromCLIContext(c).error();
  };
  (void)app.Run(args);
  return 0;
}
