#include "crypto/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <limits>

#include "core/errors.h"
#include "core/log_service.h"

namespace varnel {
namespace {

constexpr int64_t kDay = 86'400'000'000;
constexpr int64_t kNow = 1'700'000'000'123'456;

Bytes key(uint8_t v, size_t n = 32) { return Bytes(n, v); }

class SessionStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kNow);

  SessionState full() {
    SessionState s;
    s.skippedMessageKeys = SkippedMessageKeyStore(clock);
    s.rootKey = key(1);
    s.sendingChain = ChainKey{key(2), 7};
    s.receivingChain = ChainKey{key(3), 4};
    s.dhSendPrivate = key(4);
    s.dhSendPublic = key(5);
    s.dhReceivePublic = key(6);
    s.previousMessageNumber = 3;
    s.skippedMessageKeys.put(key(6), 1, key(7), kNow - kDay);
    s.skippedMessageKeys.put(key(6), 2, key(8), kNow - 5);
    s.x3dhEphemeralPublic = key(9);
    s.kemCiphertext = key(10, 1088);
    s.usedOneTimePreKeyId = 42;
    s.isPostQuantum = true;
    s.remotePqPublicKey = "cHE=";
    s.remoteIdentityPublicKey = key(11);
    s.localIdentityPublicKey = key(12);
    s.sessionBindingKey = key(13);
    return s;
  }

  SessionState minimal() {
    SessionState s;
    s.skippedMessageKeys = SkippedMessageKeyStore(clock);
    s.rootKey = key(1);
    s.dhSendPrivate = key(4);
    s.dhSendPublic = key(5);
    s.remoteIdentityPublicKey = key(11);
    s.localIdentityPublicKey = key(12);
    return s;
  }
};

TEST_F(SessionStateTest, JsonRoundTripKeepsEveryField) {
  const SessionState s = full();
  const OrderedJson j = s.toJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "version", "rootKey", "sendingChain", "receivingChain", "dhSendPrivate",
                      "dhSendPublic", "dhReceivePublic", "previousMessageNumber",
                      "skippedMessageKeys", "x3dhEphemeralPublic", "kemCiphertext",
                      "isPostQuantum", "remotePqPublicKey", "usedOneTimePreKeyId",
                      "remoteIdentityPublicKey", "localIdentityPublicKey", "sessionBindingKey"}));
  EXPECT_EQ(j["version"], 5);
  EXPECT_EQ(j["sendingChain"].dump(), R"({"key":")" + base64Encode(key(2)) +
                                          R"(","messageNumber":7})");
  EXPECT_EQ(j["skippedMessageKeys"][1].dump(),
            R"({"senderDhPublic":")" + base64Encode(key(6)) + R"(","messageNumber":2,)" +
                R"("messageKey":")" + base64Encode(key(8)) +
                R"(","storedAt":"2023-11-14T22:13:20.123451Z"})");

  const SessionState back = SessionState::fromJson(j, clock);
  EXPECT_EQ(back, s);
  // And through text, as it is stored.
  EXPECT_EQ(SessionState::fromJson(OrderedJson::parse(j.dump()), clock), s);
  EXPECT_EQ(*SessionState::tryFromJson(j, clock), s);
}

