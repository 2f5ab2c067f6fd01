/*
 * Composes the messages a group member sends, using a device's own encryption service and then
 * E2eeClient::post for signing and chaining. A sender-key delivery first makes sure of the
 * pairwise sessions and the direct chat, then wraps the distribution in a packet. Failures surface
 * as exceptions, so callers get a posted message or none. The inbox built here borrows services
 * that the device keeps owning.
 */
#include "integration/support/inbox_support.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "core/encoding.h"
#include "crypto/sender_keys.h"
#include "support/async_test.h"

namespace varnel::test {

namespace {

constexpr const char* kDistributionText = "group_key_distribution";

template <typename T>
std::shared_ptr<T> borrowed(T& object) {
  // The empty deleter leaves ownership with the device, so the pointer must not be used after the
  // object is gone, nor after a restart has replaced it.
  return std::shared_ptr<T>(&object, [](T*) {});
}

Message posted(const ApiResult<Message>& answer, const std::string& what) {
  if (!answer.isOk()) throw std::runtime_error(what + " not posted: " + answer.error()->message);
  return answer.ok()->data;
}

}  // namespace

PostedDelivery postSenderKeyDelivery(E2eeClient& from, const std::string& groupId,
                                     const std::string& member, const std::string& deviceId) {
  // When the member is the sender's own account, the sending device is left out, so that it sets
  // up no session with itself.
  const std::optional<std::string> exclude =
      member == from.userId() ? std::optional<std::string>(from.deviceId()) : std::nullopt;
  runTask(from.e2ee().ensureSessionsForAllDevices(member, exclude), 60000);
  const auto direct = runTask(from.chats().createDirectChat(member));
  if (!direct.isOk()) throw std::runtime_error("no direct chat: " + direct.error()->message);
  // Comes after the session setup, because the distribution is sealed for exactly this device over
  // its pairwise session.
  const SenderKeyDistributionMessage distribution =
      runTask(from.e2ee().buildDistributionMessageFor(groupId, member, deviceId), 60000);
  OrderedJson blob = distribution.toJson();
  // The addressee is written into the blob, which signedPacket includes in the signature.
  blob["recipientUserId"] = member;
  blob["recipientDeviceId"] = deviceId;
  OrderedJson packet = OrderedJson::object();
  // The ciphertext is only a fixed marker; the key material travels in sender_key_blob.
  packet["ciphertext"] = kDistributionText;
  // Two deliveries get different nonces only if the device's clock has moved between them.
  packet["nonce"] = base64Encode(asBytes("dist_" + std::to_string(from.clock()->nowMicros())));
  packet["sender_key_blob"] = base64Encode(asBytes(blob.dump()));
  const std::string chatId = direct.ok()->data.id;
  return {chatId, posted(from.post(chatId, std::move(packet)), "delivery")};
}

Message postDirectText(E2eeClient& from, const std::string& chatId, const std::string& toUserId,
                       const std::string& text) {
  OrderedJson sealed =
      runTask(from.e2ee().encryptDirectMessage(chatId, Bytes(text.begin(), text.end()), toUserId), 60000);
  return posted(from.post(chatId, std::move(sealed)), "direct message");
}

Message postGroupText(E2eeClient& from, const std::string& groupId, const std::string& text) {
  OrderedJson packet = OrderedJson::object();
  packet["ciphertext"] = from.e2ee().encryptGroupMessage(groupId, asBytes(text));
  // A fixed text stands in the nonce field, and it is signed like any other nonce.
  packet["nonce"] = "group_message";
  return posted(from.post(groupId, std::move(packet)), "group message");
}

// Does the work of E2eeClient::pin from ids alone, so it also suits a device living in another
// process, such as the child of the kill tests.
void pinDevice(E2eeClient& who, const std::string& userId, const std::string& deviceId) {
  const auto bundle = runTask(who.e2ee().fetchKeyBundle(userId, deviceId, false));
  if (!bundle.isOk()) throw std::runtime_error("no bundle: " + bundle.error()->message);
  const OrderedJson& data = bundle.ok()->data;
  const IdentityTrust seen =
      runTask(who.trust().checkAndPin(userId, deviceId, data.value("identity_key", std::string()),
                                      data.value("pq_public_key", std::string())));
  runTask(who.trust().markVerified(userId, deviceId, seen.identityKey, seen.pqPublicKey, true));
}

std::unique_ptr<DistributionInboxSync> makeInbox(E2eeClient& device) {
  // The cache is borrowed from the current service stack, so an inbox has to be made anew after
  // restart or reinstall.
  return std::make_unique<DistributionInboxSync>(borrowed(device.cache()),
                                                 borrowed(device.messages()),
                                                 device.storagePtr(), device.clock());
}

}  // namespace varnel::test
