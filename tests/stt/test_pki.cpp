/*
 * Builds a throwaway PKI for the TLS tests by running the openssl command line tool in a fresh
 * temporary folder, and keeps one instance for the whole process. install() constructs the
 * instance. Its constructor makes the authority, the issued localhost certificate and the
 * self-signed one, then points OpenSSL's default trust settings at the authority. get() hands the
 * instance out afterwards and throws if install() has not run. The destructor deletes the folder.
 */
#include "test_pki.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace parlevo::testing {
namespace {

// A function-local static, so the instance lives until exit, and its destructor then removes the
// folder.
std::unique_ptr<TestPki>& installed() {
  static std::unique_ptr<TestPki> pki;
  return pki;
}

void run(const std::string& command) {
  // Output is discarded, so a failure shows only as the exception naming the command; any nonzero
  // status counts as failure.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

std::string quoted(const std::filesystem::path& path) {
  return fmt::format("'{}'", path.string());
}

constexpr std::string_view new_ec_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

void TestPki::install() {
  // Calling it again replaces the instance, and the old one's destructor deletes its folder.
  installed() = std::make_unique<TestPki>(MadeByInstall{});
}

const TestPki& TestPki::get() {
  if (!installed())
    throw std::logic_error("TestPki::install() was not called");
  return *installed();
}

TestPki::TestPki(MadeByInstall) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "parlevo-stt-pki-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created folder's
  // name.
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make a temporary folder");
  folder_ = pattern;
  authority_ = folder_ / "authority.pem";
  const auto authority_key = folder_ / "authority.key";
  trusted_localhost_ = {folder_ / "localhost.pem", folder_ / "localhost.key"};
  untrusted_localhost_ = {folder_ / "untrusted.pem", folder_ / "untrusted.key"};

  run(
      fmt::format("openssl req -x509 {} -keyout {} -out {} -days 2 -subj '/CN=Parlevo test CA' "
                  "-addext 'basicConstraints=critical,CA:TRUE' "
                  "-addext 'keyUsage=critical,keyCertSign,cRLSign'",
                  new_ec_key, quoted(authority_key), quoted(authority_)));

  const auto request = folder_ / "localhost.csr";
  const auto extensions = folder_ / "localhost.ext";
  std::ofstream(extensions) << "subjectAltName=DNS:localhost\n"
                               "basicConstraints=CA:FALSE\n"
                               "extendedKeyUsage=serverAuth\n";
  run(fmt::format("openssl req -new {} -keyout {} -out {} -subj '/CN=localhost'", new_ec_key,
                  quoted(trusted_localhost_.key), quoted(request)));
  // -CAcreateserial writes a serial file beside the authority, inside the folder.
  run(
      fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} -days 2 "
                  "-extfile {}",
                  quoted(request), quoted(authority_), quoted(authority_key),
                  quoted(trusted_localhost_.certificate), quoted(extensions)));

  run(fmt::format(
      "openssl req -x509 {} -keyout {} -out {} -days 2 -subj '/CN=localhost' "
      "-addext 'subjectAltName=DNS:localhost'",
      new_ec_key, quoted(untrusted_localhost_.key), quoted(untrusted_localhost_.certificate)));

  const auto empty_folder = folder_ / "no-certificates";
  std::filesystem::create_directory(empty_folder);
  setenv("SSL_CERT_FILE", authority_.c_str(), 1);
  // With SSL_CERT_DIR naming an empty folder, the system store adds nothing, so only the test
  // authority is trusted.
  setenv("SSL_CERT_DIR", empty_folder.c_str(), 1);
}

TestPki::~TestPki() {
  std::error_code ignored;
  // Errors are ignored so the destructor never throws.
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace parlevo::testing
