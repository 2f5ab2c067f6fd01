#pragma once
// A multi-select search of the server's user directory: a search field that asks the server on
// every keystroke, the chosen users as removable chips and the hits with a selection mark. The
// embedding screen names users that must not be offered and gets the whole selection after
// every change.
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "ui/provider_container.h"

class QLineEdit;
class QVBoxLayout;
class QHBoxLayout;
class QToolButton;

namespace varnel::ui {

// A chosen user's removable chip: the name and a close mark. A name too long for the width the
// chip gets is cut with an ellipsis, so the close mark always stays on it; the tooltip keeps the
// whole name.
class UserChip : public QPushButton {
 public:
  UserChip(QString name, QWidget* parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void fit();
  void showName(const QString& shown);

  QString m_name;
  QString m_shown;
};

// The selection in the order it was made: (user id, the name shown for that user).
using UserSelection = std::vector<std::pair<std::string, std::string>>;

class UserPicker : public QWidget {
 public:
  struct Hit {
    std::string id;
    std::string name;  // display name, or the email when the profile has none
    std::string email;
    std::string avatarUrl;
  };

  // Hits kept from one answer, in the server's order; the rest of a broad match is dropped.
  static constexpr size_t kMaxResults = 50;

  UserPicker(ProviderContainer& container, std::set<std::string> excludedIds,
             std::function<void(const UserSelection&)> onChanged, QWidget* parent = nullptr);

  Task<void> searchUsers(QString text);
  void toggleUserSelection(const std::string& userId, const std::string& name);

  const std::vector<Hit>& results() const { return m_results; }
  const UserSelection& selection() const { return m_selection; }
  bool isSearching() const { return m_searching; }
  const std::optional<QString>& errorText() const { return m_error; }
  QLineEdit* searchField() const { return m_field; }

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void render();
  void buildSearchResults();
  bool isSelected(const std::string& id) const;

  ProviderContainer& m_container;
  const std::set<std::string> m_excluded;
  std::function<void(const UserSelection&)> m_onChanged;
  std::vector<Hit> m_results;
  bool m_searching = false;
  uint64_t m_searchTicket = 0;
  bool m_shownOnce = false;
  std::optional<QString> m_error;
  UserSelection m_selection;

  QLineEdit* m_field = nullptr;
  QToolButton* m_clear = nullptr;
  QWidget* m_chips = nullptr;
  QWidget* m_errorBox = nullptr;
  QWidget* m_resultArea = nullptr;
  QVBoxLayout* m_resultLayout = nullptr;
};

}  // namespace varnel::ui
