// The pre-key bundle routes over HTTPS: publication by the account itself, fetch by any signed-in
// user with each one-time pre-key handed out once, integers returned digit for digit, expiry by
// the server's clock, and hostile bodies refused without touching what was stored.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/json.h"
#include "integration/support/server_fixture.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::runTask;

namespace {

// Seven days in seconds (7 * 24 * 3600), the unit of the server clock, so it can be added to m_now
// as it stands.
constexpr int64_t kWeek = 604800;

// The size is the number of raw bytes before encoding, not the length of the text: 32 bytes become
// 44 characters. The wrong-size cases further down rely on this when they ask for 31 or 1183
// bytes.
std::string b64(size_t bytes, uint8_t fill) { return base64Encode(Bytes(bytes, fill)); }

// A one-time pre-key entry as the client uploads it; `fill` makes its key material its own.
OrderedJson entry(const OrderedJson& id, const OrderedJson& issuedAt, const OrderedJson& expiresAt,
                  uint8_t fill = 0x11) {
  // Keys are set in the order in which they must come back, since the first test compares the
  // serialized text of an offered entry with the one built here.
  OrderedJson e = OrderedJson::object();
  // The id and both times arrive as JSON values, so a caller can pass an unsigned 64-bit number or
  // a negative one without it being squeezed through one C++ integer type first.
  e["id"] = id;
  e["key"] = b64(32, fill);
  e["kem_key"] = b64(1184, fill);
  e["issued_at"] = issuedAt;
  e["expires_at"] = expiresAt;
  e["ratchet_profile"] = "messenger-pq-kem-ratchet-v1";
  e["kem_signature"] = b64(3309, fill);
  return e;
}

// The fill is raised by one for each key field, so a server that swapped two fields would be
// noticed: 0x50 gives bytes 0x50, 0x51, 0x52 and 0x53. The entries are taken by value, which
// leaves the caller's list intact for later comparison with what a fetch returns.
OrderedJson bundleBody(const std::string& deviceId, OrderedJson entries, uint8_t fill = 0x01) {
  OrderedJson body = OrderedJson::object();
  body["device_id"] = deviceId;
  body["identity_key"] = b64(32, fill);
  body["signed_pre_key"] = b64(32, static_cast<uint8_t>(fill + 1));
  body["signed_pre_key_signature"] = b64(64, static_cast<uint8_t>(fill + 2));
  body["one_time_pre_keys"] = std::move(entries);
  body["kem_pre_key"] = "one-time-v3";
  body["kem_pre_key_signature"] = "";
  body["pq_public_key"] = b64(1952, static_cast<uint8_t>(fill + 3));
  return body;
}

// Each test starts with Alice signed in on m_api and kDevice registered to her, but with no bundle
// published. Requests go through the real client and routes; the server's state is touched
// directly just to set up users and devices or to look at what was stored.
class KeyBundleRoutesTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the lines after it already use the client, server and
    // clock inherited from it.
    ServerTest::SetUp();
    m_userId = createAccountAndLogin("alice@example.org", "pa55word-alice");
    registerDevice(m_userId, kDevice);
    // A snapshot of the server's clock that does not move when a test advances that clock. Expiry
    // times built from it therefore stay fixed: m_now + 200 is reached after advancing by 200
    // seconds.
    m_now = m_clock->nowSeconds();
  }

  // Writes straight into the server's device table, with no request made. It has to run before a
  // publish for that device, which is otherwise answered with 403.
  void registerDevice(const std::string& userId, const std::string& deviceId) {
    server().state().devices.registerDevice(userId, deviceId, "Laptop", "linux",
                                            server().state().nowIso());
  }

  std::string path(const std::string& userId) const {
    return "/api/v1/users/" + userId + "/key-bundle";
  }

  ApiResult<OrderedJson> publish(const OrderedJson& body) {
    return publishAs(*m_api, m_userId, body);
  }
  // The client decides who is signed in, while userId just picks the account in the URL. Keeping
  // the two apart lets a test send Alice's request to Bob's account, or use "me" as the id.
  ApiResult<OrderedJson> publishAs(ApiService& api, const std::string& userId,
                                   const OrderedJson& body) {
    return runTask(api.post(path(userId), body));
  }

  // Consumption is the default, so a plain fetch uses up a one-time pre-key and changes what the
  // next one sees. Pass false to look without side effects.
  ApiResult<OrderedJson> fetch(const std::string& deviceId, bool consume = true) {
    return fetchAs(*m_api, m_userId, deviceId, consume);
  }
  ApiResult<OrderedJson> fetchAs(ApiService& api, const std::string& userId,
                                 const std::string& deviceId, bool consume = true) {
    QueryParams query{{"device_id", deviceId}};
    // The parameter is left out when consuming, not sent as "true", so these fetches also rely on
    // the server consuming when it is absent.
    if (!consume) query.emplace_back("consume_otpk", "false");
    return runTask(api.get(path(userId), query));
  }

  // The stored bundle as a fetch without consumption sees it.
  OrderedJson peek() {
    const auto r = fetch(kDevice, false);
    // A failed fetch yields its status code as a JSON number. Comparing that with an earlier
    // bundle then fails and shows the code, where reading the missing data would have broken the
    // test run.
    if (!r.isOk()) return OrderedJson(r.statusCode());
    return r.ok()->data;
  }

  // A further signed-in user with its own client.
  std::shared_ptr<ApiService> otherUser(const std::string& email, std::string* idOut = nullptr) {
    const std::string id = server().state().createUser(email, "pa55word-other").id;
    if (idOut) *idOut = id;
    auto api = makeApi(trustingOptions());
    // The service object is gone when this function returns, but the sign-in lasts in the client
    // it was given, which is what the caller gets back. Alice's m_api is a separate client and
    // stays signed in as her.
    AuthService auth(api);
    // ASSERT_TRUE needs a function returning void, so the failure is recorded this way and the
    // client is returned even though it is not signed in.
    if (!runTask(auth.login(email, "pa55word-other")).isOk()) ADD_FAILURE() << "login failed";
    return api;
  }

  // Needs a successful result, as it reads the data unchecked. An empty offer gives JSON null, so
  // comparing it with an expected id fails cleanly and no element is read that isn't there.
  static OrderedJson idOfOffer(const ApiResult<OrderedJson>& r) {
    const auto& list = r.ok()->data.at("one_time_pre_keys");
    return list.empty() ? OrderedJson() : list.at(0).at("id");
  }

  static constexpr const char* kDevice = "device-a";
  std::string m_userId;
  int64_t m_now = 0;
};

