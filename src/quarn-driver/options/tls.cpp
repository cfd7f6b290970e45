/*
 * Reads PEM text and turns it into the trusted CA pool and the client key pairs of a TLS
 * configuration. decodePEM hands out one block per call, and the loops pass each block's End back
 * as the next position. Client material from one file, two files or memory ends up in
 * addClientCertFromBytes, which sorts the blocks into certificates and keys, decrypts keys where
 * needed and writes them out again as plain PEM. loadKeyPair then checks that the key belongs to
 * the first certificate and produces the DER forms stored in the configuration.
 */
#include "quarn-driver/options/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "base/errno_text.h"
#include "base/format.h"
#include "base/free_with.h"

namespace quarn::options {

namespace {

using X509Ptr = base::FreeWith<X509, X509_free>;
using PKeyPtr = base::FreeWith<EVP_PKEY, EVP_PKEY_free>;
using BIOPtr = base::FreeWith<BIO, BIO_free_all>;
using SigPtr = base::FreeWith<X509_SIG, X509_SIG_free>;
using P8Ptr = base::FreeWith<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using CipherCtxPtr = base::FreeWith<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// The whole file, or at most limit+1 bytes of it so that an oversized file costs no more memory than that.
base::Result<std::string> readFile(const std::string& path, uint64_t limit = UINT64_MAX) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::NewError("open " + path + ": " + base::ErrnoText(errno));
  std::string out;
  char buf[65536];
  while (in) {
    // The last read usually comes up short and sets the fail bit, so gcount is appended before the
    // loop condition is tested again. A 70000-byte file arrives as 65536 and then 4464 bytes.
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(in.gcount()));
    // Going over the limit is no error here; the caller compares the returned size with its limit.
    if (out.size() > limit) break;
  }
  // Reaching the end of the file sets eof and fail but not bad, so this catches real I/O errors
  // alone.
  if (in.bad()) return base::NewError("read " + path + ": " + base::ErrnoText(errno));
  return out;
}

// Gives null for malformed DER and leaves OpenSSL's error entries queued, which is why callers
// clear the queue after a failure. d2i_X509 advances the pointer it is given, hence the local
// copy.
X509Ptr parseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Legacy PEM encryption: the key is derived from the password and the first 8 bytes of the IV with one
// round of MD5, then the block is decrypted in CBC mode.
base::Result<std::string> decryptRFC1423(const PEMBlock& block, std::string_view password) {
  const std::string* dek = block.Header("DEK-Info");
  if (dek == nullptr) return base::NewError("x509: no DEK-Info header in block");
  // The header value is the cipher name, a comma and the IV in hex: "AES-128-CBC," followed by 32
  // hex digits gives a 16-byte IV.
  size_t comma = dek->find(',');
  if (comma == std::string::npos) return base::NewError("x509: malformed DEK-Info header");
  std::string mode = dek->substr(0, comma);
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(mode.c_str());
  if (cipher == nullptr || EVP_CIPHER_get_mode(cipher) != EVP_CIPH_CBC_MODE) {
    return base::NewError("x509: unknown encryption mode");
  }
  auto iv = base::HexDecode(std::string_view(*dek).substr(comma + 1));
  // The length must match the cipher because OpenSSL reads the IV without knowing its size, and
  // the key derivation below takes 8 bytes of it as salt.
  if (!iv || static_cast<int>(iv->size()) != EVP_CIPHER_get_iv_length(cipher) || iv->size() < 8) {
    return base::NewError("x509: incorrect IV size");
  }
  int blockSize = EVP_CIPHER_get_block_size(cipher);
  if (block.Bytes.empty() || block.Bytes.size() % static_cast<size_t>(blockSize) != 0) {
    return base::NewError("x509: encrypted PEM data is not a multiple of the block size");
  }
  unsigned char key[EVP_MAX_KEY_LENGTH];
  // The IV output is null since the IV comes from the header and not from the derivation.
  if (EVP_BytesToKey(cipher, EVP_md5(), reinterpret_cast<const unsigned char*>(iv->data()),
                     reinterpret_cast<const unsigned char*>(password.data()), static_cast<int>(password.size()), 1, key,
                     nullptr) <= 0) {
    return base::NewError("x509: cannot derive the key");
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // One spare block, because EVP_DecryptUpdate may need room for more than its input length.
  std::string out(block.Bytes.size() + static_cast<size_t>(blockSize), '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Update holds back the last block until Final has checked and removed its padding. For 48 bytes
  // of AES data n is 32 and tail at most 15. A wrong password shows up as bad padding; the rare
  // one that slips through leaves garbage for loadKeyPair to parse.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, reinterpret_cast<const unsigned char*>(iv->data())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(block.Bytes.data()),
                        static_cast<int>(block.Bytes.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), o + n, &tail) == 1;
  // Wiped before the result is looked at, so the derived key is cleared on success and failure
  // alike.
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::NewError("x509: decryption password incorrect");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// A PKCS #8 encrypted key (PKCS #5 v2 password-based encryption) written out again unencrypted.
base::Result<std::string> decryptPKCS8(const PEMBlock& block, std::string_view password) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.Bytes.data());
  SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(block.Bytes.size())));
  if (!sig) return base::NewError("pkcs8: malformed encrypted private key");
  P8Ptr info(PKCS8_decrypt(sig.get(), password.data(), static_cast<int>(password.size())));
  // Failed decryption leaves entries in the thread's OpenSSL error queue, where a later TLS call
  // could mistake them for its own.
  ERR_clear_error();
  if (!info) return base::NewError("pkcs8: incorrect password");
  // A null pointer makes i2d allocate the buffer, which must then be freed here;
  // OPENSSL_clear_free also wipes the key bytes.
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) return base::NewError("pkcs8: cannot encode the private key");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

