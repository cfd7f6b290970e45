/*
 * Acts as the client side of a Kerberos SASL login on top of the GSS wrapper. New only checks
 * properties and stores values; Start acquires credentials and produces the first token, and Next
 * feeds the server's tokens back through the same private step. That step negotiates until
 * contextComplete_ is set, then sends one wrapped message naming the user and sets done_. The
 * wrapper's state record is shared by all of this and is released by Close or the destructor.
 */
#include "quarn-driver/driver/auth/gssapi/sasl_client.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace quarn::driver::auth::gssapi {

namespace {

// Where those two properties would take effect is left to another platform's library.
constexpr std::string_view kOS = "linux";

// The cast matters because toupper is undefined for negative values, which a plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Takes a malloc'ed block from the wrapper.
std::string adopt(void* data, size_t length) {
  std::string out(static_cast<const char*>(data), data == nullptr ? 0 : length);
  std::free(data);
  return out;
}

// explicit_bzero is used because an ordinary memset on a string about to die may be optimised
// away.
void wipe(std::string& s) { explicit_bzero(s.data(), s.size()); }

}  // namespace

// Property names match in any case, and the two service properties override the defaults: host
// "db1" with service name "abc" gives "abc@db1". If a name occurs in two spellings, the later one
// in the map's order wins.
base::Result<std::unique_ptr<SaslClient>> SaslClient::New(
    const std::string& target, const std::string& username, const std::string& password, bool passwordSet,
    const std::optional<std::map<std::string, std::string>>& props) {
  std::string serviceName(kDefaultServiceName);
  std::string host = target;
  if (props) {
    for (const auto& [key, value] : *props) {
      const std::string k = upper(key);
      if (k == "SERVICE_NAME") {
        serviceName = value;
      } else if (k == "SERVICE_HOST") {
        host = value;
      } else if (k == "SERVICE_REALM" || k == "CANONICALIZE_HOST_NAME") {
        return base::NewError(fmt::format("{} is not supported when using gssapi on {}", k, kOS));
      } else {
        // Reports the key as the user wrote it, not in capitals.
        return base::NewError(fmt::format("unknown mechanism property {}", key));
      }
    }
  }
  std::unique_ptr<SaslClient> c(new SaslClient());
  c->servicePrincipalName_ = fmt::format("{}@{}", serviceName, host);
  c->username_ = username;
  c->password_ = password;
  c->passwordSet_ = passwordSet;
  return c;
}

SaslClient::~SaslClient() {
  Close();
  wipe(password_);
}

void SaslClient::Close() {
  // An explicit Close is followed by the destructor's, so the flag limits the release to one run.
  if (closed_) return;
  closed_ = true;
  gssapi_client_destroy(&state_);
}

// Reads the statuses of the last wrapper call, so it must run before another call replaces them. A
// result looks like "prefix: text(851968,5)", or just the numbers when no text is found.
base::Error SaslClient::getError(std::string_view prefix) const {
  char* desc = nullptr;
  if (gssapi_error_desc(state_.maj_stat, state_.min_stat, &desc) == GSSAPI_OK && desc != nullptr) {
    std::string text = fmt::format("{}: {}({},{})", prefix, desc, state_.maj_stat, state_.min_stat);
    std::free(desc);
    return base::NewError(std::move(text));
  }
  std::free(desc);
  return base::NewError(fmt::format("{}: ({}, {})", prefix, state_.maj_stat, state_.min_stat));
}

base::Status SaslClient::Start(std::string* mechanism, std::string* payload) {
  *mechanism = kMechanism;
  payload->clear();
  // NUL-terminated copies for the library, released (the password wiped) before returning.
  std::string spn = servicePrincipalName_;
  std::optional<std::string> user;
  std::optional<std::string> pw;
  if (!username_.empty()) {
    user = username_;
    // A password is used only together with a user name; otherwise the default credentials serve.
    if (passwordSet_) pw = password_;
  }
  // A null user selects the default credentials; a null password selects those already held for
  // the user.
  const int code = gssapi_client_init(&state_, spn.c_str(), user ? user->c_str() : nullptr, pw ? pw->c_str() : nullptr);
  if (pw) wipe(*pw);
  if (code != GSSAPI_OK) return getError("unable to initialize client");
  // An empty challenge stands for the first call, when there is no server token.
  base::Result<std::string> first = next({});
  if (!first.ok()) return first.error();
  *payload = std::move(first).value();
  return nullptr;
}

base::Result<std::string> SaslClient::Next(const base::Context&, std::string_view challenge) { return next(challenge); }

// Has two phases: tokens pass back and forth until the context is complete, and the call after
// that builds the authorisation message.
base::Result<std::string> SaslClient::next(std::string_view challenge) {
  void* out = nullptr;
  size_t outLength = 0;
  if (!contextComplete_) {
    const int code = gssapi_client_negotiate(&state_, challenge.empty() ? nullptr : challenge.data(), challenge.size(),
                                             &out, &outLength);
    // The buffer is adopted before the code is checked, so it is freed on the error path too.
    std::string token = adopt(out, outLength);
    if (code == GSSAPI_ERROR) return getError("unable to negotiate with server");
    // The token is still returned and may be empty; the switch of phase takes effect on the next
    // call.
    if (code == GSSAPI_OK) contextComplete_ = true;
    return token;
  }

  // The server's payload is its security-layer offer; no layer is taken, so it is not read.
  if (username_.empty()) {
    // With default credentials the user is known only once the context exists, so the name is read
    // from there.
    char* name = nullptr;
    if (gssapi_client_username(&state_, &name) != GSSAPI_OK) {
      std::free(name);
      return getError("unable to acquire username");
    }
    username_ = name;
    std::free(name);
  }
  // No security layer, maximum message size 0, then the identity to act as.
  std::string message("\x01\x00\x00\x00", 4);
  // The name follows the four header bytes without a terminator: "alice" makes a 9-byte message.
  message.append(username_);
  const int code = gssapi_client_wrap_msg(&state_, message.data(), message.size(), &out, &outLength);
  std::string wrapped = adopt(out, outLength);
  if (code != GSSAPI_OK) return getError("unable to wrap authz");
  // Set only after wrapping succeeds, so a failed last step does not count as completed.
  done_ = true;
  return wrapped;
}

}  // namespace quarn::driver::auth::gssapi
