/*
 * Checks that SetTLSConfig raises an unset minimum TLS version to 0x0303 in the caller's shared
 * object, keeps a higher one, and accepts a null entry.
 */
#include "quarn-driver/options/encryptionoptions.h"

#include <gtest/gtest.h>

namespace quarn::options {
namespace {

TEST(AutoEncryptionOptions, TLSConfigGetsATLS12FloorInTheCallersObject) {
  auto none = std::make_shared<base::TLSConfig>();
  auto tls13 = std::make_shared<base::TLSConfig>();
  tls13->MinVersion = 0x0304;
  AutoEncryptionOptions o;
  o.SetTLSConfig({{"aws", none}, {"local", tls13}, {"gcp", nullptr}});
  EXPECT_EQ(none->MinVersion, 0x0303) << "the caller's own configuration changes";
  EXPECT_EQ(tls13->MinVersion, 0x0304);
  ASSERT_EQ(o.TLSConfig.size(), 3u);
  // Pointers are compared here, so the table has to hold the very object passed in; an equal copy
  // would fail.
  EXPECT_EQ(o.TLSConfig.at("aws"), none);
  EXPECT_EQ(o.TLSConfig.at("local"), tls13);
  EXPECT_EQ(o.TLSConfig.at("gcp"), nullptr);

  // A second call replaces the table.
  o.SetTLSConfig({{"kmip", std::make_shared<base::TLSConfig>()}});
  ASSERT_EQ(o.TLSConfig.size(), 1u);
  EXPECT_EQ(o.TLSConfig.at("kmip")->MinVersion, 0x0303);
}

}  // namespace
}  // namespace quarn::options
