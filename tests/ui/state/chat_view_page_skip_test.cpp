// When a poll of the chat view may skip reading its page: only when nothing that decides what
// the last read showed has changed.
#include "ui/state/chat_view_page_skip.h"

#include <gtest/gtest.h>

#include <functional>

namespace varnel::ui {
namespace {

OrderedJson entry(const std::string& id) {
  OrderedJson e = OrderedJson::object();
  e["id"] = id;
  e["chatId"] = "c";
  return e;
}

// Every field of what a read showed decides on its own: a change of any one makes the next poll
// read the page.
TEST(ChatViewPageSkipTest, AnyChangeOfWhatDecidesTheShownPageReadsItAgain) {
  ShownPage shown;
  shown.pageRevision = 3;
  shown.participant = "bob";
  shown.language = "en";
  shown.cacheRemovals = 1;
  shown.outbox = {entry("temp_1")};
  PageSkip skip;
  EXPECT_FALSE(skip.skips(shown));
  skip.remember(shown);
  EXPECT_TRUE(skip.skips(shown));

  const std::vector<std::pair<const char*, std::function<void(ShownPage&)>>> changes = {
      {"page", [](ShownPage& p) { ++p.pageRevision; }},
      {"participant", [](ShownPage& p) { p.participant.reset(); }},
      {"language", [](ShownPage& p) { p.language = "de"; }},
      {"retention", [](ShownPage& p) { ++p.cacheRemovals; }},
      {"outbox", [](ShownPage& p) { p.outbox.clear(); }},
      {"own sends", [](ShownPage& p) { p.ownSendsQuiet = false; }},
  };
  for (const auto& [what, change] : changes) {
    ShownPage now = shown;
    change(now);
    EXPECT_FALSE(skip.skips(now)) << what;
  }
  ShownPage unsettled = shown;
  unsettled.settled = false;
  skip.remember(unsettled);
  EXPECT_FALSE(skip.skips(shown));
  EXPECT_FALSE(skip.skips(unsettled));
}

}  // namespace
}  // namespace varnel::ui
