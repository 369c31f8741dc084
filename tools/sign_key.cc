/*
 * Loads the release signing key by reading a whole file in 64 KiB reads and parsing its text as a
 * PEM private key that must be Ed25519. It gives back the key, or one fixed error that names the
 * file. PublicKeyBase64 turns a loaded key's 32-byte public half into base64 text.
 */
#include "sign_key.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "utilz/base64.h"
#include "utilz/posix.h"

namespace zelk {

utilz::Result<utilz::PkeyPtr> SigningKeyFromPEM(std::string_view pem, const std::string& name) {
  // Exact text: the release build's log.
  const auto notAKey = [&] { return utilz::Error::New(name + ": not an Ed25519 private key in PEM form"); };
  // BIO_new_mem_buf takes an int length, so a longer text gets the not-a-key error rather than
  // being cut short.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return notAKey();
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
  utilz::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // A key that parses but is of another type gets the same error as text that does not parse at
  // all.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return notAKey();
  return key;
}

utilz::Result<std::string> ReadFile(const std::string& path) {
  const utilz::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return utilz::ErrnoError("open " + path);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = utilz::ReadSome(fd.get(), buf, sizeof buf);
    if (n < 0) return utilz::ErrnoError("read " + path);
    // A read of zero bytes is the end of the file, so an empty file gives an empty string.
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

utilz::Result<utilz::PkeyPtr> LoadSigningKey(const std::string& path) {
  auto pem = ReadFile(path);
  if (!pem.ok()) return pem.error();
  return SigningKeyFromPEM(pem.value(), path);
}

utilz::Result<std::string> PublicKeyBase64(evp_pkey_st* key) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) {
    return utilz::Error::New("cannot read the public key");
  }
  return utilz::EncodeBase64({raw, len});
}

}  // namespace zelk
