#pragma once
// Certificates for the TLS tests, made with the openssl program in a temporary folder: a
// certificate authority that the process trusts (through SSL_CERT_FILE), a server certificate
// for "localhost" that it issued, and a self-signed "localhost" certificate that nobody trusts.

#include <filesystem>
#include <string>

namespace parlevo::testing {

struct CertifiedKey {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path key;          // PEM
};

class TestPki {
 public:
  // Makes the files, then trusts the authority alone: SSL_CERT_FILE names it and SSL_CERT_DIR an
  // empty folder. Call before any TLS context exists. Throws when openssl fails.
  static void install();
  static const TestPki& get();

  struct MadeByInstall {
   private:
    friend class TestPki;
    MadeByInstall() = default;
  };
  explicit TestPki(MadeByInstall);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const CertifiedKey& trusted_localhost() const { return trusted_localhost_; }
  const CertifiedKey& untrusted_localhost() const { return untrusted_localhost_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path authority_;
  CertifiedKey trusted_localhost_;
  CertifiedKey untrusted_localhost_;
};

}  // namespace parlevo::testing
