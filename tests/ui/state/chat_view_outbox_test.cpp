// Which outbox entries the chat view shows as bubbles, and how; the text of an own message whose
// packet is in the outbox.
#include "ui/state/chat_view_outbox.h"

#include <gtest/gtest.h>

namespace varnel::ui {
namespace {

OrderedJson entry(const std::string& id, const std::string& chat, const std::string& text,
                  const std::string& signature = "", bool receipt = false) {
  OrderedJson e = OrderedJson::object();
  e["id"] = id;
  e["chatId"] = chat;
  e["plaintext"] = text;
  e["createdAt"] = 1'700'000'000'000'000;
  if (!signature.empty()) {
    e["body"] = OrderedJson::object();
    e["body"]["signature"] = signature;
  }
  if (receipt) e["receipt"] = OrderedJson::object();
  return e;
}

TEST(ChatViewOutboxTest, OnlyThisChatsUnconfirmedEntriesShowFailedOrSending) {
  const std::vector<OrderedJson> outbox = {
      entry("temp_1", "c", "failed one"),
      entry("temp_2", "other", "another chat's"),
      entry("temp_3", "c", "has its receipt", "", true),
      entry("temp_4", "c", "confirmed meanwhile"),
      entry("temp_5", "c", "on the server", "sig5"),
      entry("temp_6", "c", "being sent"),
      OrderedJson("not an object"),
  };
  Message onServer;
  onServer.signature = "sig5";
  const auto confirmed = [](const std::string& id) { return id == "temp_4"; };
  const std::vector<DisplayMessage> bubbles =
      unsentOutboxBubbles(outbox, "c", {onServer}, confirmed, {"temp_6"});
  ASSERT_EQ(bubbles.size(), 2u);
  EXPECT_EQ(bubbles[0].id, "temp_1");
  EXPECT_TRUE(bubbles[0].isFailed);
  EXPECT_EQ(bubbles[0].originalText, std::optional<std::string>("failed one"));
  EXPECT_EQ(bubbles[0].senderId, "me");
  EXPECT_TRUE(bubbles[0].isMine);
  EXPECT_EQ(bubbles[1].id, "temp_6");
  EXPECT_FALSE(bubbles[1].isFailed);
  EXPECT_FALSE(bubbles[1].originalText.has_value());

  EXPECT_EQ(outboxPlaintextOf(outbox, "c", "sig5"), std::optional<std::string>("on the server"));
  EXPECT_EQ(outboxPlaintextOf(outbox, "other", "sig5"), std::nullopt);
  EXPECT_EQ(outboxPlaintextOf(outbox, "c", ""), std::nullopt);
}

}  // namespace
}  // namespace varnel::ui
