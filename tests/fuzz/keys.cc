// The texts and files that carry keys and signatures: standard base64, the
// public key's text, the signature file beside the setup and the release
// key's PEM file. One input is tried as each of them.
#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "scratch.h"
#include "sign_key.h"
#include "utilz/base64.h"
#include "utilz/ed25519sig.h"
#include "utilz/filehash.h"

namespace {

// A key of the fuzzer's own, never a release key.
constexpr std::string_view kPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIFLI/iNV6CSiR8mPyeaDLu/wYA5/l6XW36ymN3HoDkio\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kPublic = "pHM2chk747HZTxTD1jgoBu5okTUbonVnvJjDxLHcbgQ=";

std::string signDigest(evp_pkey_st* key, const utilz::Sha512Digest& digest) {
  utilz::DigestCtx ctx = utilz::NewDigestCtx();
  unsigned char sig[64];
  size_t len = sizeof sig;
  FUZZ_CHECK(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
                 EVP_DigestSign(ctx.get(), sig, &len, digest.data(), digest.size()) == 1 && len == sizeof sig,
             "cannot sign");
  return std::string(reinterpret_cast<const char*>(sig), len);
}

const utilz::Sha512Digest& digest() {
  static const utilz::Sha512Digest d = utilz::BytesSHA512("the setup's bytes").value();
  return d;
}

// The fixed key's signature over the fixed digest.
const std::string& realSignature() {
  static const std::string sig = signDigest(zelk::SigningKeyFromPEM(kPem, "fixed").value().get(), digest());
  return sig;
}

void checkBase64(std::string_view bytes) {
  auto dec = utilz::DecodeBase64(bytes);
  // The decoder is strict, so only the canonical text of bytes decodes.
  if (dec.ok()) {
    const std::string& d = dec.value();
    const std::string again = utilz::EncodeBase64({reinterpret_cast<const std::uint8_t*>(d.data()), d.size()});
    FUZZ_CHECK(again == bytes, "decoded text is not canonical");
  } else {
    FUZZ_CHECK(dec.error().message().starts_with("invalid base64 text at byte "), "%s", dec.error().message().c_str());
  }
  const std::string enc = utilz::EncodeBase64({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  FUZZ_CHECK(enc.size() == (bytes.size() + 2) / 3 * 4, "encoded length");
  auto back = utilz::DecodeBase64(enc);
  FUZZ_CHECK(back.ok() && back.value() == bytes, "round trip");
}

void checkPublicKeyText(std::string_view text) {
  auto v = utilz::NewEd25519Verifier(text);
  FUZZ_CHECK(v.ok() == utilz::DecodeBase64(text).ok(), "verifier and decoder disagree");
  if (!v.ok()) return;
  const std::size_t keyLen = utilz::DecodeBase64(text).value().size();
  try {
    const utilz::Error err = v.value()->VerifyDigestWithSignature(digest(), realSignature());
    FUZZ_CHECK(keyLen == 32, "a key of %zu bytes verified", keyLen);
    FUZZ_CHECK(err.ok() == (text == kPublic), "another key took the signature");
  } catch (const std::invalid_argument&) {
    FUZZ_CHECK(keyLen != 32, "a 32-byte key threw");
  }
}

void checkSignatureFile(std::string_view bytes) {
  const std::string path = fuzz::scratchDir() + "/setup.sig";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  auto sig = utilz::ReadSignatureFile(path);
  FUZZ_CHECK(sig.ok(), "%s", sig.error().message().c_str());
  FUZZ_CHECK(sig.value() == bytes.substr(0, 65), "read %zu of %zu bytes", sig.value().size(), bytes.size());
  static const auto verifier = utilz::NewEd25519Verifier(kPublic).value();
  const utilz::Error err = verifier->VerifyDigestWithSignature(digest(), sig.value());
  FUZZ_CHECK(err.ok() == (sig.value() == realSignature()), "a signature of other bytes verified");
}

void checkKeyFile(std::string_view pem) {
  auto key = zelk::SigningKeyFromPEM(pem, "k.pem");
  if (!key.ok()) {
    FUZZ_CHECK(key.error().message() == "k.pem: not an Ed25519 private key in PEM form", "%s",
               key.error().message().c_str());
    return;
  }
  // Whatever key a file holds, its public text verifies what it signs.
  auto pub = zelk::PublicKeyBase64(key.value().get());
  FUZZ_CHECK(pub.ok() && pub.value().size() == 44, "public text");
  auto verifier = utilz::NewEd25519Verifier(pub.value());
  FUZZ_CHECK(verifier.ok(), "public text does not decode");
  FUZZ_CHECK(verifier.value()->VerifyDigestWithSignature(digest(), signDigest(key.value().get(), digest())).ok(),
             "own signature refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkBase64(bytes);
  checkPublicKeyText(bytes);
  checkSignatureFile(bytes);
  // The crypto library's PEM reader costs a millisecond a call whatever the
  // text; only a text that can be PEM is worth one.
  if (bytes.find("-----BEGIN") != std::string_view::npos) checkKeyFile(bytes);
  return 0;
}
