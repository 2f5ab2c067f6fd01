// How the chat view names a failed send by what ended it.
#include "ui/state/chat_view_send_failure.h"

#include <gtest/gtest.h>

#include "server/api_result.h"

namespace varnel::ui {
namespace {

TEST(ChatViewSendFailureTest, CausesByAnswerAndByFailureText) {
  EXPECT_EQ(sendFailureCauseOf(ApiError{"x", 401, std::nullopt}, false),
            SendFailureCause::signedOut);
  EXPECT_EQ(sendFailureCauseOf(ApiError{"x", 403, std::nullopt}, true),
            SendFailureCause::notMember);
  EXPECT_EQ(sendFailureCauseOf(ApiError{"x", 403, std::nullopt}, false),
            SendFailureCause::connection);
  EXPECT_EQ(sendFailureCauseOf(ApiError{"x", 0, std::nullopt}, true), SendFailureCause::connection);
  EXPECT_EQ(sendFailureCauseOf("Authentication expired"), SendFailureCause::signedOut);
  EXPECT_EQ(sendFailureCauseOf("Sender device is not verified"), SendFailureCause::verifyDevice);
  EXPECT_EQ(sendFailureCauseOf("timeout"), SendFailureCause::connection);
  EXPECT_EQ(sendFailureCauseOf("Outbox receipt does not match the committed packet"),
            SendFailureCause::receiptMismatch);
  EXPECT_EQ(sendFailureCauseOf("Cannot verify current recipient devices"),
            SendFailureCause::deviceListRefused);
  EXPECT_EQ(sendFailureCauseOf("Cannot securely reach every recipient device"),
            SendFailureCause::recipientKeysRefused);
  // A text that one message cannot carry fails at every resend: it is not the connection.
  EXPECT_EQ(sendFailureCauseOf("Bad state: Plaintext too large for one envelope: 1048572 bytes, "
                               "at most 1046220"),
            SendFailureCause::tooLong);
  // The receipt's text must not call a message unsent that the server took.
  EXPECT_STRNE(sendFailureTextKey(SendFailureCause::receiptMismatch), "chatSend.notSent");
  EXPECT_STREQ(sendFailureTextKey(SendFailureCause::tooLong), "chatSend.tooLong");
}

}  // namespace
}  // namespace varnel::ui
