#pragma once
// The members of one group chat with their roles: leaving, and for whoever may manage the group,
// removing members, handing over the admin role, adding members and deleting the group. Every
// change goes to the server; membership changes rotate the own sender key afterwards.
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "models/chat_data.h"
#include "ui/provider_container.h"
#include "ui/widgets/current_theme.h"

class QVBoxLayout;
class QToolButton;
class QLabel;

namespace varnel::ui {

class GroupSettingsScreen : public QWidget {
 public:
  GroupSettingsScreen(ProviderContainer& container, std::string chatId, QWidget* parent = nullptr);

  Task<void> load();
  Task<void> confirmRemoveMember(ChatMemberProfile member);
  Task<void> confirmTransferAdmin(ChatMemberProfile member);
  Task<void> confirmDeleteGroup();
  Task<void> openAddMemberSheet();
  Task<void> addMembers(std::vector<std::string> ids);

  std::optional<std::string> myUserId() const;
  bool canManage() const;
  bool isLoading() const { return m_loading; }
  bool isBusy() const { return m_busy; }
  const std::optional<ChatData>& chat() const { return m_chat; }
  const std::optional<QString>& errorText() const { return m_error; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void render();
  void setBusy(bool busy);
  QWidget* buildMemberRow(const ChatMemberProfile& member);
  void snack(const QString& text);

  ProviderContainer& m_container;
  const std::string m_chatId;
  std::optional<ChatData> m_chat;
  bool m_loading = true;
  std::optional<QString> m_error;
  bool m_busy = false;

  // Colours of marks and chips follow the scheme and mode.
  std::unique_ptr<ThemeWatch> m_themeWatch;
  QLabel* m_title = nullptr;
  QToolButton* m_addAction = nullptr;
  QToolButton* m_deleteAction = nullptr;
  QWidget* m_body = nullptr;
  QVBoxLayout* m_bodyLayout = nullptr;
};

}  // namespace varnel::ui
