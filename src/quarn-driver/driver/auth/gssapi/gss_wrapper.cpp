/*
 * Drives one Kerberos client context through the GSS-API, from names and credentials to a wrapped
 * message. The calls share a state record: init fills in the service name and perhaps a
 * credential, negotiate is repeated until it stops asking to continue, and only then can the
 * context wrap a message or name its user. Each stores its statuses in the record, where
 * gssapi_error_desc's caller finds them, so clean-up calls write theirs to a throwaway variable.
 * Destroy ends the sequence and frees what the record holds.
 */
#include "quarn-driver/driver/auth/gssapi/gss_wrapper.h"

#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <cstdlib>
#include <cstring>

namespace quarn::driver::auth::gssapi {

namespace {

// Bits 16 to 31 hold the calling and routine errors; the rest are informational.
bool isError(OM_uint32 major) { return GSS_ERROR(major) != 0; }

// A malloc'ed copy of the library's buffer, which is released.
void moveOut(gss_buffer_desc* buf, void** output, size_t* output_length) {
  *output = nullptr;
  *output_length = 0;
  // An empty library buffer leaves the output null with length 0.
  if (buf->length > 0) {
    *output = std::malloc(buf->length);
    if (*output != nullptr) {
      std::memcpy(*output, buf->value, buf->length);
      *output_length = buf->length;
    }
  }
  // A separate minor status keeps the release from overwriting the one stored for the error text.
  OM_uint32 ignored = 0;
  gss_release_buffer(&ignored, buf);
}

// GSS buffers carry a length and need not end in NUL, so one byte is added: a 5-byte name takes 6.
// The result is null when malloc fails, and otherwise the caller frees it.
char* copyText(const gss_buffer_desc& buf) {
  char* out = static_cast<char*>(std::malloc(buf.length + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, buf.value, buf.length);
  out[buf.length] = '\0';
  return out;
}

}  // namespace

// The imported name is only an intermediate and is released here on success and failure alike; the
// canonical one belongs to the caller.
OM_uint32 gssapi_canonicalize_name(OM_uint32* minor_status, const char* input_name, gss_OID input_name_type,
                                   gss_name_t* output_name) {
  gss_buffer_desc buf;
  buf.value = const_cast<char*>(input_name);
  buf.length = std::strlen(input_name);
  gss_name_t imported = GSS_C_NO_NAME;
  OM_uint32 major = gss_import_name(minor_status, &buf, input_name_type, &imported);
  if (isError(major)) return major;
  major = gss_canonicalize_name(minor_status, imported, gss_mech_krb5, output_name);
  OM_uint32 ignored = 0;
  gss_release_name(&ignored, &imported);
  return major;
}

// The service name is prepared first, as it is needed with or without a user. The user's own name
// serves only to acquire the credential and is not kept in the state.
int gssapi_client_init(gssapi_conn_state* client, const char* spn, const char* username, const char* password) {
  client->cred = GSS_C_NO_CREDENTIAL;
  client->ctx = GSS_C_NO_CONTEXT;
  client->maj_stat = gssapi_canonicalize_name(&client->min_stat, spn, GSS_C_NT_HOSTBASED_SERVICE, &client->spn);
  if (isError(client->maj_stat)) return GSSAPI_ERROR;
  // The credential stays GSS_C_NO_CREDENTIAL, which gss_init_sec_context takes as the default
  // initiator credential.
  if (username == nullptr) return GSSAPI_OK;

  gss_name_t name = GSS_C_NO_NAME;
  client->maj_stat = gssapi_canonicalize_name(&client->min_stat, username, GSS_C_NT_USER_NAME, &name);
  if (isError(client->maj_stat)) return GSSAPI_ERROR;
  if (password != nullptr) {
    gss_buffer_desc pw;
    pw.value = const_cast<char*>(password);
    pw.length = std::strlen(password);
    client->maj_stat = gss_acquire_cred_with_password(&client->min_stat, name, &pw, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                                      GSS_C_INITIATE, &client->cred, nullptr, nullptr);
  } else {
    // Without a password the library must already have something for this name, such as a ticket
    // cache.
    client->maj_stat = gss_acquire_cred(&client->min_stat, name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_INITIATE,
                                        &client->cred, nullptr, nullptr);
  }
  // Both ways of acquiring meet here, so the name is released before the stored status is judged.
  OM_uint32 ignored = 0;
  gss_release_name(&ignored, &name);
  return isError(client->maj_stat) ? GSSAPI_ERROR : GSSAPI_OK;
}

// The context handle is passed by address: the first call creates the context from
// GSS_C_NO_CONTEXT and later calls carry it on, so one state must serve the whole negotiation.
int gssapi_client_negotiate(gssapi_conn_state* client, const void* input, size_t input_length, void** output,
                            size_t* output_length) {
  *output = nullptr;
  *output_length = 0;
  gss_buffer_desc in;
  in.value = const_cast<void*>(input);
  // A null input forces the length to 0, which the library reads as no token yet.
  in.length = input == nullptr ? 0 : input_length;
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  // Mutual authentication makes the server prove itself too, and the sequence flag asks for
  // detection of messages out of order.
  client->maj_stat = gss_init_sec_context(&client->min_stat, client->cred, &client->ctx, client->spn, GSS_C_NO_OID,
                                          GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS, &in,
                                          nullptr, &out, nullptr, nullptr);
  // The token is moved out before the status is checked, so the library's buffer is released on
  // errors as well.
  moveOut(&out, output, output_length);
  if (isError(client->maj_stat)) return GSSAPI_ERROR;
  // GSS_S_CONTINUE_NEEDED is 1, below the error bits, so it passes the check above and has to be
  // told apart here.
  return client->maj_stat == GSS_S_CONTINUE_NEEDED ? GSSAPI_CONTINUE : GSSAPI_OK;
}

int gssapi_client_wrap_msg(gssapi_conn_state* client, const void* input, size_t input_length, void** output,
                           size_t* output_length) {
  *output = nullptr;
  *output_length = 0;
  gss_buffer_desc in;
  in.value = const_cast<void*>(input);
  in.length = input_length;
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  // The first 0 asks for no confidentiality: the text is protected against change but not hidden.
  client->maj_stat = gss_wrap(&client->min_stat, client->ctx, 0, GSS_C_QOP_DEFAULT, &in, nullptr, &out);
  moveOut(&out, output, output_length);
  return isError(client->maj_stat) ? GSSAPI_ERROR : GSSAPI_OK;
}

int gssapi_client_username(gssapi_conn_state* client, char** username) {
  *username = nullptr;
  gss_name_t name = GSS_C_NO_NAME;
  // Only the initiator's name is requested; the null arguments skip the other properties. The name
  // returned is the caller's to release.
  client->maj_stat =
      gss_inquire_context(&client->min_stat, client->ctx, &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (isError(client->maj_stat)) return GSSAPI_ERROR;
  gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
  client->maj_stat = gss_display_name(&client->min_stat, name, &buf, nullptr);
  OM_uint32 ignored = 0;
  if (!isError(client->maj_stat)) {
    *username = copyText(buf);
    gss_release_buffer(&ignored, &buf);
  }
  gss_release_name(&ignored, &name);
  return isError(client->maj_stat) ? GSSAPI_ERROR : GSSAPI_OK;
}

// The minor status is more specific, so it wins when set, and the code type has to match the
// choice. With major 851968 and minor 5, the text for 5 is looked up as a mechanism code; with
// minor 0, the text for 851968 is looked up as a GSS code.
int gssapi_error_desc(OM_uint32 maj_stat, OM_uint32 min_stat, char** desc) {
  *desc = nullptr;
  const OM_uint32 status = min_stat != 0 ? min_stat : maj_stat;
  const int type = min_stat != 0 ? GSS_C_MECH_CODE : GSS_C_GSS_CODE;
  OM_uint32 messageContext = 0;
  // One status can have several messages; the library keeps messageContext non-zero while more
  // remain.
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
    if (isError(gss_display_status(&minor, status, type, GSS_C_NO_OID, &messageContext, &buf))) {
      // Text from an earlier round is dropped, so an error leaves the output null.
      std::free(*desc);
      *desc = nullptr;
      return GSSAPI_ERROR;
    }
    // Only the last message is kept.
    std::free(*desc);
    *desc = copyText(buf);
    gss_release_buffer(&minor, &buf);
  } while (messageContext != 0);
  return GSSAPI_OK;
}

// The checks let this run on a state that was never or only partly initialised. The library resets
// each handle it frees, so a repeated call finds nothing to release.
int gssapi_client_destroy(gssapi_conn_state* client) {
  OM_uint32 ignored = 0;
  if (client->ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&ignored, &client->ctx, GSS_C_NO_BUFFER);
  if (client->spn != GSS_C_NO_NAME) gss_release_name(&ignored, &client->spn);
  if (client->cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&ignored, &client->cred);
  return GSSAPI_OK;
}

}  // namespace quarn::driver::auth::gssapi
