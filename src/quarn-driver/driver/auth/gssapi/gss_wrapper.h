#pragma once
// Plain functions over the Kerberos GSS-API library for one client's security context. Each keeps the GSS
// handles and the statuses of its last library call in the caller's state record and reduces the library's
// major status to three codes. Buffers handed out are malloc'ed; the caller frees them after copying.
// A state belongs to one thread at a time; different states may be used at once.
#include <gssapi/gssapi.h>

#include <cstddef>

namespace quarn::driver::auth::gssapi {

inline constexpr int GSSAPI_OK = 0;
// The security context needs another token from the server (negotiation only).
inline constexpr int GSSAPI_CONTINUE = 1;
inline constexpr int GSSAPI_ERROR = 2;

struct gssapi_conn_state {
  gss_name_t spn = GSS_C_NO_NAME;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  OM_uint32 maj_stat = 0;
  OM_uint32 min_stat = 0;
};

// Imports `input_name` as a name of `input_name_type` and canonicalises it for Kerberos 5; the major status
// of the step that failed, or of the canonicalisation.
OM_uint32 gssapi_canonicalize_name(OM_uint32* minor_status, const char* input_name, gss_OID input_name_type,
                                   gss_name_t* output_name);

// The service principal is "service@host". Without a user name the default credentials are used later;
// with one, credentials are acquired now (through the password when one is given).
int gssapi_client_init(gssapi_conn_state* client, const char* spn, const char* username, const char* password);

// One step of the context negotiation: input is the server's last token (none on the first call); the
// output token may be empty.
int gssapi_client_negotiate(gssapi_conn_state* client, const void* input, size_t input_length, void** output,
                            size_t* output_length);

// Wraps a message for integrity only.
int gssapi_client_wrap_msg(gssapi_conn_state* client, const void* input, size_t input_length, void** output,
                           size_t* output_length);

// The principal the established context authenticated, as a NUL-terminated text.
int gssapi_client_username(gssapi_conn_state* client, char** username);

// The library's text for the statuses (the minor one when it is set), NUL-terminated.
int gssapi_error_desc(OM_uint32 maj_stat, OM_uint32 min_stat, char** desc);

// Releases every handle the state holds.
int gssapi_client_destroy(gssapi_conn_state* client);

}  // namespace quarn::driver::auth::gssapi