// The certificate chain and the private key that matches its first certificate, as the TLS library loads a
// key pair from PEM texts.
base::Result<base::TLSCertificate> loadKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  base::TLSCertificate pair;
  // Certificates keep their order in the text, so the client's own certificate must come first and
  // its issuers after it. Blocks of other types are passed over.
  for (size_t pos = 0;;) {
    auto b = decodePEM(certPEM, pos);
    if (!b) break;
    pos = b->End;
    if (b->Type == "CERTIFICATE") pair.ChainDER.push_back(std::move(b->Bytes));
  }
  if (pair.ChainDER.empty()) return base::NewError("tls: failed to find any PEM data in certificate input");
  std::optional<PEMBlock> keyBlock;
  for (size_t pos = 0;;) {
    auto b = decodePEM(keyPEM, pos);
    if (!b) break;
    pos = b->End;
    // The first key block wins and later ones are ignored. The suffix test also admits "RSA
    // PRIVATE KEY", as well as "ENCRYPTED PRIVATE KEY", a label that a key already decrypted by
    // addClientCertFromBytes still carries.
    if (b->Type == "PRIVATE KEY" || b->Type.ends_with(" PRIVATE KEY")) {
      keyBlock = std::move(b);
      break;
    }
  }
  if (!keyBlock) return base::NewError("tls: failed to find any PEM data in key input");
  const auto* p = reinterpret_cast<const unsigned char*>(keyBlock->Bytes.data());
  // The key format is detected from the DER content, not from the PEM label.
  PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->Bytes.size())));
  OPENSSL_cleanse(keyBlock->Bytes.data(), keyBlock->Bytes.size());
  ERR_clear_error();
  if (!key) return base::NewError("tls: failed to parse private key");
  X509Ptr leaf = parseCertificate(pair.ChainDER.front());
  if (!leaf) {
    ERR_clear_error();
    return base::NewError("x509: malformed certificate");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::NewError("tls: private key does not match public key");
  }
  // Whatever form the key came in, it is stored as PKCS #8, so users of PrivateKeyDER have a
  // single encoding to handle.
  P8Ptr info(EVP_PKEY2PKCS8(key.get()));
  unsigned char* der = nullptr;
  int len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : 0;
  if (len <= 0) return base::NewError("tls: cannot encode the private key");
  pair.PrivateKeyDER.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return pair;
}

// Formats the subject name in RFC 2253 style. The memory BIO owns the text, so it is copied into
// the string before the BIO is freed on return.
std::string subjectText(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One line without its line ending, and where the next line starts.
std::pair<std::string_view, size_t> getLine(std::string_view data, size_t pos) {
  // For "ab\r\ncd" at position 0 this gives "ab" and 4. A last line without a newline gives
  // data.size() as the next position, which ends the callers' loops.
  size_t nl = data.find('\n', pos);
  size_t end = nl == std::string_view::npos ? data.size() : nl;
  size_t next = nl == std::string_view::npos ? data.size() : nl + 1;
  std::string_view line = data.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, next};
}

}  // namespace

