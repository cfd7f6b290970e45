/*
 * Builds X.509 certificates and OCSP responses with OpenSSL and hands them out as plain strings.
 * An authority keeps its live key and certificate in Impl; everything it issues is signed with
 * them and then turned into PEM and DER by describe(). OCSPResponse() goes the other way, parsing
 * an issued certificate back from its DER. Serial numbers come from the issuing authority's
 * counter, which Issue() and Intermediate() advance. Failures that are checked end in fail(),
 * which throws.
 */
#include "testing/support/tlscerts/tlscerts.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test certificates: " + what); }

// Takes ownership of the BIO. The data pointer refers to the BIO's own memory, so the text is
// copied out before the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("key generation");
  return key;
}

// Only reads cert and key, so the caller still owns both. Each form is written to a fresh memory
// BIO, because bioText frees the one it is given.
Issued describe(X509* cert, EVP_PKEY* key) {
  Issued out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  out.certPEM = bioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPEM = bioText(b);
  b = BIO_new(BIO_s_mem());
  i2d_X509_bio(b, cert);
  out.certDER = bioText(b);
  b = BIO_new(BIO_s_mem());
  i2d_PKCS8PrivateKeyInfo_bio(b, key);
  out.keyDER = bioText(b);
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* serial = BN_bn2dec(bn);
  out.serial = serial;
  OPENSSL_free(serial);
  BN_free(bn);
  return out;
}

// Values such as "hash" and "keyid:always" are worked out from the certificates in the context, so
// the subject's public key must be set before this is called. X509_add_ext stores a copy, which is
// why the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Impl() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

TestCA::TestCA(const std::string& commonName) : TestCA(commonName, nullptr) {}

