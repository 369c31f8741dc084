/*
 * Checks Ed25519 signatures made over the SHA-512 digest of a file rather than over its bytes.
 * NewEd25519Verifier decodes a base64 public key into a verifier. Each Verify method hashes a
 * file, given by path or by open descriptor, or takes a ready digest, and ends in Ed25519Verify,
 * which runs OpenSSL's one-shot verify.
 */
#include "utilz/ed25519sig.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "utilz/base64.h"
#include "utilz/crypto_ctx.h"
#include "utilz/filehash.h"
#include "utilz/format.h"
#include "utilz/posix.h"

namespace utilz {

namespace {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;

class ed25519Verifier final : public Ed25519Verifier {
 public:
  explicit ed25519Verifier(std::string pubKey) : pubKey_(std::move(pubKey)) {}

  Error VerifyFile(const std::string& path, const std::string& sigPath) const override {
    Result<Sha512Digest> digest = FileSHA512(path);
    if (!digest.ok()) return digest.error();
    Result<std::string> sig = ReadSignatureFile(sigPath);
    if (!sig.ok()) return sig.error();
    return VerifyDigestWithSignature(digest.value(), sig.value());
  }

  Error VerifyOpenFileWithSignature(int fd, const std::string& path, std::string_view signature) const override {
    Result<Sha512Digest> digest = FileSHA512(fd, path);
    if (!digest.ok()) return digest.error();
    return VerifyDigestWithSignature(digest.value(), signature);
  }

  Error VerifyDigestWithSignature(const Sha512Digest& digest, std::string_view sig) const override {
    const auto* key = reinterpret_cast<const std::uint8_t*>(pubKey_.data());
    const auto* s = reinterpret_cast<const std::uint8_t*>(sig.data());
    if (!Ed25519Verify({key, pubKey_.size()}, digest, {s, sig.size()})) {
      return Error::New("invalid signature");
    }
    return {};
  }

 private:
  const std::string pubKey_;
};

}  // namespace

// At most 65 bytes are asked for, so a too-long file comes back longer than 64 bytes and fails the
// length check in Ed25519Verify.
Result<std::string> ReadSignatureFile(const std::string& sigPath) {
  // One byte more than a signature: enough to see that a file is too long.
  return ReadRegularFileHead(sigPath, kSignatureSize + 1);
}

bool Ed25519Verify(std::span<const std::uint8_t> pubKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> sig) {
  // A key of the wrong length is the caller's error and throws, while a signature of the wrong
  // length is only an invalid signature.
  if (pubKey.size() != kPublicKeySize) {
    throw std::invalid_argument(Sprintf("ed25519: bad public key length: %d", pubKey.size()));
  }
  if (sig.size() != kSignatureSize) return false;
  // A failed check leaves its reasons on the thread's error queue; they
  // are of no use to anyone and would confuse the next caller.
  struct QueueClearer {
    // The destructor runs on every return path below, failures included.
    ~QueueClearer() { ERR_clear_error(); }
  } clearer;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pubKey.data(), pubKey.size()));
  // Any failure to build the key or the context counts as a failed check, not as an error.
  if (!pkey) return false;
  DigestCtx ctx = NewDigestCtx();
  // Ed25519 takes no separate digest, hence the null digest in the init and the single
  // EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

Result<std::shared_ptr<Ed25519Verifier>> NewEd25519Verifier(std::string_view base64Key) {
  Result<std::string> key = DecodeBase64(base64Key);
  if (!key.ok()) return key.error();
  return std::shared_ptr<Ed25519Verifier>(std::make_shared<ed25519Verifier>(std::move(key).value()));
}

}  // namespace utilz