TEST_F(KeyBundleRoutesTest, UploadThenFetchAnswersEveryFieldWithIntegersExact) {
  // 9007199254740993 is the first positive integer a double cannot hold; a detour through floating
  // point would turn it into 9007199254740992.
  const uint64_t above53 = (uint64_t{1} << 53) + 1;
  // This one does not fit a signed 64-bit integer, and the -5 below does not fit an unsigned one,
  // so neither type alone can carry the three ids.
  const uint64_t maxU64 = std::numeric_limits<uint64_t>::max();
  // The value is 1099511627769, which also needs more than 32 bits.
  const int64_t issued = (int64_t{1} << 40) - 7;  // far in the future, so never expired
  OrderedJson entries = OrderedJson::array();
  entries.push_back(entry(above53, issued, issued + kWeek, 0x21));
  entries.push_back(entry(maxU64, m_now, m_now + kWeek, 0x22));
  entries.push_back(entry(-5, m_now, m_now + kWeek, 0x23));
  const OrderedJson body = bundleBody(kDevice, entries);

  const auto posted = publish(body);
  ASSERT_TRUE(posted.isOk()) << posted.error()->message;
  EXPECT_EQ(posted.statusCode(), 200);
  EXPECT_EQ(posted.ok()->data.value("status", ""), "ok");
  // The default of -1 makes a missing count show up as a failed comparison, since no real count
  // can be negative.
  EXPECT_EQ(posted.ok()->data.value("available_pre_keys", -1), 3);

  // Fetched by another signed-in user, as a peer would.
  auto peer = otherUser("bob@example.org");
  // Fetching without consumption leaves the three entries in place for the consuming fetches at
  // the end of the test.
  const auto got = fetchAs(*peer, m_userId, kDevice, false);
  ASSERT_TRUE(got.isOk()) << got.error()->message;
  const OrderedJson& b = got.ok()->data;
  EXPECT_EQ(b.at("user_id"), m_userId);
  EXPECT_EQ(b.at("device_id"), kDevice);
  for (const char* key : {"identity_key", "signed_pre_key", "signed_pre_key_signature",
                          "kem_pre_key", "kem_pre_key_signature", "pq_public_key"}) {
    EXPECT_EQ(b.at(key), body.at(key)) << key;
  }
  EXPECT_EQ(b.at("available_pre_keys"), 3);
  ASSERT_EQ(b.at("one_time_pre_keys").size(), 1u);
  const OrderedJson& offered = b.at("one_time_pre_keys").at(0);
  EXPECT_EQ(offered, entries[0]);
  // Digit for digit, in the upload's key order.
  EXPECT_EQ(compactJson(offered), compactJson(entries[0]));
  // Comparing the text also rules out a number that came back in another form, such as with a
  // fraction or an exponent, which a comparison by value might let through.
  EXPECT_EQ(compactJson(offered.at("id")), "9007199254740993");
  EXPECT_EQ(compactJson(offered.at("issued_at")), std::to_string(issued));

  // The other two come out as exactly, one consumption at a time.
  ASSERT_TRUE(fetch(kDevice).isOk());
  const auto second = fetch(kDevice);
  EXPECT_EQ(compactJson(second.ok()->data.at("one_time_pre_keys").at(0)), compactJson(entries[1]));
  EXPECT_EQ(compactJson(idOfOffer(second)), "18446744073709551615");
  const auto third = fetch(kDevice);
  EXPECT_EQ(compactJson(idOfOffer(third)), "-5");
}

