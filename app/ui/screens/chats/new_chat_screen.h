#pragma once
// The page that finds users by a server search and starts a direct chat with one of them or a
// group with a name and members. It is pushed for a result: the created ChatData, or nothing
// when the user goes back. It only creates the chat; sessions and keys come later.
#include <QWidget>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "ui/provider_container.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QHBoxLayout;
class QLayout;
class QFrame;

namespace varnel::ui {

class IconButton;
class ProgressRing;

struct UserResult {
  std::string id;
  std::string name;
  std::string email;
  bool operator==(const UserResult&) const = default;
};

class NewChatScreen : public QWidget {
 public:
  // Rows built from one answer: each is a handful of widgets, rebuilt on every keystroke, and a
  // longer list is no help to find someone; a narrower search is.
  static constexpr size_t kMaxResultRows = 50;

  explicit NewChatScreen(ProviderContainer& container, QWidget* parent = nullptr);

  Task<void> searchUsers(QString text);
  void toggleUserSelection(const std::string& userId, const std::string& name);
  Task<void> createChat();
  void switchMode();

  bool isGroupMode() const { return m_groupMode; }
  bool isSearching() const { return m_searching; }
  bool isCreating() const { return m_creating; }
  const std::vector<UserResult>& results() const { return m_results; }
  const std::vector<std::string>& selection() const { return m_selection; }
  const std::optional<QString>& errorText() const { return m_error; }
  QLineEdit* searchField() const { return m_search; }
  QLineEdit* groupNameField() const { return m_groupName; }
  QPushButton* actionButton() const { return m_action; }
  QListWidget* resultList() const { return m_list; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void build();
  void render();
  void renderResults();
  void renderChips();
  void holdBottomHeight();
  void clearRows();

  ProviderContainer& m_container;
  bool m_groupMode = false;
  std::vector<UserResult> m_results;
  // The answer the list's rows were built from, and the rows.
  std::vector<UserResult> m_shownResults;
  std::vector<QWidget*> m_rows;
  bool m_searching = false;
  std::vector<std::string> m_selection;
  std::map<std::string, std::string> m_selectedNames;
  bool m_creating = false;
  std::optional<QString> m_error;
  // Only the answer to the newest query is shown; older answers arriving late are dropped.
  uint64_t m_searchTicket = 0;

  QLabel* m_title = nullptr;
  IconButton* m_modeButton = nullptr;
  QFrame* m_groupRow = nullptr;
  QLineEdit* m_groupName = nullptr;
  QLineEdit* m_search = nullptr;
  QAction* m_searchIcon = nullptr;
  QWidget* m_chips = nullptr;
  QLayout* m_chipRow = nullptr;
  QFrame* m_errorLine = nullptr;
  QLabel* m_errorLabel = nullptr;
  QLabel* m_errorIcon = nullptr;
  QStackedWidget* m_resultStack = nullptr;
  QLabel* m_emptyLabel = nullptr;
  QListWidget* m_list = nullptr;
  QWidget* m_bottom = nullptr;
  // The height the chips and the button reached below the current list.
  int m_bottomHeld = 0;
  QPushButton* m_action = nullptr;
  ProgressRing* m_actionRing = nullptr;
};

}  // namespace varnel::ui
