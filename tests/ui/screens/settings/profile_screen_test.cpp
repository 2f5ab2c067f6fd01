// The profile screen against the in-process test server: the field checks and their texts, the
// save with its profile data, cancel, the picture through a fake file selector and the cropper,
// and pictures in light and dark.
#include "ui/screens/settings/profile_screen.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "engine/channel_names.h"
#include "engine/channels.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/dialogs.h"
#include "ui/screens/settings/avatar_picker.h"
#include "ui/screens/screens.h"
#include "ui/screens/widget_test_helpers.h"
#include "ui/server_ui_fixture.h"
#include "ui/widgets/image_cropper.h"
#include "ui/widgets/user_avatar.h"

namespace varnel::ui {
namespace {

using test::runTask;
using test::waitUntil;

// One row of the validator table. An empty error means the text must be accepted. Otherwise it
// holds the key of the expected message, so the rows do not depend on any translation.
struct FieldCase {
  ProfileScreen::Field field;
  QString text;
  std::optional<std::string_view> error;  // text id key
};

TEST(ProfileValidationTest, FieldRulesGiveTheirMessages) {
  // The strings sit on both sides of the two length limits: 50 characters are the longest user
  // name and 100 the longest optional value, and one more of either must be refused.
  const QString u50(50, 'u'), u51(51, 'u'), d100(100, 'd'), d101(101, 'd');
  const FieldCase cases[] = {
      {ProfileScreen::username, "ab", std::nullopt},
      {ProfileScreen::username, u50, std::nullopt},
      {ProfileScreen::username, "a_b-C9", std::nullopt},
      {ProfileScreen::username, "a", tid::profile::usernameLength.key},
      {ProfileScreen::username, u51, tid::profile::usernameLength.key},
      {ProfileScreen::username, "", tid::profile::usernameLength.key},
      {ProfileScreen::username, "   ", tid::profile::usernameLength.key},
      {ProfileScreen::username, "a b", tid::profile::usernameCharacters.key},
      {ProfileScreen::username, " abc", tid::profile::usernameCharacters.key},
      {ProfileScreen::username, QString::fromUtf8("jürgen"), tid::profile::usernameCharacters.key},
      // A line pasted with its line break: the break is a blank like any other.
      {ProfileScreen::username, "ada\n", tid::profile::usernameCharacters.key},
      {ProfileScreen::username, "ada\r\n", tid::profile::usernameCharacters.key},
      {ProfileScreen::displayName, "", std::nullopt},
      {ProfileScreen::displayName, d100, std::nullopt},
      {ProfileScreen::displayName, d101, tid::profile::tooLong.key},
      {ProfileScreen::phone, d101, tid::profile::tooLong.key},
      {ProfileScreen::role, d101, tid::profile::tooLong.key},
      // UTF-16 code units: 50 emoji are 100 units, 51 are 102.
      {ProfileScreen::displayName, QString::fromUtf8("😀").repeated(50), std::nullopt},
      {ProfileScreen::displayName, QString::fromUtf8("😀").repeated(51), tid::profile::tooLong.key},
  };
  // A text of blanks alone gets the length message although it has three characters, so it counts
  // as empty. A blank next to real characters, as in " abc", gets the characters message: the
  // validator reports it and does not trim it away.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    // The user name has its own validator and the other three fields share one. For them the field
    // in the row picks nothing further: the 101-character rows for display name, phone and role
    // run the same call.
    const auto got = c.field == ProfileScreen::username ? ProfileScreen::validateUsername(c.text)
                                                        : ProfileScreen::validateOptional(c.text);
    // Presence is compared first, and the keys only when both sides have one. A validator that
    // wrongly accepts or refuses thus fails here without an empty optional being read.
    EXPECT_EQ(got.has_value(), c.error.has_value());
    if (got && c.error) EXPECT_EQ(got->key, *c.error);
  }
}

// Fixture for the profile screen on top of the in-process server. Tests drive the screen's widgets
// and coroutines, then compare what the screen shows with what the server holds through user().
class ProfileScreenTest : public test::ServerUiTest {
 protected:
  // The cast is unchecked and relies on the factory building a ProfileScreen. Whether a profile is
  // there at this point depends on the test: most sign in first, the loading tests open the screen
  // before that.
  ProfileScreen* open(const char* language = "de", bool dark = false) {
    auto* screen = static_cast<ProfileScreen*>(createProfileScreen(*container));
    show(screen, language, dark);
    return screen;
  }
  // Looks the account up anew on each call, so a test reads the server's present state and not a
  // copy from before the save. The result is dereferenced unchecked: the test must have signed in
  // with this very account before.
  testserver::User& user() { return *m_server->state().findUserByEmail("ada@example.org"); }
};

// Covers the three ways a save treats text: blanks around a value are cut, an emptied phone is
// stored as an empty string, and a blank role is taken out of the profile data. Entries the screen
// has no field for must come through unchanged.
TEST_F(ProfileScreenTest, SavesTrimmedFieldsAndKeepsOtherProfileData) {
  signIn("ada@example.org", false, [](testserver::User& u) {
    u.username = "ada";
    u.displayName = "Ada";
    // The theme entry stands for data the screen does not edit. If a save built the profile data
    // from its own fields alone, this entry would be lost.
    u.profileData = OrderedJson{{"role", "Analyst"}, {"theme", "blue"}};
  });
  ProfileScreen* screen = open();
  EXPECT_FALSE(screen->isEditing());
  // Rows are addressed by position: 0 is the e-mail, 1 the display name, 3 the phone and 4 the
  // role. A row inserted between them shifts the numbers used throughout these tests.
  EXPECT_EQ(screen->rowValue(0), "ada@example.org");
  EXPECT_EQ(screen->rowValue(4), "Analyst");
  EXPECT_EQ(screen->rowValue(3), QString::fromUtf8("–"));  // no phone
  EXPECT_EQ(screen->field(ProfileScreen::role)->text(), "Analyst");

  screen->editButton()->click();
  ASSERT_TRUE(screen->isEditing());
  EXPECT_TRUE(screen->note()->isVisible());
  // Edit mode swaps the read-only rows for input fields, so a row must be hidden while its field
  // is shown.
  EXPECT_FALSE(screen->rowWidget(1)->isVisible());
  screen->field(ProfileScreen::displayName)->setText("  Ada Lovelace  ");
  screen->field(ProfileScreen::username)->setText("ada_l");
  screen->field(ProfileScreen::phone)->setText("");
  screen->field(ProfileScreen::role)->setText("   ");
  // The save is started by a direct call and not by its button, because the call returns the task
  // and the test can run it to its end before it looks at the result.
  runTask(screen->saveProfile());

  EXPECT_FALSE(screen->isEditing());
  EXPECT_EQ(nav->snackBars().history().back(), "Profil gespeichert");
  EXPECT_EQ(user().displayName, std::optional<std::string>("Ada Lovelace"));
  EXPECT_EQ(user().username, std::optional<std::string>("ada_l"));
  // The phone is present but empty on the server, not absent. The role differs: its key disappears
  // from the profile data altogether.
  EXPECT_EQ(user().phone, std::optional<std::string>(""));
  // The blank role is gone, the other entry survives.
  ASSERT_TRUE(user().profileData);
  EXPECT_FALSE(user().profileData->contains("role"));
  EXPECT_EQ((*user().profileData)["theme"], "blue");
  // The screen shows the server's new profile.
  EXPECT_EQ(screen->rowValue(1), "Ada Lovelace");
  EXPECT_EQ(screen->rowValue(4), QString::fromUtf8("–"));
  // The initials come from the saved and trimmed name, one letter from each of its two words: "Ada
  // Lovelace" gives AL.
  EXPECT_EQ(screen->userAvatar()->initials(), "AL");
}

// User-supplied text must reach the labels as plain text. A label that guessed its format would
// take the angle brackets for tags and drop them from the picture.
TEST_F(ProfileScreenTest, ProfileValuesShowAsTheyAreEvenWhenTheyLookLikeMarkup) {
  signIn("ada@example.org", false, [](testserver::User& u) {
    u.username = "ada";
    u.displayName = "<Ada> & <b>Bob</b>";
    u.phone = "<+44> 20";
    u.profileData = OrderedJson{{"role", "<i>Chief</i>"}};
  });
  ProfileScreen* screen = open("en");
  const struct {
    int row;
    const char* shown;
  } rows[] = {{1, "<Ada> & <b>Bob</b>"}, {3, "<+44> 20"}, {4, "<i>Chief</i>"}};
  for (const auto& r : rows) {
    auto* value = screen->rowWidget(r.row)->findChild<QLabel*>("value");
    ASSERT_NE(value, nullptr);
    // The drawn text is compared, not the label's text property: that property returns the string
    // it was given even when the label renders it as rich text, so it could not show the
    // difference.
    EXPECT_EQ(test::renderedText(value), r.shown);
  }

  // The server's error message in the snack bar is not read as markup either.
  m_server->injectFault("PUT", "/api/v1/users/me",
                        testserver::Response::error(409, "<name> is <b>taken</b>", "CONFLICT"));
  // Nothing is changed before saving: the save sends its request for untouched fields too, and the
  // injected 409 answers it.
  screen->editButton()->click();
  runTask(screen->saveProfile());
  EXPECT_TRUE(screen->isEditing());
  EXPECT_EQ(test::renderedText(&nav->snackBars()), "Error: <name> is <b>taken</b>");
}

// The checks run on the client before any request. Both wrong fields are marked by the same save,
// so the check does not stop at the first error it meets.
TEST_F(ProfileScreenTest, ValidationTextsShowUnderTheFieldsAndNothingIsSent) {
  signIn("ada@example.org", false, [](testserver::User& u) { u.username = "ada"; });
  ProfileScreen* screen = open("de");
  screen->editButton()->click();
  screen->field(ProfileScreen::username)->setText("a b");
  screen->field(ProfileScreen::displayName)->setText(QString(101, 'x'));
  // Empties the request record so that the counts below cover the saves of this test and nothing
  // from the sign-in or the loading of the screen.
  m_server->clearRequestLog();
  runTask(screen->saveProfile());
  EXPECT_TRUE(screen->isEditing());
  EXPECT_EQ(m_server->countRequests("PUT", "/api/v1/users/me"), 0);
  EXPECT_TRUE(screen->fieldError(ProfileScreen::username)->isVisible());
  EXPECT_EQ(screen->fieldError(ProfileScreen::username)->text(), "Nur Buchstaben, Zahlen, - und _");
  EXPECT_EQ(screen->fieldError(ProfileScreen::displayName)->text(), "Maximal 100 Zeichen");
  EXPECT_FALSE(screen->fieldError(ProfileScreen::phone)->isVisible());
  test::saveShot(*nav, "profile", "profile_edit_errors_light.png");

  // The second round mends one field and breaks the other in a new way. The user name's message
  // must change from the characters rule to the length rule, the display name's must vanish, and
  // one remaining error is still enough to hold the request back.
  screen->field(ProfileScreen::username)->setText("a");
  screen->field(ProfileScreen::displayName)->setText("Ada");
  runTask(screen->saveProfile());
  EXPECT_EQ(screen->fieldError(ProfileScreen::username)->text(), QString::fromUtf8("2–50 Zeichen"));
  EXPECT_FALSE(screen->fieldError(ProfileScreen::displayName)->isVisible());
  EXPECT_EQ(m_server->countRequests("PUT", "/api/v1/users/me"), 0);
}

// The user name passes the client's checks, so only the server can find it taken. The refusal must
// leave the screen ready for another try: still in edit mode, no longer saving, with the typed
// name in place.
TEST_F(ProfileScreenTest, ServerRefusalKeepsTheTypedValuesInEditMode) {
  signIn("ada@example.org", false, [](testserver::User& u) { u.username = "ada"; });
  // Gives the name to a second account beforehand, which is what makes the server refuse it below.
  m_server->state().createUser("bob@example.org", "pw-12345678").username = "bob";
  ProfileScreen* screen = open("en");
  screen->editButton()->click();
  screen->field(ProfileScreen::username)->setText("bob");
  runTask(screen->saveProfile());
  EXPECT_TRUE(screen->isEditing());
  EXPECT_FALSE(screen->isSaving());
  EXPECT_TRUE(screen->saveButton()->isEnabled());
  EXPECT_EQ(screen->field(ProfileScreen::username)->text(), "bob");
  EXPECT_EQ(nav->snackBars().history().back(), "Error: Username already taken");
  EXPECT_EQ(user().username, std::optional<std::string>("ada"));
  // An error stands out in the theme's error colours; success keeps the usual look.
  const ui::ThemeData theme = ui::currentTheme(*container);
  // The look is checked through the style sheet text: QColor::name() yields the #rrggbb form, so
  // the sheet has to spell its colours in the same form for the search to find them.
  const QString errorStyle = nav->snackBars().styleSheet();
  EXPECT_TRUE(errorStyle.contains(ui::toQColor(theme.colorScheme.error).name()))
      << errorStyle.toStdString();
  EXPECT_TRUE(errorStyle.contains(ui::toQColor(theme.colorScheme.onError).name()));
  test::saveShot(*nav, "profile", "profile_save_error_light.png");
  screen->field(ProfileScreen::username)->setText("ada2");
  // A save that succeeds after a refusal must also reset the bar's colours, otherwise the success
  // message would appear in the error look left by the one before.
  runTask(screen->saveProfile());
  EXPECT_EQ(nav->snackBars().history().back(), "Profile saved");
  EXPECT_FALSE(
      nav->snackBars().styleSheet().contains(ui::toQColor(theme.colorScheme.error).name()));
}

// While the answer is awaited both app-bar buttons and the fields are disabled and the save
// button shows its spinner instead of the label; the answer gives everything back.
TEST_F(ProfileScreenTest, WhileSavingTheButtonsAreDisabledAndSaveShowsASpinner) {
  signIn("ada@example.org", false, [](testserver::User& u) { u.username = "ada"; });
  m_server->state().createUser("bob@example.org", "pw-12345678").username = "bob";
  ProfileScreen* screen = open("en");
  screen->editButton()->click();
  // Takes the first child widget of the save button as its spinner. The pointer is kept for both
  // rounds, so the button has to show and hide one spinner and not create a new one for each save.
  auto* ring = screen->saveButton()->findChild<QWidget*>();
  ASSERT_NE(ring, nullptr);
  // The order matters: "ada_2" is accepted and leaves edit mode, "bob" is refused and stays in it.
  // The last round therefore ends in edit mode while the server keeps the name from the first.
  for (const char* name : {"ada_2", "bob"}) {
    SCOPED_TRACE(name);
    screen->field(ProfileScreen::username)->setText(name);
    // The task is held and not yet run to its end. The call itself already goes as far as sending
    // the request, so the saving state can be examined before the event loop turns and the answer
    // comes in.
    auto save = screen->saveProfile();
    ASSERT_TRUE(screen->isSaving());
    EXPECT_FALSE(screen->saveButton()->isEnabled());
    EXPECT_FALSE(screen->cancelButton()->isEnabled());
    EXPECT_TRUE(screen->saveButton()->text().isEmpty());
    EXPECT_TRUE(ring->isVisible());
    EXPECT_FALSE(screen->field(ProfileScreen::username)->isEnabled());
    runTask(std::move(save));
    EXPECT_FALSE(screen->isSaving());
    EXPECT_FALSE(ring->isVisible());
    EXPECT_EQ(screen->saveButton()->text(), "Save");
    // The refused name ("bob" is taken) stays in edit mode with working buttons.
    if (screen->isEditing()) {
      EXPECT_TRUE(screen->saveButton()->isEnabled());
      EXPECT_TRUE(screen->cancelButton()->isEnabled());
      EXPECT_TRUE(screen->field(ProfileScreen::username)->isEnabled());
    } else {
      // After the accepted name the screen is back in view mode; edit mode is entered again so
      // that the next round finds its fields and its save button in use.
      screen->editButton()->click();
    }
  }
  EXPECT_TRUE(screen->isEditing());
  EXPECT_EQ(user().username, std::optional<std::string>("ada_2"));
}

// Cancel puts the profile's values back into the fields and does not check what was typed: the
// one-letter name would fail the length rule, yet no message may be left when edit mode is opened
// again.
TEST_F(ProfileScreenTest, CancelRestoresTheLastProfileValues) {
  signIn("ada@example.org", false, [](testserver::User& u) {
    u.username = "ada";
    u.phone = "+49 1";
  });
  ProfileScreen* screen = open();
  screen->editButton()->click();
  screen->field(ProfileScreen::phone)->setText("+49 2");
  screen->field(ProfileScreen::username)->setText("x");
  screen->cancelButton()->click();
  EXPECT_FALSE(screen->isEditing());
  EXPECT_EQ(screen->field(ProfileScreen::phone)->text(), "+49 1");
  EXPECT_EQ(screen->field(ProfileScreen::username)->text(), "ada");
  // Entering edit mode again does not reload: the fields still hold the profile's values.
  screen->editButton()->click();
  EXPECT_EQ(screen->field(ProfileScreen::phone)->text(), "+49 1");
  EXPECT_FALSE(screen->fieldError(ProfileScreen::username)->isVisible());
}

// The screen is opened before anyone has signed in, so there is no profile yet. It must listen for
// the profile and replace the spinner when it comes, without being opened anew.
TEST_F(ProfileScreenTest, WithoutAProfileTheScreenShowsASpinner) {
  ProfileScreen* screen = open();
  auto* spinner = screen->findChild<QWidget*>("profileScreen.loading");
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_FALSE(screen->findChild<QWidget*>("profileScreen.scroll")->isVisible());
  // The profile arriving later fills the fields, so a save keeps what the server holds.
  signIn("ada@example.org", false, [](testserver::User& u) {
    u.username = "ada";
    u.phone = "+49 1";
  });
  EXPECT_TRUE(screen->findChild<QWidget*>("profileScreen.scroll")->isVisible());
  screen->editButton()->click();
  EXPECT_EQ(screen->field(ProfileScreen::phone)->text(), "+49 1");
  // Saves without touching the phone. Had the fields stayed empty when the profile arrived, this
  // save would send an empty phone and wipe the number on the server.
  runTask(screen->saveProfile());
  EXPECT_EQ(user().phone, std::optional<std::string>("+49 1"));
}

// Here edit mode is on before there is a profile. Arriving values must fill the fields all the
// same: a rule that left them alone during editing would keep them empty, and the save would then
// overwrite the account with blanks.
TEST_F(ProfileScreenTest, EditTappedWhileLoadingStillGetsTheProfileThatArrives) {
  ProfileScreen* screen = open();
  // The edit button is there while the spinner shows.
  screen->editButton()->click();
  ASSERT_TRUE(screen->isEditing());
  signIn("ada@example.org", false, [](testserver::User& u) {
    u.username = "ada";
    u.displayName = "Ada";
    u.phone = "+49 1";
    u.profileData = OrderedJson{{"role", "Analyst"}};
  });
  ASSERT_TRUE(screen->findChild<QWidget*>("profileScreen.scroll")->isVisible());
  EXPECT_EQ(screen->field(ProfileScreen::displayName)->text(), "Ada");
  EXPECT_EQ(screen->field(ProfileScreen::username)->text(), "ada");
  EXPECT_EQ(screen->field(ProfileScreen::phone)->text(), "+49 1");
  EXPECT_EQ(screen->field(ProfileScreen::role)->text(), "Analyst");
  // Saving what the screen shows keeps what the server holds.
  runTask(screen->saveProfile());
  EXPECT_FALSE(screen->isEditing());
  EXPECT_EQ(user().displayName, std::optional<std::string>("Ada"));
  EXPECT_EQ(user().phone, std::optional<std::string>("+49 1"));
  ASSERT_TRUE(user().profileData);
  EXPECT_EQ((*user().profileData)["role"], "Analyst");
}

TEST_F(ProfileScreenTest, RowsAndNoteFollowTheTextScale) {
  signIn("ada@example.org", false, [](testserver::User& u) { u.username = "ada"; });
  ProfileScreen* screen = open();
  // A font from a style sheet takes effect when the widget is polished, so the size is read only
  // after ensurePolished().
  const auto pixels = [&](QWidget* w) {
    w->ensurePolished();
    return w->font().pixelSize();
  };
  // Both labels are fetched once, before the scale changes. The row has to restyle these same
  // labels; if it rebuilt them, the pointers would dangle.
  QWidget* value = screen->rowWidget(2)->findChild<QLabel*>("value");
  QWidget* label = screen->rowWidget(2)->findChild<QLabel*>("label");
  struct Case {
    double scale;
    int value, label;
  };
  // Sizes are the base times the scale, rounded to the nearest pixel: 15 * 1.3 = 19.5 gives 20 and
  // 12 * 1.3 = 15.6 gives 16, while 15 * 0.85 = 12.75 gives 13 and 12 * 0.85 = 10.2 gives 10. The
  // note uses the label's size.
  for (const Case& c : {Case{1.0, 15, 12}, Case{1.3, 20, 16}, Case{0.85, 13, 10}}) {
    SCOPED_TRACE(c.scale);
    container->set(textScaleProvider, c.scale);
    EXPECT_EQ(pixels(value), c.value);
    EXPECT_EQ(pixels(label), c.label);
    EXPECT_EQ(pixels(screen->note()), c.label);
    if (c.scale > 1) {
      test::drainEvents();
      test::saveShot(*nav, "profile", "profile_view_scale130.png");
    }
  }
}

// The platform's file selector, answered by the test.
struct FakeFileSelector {
  // Every call is recorded before it is answered, so calls that end in an exception are listed
  // too. An empty list proves that no selector was opened.
  std::vector<std::string> methods;
  // The path returned as the user's choice. Empty stands for a cancelled selection and is answered
  // with null.
  std::string answerPath;
  // When set, each call fails with this platform error code, and this comes before the path and
  // even before the method's name is looked at.
  std::optional<std::string> failCode;