TEST_F(KeyBundleRoutesTest, EachOneTimePreKeyIsHandedOutOnceInUploadOrder) {
  OrderedJson entries = OrderedJson::array();
  // The ids are deliberately not in numeric order: handing out by smallest id would start with 10,
  // by largest with 30 and then 20, and neither matches 30, 10, 20.
  for (int id : {30, 10, 20}) entries.push_back(entry(id, m_now, m_now + kWeek));
  ASSERT_TRUE(publish(bundleBody(kDevice, entries)).isOk());

  auto peer = otherUser("bob@example.org");
  struct Step {
    int expectedId;
    int leftAfter;
  };
  for (const Step& s : {Step{30, 2}, Step{10, 1}, Step{20, 0}}) {
    const auto r = fetchAs(*peer, m_userId, kDevice);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(idOfOffer(r), s.expectedId);
    // The count is taken after the offered key has been removed, so the first of three keys comes
    // with 2. A fetch without consumption still includes the offered key in its count.
    EXPECT_EQ(r.ok()->data.at("available_pre_keys"), s.leftAfter);
  }
  // The long-term keys stay after the last one-time pre-key is gone.
  const auto empty = fetch(kDevice);
  ASSERT_TRUE(empty.isOk());
  // The type is checked as well because a JSON null also counts as empty, and clients are to get a
  // list. A used-up bundle is still a success, unlike one that was never published, which gives
  // 404.
  EXPECT_TRUE(empty.ok()->data.at("one_time_pre_keys").is_array());
  EXPECT_TRUE(empty.ok()->data.at("one_time_pre_keys").empty());
  EXPECT_EQ(empty.ok()->data.at("available_pre_keys"), 0);
  EXPECT_FALSE(empty.ok()->data.at("identity_key").get<std::string>().empty());
}

