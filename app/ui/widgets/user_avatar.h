#pragma once
// The round picture of a user: the profile picture from the server when it may and can be
// loaded, the user's initials otherwise. It follows the account, the vault lock and the server
// URL, so a picture is never shown for another server or account than the one it came from.
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>

#include "ui/provider_container.h"
#include "ui/providers.h"
#include "ui/widgets/current_theme.h"

namespace varnel::ui {

class UserAvatar : public QWidget {
 public:
  UserAvatar(ProviderContainer& container, std::optional<std::string> avatarUrl, QString name,
             double radius, QWidget* parent = nullptr);
  ~UserAvatar() override;

  // "?" for an empty name; one part: its first one or two characters; two or more parts: the
  // first characters of the first two. Upper-cased; parts are split at blanks.
  static QString initialsFor(const QString& name);

  void setUser(std::optional<std::string> avatarUrl, QString name);
  double radius() const { return m_radius; }
  QString initials() const { return initialsFor(m_name); }
  // Whether a decoded picture is shown now (else the initials).
  bool showsImage() const { return !m_image.isNull(); }
  // The decoded picture's size in device pixels (empty with the initials).
  QSize imageSize() const { return m_image.size(); }
  // The key the avatar watches now, none when it shows initials only.
  const std::optional<AvatarKey>& watchedKey() const { return m_key; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  void takeBytes(const AsyncValue<std::optional<Bytes>>& value);

  ProviderContainer& m_container;
  std::optional<std::string> m_avatarUrl;
  QString m_name;
  double m_radius;
  ThemeData m_theme;
  ThemeWatch m_themeWatch;
  ProviderSubscription m_authSub;
  ProviderSubscription m_lockSub;
  ProviderSubscription m_serverSub;
  ProviderSubscription m_bytesSub;
  std::optional<AvatarKey> m_key;
  QPixmap m_image;
};

}  // namespace varnel::ui
