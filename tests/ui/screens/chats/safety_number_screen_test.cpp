// The safety-number page of the signed-in user's own devices: with this device alone it says
// that there is nothing to compare, in each language; with a second device it speaks of the own
// devices, not of a contact named "Eigene Geräte".
#include "ui/screens/chats/safety_number_screen.h"

#include <QLabel>

#include "integration/support/server_fixture.h"
#include "ui/l10n/localization_scope.h"
#include "ui/screens/chats/chat_screens_support.h"
#include "ui/screens/widget_test_helpers.h"
#include "ui/theme/app_theme.h"

namespace varnel {
namespace {

using ui::SafetyNumberScreen;

// The name the devices card hands over, German in every language.
const char* const kOwnTitle = "Eigene Ger\u00e4te";

// Signs in one installation as alice and gives each test a window with an empty page at the
// bottom. open() pushes the screen above that page, so a test can pop it and go on with the next
// language in the same window.
class OwnSafetyNumberTest : public test::ChatServerTest {
 protected:
  void SetUp() override {
    ChatServerTest::SetUp();
    // A failed ASSERT only leaves the function it stands in, so without this check the sign-in
    // would still run on a half-built fixture.
    if (HasFatalFailure()) return;
    alice = signIn("alice", "alice@example.org");
    window.show(new QWidget);
  }
  void TearDown() override {
    // Open screens were built on alice's container, so they go before the base class tears down. A
    // deferred delete normally waits for the event loop, which a test does not return to; sending
    // those events by hand destroys the screens here.
    window.nav().popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ChatServerTest::TearDown();
  }

  SafetyNumberScreen* open(const char* language) {
    // The language is set before the screen is built, so its texts are right from the start.
    window.nav().setProperty(ui::kScopeProperty, language);
    auto* screen = new SafetyNumberScreen(*alice->container, alice->userId(), kOwnTitle);
    window.nav().push(screen);
    // Loading runs asynchronously, hence the wait of up to 60 seconds. A timeout is recorded as a
    // failure but does not stop the test, and the screen is still returned. The pointer is good
    // until the caller pops the screen and flushes the deferred deletes.
    EXPECT_TRUE(test::waitUntil([&] { return !screen->isLoadingState(); }, 60000));
    QApplication::processEvents();
    return screen;
  }
  QString shown(SafetyNumberScreen* screen, const char* name) {
    return test::shownText(screen, name);
  }

