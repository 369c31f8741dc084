/*
 * Tests Ed25519 signature checking at two levels. Ed25519Verify is run on the published vectors
 * and on altered copies of them. The file verifier from NewEd25519Verifier takes a Base64 public
 * key, hashes a file with SHA-512 and checks a raw signature file against that digest. A fixture
 * makes a fresh OpenSSL key pair and signs digests the same way, so good and bad signatures can be
 * produced on demand. The tests pin the exact error texts and errno kinds for bad signatures,
 * missing or irregular files and wrong key lengths, and they use one verifier from several threads
 * at once.
 */
#include "utilz/ed25519sig.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hex.h"
#include "temp_dir.h"
#include "test_support.h"
#include "utilz/base64.h"
#include "utilz/filehash.h"
#include "utilz/posix.h"

namespace {

using testsupport::TempDir;

// One published vector; every field except name is hex text that FromHex turns into bytes.
struct Vector {
  const char* name;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// The pure Ed25519 test vectors of RFC 8032, section 7.1.
const Vector kRfcVectors[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519VerifyTest, RfcVectorsVerify) {
  for (const Vector& v : kRfcVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(utilz::Ed25519Verify(FromHex(v.publicKey), FromHex(v.message), FromHex(v.signature)));
  }
}

// Any change to the message, the signature or the key breaks the check.
TEST(Ed25519VerifyTest, RfcVectorsRejectAlterations) {
  for (const Vector& v : kRfcVectors) {
    SCOPED_TRACE(v.name);
    const auto key = FromHex(v.publicKey);
    const auto msg = FromHex(v.message);
    const auto sig = FromHex(v.signature);

    // Appending a zero byte changes even the empty message of TEST 1, so this check covers every
    // vector.
    auto longerMsg = msg;
    longerMsg.push_back(0);
    EXPECT_FALSE(utilz::Ed25519Verify(key, longerMsg, sig));
    // Flipping a bit needs a byte to flip, so this is skipped for the empty message.
    if (!msg.empty()) {
      auto flipped = msg;
      flipped[0] ^= 1;
      EXPECT_FALSE(utilz::Ed25519Verify(key, flipped, sig));
    }
    // Each signature is 64 bytes. Offsets 0 and 31 lie in its first 32-byte half and 32 and 63 in
    // its second, so both halves are shown to matter; XOR with 0x40 flips a single bit.
    for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
      SCOPED_TRACE(at);
      auto badSig = sig;
      badSig[at] ^= 0x40;
      EXPECT_FALSE(utilz::Ed25519Verify(key, msg, badSig));
    }
    auto otherKey = key;
    otherKey[5] ^= 1;
    EXPECT_FALSE(utilz::Ed25519Verify(otherKey, msg, sig));

    // A signature that is one byte short, one byte long or empty makes Ed25519Verify return false;
    // only a key of the wrong length throws.
    auto shortSig = sig;
    shortSig.pop_back();
    EXPECT_FALSE(utilz::Ed25519Verify(key, msg, shortSig));
    auto longSig = sig;
    longSig.push_back(0);
    EXPECT_FALSE(utilz::Ed25519Verify(key, msg, longSig));
    EXPECT_FALSE(utilz::Ed25519Verify(key, msg, {}));
  }
}

TEST(Ed25519VerifyTest, KeyOfWrongLengthIsAFault) {
  const Vector& v = kRfcVectors[1];
  // Lengths 0, 31, 33 and 64 sit around the 32-byte key; resize truncates or pads with 7s, so the
  // only defect is the length.
  for (size_t len : {size_t{0}, size_t{31}, size_t{33}, size_t{64}}) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> key = FromHex(v.publicKey);
    key.resize(len, 7);
    EXPECT_THROW(utilz::Ed25519Verify(key, FromHex(v.message), FromHex(v.signature)), std::invalid_argument);
  }
}

// A key pair made here, and a signer the way the release step signs: over
// the file's SHA-512 digest.
class VerifyFileTest : public ::testing::Test {
 protected:
  // Each test gets a new key. Its 32-byte raw public key goes through Base64 into
  // NewEd25519Verifier, the same path a configured key text takes.
  void SetUp() override {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    ASSERT_NE(kctx, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    ASSERT_EQ(EVP_PKEY_keygen(kctx, &key_), 1);
    EVP_PKEY_CTX_free(kctx);
    std::uint8_t pub[32];
    size_t len = sizeof pub;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key_, pub, &len), 1);
    publicKeyText_ = utilz::EncodeBase64(pub);
    auto v = utilz::NewEd25519Verifier(publicKeyText_);
    ASSERT_OK(v.error());
    verifier_ = v.value();
  }
  void TearDown() override { EVP_PKEY_free(key_); }

  // Pure Ed25519: no digest is given to EVP_DigestSignInit, so the bytes passed are signed as they
  // are, into a 64-byte buffer.
  std::string Sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  // Signs the SHA-512 of content rather than content itself, which is what VerifyFile checks;
  // Sign(content) is used elsewhere to make a signature over the wrong bytes.
  std::string SignDigestOf(std::string_view content) const {
    utilz::Sha512Digest d;
    EVP_Digest(content.data(), content.size(), d.data(), nullptr, EVP_sha512(), nullptr);
    return Sign(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }

  TempDir dir_;
  EVP_PKEY* key_ = nullptr;
  std::string publicKeyText_;
  std::shared_ptr<utilz::Ed25519Verifier> verifier_;
};

