/*
 * Builds the TLS material a test server and its client need, using OpenSSL objects held by owning
 * pointers. Constructing a TestCa makes the CA key, signs the CA certificate with that same key
 * and writes it to disk as PEM. Each call to issue then makes a fresh key and a certificate signed
 * by the CA key, and returns both as PEM strings. The file at caFile() exists only as long as the
 * TestCa, so that object must outlive whatever reads the path.
 */
#pragma once

// A throwaway certificate authority for the SMTP tests, made with OpenSSL at run time: a CA
// certificate written to a temporary file (for SmtpSettings::caFile) and server certificates
// signed by it for the names a test needs.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace mailtest {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct ServerIdentity {
  std::string certPem;
  std::string keyPem;
};

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

inline Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

// Issuer and subject go into the context because some extension values are worked out from them.
// X509_add_ext stores a copy, so the extension made here still has to be freed. Call this before
// X509_sign, since the signature covers the extensions.
inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate name itself as issuer, as a root does. The result is
// unsigned; the caller adds extensions first and signs last.
inline Cert newCert(EVP_PKEY* key, const char* commonName, X509* issuer, long serial) {
  Cert c(X509_new());
  check(c != nullptr, "certificate");
  // The encoded version counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

inline std::string pem(X509* c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied out before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string pem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

class TestCa {
 public:
  TestCa() : key_(newKey()) {
    cert_ = newCert(key_.get(), "velmorin test CA", nullptr, 1);
    addExtension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "CA signature");

    // This has to be a writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/velmorin-mail-test-XXXXXX";
    check(mkdtemp(dir) != nullptr, "temporary directory");
    dir_ = dir;
    caFile_ = dir_ + "/ca.pem";
    std::FILE* f = std::fopen(caFile_.c_str(), "w");
    check(f != nullptr, "CA file");
    const std::string text = pem(cert_.get());
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ~TestCa() {
    // The file goes first, since rmdir removes only an empty directory.
    std::remove(caFile_.c_str());
    rmdir(dir_.c_str());
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& caFile() const { return caFile_; }

  // A server certificate for `subjectAltName`, e.g. "DNS:localhost,IP:127.0.0.1".
  ServerIdentity issue(const char* subjectAltName) {
    Key key = newKey();
    // The CA itself has serial 1 and the counter is raised before use, so the first server
    // certificate gets 2 and no serial repeats under this issuer.
    Cert cert = newCert(key.get(), "smtp test server", cert_.get(), ++serial_);
    addExtension(cert.get(), cert_.get(), NID_subject_alt_name, subjectAltName);
    addExtension(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
    check(X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0, "server signature");
    return {pem(cert.get()), pem(key.get())};
  }

 private:
  Key key_;
  Cert cert_;
  std::string dir_;
  std::string caFile_;
  long serial_ = 1;
};

}  // namespace mailtest
