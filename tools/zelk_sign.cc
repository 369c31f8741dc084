// The release step of the setup: keeps the Ed25519 key pair and signs the
// built executable.
//
//   zelk-sign keygen KEY            makes a private key file (0600) unless KEY exists
//   zelk-sign pubkey KEY OUT.cc OUT.b64 [EXPECTED]
//                                   writes the key's public half as C++ source for the
//                                   setup and as the base64 text to publish; fails when
//                                   EXPECTED (base64) is another key. KEY "-" takes
//                                   EXPECTED alone (a build that is not signed, to be
//                                   compared with a published release)
//   zelk-sign sign KEY FILE         writes FILE.sig: the raw 64-byte signature over the
//                                   SHA-512 digest of FILE
//
// The private key never leaves its file: nothing here prints it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "utilz/base64.h"
#include "utilz/crypto_ctx.h"
#include "utilz/error.h"
#include "utilz/filehash.h"
#include "utilz/posix.h"

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

utilz::Result<std::string> readFile(const std::string& path) {
  const utilz::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return utilz::ErrnoError("open " + path);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = utilz::ReadSome(fd.get(), buf, sizeof buf);
    if (n < 0) return utilz::ErrnoError("read " + path);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

// Writes through a temporary file renamed into place, so a reader never
// sees half a file and an existing file is replaced, not written through.
utilz::Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  utilz::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return utilz::ErrnoError("create " + tmp);
  utilz::Error err = utilz::Error::Wrap("write " + tmp, utilz::WriteAll(fd.get(), data));
  if (err.ok()) err = utilz::Error::Wrap("close " + tmp, fd.Close());
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) err = utilz::ErrnoError("rename " + tmp);
  if (!err.ok()) ::unlink(tmp.c_str());
  return err;
}

utilz::Result<utilz::PkeyPtr> loadKey(const std::string& path) {
  auto pem = readFile(path);
  if (!pem.ok()) return pem.error();
  BioPtr bio(BIO_new_mem_buf(pem.value().data(), static_cast<int>(pem.value().size())));
  utilz::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return utilz::Error::New(path + ": not an Ed25519 private key in PEM form");
  }
  return key;
}

utilz::Result<std::string> publicBase64(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) {
    return utilz::Error::New("cannot read the public key");
  }
  return utilz::EncodeBase64({raw, len});
}

utilz::Error keygen(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return {};
  utilz::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return utilz::Error::New("cannot make an Ed25519 key");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return utilz::Error::New("cannot encode the key");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return writeFile(path, {data, static_cast<size_t>(n)}, 0600);
}

// Rewrites out only when its text changes, so the setup relinks only for a
// new key.
utilz::Error writeIfChanged(const std::string& out, const std::string& text) {
  if (auto old = readFile(out); old.ok() && old.value() == text) return {};
  return writeFile(out, text, 0644);
}

// The base64 text of the public key: KEY's own, or EXPECTED alone for KEY "-".
utilz::Result<std::string> publicKeyText(const std::string& keyPath, const std::string& expected) {
  if (keyPath == "-") {
    auto raw = utilz::DecodeBase64(expected);
    if (!raw.ok() || raw.value().size() != 32) {
      return utilz::Error::New("the public key setting '" + expected + "' is not 32 bytes in base64");
    }
    return expected;
  }
  auto key = loadKey(keyPath);
  if (!key.ok()) return key.error();
  auto b64 = publicBase64(key.value().get());
  if (!b64.ok()) return b64.error();
  if (!expected.empty() && expected != b64.value()) {
    return utilz::Error::New("the public key setting " + expected + " does not belong to the signing key " + keyPath);
  }
  return b64;
}

utilz::Error pubkey(const std::string& keyPath, const std::string& out, const std::string& outB64,
                    const std::string& expected) {
  auto b64 = publicKeyText(keyPath, expected);
  if (!b64.ok()) return b64.error();
  if (utilz::Error e = writeIfChanged(outB64, b64.value() + "\n"); !e.ok()) return e;
  return writeIfChanged(out,
                        "// Generated by zelk-sign from the signing key; do not edit.\n"
                        "namespace zelk {\nextern const char kPublicKey[];\nconst char kPublicKey[] = \"" +
                            b64.value() + "\";\n}  // namespace zelk\n");
}

utilz::Error sign(const std::string& keyPath, const std::string& file) {
  auto key = loadKey(keyPath);
  if (!key.ok()) return key.error();
  auto digest = utilz::FileSHA512(file);
  if (!digest.ok()) return digest.error();
  utilz::DigestCtx ctx = utilz::NewDigestCtx();
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.value().get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, digest.value().data(), digest.value().size()) != 1 || len != sizeof sig) {
    return utilz::Error::New("cannot sign " + file);
  }
  return writeFile(file + ".sig", {reinterpret_cast<const char*>(sig), len}, 0644);
}

int usage() {
  std::fputs("usage: zelk-sign keygen KEY | pubkey KEY OUT.cc OUT.b64 [EXPECTED] | sign KEY FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  utilz::Error err;
  if (a.size() == 2 && a[0] == "keygen") {
    err = keygen(a[1]);
  } else if ((a.size() == 4 || a.size() == 5) && a[0] == "pubkey") {
    err = pubkey(a[1], a[2], a[3], a.size() == 5 ? a[4] : "");
  } else if (a.size() == 3 && a[0] == "sign") {
    err = sign(a[1], a[2]);
  } else {
    return usage();
  }
  if (!err.ok()) {
    std::fprintf(stderr, "zelk-sign: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
