#include "utilz/filehash.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "hex.h"
#include "temp_dir.h"
#include "test_support.h"
#include "utilz/posix.h"

namespace {

using testsupport::TempDir;

// Reference digests of the standard's test messages.
TEST(FileSHA512Test, ReferenceVectors) {
  struct Case {
    std::string name, content, digest;
  } cases[] = {
      {"empty", "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
       "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
      {"million a", std::string(1000000, 'a'),
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = utilz::FileSHA512(dir.Write("f", c.content));
    ASSERT_OK(got.error());
    EXPECT_EQ(ToHex(got.value()), c.digest);
  }
}

// Contents that end around the read block's edge hash like the whole text
// in one piece: a lost, repeated or stale tail would show here.
TEST(FileSHA512Test, BlockEdges) {
  TempDir dir;
  const size_t block = 1 << 20;
  for (size_t size : {block - 1, block, block + 1, 3 * block + 17}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 % 251);
    utilz::Sha512Digest want;
    ASSERT_EQ(EVP_Digest(content.data(), content.size(), want.data(), nullptr, EVP_sha512(), nullptr), 1);
    auto got = utilz::FileSHA512(dir.Write("f", content));
    ASSERT_OK(got.error());
    EXPECT_EQ(ToHex(got.value()), ToHex(want));
  }
}

// A range across the read block's edge hashes like that piece alone (and
// like the same bytes in memory); a
// range that runs past the end is an error, not the digest of what is there.
TEST(FileSHA512Test, RangeOfAnOpenFile) {
  TempDir dir;
  const size_t block = 1 << 20;
  std::string content(2 * block + 100, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  const utilz::UniqueFd fd(::open(dir.Write("f", content).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  struct Case {
    size_t offset, size;
  };
  for (const Case& c : {Case{0, 0}, Case{7, 3}, Case{block - 5, block + 10}, Case{100, 2 * block}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    utilz::Sha512Digest want;
    ASSERT_EQ(EVP_Digest(content.data() + c.offset, c.size, want.data(), nullptr, EVP_sha512(), nullptr), 1);
    auto got = utilz::FileRangeSHA512(fd.get(), c.offset, c.size, "f");
    ASSERT_OK(got.error());
    EXPECT_EQ(ToHex(got.value()), ToHex(want));
    auto inMemory = utilz::BytesSHA512(std::string_view(content).substr(c.offset, c.size));
    ASSERT_OK(inMemory.error());
    EXPECT_EQ(ToHex(inMemory.value()), ToHex(want));
  }
  auto past = utilz::FileRangeSHA512(fd.get(), 101, 2 * block, "f");
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), "read f: unexpected end of file");
}

TEST(FileSHA512Test, OpenFailureNamesThePath) {
  TempDir dir;
  const std::string missing = dir / "missing";
  auto got = utilz::FileSHA512(missing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("SHA-512 of " + missing + " with error: ", 0), 0u) << got.error().message();
  EXPECT_TRUE(got.error().Is(ENOENT));
  ASSERT_NE(got.error().cause(), nullptr);
}

// A folder opens but cannot be read: the read error comes back as is.
TEST(FileSHA512Test, ReadFailureIsReturned) {
  TempDir dir;
  auto got = utilz::FileSHA512(dir.path());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(EISDIR)) << got.error().message();
}

}  // namespace
