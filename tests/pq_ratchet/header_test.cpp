// The binary header, the byte helpers and the derivations, checked against an independent HKDF
// and HMAC so that a fault in the ratchet's own routines cannot cancel itself out.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <string>

#include "core/errors.h"
#include "core/labels.h"
#include "kem_fakes.h"

namespace varnel {
namespace {

using test::FakeKem;

// HKDF-SHA-256 with extract and expand in one call. The && chain stops at the first failing step,
// so a null context is not passed on to the setup calls.
Bytes opensslHkdf(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(length);
  size_t outLength = length;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(ctx, out.data(), &outLength) > 0;
  // Freed before the throw below, so the error path does not leak the context; the call accepts
  // null.
  EVP_PKEY_CTX_free(ctx);
  if (!ok || outLength != length) throw std::runtime_error("OpenSSL HKDF failed");
  return out;
}

Bytes opensslHmac(ByteView key, ByteView data) {
  // An HMAC-SHA-256 value is 32 bytes, so the buffer is filled completely.
  Bytes out(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// Builds one format byte and three 4-byte counters, 13 bytes in all, then pads to length. The
// padding depends on its position (byte 13 is 91, byte 37 is 259 mod 256 = 3), so a field cut at
// the wrong offset shows up in comparisons.
Bytes headerBytes(uint32_t epoch, uint32_t n, uint32_t pn, size_t length, uint8_t format = 1) {
  Bytes out{format};
  putU32(out, epoch);
  putU32(out, n);
  putU32(out, pn);
  for (size_t i = out.size(); i < length; ++i) out.push_back(static_cast<uint8_t>(i * 7));
  return out;
}

// Returns the message of the FormatError, or a marker text that matches no expected message when
// nothing is thrown. Other exception types pass through and fail the test.
template <typename F>
std::string formatErrorOf(F&& f) {
  try {
    f();
  } catch (const FormatError& e) {
    return e.what();
  }
  return "<no FormatError>";
}

// The two valid lengths are 13 + 1184 = 1197 for epoch 0 and 1197 + 1088 = 2285 for later epochs,
// which add a ciphertext. Three errors are told apart: a bad format byte or total length, a
// counter with its top bit set, and fields that are valid alone but do not fit together. The
// number 2^31 - 1 falls in the last group: pq::counter accepts it, yet a header may carry at most
// 2^31 - 2.
TEST(PqHeader, ParseTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {"epoch 0, 1197 bytes", headerBytes(0, 0, 0, 1197), nullptr},
      {"epoch 0 with pn 1", headerBytes(0, 0, 1, 1197), "Invalid PQ header length/counter"},
      {"epoch 0 with 2285 bytes", headerBytes(0, 0, 0, 2285), "Invalid PQ header length/counter"},
      {"epoch 1 with 1197 bytes", headerBytes(1, 0, 0, 1197), "Invalid PQ header length/counter"},
      {"epoch 1, 2285 bytes", headerBytes(1, 5, 3, 2285), nullptr},
      {"format byte 0x02", headerBytes(0, 0, 0, 1197, 0x02), "Invalid PQ header"},
      {"1196 bytes", headerBytes(0, 0, 0, 1196), "Invalid PQ header"},
      {"2286 bytes", headerBytes(1, 0, 0, 2286), "Invalid PQ header"},
      {"empty", Bytes{}, "Invalid PQ header"},
      {"n = 2^31 - 2", headerBytes(0, 2147483646u, 0, 1197), nullptr},
      {"n = 2^31 - 1", headerBytes(0, 2147483647u, 0, 1197), "Invalid PQ header length/counter"},
      {"epoch 0x80000000", headerBytes(0x80000000u, 0, 0, 2285), "Invalid counter"},
      {"n 0x80000000", headerBytes(1, 0x80000000u, 0, 2285), "Invalid counter"},
      {"pn 0xffffffff", headerBytes(1, 0, 0xffffffffu, 2285), "Invalid counter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      EXPECT_EQ(formatErrorOf([&] { pq::Header::parse(c.bytes); }), c.error);
      // inspectHeader must refuse the same bytes with the same message as the parser.
      EXPECT_EQ(formatErrorOf([&] { PqRatchet::inspectHeader(c.bytes); }), c.error);
    } else {
      pq::Header h = pq::Header::parse(c.bytes);
      EXPECT_EQ(h.encode(), c.bytes);
      EXPECT_EQ(h.ciphertext.has_value(), h.epoch > 0);
    }
  }
}

TEST(PqHeader, FieldsAndEpochComparison) {
  Bytes raw = headerBytes(3, 17, 4, 2285);
  pq::Header h = pq::Header::parse(raw);
  EXPECT_EQ(h.epoch, 3u);
  EXPECT_EQ(h.n, 17u);
  EXPECT_EQ(h.pn, 4u);
  EXPECT_EQ(h.publicKey, Bytes(raw.begin() + 13, raw.begin() + 1197));
  EXPECT_EQ(*h.ciphertext, Bytes(raw.begin() + 1197, raw.end()));

  // withNumber returns a changed copy and leaves h at 17. Since n differs between messages of one
  // epoch, sameEpoch ignores it, but a change to pn, the ciphertext or the public key makes the
  // epochs differ.
  pq::Header other = h.withNumber(99);
  EXPECT_EQ(other.n, 99u);
  EXPECT_EQ(h.n, 17u);
  EXPECT_TRUE(h.sameEpoch(other));

  pq::Header changedPn = h;
  changedPn.pn = 5;
  EXPECT_FALSE(h.sameEpoch(changedPn));
  pq::Header changedCt = h;
  changedCt.ciphertext->back() ^= 1;
  EXPECT_FALSE(h.sameEpoch(changedCt));
  pq::Header changedKey = h;
  changedKey.publicKey[0] ^= 1;
  EXPECT_FALSE(h.sameEpoch(changedKey));
}

TEST(PqHelpers, CountersAndSizedCopies) {
  EXPECT_EQ(pq::counter(0), 0u);
  EXPECT_EQ(pq::counter(2147483647), 2147483647u);
  EXPECT_EQ(formatErrorOf([] { pq::counter(-1); }), "Invalid counter");
  EXPECT_EQ(formatErrorOf([] { pq::counter(2147483648); }), "Invalid counter");
  Bytes out;
  // The most significant byte comes first.
  pq::appendU32(out, 0x01020304);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));

