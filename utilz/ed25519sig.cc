#include "utilz/ed25519sig.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <stdexcept>

#include "utilz/base64.h"
#include "utilz/filehash.h"
#include "utilz/format.h"
#include "utilz/posix.h"

namespace utilz {

namespace {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;

// Reads at most limit bytes; a longer file shows up as limit bytes, which
// is all a length check needs.
Result<std::string> readHead(const std::string& path, size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError(Sprintf("open %s", path));
  std::string data(limit, '\0');
  Result<size_t> got = ReadFull(fd.get(), data.data(), limit);
  if (!got.ok()) return Error::Wrap(Sprintf("read %s", path), got.error());
  data.resize(got.value());
  return data;
}

class ed25519Verifier final : public Ed25519Verifier {
 public:
  explicit ed25519Verifier(std::string pubKey) : pubKey_(std::move(pubKey)) {}

  Error VerifyFile(const std::string& path, const std::string& sigPath) const override {
    return verifyDigest(FileSHA512(path), sigPath);
  }

  Error VerifyOpenFile(int fd, const std::string& path, const std::string& sigPath) const override {
    return verifyDigest(FileSHA512(fd, path), sigPath);
  }

 private:
  Error verifyDigest(const Result<Sha512Digest>& digest, const std::string& sigPath) const {
    if (!digest.ok()) return digest.error();
    Result<std::string> sig = readHead(sigPath, kSignatureSize + 1);
    if (!sig.ok()) return sig.error();
    const auto* key = reinterpret_cast<const std::uint8_t*>(pubKey_.data());
    const auto* s = reinterpret_cast<const std::uint8_t*>(sig.value().data());
    if (!Ed25519Verify({key, pubKey_.size()}, digest.value(), {s, sig.value().size()})) {
      return Error::New("invalid signature");
    }
    return {};
  }

  const std::string pubKey_;
};

}  // namespace

bool Ed25519Verify(std::span<const std::uint8_t> pubKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> sig) {
  if (pubKey.size() != kPublicKeySize) {
    throw std::invalid_argument(
        Sprintf("ed25519: bad public key length: %d", pubKey.size()));
  }
  if (sig.size() != kSignatureSize) return false;
  // A failed check leaves its reasons on the thread's error queue; they
  // are of no use to anyone and would confuse the next caller.
  struct QueueClearer {
    ~QueueClearer() { ERR_clear_error(); }
  } clearer;
  PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pubKey.data(), pubKey.size()));
  if (!pkey) return false;
  DigestCtx ctx = NewDigestCtx();
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

Result<std::shared_ptr<Ed25519Verifier>> NewEd25519Verifier(std::string_view base64Key) {
  Result<std::string> key = DecodeBase64(base64Key);
  if (!key.ok()) return key.error();
  return std::shared_ptr<Ed25519Verifier>(
      std::make_shared<ed25519Verifier>(std::move(key).value()));
}

}  // namespace utilz
