// Test support: a self-signed server certificate for 127.0.0.1 (and
// localhost) with its private key, made with OpenSSL for each test and
// written as PEM files, so that no key is ever shared between runs.
#pragma once

#include <filesystem>
#include <string>

namespace quelmo::test {

struct CertificateFiles {
  std::filesystem::path certificate;  // also the authority a client trusts
  std::filesystem::path key;
};

// Writes "<name>.crt" and "<name>.key" into `folder`. A `pass_phrase`
// encrypts the key (AES-256).
CertificateFiles make_test_certificate(const std::filesystem::path& folder,
                                       const std::string& name = "server",
                                       const std::string& pass_phrase = "");

}  // namespace quelmo::test