TEST_F(KeyBundleRoutesTest, FetchWithoutConsumptionKeepsKeyAndCount) {
  OrderedJson entries = OrderedJson::array();
  for (int id : {1, 2}) entries.push_back(entry(id, m_now, m_now + kWeek));
  ASSERT_TRUE(publish(bundleBody(kDevice, entries)).isOk());

  for (int i = 0; i < 2; ++i) {
    const auto r = fetch(kDevice, false);
    EXPECT_EQ(idOfOffer(r), 1);
    EXPECT_EQ(r.ok()->data.at("available_pre_keys"), 2);
  }
  // The consuming fetch gets the same key 1 that the two earlier ones were merely shown, and the
  // one after it moves on to key 2.
  const auto consumed = fetch(kDevice, true);
  EXPECT_EQ(idOfOffer(consumed), 1);
  EXPECT_EQ(consumed.ok()->data.at("available_pre_keys"), 1);
  EXPECT_EQ(idOfOffer(fetch(kDevice, false)), 2);

  // Only "true" and "false" are understood; anything else burns nothing.
  const auto odd =
      runTask(m_api->get(path(m_userId), {{"device_id", kDevice}, {"consume_otpk", "no"}}));
  EXPECT_EQ(odd.statusCode(), 400);
  // Key 2 is the last one left here, so had the refused request consumed anything the count would
  // be 0.
  EXPECT_EQ(peek().at("available_pre_keys"), 1);
}

TEST_F(KeyBundleRoutesTest, NewUploadReplacesLongTermKeysAndAddsOneTimePreKeys) {
  OrderedJson first = OrderedJson::array();
  for (int id : {1, 2}) first.push_back(entry(id, m_now, m_now + kWeek, 0x31));
  ASSERT_TRUE(publish(bundleBody(kDevice, first, 0x01)).isOk());

  OrderedJson second = OrderedJson::array();
  second.push_back(entry(2, m_now, m_now + kWeek, 0x42));  // same id, new key material
  second.push_back(entry(3, m_now, m_now + kWeek, 0x43));
  const OrderedJson body = bundleBody(kDevice, second, 0x50);
  const auto posted = publish(body);
  ASSERT_TRUE(posted.isOk());
  // Ids 1 and 2 were held and 2 and 3 arrive; the shared id 2 counts once, giving 3 and not 4.
  EXPECT_EQ(posted.ok()->data.at("available_pre_keys"), 3);

  const OrderedJson b = peek();
  // The two kem_pre_key fields are left out because bundleBody gives them the same values in both
  // uploads, so comparing them would not show a replacement.
  for (const char* key :
       {"identity_key", "signed_pre_key", "signed_pre_key_signature", "pq_public_key"}) {
    EXPECT_EQ(b.at(key), body.at(key)) << key;
  }
  EXPECT_EQ(fetch(kDevice).ok()->data.at("one_time_pre_keys").at(0), first[0]);
  EXPECT_EQ(fetch(kDevice).ok()->data.at("one_time_pre_keys").at(0), second[0]);
  EXPECT_EQ(fetch(kDevice).ok()->data.at("one_time_pre_keys").at(0), second[1]);
  // After key 1, the new key 2 and key 3, nothing is left, so the old material under id 2 was not
  // kept beside the new.
  EXPECT_TRUE(peek().at("one_time_pre_keys").empty());
}

TEST_F(KeyBundleRoutesTest, MissingBundleUnknownDeviceOrUserIsNotFound) {
  registerDevice(m_userId, "device-without-bundle");
  // With a bundle stored for kDevice, the unknown-user case below can fail just because of the
  // user, and the removal at the end has something to take away. An empty list of one-time
  // pre-keys is a valid upload.
  ASSERT_TRUE(publish(bundleBody(kDevice, OrderedJson::array())).isOk());

  struct Case {
    std::string userId;
    std::string deviceId;
  };
  for (const Case& c : {Case{m_userId, "device-without-bundle"}, Case{m_userId, "no-such-device"},
                        Case{"no-such-user", kDevice}}) {
    const auto r = fetchAs(*m_api, c.userId, c.deviceId);
    ASSERT_FALSE(r.isOk()) << c.deviceId;
    EXPECT_EQ(r.statusCode(), 404) << c.deviceId;
    // The details are optional, so their presence is asserted before the next line reads through
    // them.
    ASSERT_TRUE(r.error()->details.has_value());
    EXPECT_TRUE(r.error()->details->at("code").is_string());
    EXPECT_FALSE(r.error()->message.empty());
  }
  EXPECT_EQ(runTask(m_api->get(path(m_userId))).statusCode(), 400);  // no device id

  // A removed device is no longer offered to peers.
  ASSERT_TRUE(runTask(m_api->del(std::string("/api/v1/users/me/devices/") + kDevice)).isOk());
  EXPECT_EQ(fetch(kDevice, false).statusCode(), 404);
}

