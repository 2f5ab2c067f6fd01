// The ratchet over the real ML-KEM-768: epochs opened by genuine encapsulations agree on every
// key, survive export and restore, and a ciphertext tampered on the way yields other keys.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "kem_fakes.h"

namespace varnel {
namespace {

using test::receiveOne;
using test::sendOne;
using test::Sent;

TEST(PqRatchetMlKem, ConversationAcrossEpochsWithRestores) {
  auto kem = std::make_shared<test::MlKemProvider>();
  auto clock = std::make_shared<FakeClock>();
  const Bytes secret(32, 0x5e), context(32, 0xc7);
  PqRatchet alice = PqRatchet::initialize(context, true, kem, secret, clock);
  PqRatchet bob = PqRatchet::initialize(context, false, kem, secret, clock);

  for (uint32_t round = 0; round < 5; ++round) {
    PqRatchet& from = round % 2 == 0 ? alice : bob;
    PqRatchet& to = round % 2 == 0 ? bob : alice;
    std::vector<Sent> sent;
    for (int i = 0; i < 5; ++i) sent.push_back(sendOne(from));
    EXPECT_EQ(test::headerOf(sent[0].header).epoch, round);
    for (int i : {4, 0, 3, 1, 2}) {
      EXPECT_EQ(receiveOne(to, sent[i].header), sent[i].key);
    }
    alice = PqRatchet::restore(kem, alice.exportState(), clock);
    bob = PqRatchet::restore(kem, bob.exportState(), clock);
  }
}

TEST(PqRatchetMlKem, TamperedCiphertextGivesOtherKeysAndChangesNothing) {
  auto kem = std::make_shared<test::MlKemProvider>();
  auto clock = std::make_shared<FakeClock>();
  const Bytes secret(32, 0x01), context(32, 0x02);
  PqRatchet alice = PqRatchet::initialize(context, true, kem, secret, clock);
  PqRatchet bob = PqRatchet::initialize(context, false, kem, secret, clock);
  Sent a0 = sendOne(alice);
  receiveOne(bob, a0.header);
  Sent b1 = sendOne(bob);

  Bytes tampered = b1.header;
  tampered.back() ^= 0x01;  // inside the ML-KEM ciphertext
  const std::string before = alice.exportState().dump();
  // Implicit rejection yields a different secret, so the key the caller sees cannot open the
  // message; the caller's failure leaves the ratchet as it was.
  EXPECT_THROW(alice.receive(tampered,
                             [&](const Bytes& key, const Bytes&) -> int {
                               EXPECT_NE(key, b1.key);
                               throw std::runtime_error("authentication failed");
                             }),
               std::runtime_error);
  EXPECT_EQ(alice.exportState().dump(), before);
  EXPECT_EQ(receiveOne(alice, b1.header), b1.key);
}

}  // namespace
}  // namespace varnel
