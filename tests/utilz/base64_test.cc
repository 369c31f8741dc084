/*
 * Checks the strict Base64 codec in three ways. The standard examples must encode and decode both
 * ways. Prefixes of a 256-byte string holding every byte value must survive a round trip.
 * Malformed text must fail with an exact message that names the byte where decoding stops.
 */
#include "utilz/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

// Views the characters of s as unsigned bytes without copying, so text can be handed to
// EncodeBase64; the view is only valid while s lives, which for the temporaries passed below is
// the end of the full expression.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The examples of RFC 4648, section 10, both ways.
TEST(Base64Test, RfcExamples) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(utilz::EncodeBase64(bytes(plain)), encoded);
    auto back = utilz::DecodeBase64(encoded);
    ASSERT_OK(back.error());
    EXPECT_EQ(back.value(), plain);
  }
}

TEST(Base64Test, BinaryRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // len takes the values 0, 37, 74 and so on up to 222, stopping before 259, so every padding case
  // occurs: 37 leaves one byte past a multiple of 3, 74 leaves two, and 111 leaves none.
  for (size_t len = 0; len <= all.size(); len += 37) {
    SCOPED_TRACE(len);
    auto back = utilz::DecodeBase64(utilz::EncodeBase64(bytes(all.substr(0, len))));
    ASSERT_OK(back.error());
    EXPECT_EQ(back.value(), all.substr(0, len));
  }
}

TEST(Base64Test, RejectsWhatIsNotStrictBase64) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zg", "invalid base64 text at byte 0"},   {"Zm9vY", "invalid base64 text at byte 4"},
      {"Zg=", "invalid base64 text at byte 0"},  {"Z===", "invalid base64 text at byte 1"},
      {"====", "invalid base64 text at byte 0"}, {"Zm9v\n", "invalid base64 text at byte 4"},
      {"Zm 9", "invalid base64 text at byte 2"}, {"Zm-v", "invalid base64 text at byte 2"},
      {"Zm_v", "invalid base64 text at byte 2"}, {"Zm=v", "invalid base64 text at byte 2"},
      {"Zh==", "invalid base64 text at byte 1"},  // stray low bits
      {"Zm9=", "invalid base64 text at byte 2"}, {"Zg==Zg==", "invalid base64 text at byte 2"},
  };
  // The message must match exactly, including the reported byte index, so any change in where the
  // decoder gives up breaks these cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = utilz::DecodeBase64(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