  // Registers the handler in the process-wide registry. The handler captures this, so the object
  // must stay where it was built for as long as it is registered; it also has to exist before a
  // test opens a gallery pick.
  FakeFileSelector() {
    engine::ChannelRegistry::instance().setMethodHandler(
        engine::channels::kFileSelector,
        [this](const std::string& method, const engine::Json&) -> Task<engine::Json> {
          methods.push_back(method);
          if (failCode) throw engine::PlatformException(*failCode, "refused");
          if (method != "openImage") throw engine::PlatformException("unimplemented", method);
          if (answerPath.empty()) co_return nullptr;
          co_return answerPath;
        });
  }
  // Removes the handler together with the object it points to, so a call from a later test cannot
  // reach a destroyed selector.
  ~FakeFileSelector() {
    engine::ChannelRegistry::instance().removeMethodHandler(engine::channels::kFileSelector);
  }
};

QString writeTestImage(const QTemporaryDir& dir, QSize size) {
  QImage image(size, QImage::Format_RGB32);
  for (int y = 0; y < size.height(); ++y) {
    for (int x = 0; x < size.width(); ++x) {
      // The hue runs from 0 at the left edge to just under 300 at the right: in a picture 900
      // wide, x = 450 gets 150. Each column thus has a colour that tells where in the picture it
      // lies, which the preview test uses.
      image.setPixelColor(x, y, QColor::fromHsv((x * 300 / size.width()) % 360, 160, 230));
    }
  }
  // The name is fixed, so a second picture written into the same folder replaces the first.
  const QString path = dir.filePath("photo.png");
  image.save(path);
  return path;
}

// Follows one picture the whole way: source sheet, fake file selector, cropper, upload, and back
// from the server into the avatar. The pick's task stays suspended across the dialogs while the
// test answers each of them.
TEST_F(ProfileScreenTest, PictureGoesThroughFileSelectorAndCropperToTheServer) {
  signIn("ada@example.org", false, [](testserver::User& u) {
    u.username = "ada";
    u.displayName = "Ada Lovelace";
  });
  QTemporaryDir dir;
  FakeFileSelector selector;
  selector.answerPath = writeTestImage(dir, {900, 600}).toStdString();
  ProfileScreen* screen = open("de");
  test::saveShot(*nav, "profile", "profile_view_light.png");
  EXPECT_FALSE(screen->userAvatar()->showsImage());
  EXPECT_EQ(screen->userAvatar()->initials(), "AL");

  // Outside edit mode the avatar does nothing.
  screen->avatarButton()->click();
  test::drainEvents();
  EXPECT_EQ(nav->dialogs().count(), 0);

  screen->editButton()->click();
  EXPECT_EQ(screen->avatarButton()->accessibleName(), "Profilbild auswählen");
  // The pick opens its sheet before it first waits, so the dialog is there as soon as the call
  // returns. The task is kept, because the test still has to act on the sheet and the cropper
  // before it can finish.
  auto pick = screen->pickAvatar();
  ASSERT_EQ(nav->dialogs().count(), 1);
  QWidget* sheet = nav->dialogs().topContent();
  EXPECT_EQ(sheet->findChild<QLabel*>("avatarPicker.heading")->text(), "Profilbild auswählen");
  test::saveShot(*nav, "profile", "avatar_sheet_light.png");
  sheet->findChild<QAbstractButton*>("avatarPicker.gallery")->click();
  // Waits until the sheet has gone and the cropper is the one dialog left. The type is tested as
  // well as the count, since the sheet alone also makes a count of one.
  ASSERT_TRUE(waitUntil([&] {
    return nav->dialogs().count() == 1 && dynamic_cast<ImageCropper*>(nav->dialogs().topContent());
  }));
  auto* cropper = static_cast<ImageCropper*>(nav->dialogs().topContent());
  EXPECT_EQ(cropper->title()->text(), "Profilbild zuschneiden");
  EXPECT_EQ(cropper->saveButton()->text(), "Speichern");
  EXPECT_EQ(cropper->cancelButton()->text(), "Abbrechen");
  // The first crop is the largest centred square: a 900 by 600 picture gives a side of 600 and a
  // left edge of (900 - 600) / 2 = 150.
  EXPECT_EQ(cropper->view()->cropRect(), QRect(150, 0, 600, 600));
  test::drainEvents();
  test::saveShot(*nav, "profile", "cropper_light.png");
  retheme(true);
  test::saveShot(*nav, "profile", "cropper_dark.png");
  retheme(false);
  cropper->saveButton()->click();
  runTask(pick);
  // The end of the upload is awaited on its own, so that the checks below do not depend on the
  // pick's task lasting as long as the upload.
  ASSERT_TRUE(waitUntil([&] { return !screen->isUploading(); }));

  EXPECT_EQ(selector.methods, std::vector<std::string>{"openImage"});
  EXPECT_EQ(nav->snackBars().history().back(), "Profilbild hochgeladen");
  ASSERT_TRUE(user().avatarUrl);
  // The server holds a square JPEG of at most 512 pixels.
  const std::string avatarId = user().avatarUrl->substr(user().avatarUrl->rfind('/') + 1);
  const testserver::Avatar* stored = m_server->state().findAvatar(avatarId);
  ASSERT_NE(stored, nullptr);
  QImage uploaded;
  // Naming the format makes the load fail for anything but a JPEG, although the picture picked was
  // a PNG. The 600 pixel crop must also have been scaled down to 512.
  ASSERT_TRUE(uploaded.loadFromData(stored->bytes, "JPEG"));
  EXPECT_EQ(uploaded.size(), QSize(512, 512));
  // The avatar now loads the new picture from the server.
  EXPECT_TRUE(waitUntil([&] { return screen->userAvatar()->showsImage(); }));
  test::saveShot(*nav, "profile", "profile_edit_with_picture_light.png");
  retheme(true);
  test::saveShot(*nav, "profile", "profile_edit_with_picture_dark.png");
  // Leaving edit mode with cancel keeps the picture.
  screen->cancelButton()->click();
  EXPECT_TRUE(user().avatarUrl.has_value());
}

// A running upload shows the picked picture under a spinner and keeps the avatar from opening
// another pick; it goes on when edit mode is left and reports its end there.
TEST_F(ProfileScreenTest, AnUploadBlocksTheAvatarAndEndsAlsoAfterEditModeWasLeft) {
  signIn("ada@example.org", false, [](testserver::User& u) { u.username = "ada"; });
  QTemporaryDir dir;
  FakeFileSelector selector;
  const QString path = writeTestImage(dir, {64, 64});
  selector.answerPath = path.toStdString();
  ProfileScreen* screen = open("en");
  screen->editButton()->click();
  QWidget* avatar = screen->avatarButton();
  // Finds the spinner among the avatar button's direct children by its width of 32 pixels, as it
  // has no name to look for. If the spinner gets another size, this number has to follow.
  const auto spinnerShown = [&] {
    for (QWidget* w : avatar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (w != screen->userAvatar() && w->isVisible() && w->width() == 32) return true;
    }
    return false;
  };
  EXPECT_FALSE(spinnerShown());

  // The in-process server answers as soon as the loop turns: everything that must happen while
  // the upload runs is done before the loop runs again.
  auto upload = screen->uploadAvatar(path);
  ASSERT_TRUE(screen->isUploading());
  EXPECT_TRUE(spinnerShown());
  EXPECT_FALSE(screen->userAvatar()->isVisible());
  // The preview is the picked picture (a hue gradient), darkened under the spinner.
  const QImage shot = avatar->grab().toImage();
  // A sixth of the way across the gradient the hue is about 300 / 6 = 50, a yellow with far more
  // red than blue. Darkening lowers both but keeps their order, so the comparison holds under the
  // overlay.
  const QColor middleLeft = shot.pixelColor(shot.width() / 6, shot.height() / 2);
  EXPECT_GT(middleLeft.red(), middleLeft.blue()) << middleLeft.name().toStdString();
  // Neither a tap nor a direct call opens a second pick.
  static_cast<QAbstractButton*>(avatar)->click();
  // This pick must end by itself: nobody answers a sheet here, and the upload has to be still
  // running afterwards.
  runTask(screen->pickAvatar());
  ASSERT_TRUE(screen->isUploading());

  screen->cancelButton()->click();
  ASSERT_FALSE(screen->isEditing());
  EXPECT_TRUE(screen->isUploading());
  // Only now may the loop turn, after the check that leaving edit mode did not stop the upload.
  // Draining brings up any sheet that the tap or the call might have queued.
  test::drainEvents();
  EXPECT_EQ(nav->dialogs().count(), 0);
  EXPECT_TRUE(selector.methods.empty());
  runTask(std::move(upload));
  EXPECT_FALSE(screen->isUploading());
  EXPECT_FALSE(spinnerShown());
  EXPECT_TRUE(screen->userAvatar()->isVisible());
  EXPECT_EQ(nav->snackBars().history().back(), "Profile picture uploaded");
  EXPECT_TRUE(user().avatarUrl.has_value());
}

// A sheet dismissed by a tap beside it, or a cropper cancelled, ends the pick quietly.
TEST_F(ProfileScreenTest, ADismissedSheetOrACancelledCropperUploadsNothing) {
  signIn("ada@example.org", false, [](testserver::User& u) { u.username = "ada"; });
  QTemporaryDir dir;
  FakeFileSelector selector;
  selector.answerPath = writeTestImage(dir, {200, 100}).toStdString();
  ProfileScreen* screen = open("en");
  screen->editButton()->click();
  m_server->clearRequestLog();
  // The history also holds messages from earlier steps, so its length is remembered and compared
  // at the end instead of expecting it to be empty.
  const auto snacks = nav->snackBars().history().size();
  for (const bool atTheSheet : {true, false}) {
    SCOPED_TRACE(atTheSheet ? "sheet" : "cropper");
    auto pick = screen->pickAvatar();
    ASSERT_EQ(nav->dialogs().count(), 1);
    if (atTheSheet) {
      // The click goes to the dialog layer itself, close to its top left corner, where the sheet
      // does not reach.
      QTest::mouseClick(&nav->dialogs(), Qt::LeftButton, {}, QPoint(4, 4));
    } else {
      nav->dialogs().topContent()->findChild<QAbstractButton*>("avatarPicker.gallery")->click();
      ASSERT_TRUE(
          waitUntil([&] { return dynamic_cast<ImageCropper*>(nav->dialogs().topContent()); }));
      static_cast<ImageCropper*>(nav->dialogs().topContent())->cancelButton()->click();
    }
    runTask(std::move(pick));
    test::drainEvents();
    EXPECT_EQ(nav->dialogs().count(), 0);
    EXPECT_FALSE(screen->isUploading());
  }
  // Only the cropper's round asked the file selector.
  EXPECT_EQ(selector.methods, std::vector<std::string>{"openImage"});
  EXPECT_EQ(nav->snackBars().history().size(), snacks);
  EXPECT_EQ(m_server->countRequests("POST", "/api/v1/users/me/avatar"), 0);
  EXPECT_FALSE(user().avatarUrl.has_value());
}

// Points the temp folder at a folder of the test while it lives, so the crops the cropper writes
// there can be counted without seeing other processes' files.
struct OwnTempFolder {
  QTemporaryDir dir;
  // Read by the member initialisers, which run before the constructor's body sets the new value;
  // moving this into the body after qputenv would save the wrong folder.
  QByteArray saved = qgetenv("TMPDIR");
  // qgetenv gives an empty result both for an unset variable and for an empty one. This flag tells
  // them apart, so the destructor can put back exactly what was there.
  bool hadValue = qEnvironmentVariableIsSet("TMPDIR");
  OwnTempFolder() { qputenv("TMPDIR", dir.path().toLocal8Bit()); }
  ~OwnTempFolder() {
    if (hadValue) {
      qputenv("TMPDIR", saved);
    } else {
      qunsetenv("TMPDIR");
    }
  }
  // Counts by the prefix of the crop files, so other files a test puts into the folder are not
  // taken for crops.
  QStringList crops() const { return QDir(dir.path()).entryList({"varnel-avatar-*"}, QDir::Files); }
};

// The crop is written before it is handed on; when the screen that would upload it is gone by
// then, the file does not stay behind.
TEST_F(ProfileScreenTest, ACropFinishedAfterTheScreenWentLeavesNoFile) {
  signIn("ada@example.org", false, [](testserver::User& u) { u.username = "ada"; });
  // Created before the temp folder is redirected, so the source picture lies outside the folder
  // whose crops are counted.
  QTemporaryDir pictures;
  FakeFileSelector selector;
  selector.answerPath = writeTestImage(pictures, {300, 200}).toStdString();
  OwnTempFolder temp;
  ASSERT_TRUE(temp.dir.isValid());
  // Makes sure that Qt really follows TMPDIR here. Without this the crops would land elsewhere and
  // the empty folder at the end would prove nothing.
  ASSERT_EQ(QDir::tempPath(), QFileInfo(temp.dir.path()).absoluteFilePath());
  // Puts a plain page underneath, so that popping the profile screen has a page to go back to.
  show(new QLabel("settings"), "en");
  // The guarded pointer turns null when the screen is deleted, which is how the test learns that
  // it is really gone.
  QPointer<ProfileScreen> screen(static_cast<ProfileScreen*>(createProfileScreen(*container)));
  nav->push(screen);
  test::drainEvents();
  screen->editButton()->click();
  auto pick = screen->pickAvatar();
  ASSERT_EQ(nav->dialogs().count(), 1);
  nav->dialogs().topContent()->findChild<QAbstractButton*>("avatarPicker.gallery")->click();
  ASSERT_TRUE(waitUntil([&] {
    return nav->dialogs().count() == 1 && dynamic_cast<ImageCropper*>(nav->dialogs().topContent());
  }));
  auto* cropper = static_cast<ImageCropper*>(nav->dialogs().topContent());
  // The save writes the crop at once; the screen goes before the picker hands it on.
  cropper->saveButton()->click();
  ASSERT_EQ(temp.crops().size(), 1);
  nav->pop();
  // Deletions requested with deleteLater() wait for the event loop. Sending them now destroys the
  // screen while the pick's task is still unfinished, which is the order this test is about.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(waitUntil([&] { return screen.isNull(); }));
  // The task goes on after its screen is gone: it has to notice that, touch nothing of the screen
  // and delete the crop it was about to hand over.
  runTask(pick);
  test::drainEvents();
  EXPECT_TRUE(temp.crops().isEmpty()) << temp.crops().join(", ").toStdString();
  EXPECT_FALSE(user().avatarUrl.has_value());
  EXPECT_EQ(m_server->countRequests("POST", "/api/v1/users/me/avatar"), 0);

  // A pick whose caller takes nothing removes its crop itself.
  const auto left = temp.crops().size();
  ProfileScreen* other = open("en");
  other->editButton()->click();
  AvatarPicker picker;
  // Calls the picker without the screen's own code and with an empty callback. Nobody takes over
  // the crop, so removing it falls to the picker.
  auto bare = picker.pickAndCropImage(other, ImageSource::gallery, {});
  ASSERT_TRUE(waitUntil([&] { return dynamic_cast<ImageCropper*>(nav->dialogs().topContent()); }));
  static_cast<ImageCropper*>(nav->dialogs().topContent())->saveButton()->click();
  runTask(bare);
  EXPECT_EQ(temp.crops().size(), left) << temp.crops().join(", ").toStdString();
}

// The cropper's Save cannot write its file (the temp folder is no folder): the pick ends with the
// picture failure's snack bar, and nothing is handed on or uploaded.
TEST_F(ProfileScreenTest, ACropThatCannotBeWrittenEndsWithTheSnackBar) {
  signIn("ada@example.org", false, [](testserver::User& u) { u.username = "ada"; });
  QTemporaryDir pictures;
  FakeFileSelector selector;
  selector.answerPath = writeTestImage(pictures, {120, 80}).toStdString();
  OwnTempFolder temp;
  // An ordinary file in the place of the temp folder: no file can be created beneath it, so the
  // cropper's write is bound to fail.
  const QString notAFolder = temp.dir.filePath("plain-file");
  {
    QFile f(notAFolder);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  // Overrides the variable a second time. The destructor of OwnTempFolder still restores the first
  // value, because that was saved when the object was built.
  qputenv("TMPDIR", notAFolder.toLocal8Bit());
  ProfileScreen* screen = open("en");
  screen->editButton()->click();
  bool picked = false;
  AvatarPicker picker;
  auto pick =
      picker.pickAndCropImage(screen, ImageSource::gallery, [&](const QString&) { picked = true; });
  ASSERT_TRUE(waitUntil([&] { return dynamic_cast<ImageCropper*>(nav->dialogs().topContent()); }));
  static_cast<ImageCropper*>(nav->dialogs().topContent())->saveButton()->click();
  runTask(std::move(pick));
  EXPECT_FALSE(picked);
  EXPECT_EQ(nav->dialogs().count(), 0);
  EXPECT_EQ(nav->snackBars().history().back(),
            "The image could not be opened. Please choose another image.");
  EXPECT_EQ(m_server->countRequests("POST", "/api/v1/users/me/avatar"), 0);
}

// Drives the picker directly, without the source sheet. Whatever ends the pick, the callback must
// not run and no dialog may stay open; a failure adds exactly one message, a cancelled selection
// adds none.
TEST_F(ProfileScreenTest, PickFailuresEndWithTheirSnackBarsAndUploadNothing) {
  signIn("ada@example.org", false, [](testserver::User& u) { u.username = "ada"; });
  QTemporaryDir dir;
  const QString notAnImage = dir.filePath("notes.png");
  {
    QFile f(notAnImage);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a picture at all");
  }
  struct Case {
    const char* name;
    ImageSource source;
    std::optional<std::string> failCode;
    std::string answer;
    // The message expected at the end, or nothing when the pick must end silently.
    std::optional<QString> snack;
  };
  const Case cases[] = {
      {"camera unavailable", ImageSource::camera, std::nullopt, "",
       QString::fromUtf8("The image could not be opened. Please choose another image.")},
      {"camera denied", ImageSource::camera, "camera_access_denied", "",
       "Camera access is unavailable. Allow access in system settings or choose a photo from the "
       "gallery."},
      {"damaged file", ImageSource::gallery, std::nullopt, notAnImage.toStdString(),
       "The image could not be opened. Please choose another image."},
      {"cancelled", ImageSource::gallery, std::nullopt, "", std::nullopt},
  };
  ProfileScreen* screen = open("en");
  screen->editButton()->click();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new selector for each case, so an error code or path cannot carry over; its handler is
    // gone again before the next one registers.
    FakeFileSelector selector;
    selector.failCode = c.failCode;
    selector.answerPath = c.answer;
    const int snacks = static_cast<int>(nav->snackBars().history().size());
    bool picked = false;
    AvatarPicker picker;
    runTask(picker.pickAndCropImage(screen, c.source, [&](const QString&) { picked = true; }));
    EXPECT_FALSE(picked);
    EXPECT_EQ(nav->dialogs().count(), 0);
    if (c.snack) {
      ASSERT_EQ(nav->snackBars().history().size(), snacks + 1);
      EXPECT_EQ(nav->snackBars().history().back(), *c.snack);
    } else {
      EXPECT_EQ(nav->snackBars().history().size(), snacks);
    }
  }
  EXPECT_FALSE(user().avatarUrl.has_value());
}

// Two ways an upload can fail: the server's refusal is shown with the server's own text behind the
// "Upload failed:" prefix, while a file that cannot be read stops the upload before a request is
// made.
TEST_F(ProfileScreenTest, UploadRefusedByTheServerShowsItsMessage) {
  signIn("ada@example.org", false, [](testserver::User& u) { u.username = "ada"; });
  QTemporaryDir dir;
  const QString path = writeTestImage(dir, {64, 64});
  ProfileScreen* screen = open("en");
  screen->editButton()->click();
  m_server->injectFault("POST", "/api/v1/users/me/avatar",
                        testserver::Response::error(413, "Image too large", "PAYLOAD_TOO_LARGE"));
  runTask(screen->uploadAvatar(path));
  EXPECT_FALSE(screen->isUploading());
  EXPECT_EQ(nav->snackBars().history().back(), "Upload failed: Image too large");
  EXPECT_FALSE(user().avatarUrl.has_value());
  // A file that cannot be read ends without a message and without a request.
  m_server->clearRequestLog();
  const auto before = nav->snackBars().history().size();
  runTask(screen->uploadAvatar(dir.filePath("missing.jpg")));
  EXPECT_EQ(nav->snackBars().history().size(), before);
  EXPECT_EQ(m_server->countRequests("POST", "/api/v1/users/me/avatar"), 0);
}

// The labels and buttons under root that reach past the right edge of its window.
std::vector<std::string> cutAtTheRight(QWidget* root) {
  std::vector<std::string> out;
  QWidget* window = root->window();
  for (QWidget* c : root->findChildren<QWidget*>()) {
    // Looks at what the user reads or presses, plus the crop view. Plain containers are skipped,
    // as they may be wider than the window without anything visible being cut.
    if (!c->isVisible() || (!qobject_cast<QLabel*>(c) && !qobject_cast<QAbstractButton*>(c) &&
                            !dynamic_cast<CropView*>(c))) {
      continue;
    }
    // QRect::right() is the last column inside the rectangle. In a window 360 wide the last
    // visible column is 359, so a right edge of 360 is already cut.
    if (QRect(c->mapTo(window, QPoint(0, 0)), c->size()).right() >= window->width()) {
      // Collects names instead of a count, so a failed comparison with the empty list prints which
      // widgets stick out.
      out.push_back(c->objectName().toStdString());
    }
  }
  return out;
}

// At 360 pixels, in German and at the largest text size, with long values: the screen in both
// modes, the source sheet and the cropper stay inside the window.
TEST_F(ProfileScreenTest, NarrowWindowAtTheLargestTextSizeCutsNothing) {
  // The values are long but valid: the user name has 46 of its 50 characters and the display name
  // stays under 100, so such a profile can really occur.
  signIn("ada@example.org", false, [](testserver::User& u) {
    u.username = "ada_lovelace_analytical_engine_programmer_1843";
    u.displayName = "Augusta Ada King, Countess of Lovelace und Freundin der Rechenmaschinen";
    u.phone = "+44 20 7946 0958";
    u.profileData = OrderedJson{{"role", "Programmiererin der Analytischen Maschine von Babbage"}};
  });
  QTemporaryDir dir;
  FakeFileSelector selector;
  selector.answerPath = writeTestImage(dir, {1000, 700}).toStdString();
  // Set before the screen is created, so this covers a screen built at the large size and not one
  // that is rescaled later.
  container->set(textScaleProvider, 1.3);
  auto* screen = static_cast<ProfileScreen*>(createProfileScreen(*container));
  show(screen, "de", false, {360, 760});
  test::saveShot(*nav, "profile", "profile_view_360_scale130.png");
  EXPECT_EQ(cutAtTheRight(nav.get()), std::vector<std::string>{});
  screen->editButton()->click();
  test::drainEvents();
  test::saveShot(*nav, "profile", "profile_edit_360_scale130.png");
  EXPECT_EQ(cutAtTheRight(nav.get()), std::vector<std::string>{});
  // Beside "Abbrechen" and "Speichern" the title still has the room for its whole word.
  auto* title = screen->findChild<QLabel*>("profileScreen.title");
  // The title gives way when the two buttons need more room. Its own size hint is the width at
  // which the text fits whole.
  EXPECT_GE(title->width(), title->sizeHint().width());

  // What the root does with the scale the user chose: the application's font is the scaled
  // one, and the sheet's entries draw their texts at its share.
  const test::RootTextScale rootScale(1.3);
  auto pick = screen->pickAvatar();
  ASSERT_EQ(nav->dialogs().count(), 1);
  test::drainEvents();
  test::saveShot(*nav, "profile", "avatar_sheet_360_scale130.png");
  EXPECT_EQ(cutAtTheRight(nav.get()), std::vector<std::string>{});
  // Taller than the 64 pixels that hold the two lines at the unscaled size.
  auto* gallery = nav->dialogs().topContent()->findChild<QAbstractButton*>("avatarPicker.gallery");
  EXPECT_GT(gallery->height(), 64);
  gallery->click();
  ASSERT_TRUE(waitUntil([&] {
    return nav->dialogs().count() == 1 && dynamic_cast<ImageCropper*>(nav->dialogs().topContent());
  }));
  test::drainEvents();
  test::saveShot(*nav, "profile", "cropper_360_scale130.png");
  EXPECT_EQ(cutAtTheRight(nav.get()), std::vector<std::string>{});
  auto* cropper = static_cast<ImageCropper*>(nav->dialogs().topContent());
  // The pick still waits for the cropper's answer; without the cancel its task would not end.
  cropper->cancelButton()->click();
  runTask(pick);
}

// A portrait photo in the smallest window (360 by 480), in German: the picture is shown smaller
// so that the cropper's buttons stay inside its dialog and the window, each as wide as its label.
TEST_F(ProfileScreenTest, APortraitPhotoInTheSmallestWindowKeepsTheCroppersButtons) {
  signIn("ada@example.org", false, [](testserver::User& u) { u.username = "ada"; });
  QTemporaryDir dir;
  FakeFileSelector selector;
  // Twice as high as wide: shown at the dialog's full width, this picture alone would be higher
  // than the 480 pixel window and push the buttons out.
  selector.answerPath = writeTestImage(dir, {600, 1200}).toStdString();
  auto* screen = static_cast<ProfileScreen*>(createProfileScreen(*container));
  show(screen, "de", false, {360, 480});
  screen->editButton()->click();
  auto pick = screen->pickAvatar();
  ASSERT_EQ(nav->dialogs().count(), 1);
  nav->dialogs().topContent()->findChild<QAbstractButton*>("avatarPicker.gallery")->click();
  ASSERT_TRUE(waitUntil([&] {
    return nav->dialogs().count() == 1 && dynamic_cast<ImageCropper*>(nav->dialogs().topContent());
  }));
  test::drainEvents();
  test::saveShot(*nav, "profile", "cropper_portrait_360x480.png");
  auto* cropper = static_cast<ImageCropper*>(nav->dialogs().topContent());
  // The widget around the cropper is its dialog frame. Each part is checked against the frame and
  // the window, because a frame that itself hangs over the window's edge could still contain all
  // its parts.
  QWidget* frame = cropper->parentWidget();
  for (QWidget* w :
       {static_cast<QWidget*>(cropper->view()), static_cast<QWidget*>(cropper->saveButton()),
        static_cast<QWidget*>(cropper->cancelButton())}) {
    SCOPED_TRACE(w->objectName().toStdString());
    const QRect inFrame(w->mapTo(frame, QPoint(0, 0)), w->size());
    EXPECT_TRUE(QRect(QPoint(0, 0), frame->size()).contains(inFrame))
        << inFrame.bottom() << " below " << frame->height();
    const QRect inWindow(w->mapTo(nav.get(), QPoint(0, 0)), w->size());
    EXPECT_TRUE(nav->rect().contains(inWindow));
    // Neither button is squeezed below its label.
    if (w != cropper->view()) EXPECT_GE(w->width(), w->sizeHint().width());
  }
  cropper->cancelButton()->click();
  runTask(pick);
}

// Opens in dark and switches to light while editing, so the last picture also shows whether the
// fields follow a change of theme. Here the saving of the pictures is itself checked.
TEST_F(ProfileScreenTest, PicturesInLightAndDark) {
  signIn("ada@example.org", false, [](testserver::User& u) {
    u.username = "ada";
    u.displayName = "Ada Lovelace";
    u.phone = "+44 20 7946 0958";
    u.profileData = OrderedJson{{"role", "Analytical engineer"}};
  });
  ProfileScreen* screen = open("en", true);
  EXPECT_TRUE(test::saveShot(*nav, "profile", "profile_view_dark.png"));
  screen->editButton()->click();
  test::drainEvents();
  EXPECT_TRUE(test::saveShot(*nav, "profile", "profile_edit_dark.png"));
  retheme(false);
  EXPECT_TRUE(test::saveShot(*nav, "profile", "profile_edit_light.png"));
}

}  // namespace
}  // namespace varnel::ui
