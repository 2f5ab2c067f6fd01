/*
 * Sorts a failed send into a cause and maps that cause to a text key. An answered post is judged
 * by status code, an exception by phrases in its text, so rewording a thrown message elsewhere can
 * change the cause found here. Whatever matches nothing counts as a connection failure.
 */
#include "ui/state/chat_view_send_failure.h"

#include "server/api_result.h"

namespace varnel::ui {

SendFailureCause sendFailureCauseOf(const ApiError& error, bool isGroup) {
  if (error.statusCode == 401 || error.message == "Authentication expired") {
    return SendFailureCause::signedOut;
  }
  // Only a group reads these as lost membership: a 403 in a direct chat ends as connection.
  if (isGroup && (error.statusCode == 403 || error.statusCode == 404)) {
    return SendFailureCause::notMember;
  }
  return SendFailureCause::connection;
}

SendFailureCause sendFailureCauseOf(const std::string& failure) {
  // The match is case-sensitive and the first hit wins. "Cannot verify current group members"
  // lacks "membership" and falls through to connection; the view sets the cause itself where it
  // throws that.
  auto has = [&](const char* part) { return failure.find(part) != std::string::npos; };
  if (has("Authentication expired")) return SendFailureCause::signedOut;
  if (has("Cannot verify current group membership")) return SendFailureCause::notMember;
  if (has("Verify all group devices") || has("not verified") || has("device trust")) {
    return SendFailureCause::verifyDevice;
  }
  if (has("Outbox receipt does not match")) return SendFailureCause::receiptMismatch;
  if (has("Plaintext too large for one envelope")) return SendFailureCause::tooLong;
  if (has("Cannot verify current recipient devices")) return SendFailureCause::deviceListRefused;
  if (has("Cannot securely reach every recipient device")) {
    return SendFailureCause::recipientKeysRefused;
  }
  return SendFailureCause::connection;
}

const char* sendFailureTextKey(SendFailureCause cause) {
  switch (cause) {
    case SendFailureCause::notMember:
      return "chatSend.notMember";
    case SendFailureCause::verifyDevice:
      return "chatSend.verifyDevice";
    case SendFailureCause::signedOut:
      return "chatSend.signedOut";
    case SendFailureCause::deviceListRefused:
      return "chatSend.deviceListRefused";
    case SendFailureCause::recipientKeysRefused:
      return "chatSend.recipientKeysRefused";
    case SendFailureCause::receiptMismatch:
      return "chatSend.receiptMismatch";
    case SendFailureCause::tooLong:
      return "chatSend.tooLong";
    case SendFailureCause::connection:
      // Leaves the switch for the general key below, which also serves a value outside the enum.
      break;
  }
  return "chatSend.notSent";
}

}  // namespace varnel::ui