// Exact, case-sensitive match; the first header of that name is returned. The pointer refers into
// the block and is valid only as long as the block's headers stay in place.
const std::string* PEMBlock::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Finds the next well-formed block at or after pos, or nothing. A malformed candidate is not an
// error: the search resumes one character after its BEGIN, so a good block further on is still
// found. End is an offset into the whole of data, just past the END line, ready to be passed back
// as pos.
std::optional<PEMBlock> decodePEM(std::string_view data, size_t pos) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  while (pos < data.size()) {
    size_t begin = data.find(kBegin, pos);
    if (begin == std::string_view::npos) return std::nullopt;
    // The marker counts only at the start of a line, which is why code that glues PEM texts
    // together puts a newline between them.
    if (begin != 0 && data[begin - 1] != '\n') {
      pos = begin + 1;
      continue;
    }
    auto [typeLine, after] = getLine(data, begin + kBegin.size());
    typeLine = trimSpace(typeLine);
    if (!typeLine.ends_with(kDashes)) {
      pos = begin + 1;
      continue;
    }
    PEMBlock block;
    block.Type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));
    size_t cur = after;
    while (cur < data.size()) {
      auto [line, next] = getLine(data, cur);
      // Base64 has no colon, so the first line without one ends the headers. The blank line that
      // usually follows them is dropped with the other whitespace of the body.
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.Headers.emplace_back(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
      cur = next;
    }
    // The END label must repeat the BEGIN label. It has to start a line as well, except that it
    // may sit directly at cur when the body is empty.
    std::string endMarker = std::string(kEnd) + block.Type + std::string(kDashes);
    size_t endAt = data.find(endMarker, cur);
    if (endAt == std::string_view::npos || (endAt != cur && data[endAt - 1] != '\n')) {
      pos = begin + 1;
      continue;
    }
    auto [endRest, endNext] = getLine(data, endAt + endMarker.size());
    if (!trimSpace(endRest).empty()) {
      pos = begin + 1;
      continue;
    }
    std::string body;
    for (char c : data.substr(cur, endAt - cur)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
    }
    auto decoded = base::Base64Decode(body);
    if (!decoded) {
      pos = begin + 1;
      continue;
    }
    block.Bytes = std::move(*decoded);
    block.End = endNext;
    return block;
  }
  return std::nullopt;
}