TEST_F(KeyBundleRoutesTest, ExpiredKeysAreNeitherServedNorCounted) {
  OrderedJson entries = OrderedJson::array();
  entries.push_back(entry(1, m_now - 10, m_now + 100));
  entries.push_back(entry(2, m_now - 10, m_now + 200));
  entries.push_back(entry(3, m_now - 10, m_now + 10000));
  entries.push_back(entry(4, m_now - kWeek, m_now));  // expired on arrival: now is not before it
  const auto posted = publish(bundleBody(kDevice, entries));
  ASSERT_TRUE(posted.isOk());
  EXPECT_EQ(posted.ok()->data.at("available_pre_keys"), 3);

  // Exactly at key 2's expiry: key 1 is long gone and key 2 is gone too.
  m_clock->advanceSeconds(200);
  auto r = fetch(kDevice, false);
  EXPECT_EQ(idOfOffer(r), 3);
  EXPECT_EQ(r.ok()->data.at("available_pre_keys"), 1);

  // The advances add up: the clock is now at m_now + 10200, past key 3's expiry at m_now + 10000.
  // The bundle itself still answers, with an empty list.
  m_clock->advanceSeconds(10000);
  r = fetch(kDevice);
  EXPECT_TRUE(r.ok()->data.at("one_time_pre_keys").empty());
  EXPECT_EQ(r.ok()->data.at("available_pre_keys"), 0);
}

TEST_F(KeyBundleRoutesTest, OnlyTheAccountItselfPublishesForItsRegisteredDevices) {
  std::string bobId;
  auto bob = otherUser("bob@example.org", &bobId);
  registerDevice(bobId, "bob-device");
  // The same well-formed entries go into each upload here, so the refusals come from who is asking
  // and for which device, not from the body.
  OrderedJson entries = OrderedJson::array();
  entries.push_back(entry(1, m_now, m_now + kWeek));

  // Alice into Bob's account, with his device or hers; and Bob's device under her own account.
  EXPECT_EQ(publishAs(*m_api, bobId, bundleBody("bob-device", entries)).statusCode(), 403);
  EXPECT_EQ(publishAs(*m_api, bobId, bundleBody(kDevice, entries)).statusCode(), 403);
  EXPECT_EQ(publish(bundleBody("bob-device", entries)).statusCode(), 403);
  // The store is inspected directly because a 403 alone would not show that nothing had been
  // written before the refusal.
  EXPECT_FALSE(server().state().keyBundles.has(bobId, "bob-device"));
  EXPECT_FALSE(server().state().keyBundles.has(bobId, kDevice));
  EXPECT_FALSE(server().state().keyBundles.has(m_userId, "bob-device"));
  // A device nobody registered.
  EXPECT_EQ(publish(bundleBody("unregistered", entries)).statusCode(), 403);
  EXPECT_FALSE(server().state().keyBundles.has(m_userId, "unregistered"));
  // Without a token.
  auto anonymous = makeApi(trustingOptions());
  EXPECT_EQ(publishAs(*anonymous, m_userId, bundleBody(kDevice, entries)).statusCode(), 401);
  EXPECT_EQ(fetchAs(*anonymous, m_userId, kDevice).statusCode(), 401);

  // Bob may publish his own, through "me" as well.
  EXPECT_TRUE(publishAs(*bob, "me", bundleBody("bob-device", entries)).isOk());
  // The bundle is filed under Bob's real id, so "me" in the path was resolved to the signed-in
  // user.
  EXPECT_TRUE(server().state().keyBundles.has(bobId, "bob-device"));
}

