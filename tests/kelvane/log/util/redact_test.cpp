/*
 * Runs RedactPasswordsInURI over a table of connection strings and compares each result with the
 * exact text expected. The rows cover the places where a secret can sit: the user part before the
 * hosts, the option values of the query, and the session token inside the authentication
 * properties. Later rows cover input that does not split into a user and a password, where more
 * text is hidden, or that does not parse, where a fixed placeholder replaces the whole string.
 */
#include <gtest/gtest.h>

#include "kelvane/log/util/redact.h"

namespace kelvane::util {
namespace {

// The last '@' ends the user part, and the first ':' in it starts the password. In "a:b@c@h1" the
// password is therefore "b@c", and "a" stays. When an '@' comes before that ':', as in
// "u@x:secretpw@h:1", the user name is unclear and the whole user part goes.
TEST(RedactPasswordsInURI, Cases) {
  struct Case {
    const char* in;
    // The complete result, so separators, the case of option names and neighbouring options must
    // come through unchanged. An option with no '=' has no value to hide and stays as it is.
    const char* want;
  } cases[] = {
      {"quarndb://alice:s3cret@h1:27017,h2:27018/admin?proxyPassword=pp&tls=true",
       "quarndb://alice:<REDACTED>@h1:27017,h2:27018/admin?proxyPassword=<REDACTED>&tls=true"},
      {"quarndb://alice:s3cret@h1/?PROXYPASSWORD=pp;tlsCertificateKeyFilePassword=k&x=1",
       "quarndb://alice:<REDACTED>@h1/?PROXYPASSWORD=<REDACTED>;tlsCertificateKeyFilePassword=<REDACTED>&x=1"},
      {"quarndb://h/?authMechanismProperties=SERVICE_NAME:svc,AWS_SESSION_TOKEN:tok,X:y",
       "quarndb://h/?authMechanismProperties=SERVICE_NAME:svc,AWS_SESSION_TOKEN:<REDACTED>,X:y"},
      {"quarndb://bob:pw@h1:1", "quarndb://bob:<REDACTED>@h1:1"},
      {"quarndb://bob@h1:1/?tls=true", "quarndb://bob@h1:1/?tls=true"},
      {"quarndb://bob:p%40ss@h1", "quarndb://bob:<REDACTED>@h1"},
      {"quarndb://a:b@c@h1", "quarndb://a:<REDACTED>@h1"},
      {"quarndb+srv://u:p@cluster.example.net/db", "quarndb+srv://u:<REDACTED>@cluster.example.net/db"},
      {"quarndb://[::1]:27017/", "quarndb://[::1]:27017/"},
      // No path before the query.
      {"quarndb://u:p4ss@h1:1?proxyPassword=pp&tls=true",
       "quarndb://u:<REDACTED>@h1:1?proxyPassword=<REDACTED>&tls=true"},
      {"quarndb://h1?TLSCERTIFICATEKEYFILEPASSWORD=k;x=1", "quarndb://h1?TLSCERTIFICATEKEYFILEPASSWORD=<REDACTED>;x=1"},
      // The session token in any position of the properties, under a key in any case; only its value goes.
      {"quarndb://h/?AUTHMECHANISMPROPERTIES=AWS_SESSION_TOKEN:tok1,SERVICE_NAME:svc",
       "quarndb://h/?AUTHMECHANISMPROPERTIES=AWS_SESSION_TOKEN:<REDACTED>,SERVICE_NAME:svc"},
      {"quarndb://h/?authMechanismProperties=AWS_SESSION_TOKEN:a,AWS_SESSION_TOKEN:b",
       "quarndb://h/?authMechanismProperties=AWS_SESSION_TOKEN:<REDACTED>,AWS_SESSION_TOKEN:<REDACTED>"},
      {"quarndb://h/?authMechanismProperties=SERVICE_NAME:svc",
       "quarndb://h/?authMechanismProperties=SERVICE_NAME:svc"},
      {"", ""},
      // A user part that cannot be read as user and password: everything before the last '@' goes.
      {"u:secretpw@h:1", "<REDACTED>@h:1"},
      {"quarndb:u:secretpw@h:1", "<REDACTED>@h:1"},
      {"quarndb://u@secretpw@h:1", "quarndb://<REDACTED>@h:1"},
      {"quarndb://u@x:secretpw@h:1", "quarndb://<REDACTED>@h:1"},
      {"quarndb://u%3Asecretpw@h:1", "quarndb://<REDACTED>@h:1"},
      {"quarndb://u%3asecretpw@h:1/?tls=true", "quarndb://<REDACTED>@h:1/?tls=true"},
      {"h:1", "h:1"},
      // Any option named like a password.
      {"quarndb://h:1/?password=secretpw", "quarndb://h:1/?password=<REDACTED>"},
      {"quarndb://h:1/?x=1&myPassWord=secretpw;password", "quarndb://h:1/?x=1&myPassWord=<REDACTED>;password"},
      // What the address parser refuses.
      {"quarndb://u:p@h1:notaport", "<unparsable URI>"},
      {"quarndb://u:p@h%zz", "<unparsable URI>"},
      {"quarndb://u:p@h1\n", "<unparsable URI>"},
      {":nope", "<unparsable URI>"},
  };
  // Rows have no names, so the input is printed to identify a failing one. EXPECT_EQ lets the
  // remaining rows run after a failure.
  for (const Case& c : cases) EXPECT_EQ(RedactPasswordsInURI(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelvane::util