// Writes a block without headers, so a decrypted key no longer carries the DEK-Info that marked it
// as encrypted. Lines hold 64 characters, the last one what is left: 100 bytes become 136
// characters in lines of 64, 64 and 8.
std::string encodePEM(std::string_view type, std::string_view bytes) {
  std::string b64 = base::Base64Encode(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

base::Status addCACertFromFile(base::TLSConfig& cfg, const std::string& path) {
  KL_ASSIGN_OR_RETURN(std::string data, readFile(path));
  // A pool of our own: only the file's certificates are trusted, not the system's.
  if (!cfg.RootCAs) cfg.RootCAs = std::make_shared<base::CertPool>();
  bool added = false;
  for (size_t pos = 0;;) {
    auto b = decodePEM(data, pos);
    if (!b) break;
    pos = b->End;
    // Certificates with PEM headers or unparsable content are skipped without an error, as long as
    // at least one other in the file is usable.
    if (b->Type != "CERTIFICATE" || !b->Headers.empty()) continue;
    if (!parseCertificate(b->Bytes)) {
      ERR_clear_error();
      continue;
    }
    cfg.RootCAs->DER.push_back(std::move(b->Bytes));
    added = true;
  }
  if (!added) return base::NewError("the specified CA file does not contain any valid certificates");
  return nullptr;
}

// Order of certificates and key within the file does not matter, since blocks are sorted by type
// later on.
base::Result<std::string> addClientCertFromConcatenatedFile(base::TLSConfig& cfg, const std::string& path,
                                                            std::string_view password) {
  KL_ASSIGN_OR_RETURN(std::string data, readFile(path));
  return addClientCertFromBytes(cfg, data, password);
}

base::Result<std::string> addClientCertFromSeparateFiles(base::TLSConfig& cfg, const std::string& keyPath,
                                                         const std::string& certPath, std::string_view password) {
  KL_ASSIGN_OR_RETURN(std::string key, readFile(keyPath, kMaxX509FileSize));
  KL_ASSIGN_OR_RETURN(std::string cert, readFile(certPath, kMaxX509FileSize));
  // readFile stops early on an oversized file, so this check keeps a truncated text from being
  // parsed. A file of exactly kMaxX509FileSize bytes still passes.
  if (key.size() > kMaxX509FileSize) return base::NewError("X.509 key must be less than 64 MiB");
  if (cert.size() > kMaxX509FileSize) return base::NewError("X.509 certificate must be less than 64 MiB");
  std::string data = std::move(key);
  // Without this newline a key file lacking a final line break would push the certificate's BEGIN
  // marker off the start of its line, and decodePEM would miss it.
  data.push_back('\n');
  data += cert;
  return addClientCertFromBytes(cfg, data, password);
}

// Appends one key pair to cfg and returns the subject of the first certificate. cfg is left
// unchanged when a block cannot be decrypted, a certificate or key is absent, or the pair does not
// match.
base::Result<std::string> addClientCertFromBytes(base::TLSConfig& cfg, std::string_view data,
                                                 std::string_view password) {
  std::vector<std::string> certTexts;
  std::vector<std::string> keyTexts;
  std::string firstCertDER;
  size_t cursor = 0;  // where the raw text of the next kept block begins
  for (size_t pos = 0;;) {
    auto b = decodePEM(data, pos);
    if (!b) break;
    pos = b->End;
    if (b->Type == "CERTIFICATE") {
      // The text is taken from cursor, so it includes comments or blocks of other types before
      // this one; loadKeyPair skips those when it decodes the text again.
      certTexts.emplace_back(data.substr(cursor, b->End - cursor));
      if (firstCertDER.empty()) firstCertDER = b->Bytes;
      cursor = b->End;
    } else if (b->Type.ends_with("PRIVATE KEY")) {
      // Two encrypted forms exist: the legacy one keeps an ordinary label and adds a DEK-Info
      // header, the PKCS #8 one is known by its label.
      bool encrypted = b->Header("DEK-Info") != nullptr || b->Type.find("ENCRYPTED PRIVATE KEY") != std::string::npos;
      if (!encrypted) {
        keyTexts.emplace_back(data.substr(cursor, b->End - cursor));
      } else {
        // An encrypted key without a password fails the whole call, even if a plain key came
        // earlier in the data.
        if (password.empty()) return base::NewError("no password provided to decrypt private key");
        base::Result<std::string> plain =
            b->Header("DEK-Info") != nullptr ? decryptRFC1423(*b, password) : decryptPKCS8(*b, password);
        if (!plain.ok()) return plain.error();
        keyTexts.push_back(encodePEM(b->Type, *plain));
        OPENSSL_cleanse(plain->data(), plain->size());
      }
      cursor = b->End;
    }
  }
  if (certTexts.empty()) return base::NewError("failed to find CERTIFICATE");
  if (keyTexts.empty()) return base::NewError("failed to find PRIVATE KEY");
  auto join = [](const std::vector<std::string>& texts) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
      // A block at the end of the input may lack its line break, and the next BEGIN must start a
      // line.
      if (i > 0) out.push_back('\n');
      out += texts[i];
    }
    return out;
  };
  std::string keyPEM = join(keyTexts);
  auto pair = loadKeyPair(join(certTexts), keyPEM);
  // The joined text and the separate key texts are wiped before the result is checked, so the
  // error path clears them too.
  OPENSSL_cleanse(keyPEM.data(), keyPEM.size());
  for (auto& t : keyTexts) OPENSSL_cleanse(t.data(), t.size());
  if (!pair.ok()) return pair.error();
  cfg.Certificates.push_back(std::move(pair).value());
  X509Ptr leaf = parseCertificate(firstCertDER);
  if (!leaf) {
    ERR_clear_error();
    return base::NewError("x509: malformed certificate");
  }
  return subjectText(leaf.get());
}

}  // namespace quarn::options
