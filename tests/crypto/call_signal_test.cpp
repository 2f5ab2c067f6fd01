/*
 * Checks how call signals are read from JSON and written back: the kinds with their wire names,
 * the payload that describes one step of a call, and the outer record that carries a ciphertext
 * with its sender. Reading fills in defaults for absent fields, refuses wrong types with TypeError
 * and unknown kinds with FormatError. The error texts are compared exactly, so rewording one means
 * changing it here too.
 */
#include "crypto/call_signal.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace varnel {
namespace {

OrderedJson parse(const char* text) { return OrderedJson::parse(text); }

TEST(CallSignalKindTest, WireValuesAndTextForms) {
  // The wire name and the text form differ for kinds of more than one word: iceCandidate travels
  // as ice_candidate.
  const std::vector<std::tuple<CallSignalKind, std::string, std::string>> kinds = {
      {CallSignalKind::invite, "invite", "CallSignalKind.invite"},
      {CallSignalKind::offer, "offer", "CallSignalKind.offer"},
      {CallSignalKind::answer, "answer", "CallSignalKind.answer"},
      {CallSignalKind::iceCandidate, "ice_candidate", "CallSignalKind.iceCandidate"},
      {CallSignalKind::hangup, "hangup", "CallSignalKind.hangup"},
      {CallSignalKind::decline, "decline", "CallSignalKind.decline"},
      {CallSignalKind::busy, "busy", "CallSignalKind.busy"},
      {CallSignalKind::cancelOwnDevices, "cancel_own_devices", "CallSignalKind.cancelOwnDevices"},
  };
  for (const auto& [kind, wire, text] : kinds) {
    EXPECT_EQ(kind.wireValue(), wire);
    EXPECT_EQ(kind.toString(), text);
    // Reading the wire name back must give the same kind, so no two of these may share a name.
    EXPECT_EQ(CallSignalKind::fromWireValue(wire), kind);
  }
}

TEST(CallSignalPayloadTest, MinimalObjectTakesDefaults) {
  // Only kind and call_id are required. A missing body becomes an empty object rather than null,
  // so it can be searched without a check.
  CallSignalPayload p = CallSignalPayload::fromJson(parse(R"({"kind":"offer","call_id":"c1"})"));
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.kind, CallSignalKind::offer);
  EXPECT_EQ(p.callId, "c1");
  EXPECT_EQ(p.seq, 0);
  EXPECT_EQ(p.body, OrderedJson::object());

  // An explicit null counts as an absent field for version, seq and body.
  CallSignalPayload nulls = CallSignalPayload::fromJson(
      parse(R"({"version":null,"kind":"busy","call_id":"c","seq":null,"body":null})"));
  EXPECT_EQ(nulls.version, 1);
  EXPECT_EQ(nulls.seq, 0);
  EXPECT_EQ(nulls.body, OrderedJson::object());
}

TEST(CallSignalPayloadTest, BytesRoundTripWithKeyOrder) {
  CallSignalPayload p;
  p.kind = CallSignalKind::iceCandidate;
  p.callId = "call-7";
  p.seq = 12;
  p.body = parse(R"({"candidate":"candidate:1 1 udp","sdpMLineIndex":0,"sdpMid":"0"})");
  Bytes bytes = p.toBytes();
  const std::string text(bytes.begin(), bytes.end());
  // Compared as text, because comparing parsed objects would not pin how the bytes are written.
  // The body keeps the key order it was given.
  EXPECT_EQ(text,
            R"({"version":1,"kind":"ice_candidate","call_id":"call-7","seq":12,)"
            R"("body":{"candidate":"candidate:1 1 udp","sdpMLineIndex":0,"sdpMid":"0"}})");
  // Closes the circle: what was written reads back as an equal payload.
  EXPECT_EQ(CallSignalPayload::fromJson(OrderedJson::parse(text)), p);
}