TEST_F(SessionStateTest, AbsentOptionalsAreLeftOutButPqKeyIsNull) {
  const OrderedJson j = minimal().toJson();
  for (const char* absent : {"dhReceivePublic", "x3dhEphemeralPublic", "kemCiphertext",
                             "usedOneTimePreKeyId", "sessionBindingKey"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }
  ASSERT_TRUE(j.contains("remotePqPublicKey"));
  EXPECT_TRUE(j["remotePqPublicKey"].is_null());
  EXPECT_EQ(SessionState::fromJson(j, clock), minimal());
}

TEST_F(SessionStateTest, ReaderDefaultsAndVersion) {
  OrderedJson j = minimal().toJson();
  j.erase("previousMessageNumber");
  j.erase("skippedMessageKeys");
  j["isPostQuantum"] = nullptr;
  j["sendingChain"].erase("messageNumber");
  j["receivingChain"]["messageNumber"] = nullptr;
  j["version"] = 99;  // fromJson does not look at it
  const SessionState s = SessionState::fromJson(j, clock);
  EXPECT_EQ(s.version, 5);
  EXPECT_EQ(s.previousMessageNumber, 0);
  EXPECT_EQ(s.skippedMessageKeys.count(), 0u);
  EXPECT_FALSE(s.isPostQuantum);
  EXPECT_EQ(s.sendingChain.messageNumber, 0);
  EXPECT_EQ(s.receivingChain.messageNumber, 0);
}

TEST_F(SessionStateTest, RoundTripDropsExpiredAndFutureSkippedKeys) {
  SessionState s = minimal();
  s.skippedMessageKeys.put(key(6), 0, key(20), kNow - 7 * kDay);      // exactly 7 days: kept
  s.skippedMessageKeys.put(key(6), 1, key(21), kNow - 7 * kDay - 1);  // expired
  s.skippedMessageKeys.put(key(6), 2, key(22), kNow + 1);             // in the future
  s.skippedMessageKeys.put(key(6), 3, key(23), kNow);
  OrderedJson j = s.toJson();
  j["skippedMessageKeys"].push_back({{"senderDhPublic", base64Encode(key(6))},
                                     {"messageNumber", 4},
                                     {"messageKey", base64Encode(key(24))}});  // no time
  j["skippedMessageKeys"].push_back({{"senderDhPublic", base64Encode(key(6))},
                                     {"messageNumber", 5},
                                     {"messageKey", base64Encode(key(25))},
                                     {"storedAt", "yesterday"}});
  SessionState back = SessionState::fromJson(j, clock);
  ASSERT_EQ(back.skippedMessageKeys.count(), 2u);
  EXPECT_EQ(back.skippedMessageKeys.take(key(6), 0), key(20));
  EXPECT_EQ(back.skippedMessageKeys.take(key(6), 3), key(23));
}

// Each damaged stored form is dropped with its own warning, and never with the bytes it held.
TEST_F(SessionStateTest, TryFromJsonRefusesEachDamagedForm) {
  const std::string suffix = " – Session wird verworfen";
  const std::string secretText = "c2VjcmV0LWtleS1tYXRlcmlhbA!";
  struct Case {
    const char* name;
    std::function<void(OrderedJson&)> damage;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"version 4", [](OrderedJson& j) { j["version"] = 4; },
       "Version-Mismatch (stored=4, current=5) – Session wird verworfen (Clean-Slate für "
       "Re-Establish)"},
      {"version absent", [](OrderedJson& j) { j.erase("version"); },
       "Version-Mismatch (stored=0, current=5) – Session wird verworfen (Clean-Slate für "
       "Re-Establish)"},
      {"version text", [](OrderedJson& j) { j["version"] = "5"; },
       "Exception beim Parsen: TypeError: \"version\" is not an integer" + suffix},
      {"two missing",
       [](OrderedJson& j) {
         j.erase("localIdentityPublicKey");
         j.erase("dhSendPublic");
       },
       "Pflichtfelder fehlen: dhSendPublic, localIdentityPublicKey" + suffix},
      {"null root", [](OrderedJson& j) { j["rootKey"] = nullptr; },
       "Pflichtfelder fehlen: rootKey" + suffix},
      {"root not text", [](OrderedJson& j) { j["rootKey"] = 12; },
       "rootKey ist kein String (number)" + suffix},
      {"sending chain list", [](OrderedJson& j) { j["sendingChain"] = OrderedJson::array(); },
       "sendingChain ist kein Map (array)" + suffix},
      {"receiving chain text", [](OrderedJson& j) { j["receivingChain"] = "x"; },
       "receivingChain ist kein Map (string)" + suffix},
      {"damaged key", [&](OrderedJson& j) { j["dhSendPrivate"] = secretText; },
       "Exception beim Parsen: FormatException: Invalid base64 data" + suffix},
      {"damaged root", [&](OrderedJson& j) { j["rootKey"] = secretText; },
       "Exception beim Parsen: FormatException: Invalid base64 data" + suffix},
      {"damaged chain key", [&](OrderedJson& j) { j["sendingChain"]["key"] = secretText; },
       "Exception beim Parsen: FormatException: Invalid base64 data" + suffix},
      {"chain without key", [](OrderedJson& j) { j["receivingChain"].erase("key"); },
       "Exception beim Parsen: TypeError: \"key\" is not a string" + suffix},
      {"skipped not a list", [](OrderedJson& j) { j["skippedMessageKeys"] = 3; },
       "Exception beim Parsen: TypeError: skippedMessageKeys is not a list" + suffix},
      {"skipped entry not a map",
       [](OrderedJson& j) { j["skippedMessageKeys"] = OrderedJson::array({1}); },
       "Exception beim Parsen: TypeError: skipped message key entry is not a JSON object" +
           suffix},
      {"flag not bool", [](OrderedJson& j) { j["isPostQuantum"] = "yes"; },
       "Exception beim Parsen: TypeError: \"isPostQuantum\" is not a bool" + suffix},
      {"pre-key id text", [](OrderedJson& j) { j["usedOneTimePreKeyId"] = "7"; },
       "Exception beim Parsen: TypeError: \"usedOneTimePreKeyId\" is not an integer" + suffix},
      {"pq key number", [](OrderedJson& j) { j["remotePqPublicKey"] = 1; },
       "Exception beim Parsen: TypeError: \"remotePqPublicKey\" is not a string" + suffix},
      {"not a map", [](OrderedJson& j) { j = OrderedJson::array(); },
       "Exception beim Parsen: TypeError: session state is not a JSON object" + suffix},
  };
  for (const auto& c : cases) {
    OrderedJson j = full().toJson();
    c.damage(j);
    // The strict reader ignores "version"; everything else it refuses as well.
    if (std::string(c.name).rfind("version", 0) != 0) {
      EXPECT_THROW(SessionState::fromJson(j, clock), std::exception) << c.name;
    }
    LogService::instance().clear();
    EXPECT_EQ(SessionState::tryFromJson(j, clock), std::nullopt) << c.name;
    const auto logs = LogService::instance().logs();
    ASSERT_EQ(logs.size(), 1u) << c.name;
    EXPECT_EQ(logs[0].level, LogLevel::warning);
    EXPECT_EQ(logs[0].message, "SessionState.tryFromJson: " + c.warning) << c.name;
    EXPECT_EQ(logs[0].message.find("c2VjcmV0"), std::string::npos) << c.name;
  }
}

