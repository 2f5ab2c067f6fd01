// Device linking. The first byte picks what the rest is:
//   0  a device-link code as typed or scanned (checked, normalised, formatted)
//   1  "nonce\nciphertext" of a sealed bundle, opened with the fuzz link key
//   2  the plaintext of a bundle, sealed here with the fuzz link key and opened again, so the
//      text and JSON checks behind the seal are reached
//   3  an answer from the old device (X25519 key | ML-KEM ciphertext) for a fresh offer
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/encoding.h"
#include "crypto/device_link.h"
#include "crypto/sodium_provider.h"
#include "fuzz/fuzz_keys.h"
#include "fuzz/fuzz_support.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  SodiumProvider* sodium = &fuzz::sodium();
  const std::string_view rest = fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzz::refusalsAllowed([&] {
        const std::string code = DeviceLinkCode::normalize(rest);
        if (DeviceLinkCode::isValid(code)) {
          if (DeviceLinkCode::serverId(code).size() != DeviceLinkCode::kServerIdLength)
            std::abort();
          if (DeviceLinkCode::normalize(DeviceLinkCode::format(code)) != code) std::abort();
        }
        (void)DeviceLinkCode::isValid(rest);
      });
      break;
    case 1: {
      const size_t cut = rest.find('\n');
      const std::string_view nonce = rest.substr(0, cut);
      const std::string_view sealed = cut == std::string_view::npos ? "" : rest.substr(cut + 1);
      (void)DeviceLinkCrypto::decryptBundle(sealed, fuzz::linkKey(), nonce, *sodium);
      break;
    }
    case 2: {
      const Bytes nonce(24, 0x4E);
      const Bytes box = sodium->secretBoxEncrypt(ByteView(data + 1, size - 1), nonce,
                                                 fuzz::linkKey());
      const auto map = DeviceLinkCrypto::decryptBundle(base64Encode(box), fuzz::linkKey(),
                                                       base64Encode(nonce), *sodium);
      if (map) {
        // Whatever opens seals again and opens to the same map.
        const auto [n, c] = DeviceLinkCrypto::encryptBundle(*map, fuzz::linkKey(), *sodium);
        if (DeviceLinkCrypto::decryptBundle(c, fuzz::linkKey(), n, *sodium) != map) std::abort();
      }
      break;
    }
    default:
      fuzz::refusalsAllowed([&] {
        DeviceLinkOffer offer = DeviceLinkOffer::create(*sodium);
        const std::string nonce = base64Encode(Bytes(24, 1));
        (void)offer.openAnswer(ByteView(data + 1, size - 1), nonce, "AAAA", "u-1", *sodium);
        if (offer.hasSecrets()) std::abort();
      });
      break;
  }
  return 0;
}