TEST(CallSignalPayloadTest, MalformedPayloadsAreRefused) {
  struct Case {
    const char* json;
    bool formatError;  // else a type error
    std::string error;
  };
  // A kind that is a string but not a known one is a format error, and matching is case-sensitive.
  // Wrong types are type errors, and a missing required field is reported as not being a string.
  // Nothing is converted: neither "1" nor 1.5 passes for an integer.
  const std::vector<Case> cases = {
      {R"({"kind":"OFFER","call_id":"c"})", true, "CallSignalKind: unbekannter Wert \"OFFER\""},
      {R"({"kind":"","call_id":"c"})", true, "CallSignalKind: unbekannter Wert \"\""},
      {R"({"kind":"ring","call_id":"c"})", true, "CallSignalKind: unbekannter Wert \"ring\""},
      {R"({"call_id":"c"})", false, "\"kind\" is not a string"},
      {R"({"kind":3,"call_id":"c"})", false, "\"kind\" is not a string"},
      {R"({"kind":"offer"})", false, "\"call_id\" is not a string"},
      {R"({"kind":"offer","call_id":5})", false, "\"call_id\" is not a string"},
      {R"({"kind":"offer","call_id":"c","version":"1"})", false, "\"version\" is not an integer"},
      {R"({"kind":"offer","call_id":"c","version":1.5})", false, "\"version\" is not an integer"},
      {R"({"kind":"offer","call_id":"c","seq":"3"})", false, "\"seq\" is not an integer"},
      {R"({"kind":"offer","call_id":"c","body":[]})", false, "\"body\" is not a JSON object"},
      {R"({"kind":"offer","call_id":"c","body":"x"})", false, "\"body\" is not a JSON object"},
      {R"([1,2])", false, "call signal payload is not a JSON object"},
  };
  for (const auto& c : cases) {
    const OrderedJson j = parse(c.json);
    if (c.formatError) {
      // Written out instead of using EXPECT_THROW so that the text can be compared too. Reaching
      // ADD_FAILURE means nothing was thrown; an exception of another type leaves the test and
      // fails it.
      try {
        CallSignalPayload::fromJson(j);
        ADD_FAILURE() << c.json;
      } catch (const FormatError& e) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.json;
      }
    } else {
      try {
        CallSignalPayload::fromJson(j);
        ADD_FAILURE() << c.json;
      } catch (const TypeError& e) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.json;
      }
    }
  }
}

TEST(CallSignalTest, RecordDefaultsAndOptionalFields) {
  // A missing sender or id falls back to an empty text or 0, while the three key fields stay
  // nullopt, so absent and empty can be told apart there.
  CallSignal s = CallSignal::fromJson(parse(R"({"ciphertext":"AAAA","call_id":"c","seq":4})"));
  EXPECT_EQ(s.id, 0);
  EXPECT_EQ(s.fromUserId, "");
  EXPECT_EQ(s.fromDeviceId, "");
  EXPECT_EQ(s.ciphertext, "AAAA");
  EXPECT_EQ(s.x3dhEphemeralKey, std::nullopt);
  EXPECT_EQ(s.usedOneTimePreKeyId, std::nullopt);
  EXPECT_EQ(s.kemCiphertext, std::nullopt);

  CallSignal full = CallSignal::fromJson(parse(
      R"({"id":9,"from_user_id":"u","from_device_id":"d","ciphertext":"c",)"
      R"("x3dh_ephemeral_key":"e","used_one_time_pre_key_id":"3","kem_ciphertext":"k",)"
      R"("to_user_id":"v","to_device_id":"w"})"));
  // The two addressee fields of the input do not appear in the record. The pre-key id is kept as
  // text, not as a number.
  EXPECT_EQ(full, (CallSignal{9, "u", "d", "c", "e", "3", "k"}));
}

TEST(CallSignalTest, WrongTypesAreRefusedEvenInFieldsNotKept) {
  // A field is checked even if the record drops it, as with to_device_id. The maps leave out most
  // fields, and this does not get in the way of the type error.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"seq":"3"})", "\"seq\" is not an integer"},
      {R"({"id":"9"})", "\"id\" is not an integer"},
      {R"({"from_user_id":1})", "\"from_user_id\" is not a string"},
      {R"({"x3dh_ephemeral_key":[]})", "\"x3dh_ephemeral_key\" is not a string"},
      {R"({"call_id":2})", "\"call_id\" is not a string"},
      {R"({"to_device_id":false})", "\"to_device_id\" is not a string"},
  };
  for (const auto& [json, error] : cases) {
    try {
      CallSignal::fromJson(parse(json));
      ADD_FAILURE() << json;
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()), error) << json;
    }
  }
}

}  // namespace
}  // namespace varnel
