/*
 * Pins down the byte, text, time, JSON and error helpers with literal inputs and exact expected
 * results. The tests share no state, so each can run alone and in any order. Encoders are checked
 * against fixed output as well as against their decoders, since a round trip alone would miss a
 * mistake made the same way in both directions. Refused input surfaces as FormatError from
 * decoders and readers, TypeError from JSON accessors, or an empty optional from the try, opt and
 * ISO parsing calls.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/iso_time.h"
#include "core/json.h"

using namespace varnel;

TEST(Base64, RoundTripsEveryPaddingLength) {
  // Input lengths 0 to 4 cover each remainder modulo 3, hence two, one and no padding characters.
  // The bytes fb ff split into the six-bit groups 62, 63 and 60, which reach both symbols that
  // differ in the URL alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
    EXPECT_EQ(toString(base64Decode(encoded)), plain);
  }
  EXPECT_EQ(base64UrlEncode(asBytes("\xfb\xff")), "-_8=");
  // The URL decoder takes padding as optional, while the standard one refuses a missing "=".
  EXPECT_EQ(toString(base64UrlDecode("-_8")), "\xfb\xff");
  EXPECT_EQ(toString(base64UrlDecode("-_8=")), "\xfb\xff");
}

TEST(Base64, StrictDecodingRefusesNonCanonicalInput) {
  // "Zh==" and "Zm9=" have valid length and alphabet but leave nonzero bits in the unused tail;
  // accepting them would let several texts decode to the same bytes.
  const char* bad[] = {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "-_8=", "Zg==Zg==",
                       "====", "Zm9vYg=a", "=Zm=", "Zm9v\xffZm9", "Zm\x80="};
  for (const char* text : bad) {
    EXPECT_FALSE(tryBase64Decode(text).has_value()) << text;
    EXPECT_THROW(base64Decode(text), FormatError) << text;
  }
  try {
    base64Decode("c2VjcmV0a2V5bWF0ZXJpYWw=!");
  } catch (const FormatError& e) {
    EXPECT_EQ(std::string(e.what()).find("c2Vj"), std::string::npos) << "input must not be echoed";
  }
}

TEST(Hex, EncodesLowerCaseAndRefusesBadDigits) {
  EXPECT_EQ(hexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(hexDecode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_THROW(hexDecode("abc"), FormatError);
  EXPECT_THROW(hexDecode("zz"), FormatError);
}

TEST(BigEndian, WritesAndReadsWithBoundsChecks) {
  Bytes b;
  putU16(b, 0x0102);
  putU32(b, 0x03040506);
  putU64(b, 0x0708090a0b0c0d0eULL);
  EXPECT_EQ(hexEncode(b), "0102030405060708090a0b0c0d0e");
  EXPECT_EQ(readU16(b, 0), 0x0102);
  EXPECT_EQ(readU32(b, 2), 0x03040506u);
  EXPECT_EQ(readU64(b, 6), 0x0708090a0b0c0d0eULL);
  // The buffer holds 14 bytes, so eight bytes from offset 7 would end at 15. With SIZE_MAX, a
  // check written as offset + 2 would wrap to 1 and wrongly pass.
  EXPECT_THROW(readU64(b, 7), FormatError);
  EXPECT_THROW(readU16(b, SIZE_MAX), FormatError);
}

TEST(ConstantTime, ComparesContentAndLength) {
  EXPECT_TRUE(constantTimeEquals(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
  EXPECT_FALSE(constantTimeEquals(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
  EXPECT_FALSE(constantTimeEquals(Bytes{1, 2}, Bytes{1, 2, 3}));
  Bytes secret{9, 9, 9};
  // Wiping zeroes the contents but keeps the length at three.
  secureWipe(secret);
  EXPECT_EQ(secret, (Bytes{0, 0, 0}));
}

TEST(Utf8, AcceptsValidAndRefusesMalformedSequences) {
  EXPECT_TRUE(isValidUtf8("Grüße 🙂"));
  // In order: two overlong forms of "/", a surrogate, a code point above U+10FFFF, a truncated
  // sequence and a lone continuation byte.
  const char* bad[] = {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3",
                       "\x80"};
  for (const char* s : bad) EXPECT_FALSE(isValidUtf8(s)) << hexEncode(asBytes(s));
}

TEST(UriComponent, EscapesReservedCharacters) {
  EXPECT_EQ(uriComponentEncode("a b/c?d=é!"), "a%20b%2Fc%3Fd%3D%C3%A9!");
}

TEST(Iso8601, FormatsUtcWithMillisAndOptionalMicros) {
  EXPECT_EQ(formatIso8601Utc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(formatIso8601Utc(1'714'564'800'123'000), "2024-05-01T12:00:00.123Z");
  EXPECT_EQ(formatIso8601Utc(1'714'564'800'123'456), "2024-05-01T12:00:00.123456Z");
  // Times before the epoch round down to the earlier second, so the fraction stays positive.
  EXPECT_EQ(formatIso8601Utc(-1), "1969-12-31T23:59:59.999999Z");
}

TEST(Iso8601, ParsesTheFormsThatReachTheApp) {
  // A seventh fraction digit is cut off, not rounded, and an offset is subtracted: 14:00 at +02:00
  // is 12:00 UTC.
  const std::pair<const char*, int64_t> cases[] = {
      {"2024-05-01T12:00:00.123Z", 1'714'564'800'123'000},
      {"2024-05-01T12:00:00.123456Z", 1'714'564'800'123'456},
      {"2024-05-01T12:00:00.1234567Z", 1'714'564'800'123'456},
      {"2024-05-01T14:00:00+02:00", 1'714'564'800'000'000},
      {"2024-05-01 12:00:00Z", 1'714'564'800'000'000},
      {"2024-05-01T12:00Z", 1'714'564'800'000'000},
      {"20240501T120000Z", 1'714'564'800'000'000},
  };
  for (const auto& [text, micros] : cases) {
    auto parsed = parseIso8601(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, micros) << text;
  }
  for (const char* bad : {"", "2024-13-01", "yesterday", "2024-05-01T25:00:00Z", "2024-05-01Tx"}) {
    EXPECT_FALSE(parseIso8601(bad).has_value()) << bad;
  }
  for (int64_t us : {int64_t(0), int64_t(1'714'564'800'123'456), int64_t(-86'400'000'001)}) {
    EXPECT_EQ(parseIso8601(formatIso8601Utc(us)), us);
  }
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(1'000'999);
  EXPECT_EQ(clock.nowMillis(), 1000);
  EXPECT_EQ(clock.nowSeconds(), 1);
  clock.advanceSeconds(2);
  EXPECT_EQ(clock.nowMicros(), 3'000'999);
  clock.setMicros(-1);
  // Division must floor here; truncating toward zero would give 0.
  EXPECT_EQ(clock.nowMillis(), -1);
  EXPECT_GT(Clock::system()->nowMicros(), 1'700'000'000'000'000);
}

TEST(Json, CompactOrderedOutputKeepsIntegersApartFromDoubles) {
  OrderedJson j;
  // Keys are inserted out of alphabetical order to show that output follows insertion.
  j["z"] = 1;
  j["a"] = 1.5;
  j["m"] = "ü";
  j["n"] = nullptr;
  EXPECT_EQ(compactJson(j), "{\"z\":1,\"a\":1.5,\"m\":\"ü\",\"n\":null}");
  auto back = parseJson(compactJson(j));
  EXPECT_TRUE(back["z"].is_number_integer());
  EXPECT_FALSE(back["a"].is_number_integer());
  EXPECT_THROW(parseJson("{bad"), FormatError);
}

TEST(Json, TypedAccessorsNameTheKeyOnATypeMismatch) {
  auto j = parseJson(R"({"id":"u1","n":3,"s":4,"b":true,"nil":null})");
  EXPECT_EQ(requireString(j, "id"), "u1");
  EXPECT_EQ(requireInt(j, "n"), 3);
  // A missing key and an explicit null both read as absent, whereas a present value of the wrong
  // type throws.
  EXPECT_FALSE(optString(j, "missing").has_value());
  EXPECT_FALSE(optString(j, "nil").has_value());
  EXPECT_EQ(stringOr(j, "missing", "x"), "x");
  EXPECT_EQ(optBool(j, "b"), true);
  EXPECT_THROW(optString(j, "s"), TypeError);
  EXPECT_THROW(requireString(j, "missing"), TypeError);
  EXPECT_THROW(requireInt(parseJson(R"({"n":1.5})"), "n"), TypeError);
}

TEST(Errors, RangeErrorCarriesTheFixedTextAndValue) {
  try {
    RangeError::checkLength(31, 32, "key");
    FAIL();
  } catch (const RangeError& e) {
    // The message stops before the number; the offending length travels separately in value().
    EXPECT_STREQ(e.what(), "Only allowed value is 32, but was");
    EXPECT_EQ(e.name(), "key");
    EXPECT_EQ(e.value(), 31);
  }
  EXPECT_NO_THROW(RangeError::checkLength(32, 32, "key"));
  EXPECT_STREQ(CryptoFailure().what(), "A low-level libsodium operation has failed");
  EXPECT_EQ(CryptoException("bad").toString(), "CryptoException: bad");
}
