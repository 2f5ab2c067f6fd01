// The call API's typed results: records keep the status, errors keep message, status and
// details, lists take objects only and report 200.
#include "calls/call_api_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/iso_time.h"
#include "support/errors.h"

using namespace varnel;
using namespace varnel::call_api;

namespace {

OrderedJson j(const char* text) { return OrderedJson::parse(text); }

// Wraps a JSON text as a successful raw answer, the input the mapping functions take.
ApiResult<OrderedJson> ok(const char* text, int status = 200) {
  return ApiOk<OrderedJson>{j(text), status};
}

// The status varies while message and details stay fixed, so one body serves every status a test
// tries.
ApiResult<OrderedJson> refused(int status) {
  return ApiError{"Call already answered", status,
                  j(R"({"message":"Call already answered","code":"CALL_ALREADY_ANSWERED"})")};
}

}  // namespace

// A call id is one path segment whatever it holds: it cannot reach another resource.
TEST(CallApiPaths, TheCallIdIsEscaped) {
  EXPECT_EQ(call_api::callPath("c-1", "/signals"), "/api/v1/calls/c-1/signals");
  // Escaping the slash is enough here: "..%2Fturn-credentials" is a single segment, so its dots
  // can stay.
  EXPECT_EQ(call_api::callPath("../turn-credentials"), "/api/v1/calls/..%2Fturn-credentials");
  EXPECT_EQ(call_api::callPath("a?b#c", "/end"), "/api/v1/calls/a%3Fb%23c/end");
  // A bare ".." has no slash to escape, so the dots themselves must be encoded; left plain, the
  // path would resolve to /api/v1/end.
  EXPECT_EQ(call_api::callPath("..", "/end"), "/api/v1/calls/%2E%2E/end");
}

TEST(CallApiMapping, ARecordKeepsTheStatus) {
  const auto created = toCall(ok(R"({"id":"k1","chat_id":"c1"})", 201));
  ASSERT_TRUE(created.isOk());
  EXPECT_EQ(created.statusCode(), 201);
  EXPECT_EQ(created.ok()->data.id, "k1");
  // The record names no kind, so this is the default the mapping fills in.
  EXPECT_EQ(created.ok()->data.kind, "audio");

  const auto turn = toTurnCredentials(ok(R"({"urls":["turn:a"],"username":"u","password":"p"})"));
  ASSERT_TRUE(turn.isOk());
  EXPECT_EQ(turn.ok()->data.urls, std::vector<std::string>{"turn:a"});
}

TEST(CallApiMapping, ErrorsKeepMessageStatusAndDetails) {
  // Status 0 belongs in the list because failures without an HTTP answer carry it, like the
  // network error below.
  for (int status : {409, 403, 404, 500, 0}) {
    SCOPED_TRACE(status);
    const auto raw = refused(status);
    const auto call = toCall(raw);
    const auto turn = toTurnCredentials(raw);
    const auto list = toCallList(raw);
    const auto signals = toSignalList(raw);
    // The four results hold different data types but share ApiError, so one loop can check them
    // all.
    for (const ApiError* e : {call.error(), turn.error(), list.error(), signals.error()}) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->message, "Call already answered");
      EXPECT_EQ(e->statusCode, status);
      ASSERT_TRUE(e->details);
      EXPECT_EQ(e->details->value("code", ""), "CALL_ALREADY_ANSWERED");
    }
  }
  // Without a response body there are no details, and the mapping must leave them absent instead
  // of inventing an empty object.
  const ApiError local{"Network error: refused", 0, std::nullopt};
  const auto mapped = toCall(ApiResult<OrderedJson>(local));
  EXPECT_FALSE(mapped.error()->details);
}

TEST(CallApiMapping, ARecordOfWrongTypesFailsInsteadOfBecomingAnError) {
  EXPECT_EQ(test::errorOf<TypeError>([] { (void)toCall(ok(R"({"status":3})")); }),
            "\"status\" is not a string");
  EXPECT_EQ(test::errorOf<TypeError>([] { (void)toTurnCredentials(ok(R"({"urls":"x"})")); }),
            "\"urls\" is not an array");
  // One object with a wrongly typed field fails the whole list, whereas entries that are not
  // objects are skipped, as the list test below shows.
  EXPECT_EQ(test::errorOf<TypeError>([] { (void)toCallList(ok(R"({"calls":[{"kind":1}]})")); }),
            "\"kind\" is not a string");
}

