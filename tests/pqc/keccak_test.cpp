/*
 * Checks the SHA-3 and SHAKE functions in layers, each resting on the one before. Fixed digests
 * and labelled vector inputs anchor the one-shot functions, which then serve as the reference for
 * the incremental sponges and the four-way sponge. A fault in the one-shot code can therefore show
 * up in later tests as well, so read the first failures first. Input lengths and split points sit
 * around the block sizes, where buffering and padding change course, and two tests also require
 * misuse to end in std::logic_error.
 */
#include "pqc/keccak.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/vectors.h"

namespace {

using varnel::test::bytesOf;
using varnel::test::hex;
using varnel::test::unhex;

// The SHA-3 functions return fixed-size arrays, while hex and the SHAKE results work with vectors;
// the copy makes them comparable.
template <size_t N>
std::vector<uint8_t> toVector(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

TEST(Keccak, KnownDigests) {
  struct Case {
    std::string input;
    std::string sha3_256;
    std::string sha3_512;
  };
  // The empty input hashes a block made of padding alone; "abc" puts data and padding in the same
  // block.
  const Case cases[] = {
      {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a",
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532",
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(hex(toVector(pqc::sha3_256(bytesOf(c.input)))), c.sha3_256);
    EXPECT_EQ(hex(toVector(pqc::sha3_512(bytesOf(c.input)))), c.sha3_512);
  }
  // The second argument is the output length in bytes, so 32 gives the 64 hex digits expected.
  EXPECT_EQ(hex(pqc::shake128({}, 32)),
            "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(hex(pqc::shake256({}, 32)),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}

// Every public input of the shared vectors is SHAKE-256 of an ASCII label, which gives long
// known outputs (64 bytes, 1000 bytes) for free.
TEST(Keccak, Shake256MatchesLabelledVectorInputs) {
  const auto kem = varnel::test::loadJson("mlkem768.json");
  // A reference into kem, which has to stay alive as long as kemCase is used. Entry 0 must be case
  // 01, because the label below names that number.
  const auto& kemCase = kem["cases"][0];
  EXPECT_EQ(hex(pqc::shake256(bytesOf("testvectors/public/ml-kem-768/case-01/seed"), 64)),
            kemCase["seed"].get<std::string>());

  const auto dsa = varnel::test::loadJson("mldsa65.json");
  // Guards against an empty pass: if no case had a 1000-byte message, the loop would compare
  // nothing and still succeed.
  bool sawLongMessage = false;
  for (const auto& c : dsa["cases"]) {
    const int id = c["id"].get<int>();
    // 1000 bytes take eight blocks of 136 (seven give 952), so these cases test repeated
    // squeezing, which the 64-byte seed above doesn't.
    if (c["msg_len"].get<int>() != 1000) continue;
    char label[64];
    // The id is padded to two digits, so 3 becomes "case-03". With two digits the label has 40
    // characters and fits the buffer with its terminator.
    std::snprintf(label, sizeof label, "testvectors/public/ml-dsa-65/case-%02d/msg", id);
    EXPECT_EQ(hex(pqc::shake256(bytesOf(label), 1000)), c["msg"].get<std::string>()) << label;
    sawLongMessage = true;
  }
  EXPECT_TRUE(sawLongMessage);
}

// Absorbing and squeezing in pieces that straddle the rate boundaries must give the one-shot
// result; this is where offset bookkeeping goes wrong.
TEST(Keccak, IncrementalMatchesOneShot) {
  std::vector<uint8_t> data(1000);
  // The values repeat only after 256 bytes, which is no multiple of a block size, so blocks that
  // are swapped or absorbed twice change the result.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  // The block sizes are 72 bytes for SHA3-512, 136 for SHA3-256 and SHAKE256, and 168 for
  // SHAKE128. Each appears with its two neighbours, to stop just short of a full block, exactly on
  // it and just past it. The 0 makes the first call an empty one.
  const std::vector<size_t> splits = {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 500};

  for (size_t split : splits) {
    SCOPED_TRACE(split);
    pqc::Sha3_256 h;
    h.absorb(std::span(data).first(split));
    h.absorb(std::span(data).subspan(split));
    EXPECT_EQ(h.digest(), pqc::sha3_256(data));

    pqc::Sha3_512 g;
    g.absorb(std::span(data).first(split));
    g.absorb(std::span(data).subspan(split));
    EXPECT_EQ(g.digest(), pqc::sha3_512(data));
  }

  // 700 bytes end inside a block for both: 4 * 168 + 28 and 5 * 136 + 20.
  const auto whole128 = pqc::shake128(data, 700);
  const auto whole256 = pqc::shake256(data, 700);
  for (size_t split : splits) {
    SCOPED_TRACE(split);
    pqc::Shake128 x;
    pqc::Shake256 y;
    // Pieces of 97 bytes meet the block boundaries at shifting offsets. Ten of them make 970, and
    // the min cuts the last one to the remaining 30.
    for (size_t i = 0; i < data.size(); i += 97) {
      auto piece = std::span(data).subspan(i, std::min<size_t>(97, data.size() - i));
      x.absorb(piece);
      y.absorb(piece);
    }
    std::vector<uint8_t> a(700), b(700);
    // Here the split divides the output, so no entry of splits may exceed 700. The second call
    // must go on at the exact byte where the first one stopped.
    x.squeeze(std::span(a).first(split));
    x.squeeze(std::span(a).subspan(split));
    y.squeeze(std::span(b).first(split));
    y.squeeze(std::span(b).subspan(split));
    EXPECT_EQ(a, whole128);
    EXPECT_EQ(b, whole256);
  }
}

// The requested length must not enter the hash, so a short output is the start of a longer one.
// 400 bytes need three SHAKE128 blocks, 33 only part of the first.
TEST(Keccak, ShakeOutputIsAPrefixStream) {
  const auto data = bytesOf("prefix");
  const auto longOut = pqc::shake128(data, 400);
  const auto shortOut = pqc::shake128(data, 33);
  EXPECT_TRUE(std::equal(shortOut.begin(), shortOut.end(), longOut.begin()));
}

TEST(Keccak, AbsorbAfterSqueezeIsRefused) {
  pqc::Shake256 x;
  x.absorb(bytesOf("a"));
  std::array<uint8_t, 8> out;
  x.squeeze(out);
  // The first squeeze has closed the input with its padding, so more input could no longer belong
  // to the same message.
  EXPECT_THROW(x.absorb(bytesOf("b")), std::logic_error);
  // Reset makes the sponge usable again. Equal output shows that neither the earlier squeeze nor
  // the refused "b" left a trace.
  x.reset();
  x.absorb(bytesOf("a"));
  std::array<uint8_t, 8> again;
  x.squeeze(again);
  EXPECT_EQ(out, again);
}

// The four-way sponge (vector or portable, whichever this run uses) against four single
// sponges, at the input lengths around a block boundary and past it.
TEST(Keccak, FourWayStreamsMatchSingleStreams) {
  for (const size_t rate : {pqc::Shake128::kRate, pqc::Shake256::kRate}) {
    // At rate - 1 the domain byte and the final padding bit share one byte; at rate the data fills
    // its block and the padding needs another. The last length, 341 or 277 bytes, spans two full
    // blocks and a rest.
    for (const size_t len : {size_t{0}, size_t{34}, size_t{66}, rate - 1, rate, rate + 1,
                             2 * rate + 5}) {
      SCOPED_TRACE("rate " + std::to_string(rate) + " length " + std::to_string(len));
      std::vector<uint8_t> in[4];
      for (int i = 0; i < 4; ++i) {
        // The term 7 * i makes the four inputs differ, so mixed-up streams are noticed; at length
        // 0 they are all the same.
        for (size_t j = 0; j < len; ++j) in[i].push_back(static_cast<uint8_t>(31 * j + 7 * i + 1));
      }
      const uint8_t* const ins[4] = {in[0].data(), in[1].data(), in[2].data(), in[3].data()};
      pqc::ShakeX4 x4(rate);
      x4.absorb(ins, len);
      std::vector<uint8_t> out[4];
      for (auto& o : out) o.resize(3 * rate);
      for (size_t b = 0; b < 3; ++b) {
        // Each call writes one whole block per stream, so the targets move on by rate bytes each
        // time.
        uint8_t* const outs[4] = {out[0].data() + b * rate, out[1].data() + b * rate,
                                  out[2].data() + b * rate, out[3].data() + b * rate};
        x4.squeezeBlock(outs);
      }
      for (int i = 0; i < 4; ++i) {
        // The four-way sponge knows just its rate, and the rate decides which single function is
        // its counterpart.
        const auto expected = rate == pqc::Shake128::kRate ? pqc::shake128(in[i], 3 * rate)
                                                           : pqc::shake256(in[i], 3 * rate);
        EXPECT_EQ(out[i], expected) << "stream " << i;
      }
    }
  }
}

// Per-sponge lengths and domain bytes: SHA3-256 and SHAKE256 streams of different lengths in
// one pass, as decapsulation uses them; lengths across a block boundary are refused.
TEST(Keccak, FourWayMixedLengthsAndDomains) {
  constexpr size_t rate = pqc::Shake256::kRate;
  // With a rate of 136 the lengths are 1184, 1120, 1088 and 1223. All hold eight full blocks and
  // differ in the rest: 96, 32, 0 and 135 bytes. That equal block count is what lets them share
  // one pass.
  const std::vector<uint8_t> a(8 * rate + 96, 0xA5), b(8 * rate + 32, 0x3C), c(8 * rate, 0x01),
      d(9 * rate - 1, 0x7E);
  const uint8_t* const ins[4] = {a.data(), b.data(), c.data(), d.data()};
  const size_t lens[4] = {a.size(), b.size(), c.size(), d.size()};
  // 0x06 is the domain byte of SHA-3 and 0x1F that of SHAKE. SHA3-256 and SHAKE256 have the same
  // rate, so this byte is all that separates them.
  const uint8_t domains[4] = {0x06, 0x1F, 0x1F, 0x06};
  pqc::ShakeX4 x(rate);
  x.absorb(ins, lens, domains);
  // Every stream gets a full block, even the SHA3-256 ones, of which just the first 32 bytes are
  // the digest.
  uint8_t out[4][rate];
  uint8_t* const outs[4] = {out[0], out[1], out[2], out[3]};
  x.squeezeBlock(outs);
  EXPECT_EQ(std::vector<uint8_t>(out[0], out[0] + 32), toVector(pqc::sha3_256(a)));
  EXPECT_EQ(std::vector<uint8_t>(out[1], out[1] + rate), pqc::shake256(b, rate));
  EXPECT_EQ(std::vector<uint8_t>(out[2], out[2] + rate), pqc::shake256(c, rate));
  EXPECT_EQ(std::vector<uint8_t>(out[3], out[3] + 32), toVector(pqc::sha3_256(d)));

  // 9 * 136 = 1224 gives the second stream nine full blocks against eight for the others. The
  // buffer b holds only 1120 bytes, so the test relies on the refusal coming before any input is
  // read.
  const size_t uneven[4] = {a.size(), 9 * rate, c.size(), d.size()};
  pqc::ShakeX4 y(rate);
  EXPECT_THROW(y.absorb(ins, uneven, domains), std::logic_error);
}

}  // namespace
