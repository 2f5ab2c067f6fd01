/*
 * Pins the bytes that bundleSignatureInput builds for signing: a compact JSON array of labels,
 * ids, keys and times in a fixed order. A signature holds only if both sides build exactly the
 * same bytes, so the tests compare literal text for layout, escaping and numbers, and then check
 * that a change to one argument changes the result.
 */
#include "crypto/bundle_authentication.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel {
namespace {

// Callers vary only the user id and the three numbers; the other arguments stay fixed so that the
// expected text can be written out.
std::string inputFor(std::string_view userId, int64_t id = 7, int64_t issued = 1700000000,
                     int64_t expires = 1702592000) {
  return toString(bundleSignatureInput(userId, "dev-1", "SUQ=", "U1BL", "S0VN", "RFNB", id, "T1RQ",
                                       issued, expires));
}

TEST(BundleSignatureInput, ExactLayout) {
  EXPECT_EQ(inputFor("user-1"),
            R"(["Varnel prekey bundle sig v1","user-1","dev-1","X25519+ML-KEM-768","ML-DSA-65",)"
            R"("SUQ=","U1BL","S0VN","RFNB",7,"T1RQ",1700000000,1702592000,)"
            R"("messenger-pq-kem-ratchet-v1"])");
  // The same values always give the same bytes.
  EXPECT_EQ(inputFor("user-1"), inputFor("user-1"));
}

TEST(BundleSignatureInput, Escaping) {
  struct Case {
    std::string in;
    std::string escaped;
  };
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a/b", R"("a/b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"J\xC3\xBCrgen \xE2\x9C\x93 \xF0\x9F\x98\x80 \xE2\x80\xA8",
       "\"J\xC3\xBCrgen \xE2\x9C\x93 \xF0\x9F\x98\x80 \xE2\x80\xA8\""},
  };
  for (const auto& c : cases) {
    const std::string s = inputFor(c.in);
    // The device id after the user id is part of the comparison, which shows that the escaped text
    // also ends where it should.
    const std::string expectedPrefix =
        "[\"Varnel prekey bundle sig v1\"," + c.escaped + ",\"dev-1\"";
    EXPECT_EQ(s.substr(0, expectedPrefix.size()), expectedPrefix) << s;
  }
}

TEST(BundleSignatureInput, NumbersArePlainIntegers) {
  const std::string s = inputFor("u", 0, -1, 4102444800);
  // The neighbouring texts are included to show that the numbers carry no quotes. 4102444800 does
  // not fit a signed 32-bit integer.
  EXPECT_NE(s.find(R"("RFNB",0,"T1RQ",-1,4102444800,)"), std::string::npos) << s;
}

TEST(BundleSignatureInput, EveryFieldCounts) {
  const auto base = bundleSignatureInput("u", "d", "i", "s", "k", "m", 1, "o", 2, 3);
  const std::vector<Bytes> changed = {
      bundleSignatureInput("U", "d", "i", "s", "k", "m", 1, "o", 2, 3),
      bundleSignatureInput("u", "D", "i", "s", "k", "m", 1, "o", 2, 3),
      bundleSignatureInput("u", "d", "I", "s", "k", "m", 1, "o", 2, 3),
      bundleSignatureInput("u", "d", "i", "S", "k", "m", 1, "o", 2, 3),
      bundleSignatureInput("u", "d", "i", "s", "K", "m", 1, "o", 2, 3),
      bundleSignatureInput("u", "d", "i", "s", "k", "M", 1, "o", 2, 3),
      bundleSignatureInput("u", "d", "i", "s", "k", "m", 9, "o", 2, 3),
      bundleSignatureInput("u", "d", "i", "s", "k", "m", 1, "O", 2, 3),
      bundleSignatureInput("u", "d", "i", "s", "k", "m", 1, "o", 9, 3),
      bundleSignatureInput("u", "d", "i", "s", "k", "m", 1, "o", 2, 9),
      // Moving text between neighbouring fields must not give the same bytes.
      bundleSignatureInput("u\",\"d", "", "i", "s", "k", "m", 1, "o", 2, 3),
  };
  // The index k in the output names the entry that failed to change the bytes.
  for (size_t k = 0; k < changed.size(); ++k) EXPECT_NE(changed[k], base) << k;
}

}  // namespace
}  // namespace varnel
