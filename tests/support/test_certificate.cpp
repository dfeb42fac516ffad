#include "test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace quelmo::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

void add_extension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Subject and issuer are both this certificate, as it is self-signed, so extension values that
  // look at the issuer resolve against itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so the local extension is freed here.
  X509_EXTENSION_free(extension);
}

}  // namespace

CertificateFiles make_test_certificate(const std::filesystem::path& folder, const std::string& name,
                                       const std::string& pass_phrase) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  // The value 2 means X.509 version 3, which extensions need.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  // The validity starts 3600 s before now and ends 172800 s (two days) after it.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2 * 24 * 3600);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), subject);
  add_extension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // CA:TRUE lets the same file act as the authority a client trusts.
  add_extension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing");

  CertificateFiles files{folder / (name + ".crt"), folder / (name + ".key")};
  std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(files.certificate.c_str(), "w"),
                                                    std::fclose);
  check(out && PEM_write_X509(out.get(), certificate.get()) == 1, "writing the certificate");
  // Reset closes the certificate file before the key file is opened.
  out.reset(std::fopen(files.key.c_str(), "w"));
  // An empty pass phrase writes the key unencrypted.
  const EVP_CIPHER* cipher = pass_phrase.empty() ? nullptr : EVP_aes_256_cbc();
  check(out && PEM_write_PrivateKey(out.get(), key.get(), cipher,
                                    reinterpret_cast<const unsigned char*>(pass_phrase.data()),
                                    static_cast<int>(pass_phrase.size()), nullptr, nullptr) == 1,
        "writing the key");
  return files;
}

}  // namespace quelmo::test
