/*
 * Carries the composer's unsent text across openings of a chat. Restoring reads the stored draft
 * into the composer; persisting compares the composer's text with the last value restored or
 * handed to storage and writes only a difference. Both first check that the account, server and
 * vault still match the draft's context. They share a revision counter, which lets typing during a
 * restore win over the stored text.
 */
#include <QLocale>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "calls/call_api_service.h"
#include "calls/webrtc.h"
#include "core/async/async.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/iso_time.h"
#include "core/log_service.h"
#include "e2ee/distribution_inbox_sync.h"
#include "e2ee/durable_message_sender.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/group_key_distribution_service.h"
#include "e2ee/identity_trust_service.h"
#include "e2ee/message_cache_service.h"
#include "server/api_service.h"
#include "server/chat_service.h"
#include "server/message_service.h"
#include "storage/storage_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/providers.h"
#include "ui/state/auth_notifier.h"
#include "ui/state/call_ui_notifier.h"
#include "ui/state/chat_list_notifier.h"
#include "ui/state/chat_view_state.h"
#include "ui/state/chat_view_support.h"

namespace varnel::ui {

using namespace chat_view;

// ---- drafts ----------------------------------------------------------------------------------

bool ChatDetailScreenState::draftContextValid() const {
  if (!shown() || !m_draftOwner || !m_draftStorage) return false;
  // The signed-in account or the server can change while this view is open; a draft must not cross
  // into either.
  if (m_draftStorage->currentUserId() != m_draftOwner) return false;
  if (m_container.read(apiServiceProvider)->baseUrl() != m_draftServer) return false;
  return !m_container.read(vaultLockedProvider);
}

Task<void> ChatDetailScreenState::restoreDraft() {
  auto self = shared_from_this();
  if (!draftContextValid()) co_return;
  try {
    const std::optional<std::string> draft =
        co_await m_draftStorage->loadDraft(m_draftServer, m_chatId);
    // Checked again because the context may have changed during the await. An edit persisted
    // meanwhile has raised the revision from 0 to 1, so the stored text is dropped instead of
    // overwriting it.
    if (!draftContextValid() || m_draftRevision != 0 || !draft) co_return;
    // While this is set, persistDraft returns at once, so filling the composer does not count as
    // an edit.
    m_restoringDraft = true;
    m_lastPersistedDraft = QString::fromStdString(*draft);
    if (m_host.setComposerText) m_host.setComposerText(m_lastPersistedDraft);
    // The composer reports only the user's own edits: without this the first Enter after the
    // restored text would look like a paste and break the line instead of sending.
    m_lastTextLength = static_cast<int>(m_lastPersistedDraft.size());
    m_restoringDraft = false;
    changed();
  } catch (...) {
    m_restoringDraft = false;
    if (shown()) {
      m_sendError = text("chatSend.notSaved");
      changed();
    }
  }
}

void ChatDetailScreenState::persistDraft() {
  if (m_restoringDraft || !draftContextValid() || !m_host.composerText) return;
  const QString current = m_host.composerText();
  // While intents are being saved, the text is only held and nothing is written; the revision
  // still rises once per distinct text.
  if (m_intentsSaving > 0) {
    if (current != m_heldDraft) {
      m_heldDraft = current;
      ++m_draftRevision;
    }
    return;
  }
  if (current == m_lastPersistedDraft) return;
  m_lastPersistedDraft = current;
  ++m_draftRevision;
  // Captures nothing: the coroutine can outlive this closure, so everything it needs after
  // suspending is passed by value.
  auto write = [](std::shared_ptr<ChatDetailScreenState> s, std::shared_ptr<StorageService> st,
                  std::string server, std::string chatId, std::string value) -> Task<void> {
    try {
      co_await st->saveDraft(server, chatId, value);
    } catch (...) {
      if (s->shown()) {
        s->m_sendError = s->text("chatSend.notSaved");
        s->changed();
      }
    }
  };
  (void)write(shared_from_this(), m_draftStorage, m_draftServer, m_chatId, current.toStdString());
  m_container.invalidate(chatDraftProvider(m_chatId));
}

}  // namespace varnel::ui