TEST_F(KeyBundleRoutesTest, MalformedBodiesAreRefusedAndChangeNothing) {
  OrderedJson stored = OrderedJson::array();
  for (int id : {1, 2}) stored.push_back(entry(id, m_now, m_now + kWeek, 0x61));
  ASSERT_TRUE(publish(bundleBody(kDevice, stored)).isOk());
  const OrderedJson before = peek();

  using Mutation = std::function<void(OrderedJson&)>;
  // The returned lambda outlives this call, so it holds its own copy of the value. The key is a
  // plain pointer, which is fine as long as callers pass string literals.
  auto set = [](const char* key, OrderedJson v) -> Mutation {
    return [key, v](OrderedJson& b) { b[key] = v; };
  };
  auto drop = [](const char* key) -> Mutation { return [key](OrderedJson& b) { b.erase(key); }; };
  // Just the first entry is altered and the second stays valid, so these cases also show that one
  // bad entry refuses the whole upload.
  auto setInEntry = [](const char* key, OrderedJson v) -> Mutation {
    return [key, v](OrderedJson& b) { b["one_time_pre_keys"][0][key] = v; };
  };
  auto dropInEntry = [](const char* key) -> Mutation {
    return [key](OrderedJson& b) { b["one_time_pre_keys"][0].erase(key); };
  };
  struct Case {
    const char* name;
    Mutation mutate;
  };
  // Each case makes one change to a valid body. Several sit one step from an accepted size, such
  // as 1183 bytes where 1184 is right. The float 1.0e12 has no fraction but is refused all the
  // same, as times must be written as integers.
  const std::vector<Case> cases = {
      {"missing device_id", drop("device_id")},
      {"missing identity_key", drop("identity_key")},
      {"missing signed_pre_key", drop("signed_pre_key")},
      {"missing signed_pre_key_signature", drop("signed_pre_key_signature")},
      {"missing one_time_pre_keys", drop("one_time_pre_keys")},
      {"missing kem_pre_key", drop("kem_pre_key")},
      {"missing kem_pre_key_signature", drop("kem_pre_key_signature")},
      {"missing pq_public_key", drop("pq_public_key")},
      {"device_id number", set("device_id", 7)},
      {"device_id empty", set("device_id", "")},
      {"identity_key null", set("identity_key", nullptr)},
      {"identity_key number", set("identity_key", 12)},
      {"identity_key not base64", set("identity_key", "not base64 at all!!!")},
      {"identity_key 31 bytes", set("identity_key", b64(31, 1))},
      {"signed_pre_key 33 bytes", set("signed_pre_key", b64(33, 1))},
      {"signed_pre_key_signature 63 bytes", set("signed_pre_key_signature", b64(63, 1))},
      {"one_time_pre_keys object", set("one_time_pre_keys", OrderedJson::object())},
      {"one_time_pre_keys text", set("one_time_pre_keys", "[]")},
      {"entry not an object", [](OrderedJson& b) { b["one_time_pre_keys"][0] = 5; }},
      {"entry id text", setInEntry("id", "5")},
      {"entry id fraction", setInEntry("id", 1.5)},
      {"entry id too large for an integer", setInEntry("id", 1e30)},
      {"entry id boolean", setInEntry("id", true)},
      {"entry without id", dropInEntry("id")},
      {"entry issued_at text", setInEntry("issued_at", "1700000000")},
      {"entry expires_at float", setInEntry("expires_at", 1.0e12)},
      {"entry without expires_at", dropInEntry("expires_at")},
      {"entry key not base64", setInEntry("key", "****")},
      {"entry key 16 bytes", setInEntry("key", b64(16, 1))},
      {"entry kem_key wrong size", setInEntry("kem_key", b64(1183, 1))},
      {"entry kem_key number", setInEntry("kem_key", 1)},
      {"entry kem_signature not base64", setInEntry("kem_signature", "%%%%")},
      {"entry ratchet_profile too long", setInEntry("ratchet_profile", std::string(65, 'x'))},
      {"entry without ratchet_profile", dropInEntry("ratchet_profile")},
      {"repeated id in one upload",
       [](OrderedJson& b) { b["one_time_pre_keys"][1]["id"] = b["one_time_pre_keys"][0]["id"]; }},
      {"kem_pre_key number", set("kem_pre_key", 3)},
      {"kem_pre_key_signature list", set("kem_pre_key_signature", OrderedJson::array())},
      {"pq_public_key wrong size", set("pq_public_key", b64(1951, 1))},
      {"pq_public_key null", set("pq_public_key", nullptr)},
      {"201 one-time pre-keys",
       [&](OrderedJson& b) {
         OrderedJson list = OrderedJson::array();
         // Ids 1000 to 1200 are distinct and each entry is valid, so the length of the list is
         // what gets refused. Uploads of exactly 200 pass in the capacity test below.
         for (int i = 0; i < 201; ++i) list.push_back(entry(1000 + i, m_now, m_now + kWeek));
         b["one_time_pre_keys"] = list;
       }},
  };
  for (const Case& c : cases) {
    // The body is rebuilt for each case because a mutation edits it in place. Its ids and fill
    // bytes differ from the stored ones, so even a partial write would show in peek(), through
    // changed long-term keys or a count above 2.
    OrderedJson fresh = OrderedJson::array();
    for (int id : {7, 8}) fresh.push_back(entry(id, m_now, m_now + kWeek, 0x71));
    OrderedJson body = bundleBody(kDevice, fresh, 0x70);
    c.mutate(body);
    const auto r = publish(body);
    EXPECT_EQ(r.statusCode(), 400) << c.name;
    // EXPECT_EQ does not stop the test, so a body that was wrongly accepted gets here too, and it
    // has no error to read.
    if (!r.isOk()) {
      EXPECT_TRUE(r.error()->details && r.error()->details->at("code").is_string()) << c.name;
    }
    EXPECT_EQ(peek(), before) << c.name;
  }
  // A body that is no JSON object at all.
  EXPECT_EQ(runTask(m_api->post(path(m_userId), OrderedJson::array())).statusCode(), 400);
  EXPECT_EQ(peek(), before);
}