  EXPECT_EQ(copySized(filled(32, 7), 32), filled(32, 7));
  EXPECT_EQ(formatErrorOf([] { copySized(filled(31, 7), 32); }), "Invalid key/material length");
  // One part is wrong by a single byte while the other has its proper size: 1183 instead of 1184
  // here, and 33 instead of 32 for the shared secret below.
  EXPECT_EQ(formatErrorOf([] { PqKemKeyPair(filled(1183, 1), filled(2400, 2)); }),
            "Invalid key/material length");
  EXPECT_EQ(formatErrorOf([] { PqEncapsulation(filled(1088, 1), filled(33, 2)); }),
            "Invalid key/material length");
}

TEST(PqHelpers, KeyRecordsHandOutCopiesAndWipeOnDispose) {
  PqKemKeyPair pair(filled(1184, 1), filled(2400, 2));
  Bytes secret = pair.secretKey();
  secret[0] = 9;
  EXPECT_EQ(pair.secretKey(), filled(2400, 2));
  pair.dispose();
  // Disposal overwrites the secret with zeros but keeps its length, and the public part stays
  // readable.
  EXPECT_EQ(pair.secretKey(), filled(2400, 0));
  EXPECT_EQ(pair.publicKey(), filled(1184, 1));

  PqEncapsulation enc(filled(1088, 3), filled(32, 4));
  enc.dispose();
  EXPECT_EQ(enc.sharedSecret(), filled(32, 0));
  EXPECT_EQ(enc.ciphertext(), filled(1088, 3));
}

TEST(PqAssociatedData, LayoutAndLimits) {
  const Bytes context = filled(32, 0xc0);
  const Bytes header = headerBytes(0, 0, 0, 1197);
  // The output is the label, the 32-byte context, then three parts each preceded by its length:
  // "classic" (7), the header (1197) and "app" (3). The application data is the first argument but
  // comes last in the bytes.
  Bytes ad = PqRatchet::associatedData(toBytes("app"), toBytes("classic"), context, header);
  Bytes expected = concat({labels::bytes(labels::kPqAssociatedDataLabel), context});
  putU32(expected, 7);
  append(expected, toBytes("classic"));
  putU32(expected, 1197);
  append(expected, header);
  putU32(expected, 3);
  append(expected, toBytes("app"));
  EXPECT_EQ(ad, expected);

  // Both inputs sit exactly at their limits, 65536 and 4096 bytes. The next two checks exceed one
  // limit by a single byte and keep the other at its maximum, so each limit is shown to hold on
  // its own.
  EXPECT_NO_THROW(PqRatchet::associatedData(filled(65536, 1), filled(4096, 2), context, header));
  EXPECT_EQ(formatErrorOf([&] {
              PqRatchet::associatedData(filled(65537, 1), filled(4096, 2), context, header);
            }),
            "Associated data limit exceeded");
  EXPECT_EQ(formatErrorOf([&] {
              PqRatchet::associatedData(filled(65536, 1), filled(4097, 2), context, header);
            }),
            "Associated data limit exceeded");
  EXPECT_EQ(formatErrorOf([&] { PqRatchet::associatedData({}, {}, filled(31, 0), header); }),
            "Invalid key/material length");
  EXPECT_EQ(formatErrorOf(
                [&] { PqRatchet::associatedData({}, {}, context, headerBytes(0, 0, 0, 1197, 2)); }),
            "Invalid PQ header");
}

TEST(PqDerivation, HybridMessageKeyIsHkdfOfBothKeys) {
  const Bytes classical = filled(32, 1), context = filled(32, 2), pqKey = filled(32, 3);
  // The classical key is the input key material and the post-quantum key is the salt; swapping
  // them would give another result.
  Bytes expected = opensslHkdf(classical, pqKey,
                               concat({labels::bytes(labels::kPqMessageKeyLabel), context}), 32);
  EXPECT_EQ(PqRatchet::hybridMessageKey(classical, context, pqKey), expected);
  // Each pass shortens one of the three inputs to 31 bytes, so every length check is reached
  // separately.
  for (int which = 0; which < 3; ++which) {
    Bytes in[3] = {classical, context, pqKey};
    in[which].pop_back();
    EXPECT_EQ(formatErrorOf([&] { PqRatchet::hybridMessageKey(in[0], in[1], in[2]); }),
              "Invalid key/material length");
  }
}

// The initial chain and the first epoch follow the derivations step by step.
TEST(PqDerivation, InitialChainAndFirstEpochMatchIndependentComputation) {
  auto kem = std::make_shared<FakeKem>();
  const Bytes secret = filled(32, 0x11), context = filled(32, 0x22);
  PqRatchet alice = PqRatchet::initialize(context, true, kem, secret);
  PqRatchet bob = PqRatchet::initialize(context, false, kem, secret);

  // One 64-byte output is split in two: the first half is the root, the second the starting chain
  // key. The salt is 32 zero bytes, and the context enters through the info.
  const Bytes okm = opensslHkdf(secret, filled(32, 0),
                                concat({labels::bytes(labels::kPqInitLabel), context}), 64);
  const Bytes root0(okm.begin(), okm.begin() + 32);
  const Bytes chain0(okm.begin() + 32, okm.end());
  // HMAC of the chain key over 0x01 gives a message key, and over 0x02 the next chain key. The
  // second message therefore uses HMAC(HMAC(chain0, 0x02), 0x01).
  const Bytes one{0x01}, two{0x02};

  OrderedJson aliceState = alice.exportState();
  EXPECT_EQ(aliceState["root"], base64Encode(root0));
  // Alice's key pair is read before she receives anything, because Bob's reply is encapsulated to
  // this public key and the secret is needed to recompute the shared secret.
  const Bytes alicePublic = base64Decode(aliceState["localPublic"].get<std::string>());
  const Bytes aliceSecret = base64Decode(aliceState["localSecret"].get<std::string>());

  auto m0 = test::sendOne(alice);
  auto m1 = test::sendOne(alice);
  EXPECT_EQ(m0.key, opensslHmac(chain0, one));
  EXPECT_EQ(m1.key, opensslHmac(opensslHmac(chain0, two), one));
  EXPECT_EQ(m0.header.size(), 1197u);
  // Bob has to open a message before he may send, since a responder without one is refused.
  EXPECT_EQ(test::receiveOne(bob, m0.header), m0.key);

  auto reply = test::sendOne(bob);
  pq::Header h = test::headerOf(reply.header);
  // ASSERT, because only an epoch above 0 carries the ciphertext dereferenced below.
  ASSERT_EQ(h.epoch, 1u);
  EXPECT_EQ(h.pn, 0u);
  EXPECT_EQ(reply.header.size(), 2285u);
  // A new FakeKem gives the same answer as the shared one, as decapsulation hashes only the start
  // of its two arguments.
  const Bytes shared = FakeKem().decapsulate(*h.ciphertext, aliceSecret);
  // The header enters with its number set to 0, so the transcript does not depend on which message
  // of the epoch is at hand.
  const Bytes transcript = test::sha256Of(concat(
      {labels::bytes(labels::kPqTranscriptLabel), context, alicePublic, h.withNumber(0).encode()}));
  // The old root is the salt, which ties the new epoch to the one before it. The 64 bytes split as
  // before: new root first, then the chain key that yields the reply's key.
  const Bytes okm1 = opensslHkdf(
      shared, root0, concat({labels::bytes(labels::kPqEpochLabel), context, transcript}), 64);
  EXPECT_EQ(reply.key, opensslHmac(Bytes(okm1.begin() + 32, okm1.end()), one));
  EXPECT_EQ(bob.exportState()["root"], base64Encode(Bytes(okm1.begin(), okm1.begin() + 32)));
  // Alice reaches the same key from the other side, by decapsulating instead of encapsulating.
  EXPECT_EQ(test::receiveOne(alice, reply.header), reply.key);
}

}  // namespace
}  // namespace varnel
