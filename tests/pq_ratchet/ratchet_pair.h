#pragma once
// The fixture base of the ratchet tests: both sides of one session over the fake KEM, started
// from the same handshake secret and context and sharing one clock and one KEM.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "core/clock.h"
#include "kem_fakes.h"

namespace varnel::test {

class PqRatchetPairTest : public ::testing::Test {
 protected:
  // secret and context are 32 bytes of secretByte and contextByte.
  PqRatchetPairTest(uint8_t secretByte, uint8_t contextByte, std::shared_ptr<FakeClock> clock)
      : secret(32, secretByte),
        context(32, contextByte),
        clock(std::move(clock)),
        kem(std::make_shared<FakeKem>()),
        alice(PqRatchet::initialize(context, true, kem, secret, this->clock)),
        bob(PqRatchet::initialize(context, false, kem, secret, this->clock)) {}

  const Bytes secret;
  const Bytes context;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<FakeKem> kem;
  PqRatchet alice;
  PqRatchet bob;
};

}  // namespace varnel::test
