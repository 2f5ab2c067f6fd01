#pragma once
// Why a send of the chat view failed, as its banner names it, read from the error that ended it.
#include <string>

namespace varnel {
struct ApiError;
}

namespace varnel::ui {

// Besides the connection, the membership, the trust and the sign-in: the security checks that
// refused what the server handed out (a device list that cannot be checked, keys of a recipient
// device that do not check out), and a receipt that names another message than the one posted:
// the server took that message, so it is not called unsent. A text too long for one message
// fails however often it is sent again.
enum class SendFailureCause {
  connection,
  notMember,
  verifyDevice,
  signedOut,
  deviceListRefused,
  recipientKeysRefused,
  receiptMismatch,
  tooLong,
};

// The cause of a post the server answered with an error.
SendFailureCause sendFailureCauseOf(const ApiError& error, bool isGroup);
// The cause of a send that ended with an exception, by its text.
SendFailureCause sendFailureCauseOf(const std::string& failure);
// The key of the banner's text for the cause.
const char* sendFailureTextKey(SendFailureCause cause);

}  // namespace varnel::ui
