#pragma once
// Integration-test support for the distribution inbox: the messages a group member sends into
// the direct chat and the group (a sender-key delivery for one device, an ordinary text, a
// group message), trust pinning by ids alone, and an inbox over a device's own services.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <memory>
#include <string>

#include "integration/support/e2ee_client.h"
#include "models/message.h"
#include "e2ee/distribution_inbox_sync.h"

namespace varnel::test {

struct PostedDelivery {
  std::string directChatId;
  Message message;  // the server's record
};

// `from` delivers the current own sender key of the group to one device of `member`, as one
// message in their direct chat, sealed over the pairwise session (set up when there is none).
PostedDelivery postSenderKeyDelivery(E2eeClient& from, const std::string& groupId,
                                     const std::string& member, const std::string& deviceId);
// An ordinary direct message from `from` to `to` in their chat.
Message postDirectText(E2eeClient& from, const std::string& chatId, const std::string& toUserId,
                       const std::string& text);
// A group message sealed with the sender's newest own key.
Message postGroupText(E2eeClient& from, const std::string& groupId, const std::string& text);

// Pins the published keys of another account's device and marks them verified.
void pinDevice(E2eeClient& who, const std::string& userId, const std::string& deviceId);

// An inbox over the device's cache, message service, storage and clock. The device must
// outlive it.
std::unique_ptr<DistributionInboxSync> makeInbox(E2eeClient& device);

}  // namespace varnel::test