TEST_F(VerifyFileTest, SignatureOverTheDigestVerifies) {
  const std::string content = "a setup executable, payload and all\n";
  const std::string file = dir_.Write("setup", content);
  const std::string sig = dir_.Write("setup.sig", SignDigestOf(content));
  EXPECT_OK(verifier_->VerifyFile(file, sig));
}

// The RFC's own SHA(abc) vector is exactly this layout: a file "abc" whose
// digest is the signed message.
TEST_F(VerifyFileTest, RfcDigestVectorThroughFiles) {
  const Vector& v = kRfcVectors[3];
  auto verifier = utilz::NewEd25519Verifier(utilz::EncodeBase64(FromHex(v.publicKey)));
  ASSERT_OK(verifier.error());
  const std::string file = dir_.Write("abc", "abc");
  // The signature file holds raw bytes; the hex or Base64 text of a good signature is refused in
  // BadSignaturesAreInvalid.
  const std::string sig = dir_.Write("abc.sig", BytesOf(v.signature));
  EXPECT_OK(verifier.value()->VerifyFile(file, sig));
}

TEST_F(VerifyFileTest, BadSignaturesAreInvalid) {
  const std::string content = "the signed content";
  const std::string good = SignDigestOf(content);
  std::string flipped = good;
  flipped[10] ^= 1;
  struct Case {
    std::string name, content, sig;
  } cases[] = {
      {"empty signature file", content, ""},
      {"63 bytes", content, good.substr(0, 63)},
      {"65 bytes", content, good + "x"},
      {"signed the file, not its digest", content, Sign(content)},
      {"signature flipped", content, flipped},
      {"signature as hex text", content, ToHex({reinterpret_cast<const std::uint8_t*>(good.data()), good.size()})},
      {"signature as base64 text", content,
       utilz::EncodeBase64({reinterpret_cast<const std::uint8_t*>(good.data()), good.size()})},
      {"file changed", "the signed contenT", good},
      {"file truncated", content.substr(0, content.size() - 1), good},
      {"file appended to", content + "\n", good},
      {"empty file", "", good},
  };
  // Each case overwrites the same two files. Every fault gives the identical message "invalid
  // signature", whether it is a wrong length, a text encoding, a signature over the wrong bytes or
  // a changed file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.Write("f", c.content);
    const std::string sig = dir_.Write("f.sig", c.sig);
    utilz::Error err = verifier_->VerifyFile(file, sig);
    EXPECT_EQ(err.message(), "invalid signature");
  }
}

// The digest comes first: a missing file is reported as such even when its
// signature file is missing too; with the file present the signature
// file's own error comes back unchanged.
TEST_F(VerifyFileTest, MissingFilesReportTheSystemError) {
  const std::string file = dir_.Write("f", "content");
  // The content file exists but its signature does not, so the error keeps ENOENT and names the
  // signature path.
  utilz::Error noSig = verifier_->VerifyFile(file, dir_ / "f.sig");
  EXPECT_TRUE(noSig.Is(ENOENT)) << noSig.message();
  EXPECT_NE(noSig.message().find(dir_ / "f.sig"), std::string::npos) << noSig.message();

  // With both files missing, the message starts with "SHA-512 of" and the content path.
  utilz::Error noFile = verifier_->VerifyFile(dir_ / "gone", dir_ / "gone.sig");
  EXPECT_TRUE(noFile.Is(ENOENT));
  EXPECT_EQ(noFile.message().rfind("SHA-512 of " + (dir_ / "gone"), 0), 0u) << noFile.message();
}

// A signature file that is not a regular file is refused at once: a FIFO
// with no writer would otherwise hang the open.
TEST_F(VerifyFileTest, OnlyRegularSignatureFilesAreRead) {
  const std::string content = "content";
  const std::string file = dir_.Write("f", content);
  const std::string fifo = dir_ / "fifo.sig";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, a directory and a device file each fail with EINVAL and the exact "not a regular file"
  // text.
  for (const std::string& sig : {fifo, dir_.path(), std::string("/dev/zero")}) {
    SCOPED_TRACE(sig);
    utilz::Error err = verifier_->VerifyFile(file, sig);
    EXPECT_TRUE(err.Is(EINVAL)) << err.message();
    EXPECT_EQ(err.message(), sig + ": not a regular file");
  }
}

