// Sender-key group traffic. The first byte picks what the rest is:
//   0  a group message, opened with the one stored sender key of the fuzz group
//   1  the JSON of a sender-key distribution message
//   2  the JSON of a whole sender-key store, loaded and written again
#include <cstdint>
#include <cstdlib>

#include "crypto/sender_keys.h"
#include "crypto/sodium_provider.h"
#include "fuzz/fuzz_keys.h"
#include "fuzz/fuzz_support.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  SodiumProvider* sodium = &fuzz::sodium();
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzz::refusalsAllowed([&] {
        SenderKeyStore store(*sodium, fuzz::fixedClock());
        store.loadGroupFromJson(fuzz::kGroupId, fuzz::groupKeysJson());
        try {
          (void)store.decryptGroupMessage(fuzz::kGroupId, rest);
        } catch (const SenderKeyNotYetReceived&) {  // another sender or generation
        } catch (const SenderKeyHistoryUnavailable&) {
        }
      });
      break;
    case 1:
      fuzz::refusalsAllowed([&] {
        const auto d = SenderKeyDistributionMessage::fromJson(
            parseJson(fuzz::text(data + 1, size - 1)));
        const auto again = SenderKeyDistributionMessage::fromJson(d.toJson());
        if (again.toJson() != d.toJson()) std::abort();
        (void)d.toString();
      });
      break;
    default:
      fuzz::refusalsAllowed([&] {
        SenderKeyStore store(*sodium, fuzz::fixedClock());
        store.loadFromJson(parseJson(fuzz::text(data + 1, size - 1)));
        SenderKeyStore again(*sodium, fuzz::fixedClock());
        again.loadFromJson(store.toJson());
        if (again.toJson() != store.toJson()) std::abort();
      });
      break;
  }
  return 0;
}