  std::unique_ptr<test::ChatInstallation> alice;
  // Declared after alice and therefore destroyed before it, since members go in reverse order and
  // pages may use alice's container.
  test::TestWindow window;
};

TEST_F(OwnSafetyNumberTest, ThisDeviceAloneHasNothingToCompare) {
  // Whole texts are compared, so a language that fell back to English would fail.
  const std::pair<const char*, const char*> expected[] = {
      {"en",
       "This is your only device, so there is nothing to compare. Once you link another device, "
       "its safety number appears here."},
      {"de",
       "Dies ist dein einziges Ger\u00e4t, es gibt also nichts zu vergleichen. Sobald du ein "
       "weiteres Ger\u00e4t verkn\u00fcpfst, erscheint hier seine Sicherheitsnummer."},
      {"es",
       "Este es tu \u00fanico dispositivo, as\u00ed que no hay nada que comparar. En cuanto "
       "vincules otro dispositivo, su n\u00famero de seguridad aparecer\u00e1 aqu\u00ed."},
      {"fr",
       "C\u2019est votre seul appareil : il n\u2019y a donc rien \u00e0 comparer. D\u00e8s que "
       "vous associez un autre appareil, son num\u00e9ro de s\u00e9curit\u00e9 appara\u00eet "
       "ici."}};
  for (const auto& [language, text] : expected) {
    SCOPED_TRACE(language);
    SafetyNumberScreen* screen = open(language);
    EXPECT_TRUE(screen->showsOwnDevices());
    // The device the screen runs on is not listed: one device gives an empty list, not one entry.
    EXPECT_TRUE(screen->devices().empty());
    EXPECT_EQ(shown(screen, "safetyNumber.notAvailable"), QString(text));
    window.shoot(QString("safety_number_own_only_%1.png").arg(language));
    window.nav().pop();
    // Destroys the popped screen before the next round sets another language on the navigator.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(OwnSafetyNumberTest, ASecondDeviceIsComparedAsAnOwnDeviceNotAsAContact) {
  // A separate installation that logs in to the same account, so that one user has two devices.
  auto laptop =
      std::make_unique<test::ChatInstallation>("alice2", server().baseUrl(), trustingOptions());
  ASSERT_TRUE(laptop->login("alice@example.org", kPassword));
  // Both tasks run to their end before a screen opens, because the single entry expected below
  // depends on the laptop's identity being in place.
  test::runTask(laptop->auth->setupFreshIdentity(alice->userId()), 120000);
  test::runTask(laptop->auth->whenSettled(), 120000);

  const std::pair<const char*, const char*> expected[] = {
      {"en",
       "Open this screen on your other device as well and compare the numbers there. Matching "
       "numbers confirm that both devices see the same identity keys. Mark the device as "
       "verified only after comparing. This check does not protect against compromised "
       "devices."},
      {"de",
       "\u00d6ffne diesen Bildschirm auch auf deinem anderen Ger\u00e4t und vergleiche die "
       "Nummern dort. Gleiche Nummern best\u00e4tigen, dass beide Ger\u00e4te dieselben "
       "Identit\u00e4tsschl\u00fcssel sehen. Markiere das Ger\u00e4t erst nach dem Vergleich als "
       "verifiziert. Der Abgleich sch\u00fctzt nicht vor kompromittierten Ger\u00e4ten."},
      {"es",
       "Abre esta pantalla tambi\u00e9n en tu otro dispositivo y compara all\u00ed los "
       "n\u00fameros. Si coinciden, ambos dispositivos ven las mismas claves de identidad. Marca "
       "el dispositivo como verificado solo despu\u00e9s de comparar. Esto no protege contra "
       "dispositivos comprometidos."},
      {"fr",
       "Ouvrez aussi cet \u00e9cran sur votre autre appareil et comparez-y les num\u00e9ros. Des "
       "num\u00e9ros identiques confirment que les deux appareils voient les m\u00eames "
       "cl\u00e9s d\u2019identit\u00e9. Marquez l\u2019appareil comme v\u00e9rifi\u00e9 apr\u00e8s "
       "comparaison. Cela ne prot\u00e8ge pas contre les appareils compromis."}};
  for (const auto& [language, text] : expected) {
    SCOPED_TRACE(language);
    SafetyNumberScreen* screen = open(language);
    // Two devices give one entry, the laptop. ASSERT ends the whole test here, so the later
    // languages are not tried.
    ASSERT_EQ(screen->devices().size(), 1u);
    EXPECT_EQ(shown(screen, "safetyNumber.compareText"), QString(text));
    // open() passes kOwnTitle as the title, so a screen that treated it as a contact's name would
    // show it in some label. The search covers nested labels, and hidden ones are ignored.
    for (QLabel* label : screen->findChildren<QLabel*>()) {
      EXPECT_FALSE(label->isVisible() && label->text().contains(kOwnTitle))
          << label->text().toStdString();
    }
    window.shoot(QString("safety_number_own_second_%1.png").arg(language));
    window.nav().pop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The longest texts, French, at the smallest and the largest text size, in both modes.
  test::RootTextScale scale(1.0);
  for (const double factor : {0.85, 1.3}) {
    for (const bool dark : {false, true}) {
      // The factor goes into the root text scale and the theme before open(), so the screen is
      // laid out at the final size.
      scale.set(factor);
      // Dark uses the modern scheme and light uses ocean, so the four pictures cover two schemes
      // as well.
      ui::applyTheme(window.nav(), ui::scaledTheme(dark ? ui::darkTheme(ui::AppThemeScheme::modern)
                                                        : ui::lightTheme(ui::AppThemeScheme::ocean),
                                                   factor));
      SafetyNumberScreen* screen = open("fr");
      EXPECT_EQ(screen->devices().size(), 1u);
      // The factors become 85 and 130, as in safety_number_own_fr_85_light.png. The cast
      // truncates, so a new factor whose product lands just below a whole number would get a name
      // one lower.
      test::chat_screens::saveShot(window.nav(), QString("safety_number_own_fr_%1_%2.png")
                                                     .arg(static_cast<int>(factor * 100))
                                                     .arg(dark ? "dark" : "light"));
      window.nav().pop();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
}

}  // namespace
}  // namespace varnel