// A missing or non-array "calls" counts as an empty list, not as an error. The input statuses 201
// and 203 show that the reported 200 does not come from the answer.
TEST(CallApiMapping, ListsTakeObjectsOnlyAndAlwaysReport200) {
  const struct {
    const char* json;
    int status;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({})", 200, {}},
      {R"({"calls":null})", 200, {}},
      {R"({"calls":{"id":"k1"}})", 200, {}},
      {R"({"calls":"k1"})", 200, {}},
      {R"({"calls":[]})", 201, {}},
      {R"({"calls":[{"id":"k1"},5,"k9",null,[],{"id":"k2"}]})", 203, {"k1", "k2"}},
  };
  for (const auto& c : cases) {
    const auto r = toCallList(ok(c.json, c.status));
    ASSERT_TRUE(r.isOk()) << c.json;
    EXPECT_EQ(r.statusCode(), 200) << c.json;
    std::vector<std::string> ids;
    for (const auto& call : r.ok()->data) ids.push_back(call.id);
    EXPECT_EQ(ids, c.ids) << c.json;
  }

  // The bare 1 is dropped, while {"id":4} stays although its other fields are missing: three
  // entries give two signals.
  const auto signals = toSignalList(
      ok(R"({"signals":[{"id":3,"from_user_id":"u","from_device_id":"d","ciphertext":"Y2k="},
                        1, {"id":4}]})",
         201));
  ASSERT_TRUE(signals.isOk());
  EXPECT_EQ(signals.statusCode(), 200);
  ASSERT_EQ(signals.ok()->data.size(), 2u);
  EXPECT_EQ(signals.ok()->data[0].id, 3);
  EXPECT_EQ(signals.ok()->data[0].ciphertext, "Y2k=");
  EXPECT_EQ(signals.ok()->data[1].id, 4);
  // The list is looked up under its own key, so an answer holding just "calls" yields no signals.
  EXPECT_TRUE(toSignalList(ok(R"({"calls":[]})")).ok()->data.empty());
}

// A server that ignores the limit: of a long history the newest records stay, in the server's
// order, and a flood of signals is refused with a clear error.
TEST(CallApiMapping, LongListsKeepTheNewestCallsAndRefuseAFloodOfSignals) {
  OrderedJson calls = OrderedJson::array();
  // Oldest first, with the newest one in the middle and a call without a readable time.
  for (int i = 0; i < 100'000; ++i) {
    // Record 500 gets second 200,000, later than the 99,999 of the last numbered record, so
    // picking the newest by position alone would miss it.
    const int second = i == 500 ? 200'000 : i;
    // Widening to int64_t comes before the multiplication, since 200,000 * 1,000,000 does not fit
    // in 32 bits.
    calls.push_back(OrderedJson{{"id", "k" + std::to_string(i)},
                                {"created_at", formatIso8601Utc(int64_t{second} * 1'000'000)}});
  }
  // The unreadable time stands last in the list, yet the record must lose its place to dated ones:
  // the result below ends with k99999.
  calls.push_back(OrderedJson{{"id", "undated"}, {"created_at", "yesterday"}});
  const auto listing = [](const char* key, OrderedJson list) {
    OrderedJson body = OrderedJson::object();
    body[key] = std::move(list);
    return ApiResult<OrderedJson>(ApiOk<OrderedJson>{std::move(body), 200});
  };
  const auto r = toCallList(listing("calls", calls));
  ASSERT_TRUE(r.isOk());
  ASSERT_EQ(r.ok()->data.size(), CallApiService::kMaxHistory);
  // Selection goes by time, but the output keeps the server's order. k500 stood before the others
  // kept, so it comes first, followed by the 49 records k99951 to k99999, which makes 50 in all.
  EXPECT_EQ(r.ok()->data.front().id, "k500");
  EXPECT_EQ(r.ok()->data[1].id, "k99951");
  EXPECT_EQ(r.ok()->data.back().id, "k99999");

  OrderedJson signals = OrderedJson::array();
  // The <= adds one signal more than the limit, 1001 in all, the smallest list that must be
  // refused.
  for (size_t i = 0; i <= CallApiService::kMaxSignals; ++i) {
    signals.push_back(OrderedJson{{"id", i}, {"ciphertext", "Y2k="}});
  }
  const auto flood = toSignalList(listing("signals", signals));
  ASSERT_FALSE(flood.isOk());
  EXPECT_EQ(flood.error()->message, "The server listed 1001 call signals, more than the 1000 accepted");
  // Dropping one signal leaves exactly 1000, which must pass whole: the limit itself is still
  // accepted, and signals are not trimmed as calls are.
  signals.erase(signals.begin());
  EXPECT_EQ(toSignalList(listing("signals", signals)).ok()->data.size(),
            CallApiService::kMaxSignals);
}