// A null parent makes a self-signed root: it names itself as issuer and signs with its own key.
// With a parent, the issuer name, serial and signing key come from the parent.
TestCA::TestCA(const std::string& commonName, const TestCA* parent) : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  X509* cert = X509_new();
  // Handed to impl_ at once, so that a throw from a later step still frees it.
  impl_->cert = cert;
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // A root takes serial 1 and its counter starts at 2, so nothing it issues repeats its own
  // number. The parent is const here; Intermediate() advances its counter.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), parent ? parent->nextSerial_ : 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509* issuer = parent ? parent->impl_->cert : cert;
  // For a root this copies the certificate's own subject, so the common name must already have
  // been added.
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  X509_set_pubkey(cert, impl_->key);
  addExt(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  addExt(cert, issuer, NID_subject_key_identifier, "hash");
  // The key identifier is copied from the issuer's subject key identifier, which each authority
  // gets in the step above.
  if (parent) addExt(cert, issuer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension set before it.
  if (X509_sign(cert, parent ? parent->impl_->key : impl_->key, EVP_sha256()) == 0) fail("signing an authority");
  self_ = describe(cert, impl_->key);
}

TestCA TestCA::Intermediate(const std::string& commonName) {
  TestCA out(commonName, this);
  // Advanced only once the constructor has used the number, so a throw leaves it free for the next
  // certificate.
  ++nextSerial_;
  return out;
}

TestCA::~TestCA() = default;
TestCA::TestCA(TestCA&&) noexcept = default;
TestCA& TestCA::operator=(TestCA&&) noexcept = default;

Issued TestCA::Issue(const CertOptions& o) {
  EVP_PKEY* key = newKey();
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  // The number is used up here, even if a later step throws.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), nextSerial_++);
  X509_gmtime_adj(X509_getm_notBefore(cert), o.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), o.notAfterSeconds);
  X509_NAME* name = X509_get_subject_name(cert);
  for (const auto& [field, value] : o.subject) {
    // Position -1 with set 0 appends each attribute as an RDN of its own, which keeps the caller's
    // order. A field name OpenSSL does not know ends in fail().
    if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1) {
      fail("subject attribute " + field);
    }
  }
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  X509_set_pubkey(cert, key);
  addExt(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert, impl_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  // ocspSigning wins when client is set as well.
  addExt(cert, impl_->cert, NID_ext_key_usage, o.ocspSigning ? "OCSPSigning" : o.client ? "clientAuth" : "serverAuth");
  std::string san;
  for (const std::string& d : o.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : o.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) addExt(cert, impl_->cert, NID_subject_alt_name, san);
  std::string aia;
  if (!o.ocspURL.empty()) aia = "OCSP;URI:" + o.ocspURL;
  for (const std::string& url : o.moreOCSPURLs) aia += (aia.empty() ? "OCSP;URI:" : ",OCSP;URI:") + url;
  if (!aia.empty()) addExt(cert, impl_->cert, NID_info_access, aia);
  // Each entry becomes a separate extension, so two entries put two TLS feature extensions in the
  // certificate.
  for (const std::string& f : o.tlsFeatures) addExt(cert, impl_->cert, NID_tlsfeature, f);
  if (X509_sign(cert, impl_->key, EVP_sha256()) == 0) fail("signing");
  Issued out = describe(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

Issued TestCA::IssueServer(const std::string& ocspURL) {
  CertOptions o;
  o.subject = {{"CN", "localhost"}};
  o.dnsNames = {"localhost"};
  o.ipAddresses = {"127.0.0.1"};
  o.ocspURL = ocspURL;
  return Issue(o);
}

std::string TestCA::OCSPResponse(const Issued& issued, bool revoked, long nextUpdateAfter) const {
  return OCSPResponse(issued, revoked ? CertStatus::kRevoked : CertStatus::kGood, nullptr, nextUpdateAfter);
}

std::string TestCA::OCSPResponse(const Issued& issued, CertStatus status, const Issued* delegate,
                                 long nextUpdateAfter) const {
  const auto parse = [](const std::string& der) {
    // d2i_X509 moves the pointer it is given, so it gets a local one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (c == nullptr) fail("certificate DER");
    return c;
  };
  X509* cert = parse(issued.certDER);
  X509* signer = impl_->cert;
  EVP_PKEY* signerKey = impl_->key;
  X509* delegateCert = nullptr;
  EVP_PKEY* delegateKey = nullptr;
  if (delegate != nullptr) {
    delegateCert = parse(delegate->certDER);
    const auto* k = reinterpret_cast<const unsigned char*>(delegate->keyDER.data());
    delegateKey = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(delegate->keyDER.size()));
    if (delegateKey == nullptr) fail("delegate key DER");
    signer = delegateCert;
    signerKey = delegateKey;
  }
  // The identifier hashes this authority's name and key and adds the certificate's serial, so it
  // names the issuer even when a delegate signs. SHA-1 serves only for this lookup; the signature
  // uses SHA-256.
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert, impl_->cert);
  OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
  ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, nextUpdateAfter);
  ASN1_TIME* revokedAt = X509_gmtime_adj(nullptr, -60);
  const int code = status == CertStatus::kGood      ? V_OCSP_CERTSTATUS_GOOD
                   : status == CertStatus::kRevoked ? V_OCSP_CERTSTATUS_REVOKED
                                                    : V_OCSP_CERTSTATUS_UNKNOWN;
  // The reason and the revocation time, one minute ago, count only for a revoked status. A
  // negative nextUpdateAfter gives a response that is already out of date.
  OCSP_basic_add1_status(basic, id, code, OCSP_REVOKED_STATUS_KEYCOMPROMISE,
                         status == CertStatus::kRevoked ? revokedAt : nullptr, now, next);
  // The signer's certificate travels in the response, so a client can check a delegate's.
  if (OCSP_basic_sign(basic, signer, signerKey, EVP_sha256(), nullptr, 0) != 1) fail("OCSP signing");
  OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
  unsigned char* der = nullptr;
  int n = i2d_OCSP_RESPONSE(resp, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  OCSP_RESPONSE_free(resp);
  OCSP_BASICRESP_free(basic);
  OCSP_CERTID_free(id);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  ASN1_TIME_free(revokedAt);
  X509_free(cert);
  // Null when there is no delegate, which both free calls accept. signer and signerKey are only
  // aliases, and the authority's own pair stays with impl_.
  X509_free(delegateCert);
  EVP_PKEY_free(delegateKey);
  return out;
}

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/kelvane-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) fail("temporary folder");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string file = path_ + "/" + name;
  // Binary mode keeps DER bytes unchanged. The temporary stream closes at the end of the
  // statement, so the file is complete before its path is returned.
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

}  // namespace testsupport