// Counters of a stored state are refused when no real session could have reached them: the
// headers carry message numbers in 32 bits. Both readers refuse, each with its own text.
TEST_F(SessionStateTest, ExtremeCountersAreRefused) {
  const int64_t kMax = 4'294'967'295;  // the largest number a header carries
  using Place = std::function<void(OrderedJson&, const OrderedJson&)>;
  const struct {
    const char* key;
    Place place;
  } places[] = {
      {"messageNumber",
       [](OrderedJson& j, const OrderedJson& v) { j["sendingChain"]["messageNumber"] = v; }},
      {"messageNumber",
       [](OrderedJson& j, const OrderedJson& v) { j["receivingChain"]["messageNumber"] = v; }},
      {"previousMessageNumber",
       [](OrderedJson& j, const OrderedJson& v) { j["previousMessageNumber"] = v; }},
      {"messageNumber",
       [](OrderedJson& j, const OrderedJson& v) {
         j["skippedMessageKeys"][1]["messageNumber"] = v;
       }},
  };
  const OrderedJson refused[] = {
      OrderedJson(-1),
      OrderedJson(kMax + 1),
      OrderedJson(std::numeric_limits<int64_t>::max()),
      OrderedJson(std::numeric_limits<int64_t>::max() - 1),
      OrderedJson(std::numeric_limits<int64_t>::min()),
      OrderedJson(std::numeric_limits<uint64_t>::max()),  // would read back as -1
      OrderedJson(uint64_t{1} << 63),
  };
  for (size_t p = 0; p < std::size(places); ++p) {
    for (const OrderedJson& value : refused) {
      const std::string name = "place " + std::to_string(p) + " value " + value.dump();
      OrderedJson j = full().toJson();
      places[p].place(j, value);
      const std::string text = std::string("\"") + places[p].key + "\" is out of range";
      try {
        SessionState::fromJson(j, clock);
        ADD_FAILURE() << name;
      } catch (const FormatError& e) {
        EXPECT_EQ(e.what(), text) << name;
      }
      LogService::instance().clear();
      EXPECT_EQ(SessionState::tryFromJson(j, clock), std::nullopt) << name;
      const auto logs = LogService::instance().logs();
      ASSERT_EQ(logs.size(), 1u) << name;
      EXPECT_EQ(logs[0].message,
                "SessionState.tryFromJson: Exception beim Parsen: FormatException: " + text +
                    " – Session wird verworfen")
          << name;
    }
    // The bounds themselves are valid.
    for (int64_t edge : {int64_t{0}, kMax}) {
      OrderedJson j = full().toJson();
      places[p].place(j, edge);
      EXPECT_NO_THROW(SessionState::fromJson(j, clock)) << "place " << p << " value " << edge;
    }
  }
}

