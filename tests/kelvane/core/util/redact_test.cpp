/*
 * Runs a table of connection strings through RedactPasswordsInURI and compares the whole result,
 * which checks both what is masked and that user names, hosts, separators and other options come
 * back unchanged.
 */
#include <gtest/gtest.h>

#include "kelvane/core/util/redact.h"

namespace kelvane::util {
namespace {

TEST(RedactPasswordsInURI, Cases) {
  // The last @ ends the password, so a:b@c@h1 masks "b@c" as one piece. Option names match
  // whatever their case, and both & and ; separate options. Input that cannot be parsed yields a
  // fixed text, so no part of it is echoed.
  struct Case {
    const char* in;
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
      {"", ""},
      // What the address parser refuses.
      {"quarndb://u:p@h1:notaport", "<unparsable URI>"},
      {"quarndb://u:p@h%zz", "<unparsable URI>"},
      {"quarndb://u:p@h1\n", "<unparsable URI>"},
      {":nope", "<unparsable URI>"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactPasswordsInURI(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelvane::util