TEST_F(KeyBundleRoutesTest, DeviceHoldsAtMostTwoThousandOneTimePreKeys) {
  for (int batch = 0; batch < 10; ++batch) {
    OrderedJson entries = OrderedJson::array();
    // Ids run without gaps or repeats across batches, from 0 to 9 * 200 + 199 = 1999, so each
    // upload adds its full 200.
    for (int i = 0; i < 200; ++i) entries.push_back(entry(batch * 200 + i, m_now, m_now + kWeek));
    const auto r = publish(bundleBody(kDevice, entries));
    ASSERT_TRUE(r.isOk()) << batch;
    EXPECT_EQ(r.ok()->data.at("available_pre_keys"), (batch + 1) * 200);
  }
  const OrderedJson before = peek();

  OrderedJson oneMore = OrderedJson::array();
  oneMore.push_back(entry(5000, m_now, m_now + kWeek));
  // The different fill means that storing the long-term keys before refusing the 2001st pre-key
  // would change what peek() returns.
  const auto refused = publish(bundleBody(kDevice, oneMore, 0x09));
  EXPECT_EQ(refused.statusCode(), 400);
  EXPECT_EQ(peek(), before);

  // Replacing a held id keeps the count, so it still passes.
  OrderedJson replacement = OrderedJson::array();
  replacement.push_back(entry(0, m_now, m_now + kWeek, 0x44));
  const auto replaced = publish(bundleBody(kDevice, replacement));
  ASSERT_TRUE(replaced.isOk());
  EXPECT_EQ(replaced.ok()->data.at("available_pre_keys"), 2000);

  // Once keys expire they make room again.
  m_clock->advanceSeconds(kWeek);
  // The clock stands exactly at the expiry shared by the 2000 keys, which already counts as
  // expired. The upload adds no keys of its own, so the 0 below shows that the old ones are gone.
  const auto afterExpiry = publish(bundleBody(kDevice, OrderedJson::array()));
  ASSERT_TRUE(afterExpiry.isOk());
  EXPECT_EQ(afterExpiry.ok()->data.at("available_pre_keys"), 0);
}

}  // namespace
