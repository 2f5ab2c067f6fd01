#pragma once
// The signed-in user's own profile: read-only rows, or in edit mode the display name, username,
// phone and role fields with their checks, and the profile picture, which is uploaded as soon
// as it was picked and cropped.
#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <optional>

#include "core/async/task.h"
#include "ui/l10n/text_ids.h"
#include "ui/provider_container.h"
#include "ui/widgets/current_theme.h"

class QAbstractButton;
class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace varnel::ui {

class IconButton;
class PageAppBar;
class ProgressRing;
class UserAvatar;

class ProfileScreen : public QWidget {
 public:
  enum Field { displayName = 0, username = 1, phone = 2, role = 3 };
  static constexpr int kMaxFieldLength = 100;
  static constexpr int kMinUsername = 2;
  static constexpr int kMaxUsername = 50;

  explicit ProfileScreen(ProviderContainer& container, QWidget* parent = nullptr);
  ~ProfileScreen() override;

  // The checks of the save, as the message under the field; none when the text passes.
  static std::optional<TextId> validateOptional(const QString& text);
  static std::optional<TextId> validateUsername(const QString& text);

  void loadProfile();
  void toggleEdit();
  Task<void> saveProfile();
  Task<void> pickAvatar();
  Task<void> uploadAvatar(QString path);

  bool isEditing() const { return m_editing; }
  bool isSaving() const { return m_saving; }
  bool isUploading() const { return m_uploading; }
  QLineEdit* field(Field f) const { return m_fields[f]; }
  QLabel* fieldError(Field f) const { return m_errors[f]; }
  // The value shown by a read-only row (email, then the four fields), "–" when empty.
  QString rowValue(int row) const;
  QWidget* rowWidget(int row) const;
  QAbstractButton* editButton() const;
  QPushButton* cancelButton() const { return m_cancel; }
  QPushButton* saveButton() const { return m_save; }
  QAbstractButton* avatarButton() const;
  UserAvatar* userAvatar() const { return m_avatar; }
  QLabel* note() const { return m_note; }

 protected:
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void retranslate();
  void applyBusy();
  bool validateForm();
  void refreshErrors();

  ProviderContainer& m_container;
  ThemeData m_theme;
  ThemeWatch m_themeWatch;
  ProviderSubscription m_authSub;
  ProviderSubscription m_scaleSub;

  bool m_editing = false;
  bool m_saving = false;
  bool m_uploading = false;
  std::optional<QByteArray> m_preview;

  PageAppBar* m_appBar = nullptr;
  IconButton* m_edit = nullptr;
  QPushButton* m_cancel = nullptr;
  QPushButton* m_save = nullptr;
  ProgressRing* m_saveRing = nullptr;
  QStackedLayout* m_body = nullptr;
  QWidget* m_loading = nullptr;
  QScrollArea* m_scroll = nullptr;
  QWidget* m_avatarButton = nullptr;
  UserAvatar* m_avatar = nullptr;
  std::array<QWidget*, 5> m_rows{};
  std::array<QLabel*, 5> m_rowValues{};
  std::array<QLabel*, 5> m_rowLabels{};
  std::array<QWidget*, 4> m_fieldBoxes{};
  std::array<QLabel*, 4> m_fieldLabels{};
  std::array<QLineEdit*, 4> m_fields{};
  std::array<QLabel*, 4> m_errors{};
  std::array<QAction*, 4> m_prefixIcons{};
  std::array<std::optional<TextId>, 4> m_errorIds{};
  QLabel* m_note = nullptr;
};

}  // namespace varnel::ui
