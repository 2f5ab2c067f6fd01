#pragma once
// The chat view's page skip: a poll that finds the page as the last full read found it, and
// everything else that decides what that read showed unchanged too, has nothing new to show and
// reads nothing. "Everything else" is one value, compared as a whole, so that whatever could
// change a bubble is a field here and cannot be forgotten by one of several flags.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace varnel::ui {

// What one full read of the page showed, in the terms that decide it.
struct ShownPage {
  // Counts the pages the poller found changed: equal only for the same page bytes.
  uint64_t pageRevision = 0;
  // Direct chat: the peer whose messages are let through; none while the chat record is unread.
  std::optional<std::string> participant;
  // The language of the placeholder and status texts.
  std::string language;
  // The message cache's removals (retention prunes, cleared chats) so far: a removed text shows
  // as a status text from the next read on.
  uint64_t cacheRemovals = 0;
  // The chat's outbox entries without a receipt, as stored.
  std::vector<OrderedJson> outbox;
  // No send of this view under way, none confirmed and still to be found on the page.
  bool ownSendsQuiet = true;
  // Every message read (none waiting for a key or failed) and none left to mark delivered. A read
  // that was not settled is never skipped: the next poll may finish what it could not.
  bool settled = true;

  bool operator==(const ShownPage&) const = default;
};

// The last full read, for the next poll to compare with.
class PageSkip {
 public:
  // Whether a poll that would show `now` may skip reading the page: the last read showed the same
  // and was settled.
  bool skips(const ShownPage& now) const { return m_last && m_last->settled && *m_last == now; }
  // Whether any read is remembered that a poll could skip on; cheap test before `now` is built.
  bool hasSettledRead() const { return m_last && m_last->settled; }
  void remember(ShownPage shown) { m_last = std::move(shown); }
  void forget() { m_last.reset(); }

 private:
  std::optional<ShownPage> m_last;
};

}  // namespace varnel::ui
