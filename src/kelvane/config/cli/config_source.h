#pragma once
// The configuration source of the command line: a YAML mapping whose top-level keys are flag names. The text
// comes from a local file (anything that can be read: a regular file, a FIFO, a pipe, a device) or from an
// http or https address (https with a verified certificate; plain http with a warning, since the text
// travelled unencrypted); other schemes are refused. Values must already have their flag's kind.
// Thread-safe: no shared state beyond libcurl's one-time global set-up.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kelvane/config/cli/cli.h"
#include "kelvane/config/cli/https_fetch.h"
#include "kelvane/log/logger/logger.h"

namespace kelvane::cli {

// Size cap, trusted CAs, time limit and cancellation of the fetch. The size cap and the cancellation hold for
// local files too: a FIFO or a terminal may keep the reader waiting, and an endless device is cut off.
struct ConfigLoadOptions : FetchOptions {
  // Receives the warning for a text fetched over plain http. The start-up's logger: standard error, before
  // the configured logger exists.
  logger::Logger log = logger::NewLogger(logger::DefaultLogWriter(), logger::DefaultLogLevel);
};

// Reads the configuration text named by `location` (a path, or an http or https address).
base::Result<std::string> LoadConfigText(std::string_view location, const ConfigLoadOptions& opts);

// Applies YAML text to the flags: for every flag that may come from the file and was not given on the
// command line, a top-level key equal to one of its names sets it (as set by the file). Keys that match no
// flag are ignored. `location` names the source in error texts.
base::Status ApplyYAML(Context& ctx, std::string_view text, std::string_view location);

// Loads and applies the source named by `location`; a load failure is reported as
// "Unable to create input source with context: inner error: \n'<cause>'".
base::Status ApplyConfigSource(Context& ctx, std::string_view location, const ConfigLoadOptions& opts);

// The address with the password of its user information replaced by "<REDACTED>" (for error texts).
std::string RedactAddressPassword(std::string_view address);

}  // namespace kelvane::cli
