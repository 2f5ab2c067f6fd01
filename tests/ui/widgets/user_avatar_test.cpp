// The user avatar: the initials rule, the picture from the server when one exists, and the
// binding of every picture to the server and account it came from.
#include "ui/widgets/user_avatar.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <cmath>

#include "ui/server_ui_fixture.h"

namespace varnel::ui {
namespace {

using test::runTask;
using test::waitUntil;

TEST(UserAvatarInitialsTest, FollowsTheRule) {
  const std::pair<QString, QString> cases[] = {
      {"", "?"},
      {"a", "A"},
      {"ada", "AD"},
      {"ada lovelace", "AL"},
      {"ada   byron  lovelace", "AB"},
      {" ada", " A"},
      {QString::fromUtf8("élodie durand"), QString::fromUtf8("ÉD")},
      {"x y", "XY"},
      {"   ", "  "},
  };
  for (const auto& [name, initials] : cases) {
    EXPECT_EQ(UserAvatar::initialsFor(name), initials) << name.toStdString();
  }
}

QByteArray pngBytes(QColor colour) {
  QImage image(32, 32, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return out;
}

class UserAvatarTest : public test::ServerUiTest {
 protected:
  // Stores a picture for the user and returns its avatar URL.
  std::string givePicture(const std::string& userId, QByteArray bytes) {
    testserver::State& s = m_server->state();
    const std::string id = s.storeAvatar(testserver::Avatar{userId, "image/png", bytes, "a.png"});
    const std::string url = "/api/v1/avatars/" + id;
    s.findUser(userId)->avatarUrl = url;
    return url;
  }
  int avatarRequests() {
    int n = 0;
    for (const auto& r : m_server->requests()) n += r.path.rfind("/api/v1/avatars/", 0) == 0;
    return n;
  }
};

TEST_F(UserAvatarTest, ShowsThePictureTheServerHolds) {
  const std::string id = signIn("ada@example.org");
  const std::string url = givePicture(id, pngBytes(Qt::red));
  UserAvatar avatar(*container, url, "Ada Lovelace", 20);
  EXPECT_EQ(avatar.size(), QSize(40, 40));
  EXPECT_FALSE(avatar.showsImage());  // still loading
  ASSERT_TRUE(waitUntil([&] { return avatar.showsImage(); }));
  const QImage shot = avatar.grab().toImage();
  EXPECT_EQ(shot.pixelColor(20, 20), QColor(Qt::red));
  EXPECT_NE(shot.pixelColor(1, 1), QColor(Qt::red));  // outside the circle

  // Without a picture, with an empty URL or one outside the avatars: initials, no request.
  m_server->clearRequestLog();
  UserAvatar none(*container, std::nullopt, "Ada", 20);
  UserAvatar empty(*container, std::string(), "Ada", 20);
  UserAvatar foreign(*container, std::string("/api/v1/users/me"), "Ada", 20);
  test::drainEvents();
  EXPECT_FALSE(none.showsImage());
  EXPECT_FALSE(empty.showsImage());
  EXPECT_FALSE(none.watchedKey().has_value());
  waitUntil([&] { return false; }, 300);
  EXPECT_FALSE(foreign.showsImage());
  EXPECT_EQ(m_server->countRequests("GET", "/api/v1/users/me"), 0);

  // Bytes that are no picture fall back to the initials.
  const std::string bad = givePicture(id, QByteArray("\x89PNG\r\n\x1a\n broken", 16));
  UserAvatar broken(*container, bad, "Ada", 20);
  EXPECT_TRUE(waitUntil([&] { return avatarRequests() >= 1; }));
  test::drainEvents();
  EXPECT_FALSE(broken.showsImage());
}

QByteArray pngOf(const QImage& image) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return out;
}

// Small files that unpack into bitmaps beyond what any picture of this app may have: refused
// before they are decoded. (One bit per pixel keeps the files and the test cheap.)
TEST_F(UserAvatarTest, APictureDeclaringAHugeSizeShowsTheInitials) {
  const std::string id = signIn("ada@example.org");
  struct Case {
    const char* name;
    QSize size;
  };
  const Case cases[] = {
      {"one side too long", {16385, 8}},
      {"too many pixels", {7100, 7100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QImage huge(c.size, QImage::Format_Mono);
    huge.fill(0);
    const QByteArray bytes = pngOf(huge);
    ASSERT_FALSE(bytes.isEmpty());
    ASSERT_LT(bytes.size(), 5 * 1024 * 1024);
    m_server->clearRequestLog();
    UserAvatar avatar(*container, givePicture(id, bytes), "Ada Lovelace", 20);
    ASSERT_TRUE(waitUntil([&] { return avatarRequests() >= 1; }));
    waitUntil([&] { return avatar.showsImage(); }, 300);
    EXPECT_FALSE(avatar.showsImage());
    EXPECT_EQ(avatar.initials(), "AL");
  }
}

// A large but allowed picture shows, decoded only as large as the circle needs.
TEST_F(UserAvatarTest, ALargePictureIsDecodedAtTheCirclesSize) {
  const std::string id = signIn("ada@example.org");
  QImage wide(4000, 2000, QImage::Format_RGB32);
  wide.fill(Qt::red);
  UserAvatar avatar(*container, givePicture(id, pngOf(wide)), "Ada", 20);
  ASSERT_TRUE(waitUntil([&] { return avatar.showsImage(); }));
  const int side = static_cast<int>(std::ceil(40 * avatar.devicePixelRatioF()));
  EXPECT_EQ(avatar.imageSize().height(), side);
  EXPECT_EQ(avatar.imageSize().width(), 2 * side);
  EXPECT_EQ(avatar.grab().toImage().pixelColor(20, 20), QColor(Qt::red));
}

TEST_F(UserAvatarTest, LockedVaultOrSignedOutShowsInitialsWithoutARequest) {
  const std::string id = signIn("ada@example.org");
  const std::string url = givePicture(id, pngBytes(Qt::blue));
  container->set(vaultLockedProvider, true);
  m_server->clearRequestLog();
  UserAvatar avatar(*container, url, "Ada", 20);
  waitUntil([&] { return false; }, 300);
  EXPECT_FALSE(avatar.showsImage());
  EXPECT_EQ(avatarRequests(), 0);
  // Unlocking loads it.
  container->set(vaultLockedProvider, false);
  ASSERT_TRUE(waitUntil([&] { return avatar.showsImage(); }));
  // Signing out drops it at once.
  container->notifier(authProvider)->setStateForTest(AuthState{});
  EXPECT_FALSE(avatar.showsImage());
  EXPECT_FALSE(avatar.watchedKey().has_value());
}

TEST_F(UserAvatarTest, FollowsTheServerUrlAndNeverShowsAnotherServersPicture) {
  const std::string id = signIn("ada@example.org");
  const std::string url = givePicture(id, pngBytes(Qt::green));
  UserAvatar avatar(*container, url, "Ada", 20);
  ASSERT_TRUE(waitUntil([&] { return avatar.showsImage(); }));
  ASSERT_TRUE(avatar.watchedKey());
  EXPECT_EQ(avatar.watchedKey()->server, m_server->baseUrl());

  // Another server: the key changes with the URL and the old picture is not shown there.
  auto first = std::move(m_server);
  startServer();
  runTask(container->notifier(serverUrlProvider)->setServerUrl(m_server->baseUrl()));
  EXPECT_EQ(avatar.watchedKey()->server, m_server->baseUrl());
  EXPECT_FALSE(avatar.showsImage());
  test::drainEvents();
  EXPECT_FALSE(avatar.showsImage());

  // Back on the first server (signed in again) the picture returns.
  m_server = std::move(first);
  runTask(container->notifier(serverUrlProvider)->setServerUrl(m_server->baseUrl()));
  ASSERT_TRUE(runTask(m_auth->login("ada@example.org", "password-123")).isOk());
  invalidateAvatarBytes(*container);
  EXPECT_TRUE(waitUntil([&] { return avatar.showsImage(); }));
}

// A picture that could not be loaded is asked for once: further avatars of it, made while one
// still shows it, do not ask again; the next request comes only after the family was
// invalidated or the last avatar of it went away.
TEST_F(UserAvatarTest, AFailedLoadIsNotRetriedUntilItsEntryIsInvalidatedOrDropped) {
  signIn("ada@example.org");
  const std::string url = "/api/v1/avatars/no-such-picture";
  m_server->clearRequestLog();
  auto first = std::make_unique<UserAvatar>(*container, url, "Ada", 20);
  ASSERT_TRUE(waitUntil([&] { return avatarRequests() == 1; }));
  test::drainEvents();
  EXPECT_FALSE(first->showsImage());
  EXPECT_EQ(first->initials(), "AD");
  auto second = std::make_unique<UserAvatar>(*container, url, "Ada", 20);
  first.reset();
  test::drainEvents();
  EXPECT_EQ(avatarRequests(), 1);

  invalidateAvatarBytes(*container);
  ASSERT_TRUE(waitUntil([&] { return avatarRequests() == 2; }));
  test::drainEvents();
  EXPECT_FALSE(second->showsImage());

  second.reset();
  test::drainEvents();
  EXPECT_EQ(avatarRequests(), 2);
  UserAvatar third(*container, url, "Ada", 20);
  EXPECT_TRUE(waitUntil([&] { return avatarRequests() == 3; }));
}

TEST_F(UserAvatarTest, AKeyThatNoLongerMatchesGivesNone) {
  const std::string id = signIn("ada@example.org");
  const std::string url = givePicture(id, pngBytes(Qt::green));
  const auto stale = avatarBytesProvider(AvatarKey{url, "https://elsewhere.example", id});
  EXPECT_EQ(runTask(container->future(stale)), std::nullopt);
  const auto otherUser = avatarBytesProvider(AvatarKey{url, m_server->baseUrl(), "someone"});
  EXPECT_EQ(runTask(container->future(otherUser)), std::nullopt);
  const auto good = avatarBytesProvider(AvatarKey{url, m_server->baseUrl(), id});
  EXPECT_TRUE(runTask(container->future(good)).has_value());
  // Key texts cannot collide by shifting a separator between parts.
  EXPECT_NE(std::string(AvatarKey{"a:b", "c", "d"}), std::string(AvatarKey{"a", "b:c", "d"}));
}

}  // namespace
}  // namespace varnel::ui