// The bytes read are the bytes verified: a signature held in memory still
// verifies after its file was replaced, and a long file is read only as
// far as a length check needs.
TEST_F(VerifyFileTest, ASignatureReadOnceIsTheOneVerified) {
  const std::string content = "content";
  const std::string file = dir_.Write("f", content);
  const std::string sigPath = dir_.Write("f.sig", SignDigestOf(content));
  // The signature is read once into memory and f.sig is then overwritten with junk;
  // VerifyOpenFileWithSignature takes the string and an open fd, so only the bytes read earlier
  // count.
  utilz::Result<std::string> sig = utilz::ReadSignatureFile(sigPath);
  ASSERT_OK(sig.error());
  dir_.Write("f.sig", std::string(64, 'x'));
  const utilz::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_OK(verifier_->VerifyOpenFileWithSignature(fd.get(), file, sig.value()));
  EXPECT_EQ(verifier_->VerifyOpenFileWithSignature(fd.get(), file, std::string(64, 'x')).message(),
            "invalid signature");

  // A 1 MiB signature file yields only 65 bytes, one more than a signature's 64, which is enough
  // to see it is too long without reading the rest.
  dir_.Write("long.sig", std::string(1 << 20, 's'));
  utilz::Result<std::string> longSig = utilz::ReadSignatureFile(dir_ / "long.sig");
  ASSERT_OK(longSig.error());
  EXPECT_EQ(longSig.value().size(), 65u);
}

// A key of the wrong length is a programming fault, raised only once a
// verification is attempted.
// A digest made beforehand verifies as the file it came from would.
TEST_F(VerifyFileTest, ADigestMadeBeforehandIsTheOneVerified) {
  const std::string content = "content";
  const std::string sig = SignDigestOf(content);
  // BytesSHA512 hashes content in memory; VerifyDigestWithSignature then needs no file, and one
  // flipped digest bit is enough to fail.
  utilz::Result<utilz::Sha512Digest> digest = utilz::BytesSHA512(content);
  ASSERT_OK(digest.error());
  EXPECT_OK(verifier_->VerifyDigestWithSignature(digest.value(), sig));
  digest.value()[0] ^= 1;
  EXPECT_EQ(verifier_->VerifyDigestWithSignature(digest.value(), sig).message(), "invalid signature");
}

TEST_F(VerifyFileTest, WrongKeyLengthThrowsAtVerification) {
  const std::string content = "content";
  const std::string file = dir_.Write("f", content);
  const std::string sig = dir_.Write("f.sig", SignDigestOf(content));
  // Creating the verifier from each of these texts succeeds, but VerifyFile throws
  // invalid_argument instead of returning an Error.
  for (std::string_view key : {"", "AAAA", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"}) {
    SCOPED_TRACE(key);
    auto v = utilz::NewEd25519Verifier(key);
    ASSERT_OK(v.error());
    EXPECT_THROW(v.value()->VerifyFile(file, sig), std::invalid_argument);
  }
}

// Eight threads share verifier_ and both files. Odd indices use the good signature, and even ones
// use a signature over the content rather than its digest.
TEST_F(VerifyFileTest, SharedBetweenThreads) {
  const std::string content(300000, 'z');
  const std::string file = dir_.Write("f", content);
  const std::string sig = dir_.Write("f.sig", SignDigestOf(content));
  const std::string bad = dir_.Write("bad.sig", Sign(content));
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    // Each thread writes only its own slot of results, so no lock is needed; i is captured by
    // value because the loop variable keeps changing.
    threads.emplace_back([&, i] { results[i] = verifier_->VerifyFile(file, i % 2 ? sig : bad).message(); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    // A success Error has an empty message, so the expected text alternates between empty and
    // "invalid signature".
    EXPECT_EQ(results[i], i % 2 ? "" : "invalid signature");
  }
}

TEST(NewEd25519VerifierTest, KeyTextMustBeStrictBase64) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r8=", true},
      {"7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r8", false},     // padding missing
      {"7Bcrk61eVjv0kyxw4SRQNMNUZ-8u_U1k6_gZaDRn4r8=", false},    // URL alphabet
      {"7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r8=\n", false},  // trailing line break
      {" 7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r8=", false},
      {"7Bcrk61eVjv0kyxw 4SRQNMNUZ+8u/U1k6/gZaDRn4r8=", false},
      {"7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r9=", false},  // stray bits
      {"7Bcrk61eVjv0kyxw4SRQ=MNUZ+8u/U1k6/gZaDRn4r8=", false},  // padding inside
      {"", true},                                               // decodes to no key, refused when verifying
  };
  // Only the first text and the empty text are accepted. Every other case is the first text with
  // the one change its comment names, or with a space added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = utilz::NewEd25519Verifier(c.text);
    EXPECT_EQ(v.ok(), c.ok) << v.error().message();
  }
}

}  // namespace
