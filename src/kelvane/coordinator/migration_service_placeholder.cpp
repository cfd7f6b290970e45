/*
 * Sets up the configured logger, logs the build, the options and a possible memory warning, and
 * hands back an object whose two entry points end in an error. The context returned beside the
 * object carries the new logger, so callers should go on with it and not with the one they passed
 * in.
 */
#include "kelvane/coordinator/migration_service_placeholder.h"

#include "kelvane/config/build/build.h"
#include "kelvane/coordinator/log_setup.h"
#include "kelvane/coordinator/low_memory.h"
#include "quarnlib/ctxutil/ctxutil.h"

namespace kelvane {

namespace {
constexpr std::string_view kNotBuilt =
    "the migration service (coordinator, collection copy, change replay and the operator API) is not part of "
    "this build yet";
}  // namespace

std::pair<PlaceholderKelvane, klcontext::C> NewPlaceholderKelvane(const klcontext::C& ctx,
                                                                  const options::Options& opts) {
  // This comes first because every line below logs through the logger it sets up.
  klcontext::C out = createLogger(ctx, opts);
  const build::Info& info = build::Current();
  out.Logger()
      .Info()
      .Str("version", info.version)
      .Str("commit", info.gitRevision)
      .Str("toolchain", info.runtimeVersion)
      .Str("os", info.os)
      .Str("arch", info.arch)
      .Str("compiler", info.compiler)
      .Msg("Version info");
  out.Logger().Info().EmbedObject(opts).Msg("Kelvane Options");
  warnAboutLowMemory(out.Logger());
  return {PlaceholderKelvane(opts), out};
}

labelederror::LabeledError PlaceholderKelvane::InitializeAndRun(const klcontext::C& ctx) const {
  // Cancellation is looked at first, so a shutdown during start-up is reported as the context's
  // own error and not as a missing service.
  if (base::Error err = quarnlib::ctxutil::Err(ctx.Context())) return labelederror::NewFromError(err);
  return labelederror::New(kNotBuilt, {labelederror::NonTransientError});
}

labelederror::LabeledError PlaceholderKelvane::ServeOperatorAPI(const klcontext::C&) const {
  return labelederror::New(kNotBuilt, {labelederror::NonTransientError});
}

}  // namespace kelvane