TEST(SkippedMessageKeyStoreTest, EvictsOldestAtTheLimitAndKeepsFirstKeyOfAnId) {
  auto clock = std::make_shared<FakeClock>(kNow);
  SkippedMessageKeyStore store(clock);
  for (int i = 0; i < 1000; ++i) store.put(key(1), i, key(static_cast<uint8_t>(i)));
  store.put(key(1), 5, key(0xEE));  // existing id: neither replaced nor moved
  EXPECT_EQ(store.count(), 1000u);
  store.put(key(2), 0, key(0xFF));  // the 1,001st evicts the first inserted
  EXPECT_EQ(store.count(), 1000u);
  EXPECT_EQ(store.take(key(1), 0), std::nullopt);
  EXPECT_EQ(store.toJson()[0]["messageNumber"], 1);
  EXPECT_EQ(store.take(key(1), 5), key(5));
  EXPECT_EQ(store.take(key(1), 5), std::nullopt);  // taken once
  EXPECT_EQ(store.take(key(2), 0), key(0xFF));
  EXPECT_EQ(store.count(), 998u);
}

TEST(SkippedMessageKeyStoreTest, AgeLimitIsInclusiveAndNegativeAgeExpires) {
  auto clock = std::make_shared<FakeClock>(kNow);
  SkippedMessageKeyStore store(clock);
  store.put(key(1), 0, key(10), kNow - 7 * kDay);
  store.put(key(1), 1, key(11), kNow - 7 * kDay - 1);
  store.put(key(1), 2, key(12), kNow + 1);
  store.put(key(1), 3, key(13));  // now
  EXPECT_EQ(store.take(key(1), 0), key(10));
  EXPECT_EQ(store.take(key(1), 1), std::nullopt);
  EXPECT_EQ(store.take(key(1), 2), std::nullopt);
  EXPECT_EQ(store.count(), 1u);  // expired entries went with their take
  clock->advanceMicros(7 * kDay + 1);
  EXPECT_EQ(store.take(key(1), 3), std::nullopt);
  EXPECT_EQ(store.count(), 0u);
}

TEST(SkippedMessageKeyStoreTest, ReaderTakesAnyZoneAndKeepsOrder) {
  auto clock = std::make_shared<FakeClock>(kNow);
  OrderedJson list = OrderedJson::array();
  const int64_t twoHoursAgo = kNow - 2 * 3'600'000'000LL;
  SkippedMessageKeyStore ref(clock);
  ref.put(key(1), 9, key(2), twoHoursAgo);
  OrderedJson entry = ref.toJson()[0];
  list.push_back(entry);
  // The same instant written with an offset.
  OrderedJson offset = entry;
  offset["messageNumber"] = 10;
  offset["storedAt"] = "2023-11-14T22:13:20.123456+02:00";
  list.push_back(offset);
  SkippedMessageKeyStore store = SkippedMessageKeyStore::fromJson(list, clock);
  ASSERT_EQ(store.count(), 2u);
  EXPECT_EQ(store.toJson()[1]["storedAt"], "2023-11-14T20:13:20.123456Z");
  EXPECT_EQ(store.toJson()[0]["messageNumber"], 9);
}

}  // namespace
}  // namespace varnel
