// Writes the seed corpora of the fuzz targets and the receiver states they open messages with.
// Run once after a format change, from the repository root:
//   build-fuzz/fuzz/fuzz_make_seeds fuzz
// The keys are throw-away test keys; the files are committed so a replay needs nothing else.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/json.h"
#include "crypto/app_ratchet.h"
#include "crypto/call_signal.h"
#include "crypto/device_link.h"
#include "crypto/envelope.h"
#include "crypto/experimental_pq_ratchet.h"
#include "crypto/sender_keys.h"
#include "crypto/session.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_keys.h"
#include "kest/binary_writer.h"
#include "kest/frame.h"
#include "kest/kest_aes_cipher.h"
#include "kest/type_registry.h"
#include "pq_ratchet/ratchet.h"
#include "tests/support/ratchet_parties.h"

using namespace varnel;
namespace fs = std::filesystem;

namespace {

// Set once by main before anything is written. Corpora go below it in corpus/<target>/, receiver
// states in state/.
fs::path g_root;

// Creates missing folders and replaces a file of the same name, so a rerun refreshes what it
// writes but leaves files under other names in place. A failed stream ends the whole run with
// status 1.
void writeFile(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Puts the selector byte in front of the payload. The targets reduce that byte modulo their number
// of modes (3 for group_message, 5 for kest_frame), so the small values used here select
// themselves.
Bytes withMode(uint8_t mode, const Bytes& rest) {
  Bytes out{mode};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}
void seed(const char* target, const std::string& name, const Bytes& bytes) {
  writeFile(g_root / "corpus" / target / name, bytes);
}
// The name has to match the one a target passes to fuzz::storedState, which adds the same folder
// and ".json" when reading.
void state(const char* name, const OrderedJson& json) {
  writeFile(g_root / "state" / (std::string(name) + ".json"), bytesOf(json.dump(1)));
}

void hybridAndSession(const SodiumProvider& sodium) {
  auto clock = fuzz::fixedClock();
  const test::RatchetParties p = test::runHandshake(sodium, 7);
  AppRatchet alice(sodium, clock), bob(sodium, clock);
  test::startRatchets(sodium, p, alice, bob);
  // Exported before Bob opens anything: the target restores this state for every input, so both
  // "first" and "second" must still be unread in it.
  state("app_ratchet_bob", bob.exportState());

  const Bytes first = alice.encryptBytes(bytesOf("hello"));
  const Bytes second = alice.encryptBytes(bytesOf("second message"));
  seed("hybrid_message", "first", first);
  seed("hybrid_message", "second", second);
  // Needs a message of at least 80 bytes; a shorter one would put the end iterator out of range.
  seed("hybrid_message", "truncated", Bytes(first.begin(), first.begin() + 80));
  seed("hybrid_message", "empty", {});

  // Restored states: the exports of both sides, before and after a conversation.
  seed("app_ratchet_state", "alice", bytesOf(alice.exportState().dump()));
  seed("app_ratchet_state", "bob_initial", bytesOf(bob.exportState().dump()));
  // Bob has to open Alice's message before the reply is made, so that the later exports show both
  // sides after a full exchange. The second message is never delivered here.
  bob.decryptBytes(first);
  const Bytes reply = bob.encryptBytes(bytesOf("reply"));
  alice.decryptBytes(reply);
  seed("app_ratchet_state", "bob_after_reply", bytesOf(bob.exportState().dump()));
  seed("app_ratchet_state", "not_an_object", bytesOf("[1,2,3]"));

  // The classical session state inside the hybrid one.
  seed("session_state", "alice", bytesOf(alice.state()->toJson().dump()));
  seed("session_state", "bob", bytesOf(bob.state()->toJson().dump()));
  OrderedJson missing = bob.state()->toJson();
  // OrderedJson keeps insertion order, so this drops the first field toJson wrote. The guard
  // matters because erasing begin() of an empty object is invalid.
  if (missing.is_object() && !missing.empty()) missing.erase(missing.begin());
  seed("session_state", "missing_field", bytesOf(missing.dump()));
  seed("session_state", "empty_object", bytesOf("{}"));
}

void pqRatchet() {
  auto kem = std::make_shared<MessengerPqKemProvider>();
  auto clock = fuzz::fixedClock();
  const Bytes secret(32, 0x5e), context(32, 0xc7);
  PqRatchet alice = PqRatchet::initialize(context, true, kem, secret, clock);
  PqRatchet bob = PqRatchet::initialize(context, false, kem, secret, clock);
  // Taken before any receive, so each epoch 0 header below is new to the restored Bob.
  state("pq_ratchet_bob", bob.exportState());
  // Sending and receiving hand the message key to a callback; only headers and states are wanted
  // here, so the keys are dropped.
  const auto noop = [](const Bytes&, const Bytes&) {};
  const Bytes h0 = alice.sendWith(noop);
  const Bytes h1 = alice.sendWith(noop);
  const Bytes h2 = alice.sendWith(noop);
  seed("pq_ratchet_message", "epoch0_n0", h0);
  // The stored Bob has received nothing, so this third header makes him step over two earlier
  // messages, while h0 takes the path without a gap.
  seed("pq_ratchet_message", "epoch0_n2", h2);
  seed("pq_ratchet_message", "short", Bytes(h1.begin(), h1.begin() + 40));

  seed("pq_ratchet_state", "alice", bytesOf(alice.exportState().dump()));
  bob.receiveWith(h0, noop);
  bob.receiveWith(h2, noop);  // leaves one skipped key
  const Bytes b0 = bob.sendWith(noop);
  seed("pq_ratchet_message", "epoch1_from_bob", b0);
  seed("pq_ratchet_state", "bob_with_skipped", bytesOf(bob.exportState().dump()));
  // Alice takes Bob's header only now, after her "alice" state was exported, so the corpus holds
  // her state from both before and after his answer.
  alice.receiveWith(b0, noop);
  seed("pq_ratchet_state", "alice_epoch1", bytesOf(alice.exportState().dump()));
}

void groups(const SodiumProvider& sodium) {
  SenderKeyStore store(sodium, fuzz::fixedClock());
  // The same key JSON that the group target loads, so the message encrypted below opens there.
  store.loadGroupFromJson(fuzz::kGroupId, fuzz::groupKeysJson());
  const Bytes senderId = fuzz::senderId();
  const Bytes message = store.encryptGroupMessage(fuzz::kGroupId, senderId, bytesOf("hi all"));
  seed("group_message", "message", withMode(0, message));
  seed("group_message", "short", withMode(0, Bytes(message.begin(), message.begin() + 20)));
  SenderKeyDistributionMessage d;
  d.groupId = fuzz::kGroupId;
  d.senderId = senderId;
  d.keyId = 0;
  // Filler bytes are enough: the target only parses and rewrites the distribution JSON and never
  // opens this key.
  d.encryptedKey = Bytes(80, 0x42);
  d.x3dhEphemeralKey = Bytes(32, 0x11);
  d.usedOneTimePreKeyId = 3;
  seed("group_message", "distribution", withMode(1, bytesOf(d.toJson().dump())));
  // Dumped after the encryption above, so this is the store as it stands once it has sent a
  // message.
  seed("group_message", "store", withMode(2, bytesOf(store.toJson().dump())));
}

void deviceLinks(const SodiumProvider& sodium) {
  const DeviceLinkOffer offer = DeviceLinkOffer::create(sodium);
  seed("device_link", "code", withMode(0, bytesOf(offer.code())));
  seed("device_link", "formatted_code", withMode(0, bytesOf(DeviceLinkCode::format(offer.code()))));
  DeviceLinkBundleMap map{{"identity", "abc"}, {"user_id", "u-1"}};
  const auto [nonce, ciphertext] = DeviceLinkCrypto::encryptBundle(map, fuzz::linkKey(), sodium);
  seed("device_link", "sealed_bundle", withMode(1, bytesOf(nonce + "\n" + ciphertext)));
  seed("device_link", "bundle_json", withMode(2, bytesOf(R"({"identity":"abc","n":"1"})")));
  // Valid JSON whose value is a number where the bundle above has text.
  seed("device_link", "bundle_not_text", withMode(2, bytesOf(R"({"identity":1})")));
  seed("device_link", "answer", withMode(3, Bytes(DeviceLinkCrypto::kAnswerBytes, 0x33)));
}

void callSignals() {
  CallSignalPayload p;
  p.kind = CallSignalKind::offer;
  p.callId = "call-1";
  p.seq = 2;
  p.body = OrderedJson{{"sdp", "v=0"}};
  seed("call_signal", "payload", p.toBytes());
  seed("call_signal", "signal",
       bytesOf(R"({"id":5,"from_user_id":"u","from_device_id":"d","ciphertext":"AAAA",)"
               R"("x3dh_ephemeral_key":null,"call_id":"c","seq":1})"));
  seed("call_signal", "kind_text", bytesOf(R"("ice_candidate")"));
}

// Envelope a leaves the optional fields unset and b fills them, so the set holds both forms side
// by side.
void envelopes() {
  MessageEnvelope a;
  a.deviceId = "device-a";
  a.ciphertext = Bytes(40, 0x21);
  MessageEnvelope b;
  b.deviceId = "device-b";
  b.ciphertext = Bytes(24, 0x22);
  // The key and KEM ciphertext take their lengths from EnvelopeSet's constants, so the seeds
  // follow a change of those sizes.
  b.x3dhEphemeralKey = Bytes(EnvelopeSet::kEphemeralKeyBytes, 0x23);
  b.usedOneTimePreKeyId = "17";
  b.kemCiphertext = Bytes(EnvelopeSet::kKemCiphertextBytes, 0x24);
  const EnvelopeSet set("sender-device", {a, b});
  seed("envelope", "set", set.toBytes());
  seed("envelope", "single", EnvelopeSet("s", {a}).toBytes());
  // The same set bytes as the "set" seed, wrapped once more with the envelope set version.
  seed("envelope", "wire", WireMessage{WireMessage::kEnvelopeSetVersion, set.toBytes()}.toBytes());
}

void boxFrames() {
  using namespace kest;
  TypeRegistryImpl registry;
  registerDefaultAdapters(registry);
  KestAesCipher cipher(Bytes(32, 0x5C));  // the key of fuzz/kest_frame.cpp
  BinaryWriterImpl plain(registry);
  plain.writeFrame(Frame::live(Key(int64_t{1}), Value("text")), nullptr);
  // A second frame in the same buffer, with a text key after the integer one, makes the reader
  // advance past the first frame's length.
  plain.writeFrame(Frame::live(Key(std::string("k")), Value(std::vector<int64_t>{1, 2})), nullptr);
  const ByteView p = plain.toBytes();
  seed("kest_frame", "plain_frames", withMode(0, Bytes(p.begin(), p.end())));
  BinaryWriterImpl sealed(registry);
  sealed.writeFrame(Frame::live(Key(std::string("key")), Value(3.5)), &cipher);
  const ByteView c = sealed.toBytes();
  // Mode 1 reads with the cipher but leaves the CRCs as written, so this frame has to be valid
  // under the target's key.
  seed("kest_frame", "ciphered_frame", withMode(1, Bytes(c.begin(), c.end())));
  BinaryWriterImpl value(registry);
  ValueMap map;
  map.set(Value("a"), Value(true));
  value.write(Value(std::move(map)));
  const ByteView v = value.toBytes();
  // Mode 4 takes a bare value encoding, hence write() above instead of writeFrame(): no length,
  // key or CRC surrounds it.
  seed("kest_frame", "value_map", withMode(4, Bytes(v.begin(), v.end())));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <fuzz folder>\n", argv[0]);
    return 2;
  }
  // Must be set before the calls below, since every path is built from it. For the targets to find
  // the states, it has to be the folder VARNEL_FUZZ_DIR names.
  g_root = argv[1];
  SodiumProvider sodium;
  sodium.init();
  // The groups write to separate corpus folders and share only the provider and g_root, so their
  // order does not matter.
  hybridAndSession(sodium);
  pqRatchet();
  groups(sodium);
  deviceLinks(sodium);
  callSignals();
  envelopes();
  boxFrames();
  return 0;
}
