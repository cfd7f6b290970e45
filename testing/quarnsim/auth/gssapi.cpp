/*
 * Runs the server side of a SASL GSSAPI login as a state machine driven by Step. accept takes
 * client tokens until the security context is established, offer sends the wrapped choice of
 * security layers, and finish unwraps the client's answer and checks who it wants to act as. The
 * credential and context in gss_ live across the steps, as does principal_, which accept sets and
 * finish checks. An error in a step ends the conversation for good.
 */
#include "testing/quarnsim/auth/gssapi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include "testing/quarnsim/auth/scram.h"
#include "testing/quarnsim/auth/user_store.h"
#include "testing/quarnsim/server/error_codes.h"

namespace quarnsim::auth {

namespace code = server::code;

namespace {

// The only security layer offered: none, with no maximum message size.
constexpr char kNoSecurityLayer = 0x01;

// Copies the bytes out, then releases the buffer the GSS library allocated, so the caller must not
// use or release it again.
std::string take(gss_buffer_desc* buf) {
  std::string out(static_cast<const char*>(buf->value), buf->length);
  OM_uint32 minor = 0;
  gss_release_buffer(&minor, buf);
  return out;
}

}  // namespace

// Owns the library handles for the whole conversation. Either may still be unset when a login ends
// early, hence the tests before each release.
struct GSSAPIServerConversation::Handles {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  ~Handles() {
    OM_uint32 minor = 0;
    if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
  }
};

GSSAPIServerConversation::GSSAPIServerConversation(const server::GSSAPIOptions& options, const UserStore& users)
    : options_(options), users_(users), gss_(std::make_unique<Handles>()) {}

// Defined here because unique_ptr needs the complete Handles type to destroy it.
GSSAPIServerConversation::~GSSAPIServerConversation() = default;

base::Result<GSSAPIServerConversation::Reply> GSSAPIServerConversation::Step(std::string_view payload) {
  // A placeholder only, since the result type needs a value; each case below replaces it.
  base::Result<Reply> r = base::NewError("");
  switch (phase_) {
    case Phase::kAccepting:
      r = accept(payload);
      break;
    case Phase::kAwaitingEmpty:
      // The client's answer to the last context token carries nothing.
      r = payload.empty() ? offer() : base::Result<Reply>(AuthFailedError());
      break;
    case Phase::kAwaitingChoice:
      r = finish(payload);
      break;
    // A step after success is an error too, and the test below then moves the phase from kDone to
    // kFailed.
    case Phase::kDone:
    case Phase::kFailed:
      r = base::MakeError<ScramError>(code::kProtocolError, "No SASL session state found");
      break;
  }
  if (!r.ok()) phase_ = Phase::kFailed;
  return r;
}

base::Result<GSSAPIServerConversation::Reply> GSSAPIServerConversation::accept(std::string_view token) {
  OM_uint32 minor = 0;
  // Acquired on the first token and reused for later ones, as the exchange may take several
  // rounds.
  if (gss_->cred == GSS_C_NO_CREDENTIAL) {
    // Any service key in the keytab may accept: the client chose the principal it asked a ticket for.
    OM_uint32 major = 0;
    // Without a configured keytab the library uses its default credential store; otherwise the
    // store element points it to the given file.
    if (options_.keytab.empty()) {
      major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &gss_->cred,
                               nullptr, nullptr);
    } else {
      gss_key_value_element_desc element{"keytab", options_.keytab.c_str()};
      gss_key_value_set_desc store{1, &element};
      major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &store,
                                    &gss_->cred, nullptr, nullptr);
    }
    if (GSS_ERROR(major)) return AuthFailedError();
  }
  gss_buffer_desc in{token.size(), const_cast<char*>(token.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  gss_name_t source = GSS_C_NO_NAME;
  // The first call creates the context in gss_->ctx and later calls continue it, so the same
  // handle must be passed each round.
  const OM_uint32 major = gss_accept_sec_context(&minor, &gss_->ctx, gss_->cred, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                                 &source, nullptr, &out, nullptr, nullptr, nullptr);
  // Taken before the status is looked at, so that the output buffer is released on the error path
  // as well.
  std::string reply = take(&out);
  if (GSS_ERROR(major)) {
    if (source != GSS_C_NO_NAME) gss_release_name(&minor, &source);
    return AuthFailedError();
  }
  // The phase stays kAccepting, so the client's next token comes back to this method.
  if (major & GSS_S_CONTINUE_NEEDED) {
    if (source != GSS_C_NO_NAME) gss_release_name(&minor, &source);
    return Reply{std::move(reply), false};
  }
  gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
  const OM_uint32 shown = gss_display_name(&minor, source, &name, nullptr);
  gss_release_name(&minor, &source);
  if (GSS_ERROR(shown)) return AuthFailedError();
  principal_ = take(&name);
  // With mutual authentication the client still needs the server's last token; it answers with nothing.
  if (!reply.empty()) {
    phase_ = Phase::kAwaitingEmpty;
    return Reply{std::move(reply), false};
  }
  // With no last token to deliver, the offer goes out at once and the kAwaitingEmpty round is
  // skipped.
  return offer();
}

base::Result<GSSAPIServerConversation::Reply> GSSAPIServerConversation::offer() {
  const char offer[4] = {kNoSecurityLayer, 0, 0, 0};
  gss_buffer_desc in{sizeof offer, const_cast<char*>(offer)};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0;
  // The 0 asks for integrity protection without encryption: the offer is readable but cannot be
  // altered unnoticed. The phase moves on only once wrapping has succeeded.
  if (GSS_ERROR(gss_wrap(&minor, gss_->ctx, 0, GSS_C_QOP_DEFAULT, &in, nullptr, &out))) return AuthFailedError();
  phase_ = Phase::kAwaitingChoice;
  return Reply{take(&out), false};
}

base::Result<GSSAPIServerConversation::Reply> GSSAPIServerConversation::finish(std::string_view wrapped) {
  gss_buffer_desc in{wrapped.size(), const_cast<char*>(wrapped.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0;
  // Unwrapping verifies the message against the context, so an answer changed on the way fails
  // here before its bytes are read.
  if (GSS_ERROR(gss_unwrap(&minor, gss_->ctx, &in, &out, nullptr, nullptr))) return AuthFailedError();
  const std::string message = take(&out);
  // The chosen layer must be the one offered; with no layer the size field means nothing.
  if (message.size() < 4 || message[0] != kNoSecurityLayer) {
    return base::MakeError<ScramError>(code::kBadValue, "GSSAPI client chose a security layer that was not offered");
  }
  // The identity to act as: none, the principal, or the principal without its own realm.
  const std::string_view authz = std::string_view(message).substr(4);
  const size_t at = principal_.rfind('@');
  const std::string_view bare = std::string_view(principal_).substr(0, at);
  if (!authz.empty() && authz != principal_ && authz != bare) {
    return base::MakeError<ScramError>(code::kAuthenticationFailed,
                                       "GSSAPI authorization identity does not match the authenticated principal");
  }
  // The lookup uses the full principal with its realm, even if the client asked for the bare name,
  // so equal names in two realms stay distinct.
  if (!users_.AllowsGSSAPI(principal_)) return AuthFailedError();
  // Set only after the layer, the identity and the user store have all been checked, so a
  // conversation that fails earlier leaves no user behind.
  user_ = principal_;
  phase_ = Phase::kDone;
  return Reply{"", true};
}

}  // namespace quarnsim::auth
