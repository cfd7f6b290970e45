#pragma once
// Certificates for TLS tests, made in memory with OpenSSL: a certificate authority, server and client
// certificates it issues (P-256 keys, quick to make), OCSP responses it signs, and a temporary folder to write
// them to. Everything a test needs is made by the test itself, so no test depends on files in the tree.
// Single-owner values; not thread-safe.
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A certificate with its key, in the forms the code under test reads.
struct Issued {
  std::string certPEM;
  std::string keyPEM;  // PKCS #8, unencrypted
  std::string certDER;
  std::string keyDER;  // PKCS #8, unencrypted
  std::string serial;  // decimal
};

struct CertOptions {
  // The subject's attributes in the order they are added (the first is the outermost RDN); e.g.
  // {{"C", "GB"}, {"O", "Kelvane"}, {"CN", "client"}}.
  std::vector<std::pair<std::string, std::string>> subject;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  bool client = false;       // extended key usage clientAuth (else serverAuth)
  bool ocspSigning = false;  // extended key usage OCSPSigning instead (a delegated OCSP responder)
  std::string ocspURL;       // an OCSP responder in the authority information access, when set
  std::vector<std::string> moreOCSPURLs;  // further responders, listed after ocspURL
  // TLS feature extensions to add, in order, each a list such as "status_request" (must-staple).
  std::vector<std::string> tlsFeatures;
  long notBeforeSeconds = -3600;      // relative to now
  long notAfterSeconds = 30 * 86400;  // relative to now
};

// The status an OCSP response gives a certificate.
enum class CertStatus { kGood, kRevoked, kUnknown };

class TestCA {
 public:
  // A self-signed authority with the given common name.
  explicit TestCA(const std::string& commonName);
  // An intermediate authority with the given common name, issued by this one.
  TestCA Intermediate(const std::string& commonName);
  ~TestCA();
  TestCA(TestCA&&) noexcept;
  TestCA& operator=(TestCA&&) noexcept;

  const Issued& cert() const { return self_; }
  Issued Issue(const CertOptions& options);
  // A server certificate for 127.0.0.1 and localhost.
  Issued IssueServer(const std::string& ocspURL = "");
  // A DER OCSP response about `cert`, signed by this authority: good, or revoked; its next update comes
  // `nextUpdateAfter` seconds from now.
  std::string OCSPResponse(const Issued& cert, bool revoked, long nextUpdateAfter = 86400) const;
  // The same with any status, signed by `delegate` (a responder certificate this authority issued, carried
  // in the response) instead of the authority itself when given.
  std::string OCSPResponse(const Issued& cert, CertStatus status, const Issued* delegate,
                           long nextUpdateAfter = 86400) const;

 private:
  struct Impl;
  TestCA(const std::string& commonName, const TestCA* parent);
  std::unique_ptr<Impl> impl_;
  Issued self_;
  long nextSerial_ = 2;
};

// A folder under /tmp removed with everything in it when the value goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes content to <path>/<name> and returns that path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace testsupport
