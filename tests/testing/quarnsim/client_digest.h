#pragma once
// Digests for the test clients, straight from OpenSSL rather than the server's helpers: a fault in those (an
// upper-case hex text, a wrong input order) must not cancel out between the two sides.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace quarnsim::testing {

// MD5 of data as 32 lower-case hexadecimal digits.
inline std::string ClientMd5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", out[i]);
    hex += two;
  }
  return hex;
}

}  // namespace quarnsim::testing
