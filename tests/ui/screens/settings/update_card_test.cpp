// The update check card and the update dialog in a real window over a scripted update service:
// the card's four outcomes and its busy state, the download through the URL opener, the
// dialog's offer, its phases and failure, and that it cannot be closed while it installs.
#include "core/log_service.h"
#include "engine/channel_names.h"
#include "engine/channels.h"
#include "ui/home_fixture.h"
#include "ui/screens/settings/update_check_card.h"
#include "ui/screens/settings/settings_harness.h"
#include "ui/screens/settings/update_dialog.h"
#include "ui/widgets/progress_ring.h"

namespace varnel::ui {
namespace {

using test::HomeFixture;
using test::runTask;
using test::SettingsWindow;
using test::waitUntil;

// Every answer is set by the test; a call can be held open until the test releases it.
class ScriptedUpdateService final : public UpdateService {
 public:
  // The base constructor takes a source for the server address and one for the package data. Both
  // overrides below answer without them, so these values serve only to construct the object.
  ScriptedUpdateService()
      : UpdateService([] { return std::string("https://127.0.0.1:1"); },
                      []() -> Task<PackageInfo> { co_return PackageInfo{}; }) {}

  // The count goes up before the gate, so a held call is already counted. The result is read only
  // after the gate opens: a test may still change it while the call waits.
  Task<UpdateCheckResult> checkManually() override {
    ++checks;
    if (holdCheck) co_await checkGate.task();
    co_return result;
  }
  // The version is recorded and the first phase reported before the first wait, so both can be
  // seen as soon as the call has started. phaseGate then holds the run in downloading and failGate
  // holds it in extracting. Once both are complete the run ends in the exception; there is no
  // successful end.
  Task<void> downloadAndInstall(UpdateInfo info,
                                std::function<void(UpdatePhase)> onPhase) override {
    installed.push_back(info.version);
    onPhase(UpdatePhase::downloading);
    co_await phaseGate.task();
    onPhase(UpdatePhase::extracting);
    co_await failGate.task();
    throw std::runtime_error("no pinned code-signing identity");
  }

  UpdateCheckResult result;
  bool holdCheck = false;
  // Each gate marks one point where a call stands still. A test that wants to hold a second check
  // puts a new Completer here before it starts that check.
  async::Completer<void> checkGate;
  async::Completer<void> phaseGate;
  async::Completer<void> failGate;
  int checks = 0;
  std::vector<std::string> installed;
};

// Builds a result with the installed version fixed at 1.2.3, the number the expected sentences
// contain. A version or link that is left out stays unset, which is how the cases without them
// come about.
UpdateCheckResult resultOf(UpdateCheckStatus status, std::optional<std::string> version = {},
                           std::optional<std::string> url = {}, bool info = false) {
  UpdateCheckResult r;
  r.status = status;
  r.installedVersion = "1.2.3";
  r.version = std::move(version);
  r.downloadUrl = std::move(url);
  // The fields of r are read here because the parameters have already been moved from. The size
  // 5242880 is 5 * 1024 * 1024 bytes, which the dialog shows as 5.0 MB.
  if (info)
    r.info = UpdateInfo{r.version.value_or(""), r.downloadUrl.value_or(""), 5242880, "", {}};
  return r;
}

// The members depend on their order: the service goes into the container's override, the window is
// built on that container, the help page is opened in the window, and the card is searched for in
// the page. Moving one above what it uses would read an uninitialised member.
struct CardHarness {
  std::shared_ptr<ScriptedUpdateService> service = std::make_shared<ScriptedUpdateService>();
  HomeFixture f{
      {updateServiceProvider.overrideWithValue(std::static_pointer_cast<UpdateService>(service))}};
  std::unique_ptr<SettingsWindow> w = std::make_unique<SettingsWindow>(*f.container);
  SettingsScreen* help = w->open(SettingsSection::help);
  // Searches the page's widgets by their C++ type and takes the first match. It gives null if the
  // page has no card, so tests assert on it before using it.
  UpdateCheckCard* card = [this] {
    for (QWidget* c : help->findChildren<QWidget*>()) {
      if (auto* u = dynamic_cast<UpdateCheckCard*>(c)) return u;
    }
    return static_cast<UpdateCheckCard*>(nullptr);
  }();

  // The window was built on the container inside f, so it has to be gone before f is destroyed.
  ~CardHarness() { w.reset(); }
  // Goes through the real button, so it does nothing while that is disabled. Draining the events
  // carries the check to its end, or up to checkGate when holdCheck is set; in that case this
  // returns with the check still running.
  void check() {
    QTest::mouseClick(card->checkButton(), Qt::LeftButton);
    test::drainEvents();
  }
};

TEST(UpdateCheckCardTest, EachOutcomeShowsItsSentenceAndItsButtons) {
  struct Case {
    const char* name;
    UpdateCheckResult result;
    const char* text;
    bool error;
    bool install;
    bool download;
  };
  // Two cases pin down less obvious choices. With both a link and install data, only the install
  // button shows. With no version, the sentence keeps an empty place, hence the two spaces in
  // "Version  is available."
  const Case cases[] = {
      {"up to date", resultOf(UpdateCheckStatus::upToDate), "You have the latest version (1.2.3).",
       false, false, false},
      {"available with a link", resultOf(UpdateCheckStatus::available, "1.3.0", "https://x/y"),
       "Version 1.3.0 is available.", false, false, true},
      {"available for installation",
       resultOf(UpdateCheckStatus::available, "1.3.0", "https://x/y", true),
       "Version 1.3.0 is available.", false, true, false},
      {"available with neither", resultOf(UpdateCheckStatus::available), "Version  is available.",
       false, false, false},
      {"unavailable", resultOf(UpdateCheckStatus::unavailable),
       "The server offers no download for this device.", false, false, false},
      {"failed", resultOf(UpdateCheckStatus::failed),
       "The check was not possible. Check your connection to the server.", true, false, false},
  };
  // One card serves the whole table, so each case also proves that the one before left nothing
  // behind: the install button of the third case must be hidden again in the fourth.
  CardHarness h;
  ASSERT_NE(h.card, nullptr);
  EXPECT_FALSE(h.card->resultLabel()->isVisible());
  EXPECT_EQ(h.card->checkButton()->text(), "Check for updates");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.service->result = c.result;
    h.check();
    ASSERT_TRUE(h.card->resultLabel()->isVisible());
    EXPECT_EQ(h.card->resultLabel()->text(), c.text);
    // The comparison works both ways: the theme's error colour must be in the style sheet for the
    // failed case and absent for the others.
    EXPECT_EQ(h.card->resultLabel()->styleSheet().contains(
                  toQColor(currentTheme(*h.f.container).colorScheme.error).name(QColor::HexArgb)),
              c.error);
    EXPECT_EQ(h.card->installButton()->isVisible(), c.install);
    EXPECT_EQ(h.card->downloadButton()->isVisible(), c.download);
    EXPECT_TRUE(h.card->checkButton()->isEnabled());
  }
}

// The check button is the app's tonal button, rounded like the filled ones: its own style sheet
// asked for a radius above half its height, which the toolkit draws as square corners.
TEST(UpdateCheckCardTest, TheCheckButtonHasRoundedCorners) {
  CardHarness h;
  ASSERT_NE(h.card, nullptr);
  QWidget* button = h.card->checkButton();
  test::drainEvents();
  // The points below are used directly as pixel positions in this image, which matches at a device
  // pixel ratio of 1.
  const QImage shot = h.card->grab().toImage();
  const QPoint topLeft = button->mapTo(h.card, QPoint(0, 0));
  // One pixel in from the corner lies outside the curve of a rounded button, so the card shows
  // through. The second sample is taken in the fill near the top edge, the third on the card 4
  // pixels left of the button.
  const QColor corner = shot.pixelColor(topLeft + QPoint(1, 1));
  const QColor middle = shot.pixelColor(topLeft + QPoint(button->width() / 2, 3));
  const QColor card = shot.pixelColor(topLeft + QPoint(-4, button->height() / 2));
  // This guards the next comparison: if the button had the card's colour, the corner would match
  // whatever its shape.
  EXPECT_NE(middle, card);
  EXPECT_EQ(corner, card) << corner.name().toStdString() << " " << card.name().toStdString();
}

TEST(UpdateCheckCardTest, WhileCheckingTheButtonIsBusyAndALeftPageDropsTheResult) {
  CardHarness h;
  h.service->holdCheck = true;
  h.service->result = resultOf(UpdateCheckStatus::upToDate);
  h.check();
  EXPECT_TRUE(h.card->checking());
  EXPECT_EQ(h.card->checkButton()->text(), "Checking …");
  EXPECT_FALSE(h.card->checkButton()->isEnabled());
  EXPECT_TRUE(h.card->checkButton()->ring()->isVisible());
  // Disabled: a second click runs no second check.
  QTest::mouseClick(h.card->checkButton(), Qt::LeftButton);
  (void)h.card->check();
  // The click tries the disabled button, while the direct call to check() goes past it and relies
  // on the card's own guard. The count stays at the 1 from the first check.
  EXPECT_EQ(h.service->checks, 1);
  h.service->checkGate.complete();
  test::drainEvents();
  EXPECT_FALSE(h.card->checking());
  EXPECT_FALSE(h.card->checkButton()->ring()->isVisible());
  EXPECT_EQ(h.card->resultLabel()->text(), "You have the latest version (1.2.3).");

  // Leaving the page during a check: the next visit starts without a result.
  h.service->checkGate = async::Completer<void>();
  // holdCheck is still set, so the new gate makes this check wait as well.
  h.check();
  h.w->navigator->pop();
  // The waiting call resumes only now, after its page has been left. Its late answer must neither
  // fail nor turn up on the next visit.
  h.service->checkGate.complete();
  test::drainEvents();
  // h.card belongs to the page that was left, so the card is looked up afresh in the new one.
  SettingsScreen* again = h.w->open(SettingsSection::help);
  for (QWidget* c : again->findChildren<QWidget*>()) {
    if (auto* u = dynamic_cast<UpdateCheckCard*>(c)) {
      EXPECT_FALSE(u->result().has_value());
      EXPECT_FALSE(u->resultLabel()->isVisible());
    }
  }
}

TEST(UpdateCheckCardTest, DownloadHandsTheLinkToTheUrlOpenerAndIgnoresItsOutcome) {
  std::vector<engine::Json> calls;
  engine::ChannelRegistry::instance().setMethodHandler(
      engine::channels::kUrlLauncher,
      [&calls](const std::string& method, const engine::Json& args) -> Task<engine::Json> {
        // The call is recorded before the exception, so the test can inspect it although the
        // launch fails.
        calls.push_back(engine::Json{{"method", method}, {"args", args}});
        throw engine::PlatformException("launchFailed", "nobody opened it");
        // Not reached, but the co_return makes the lambda a coroutine. The exception therefore
        // travels inside the Task and is not thrown straight at the caller.
        co_return nullptr;
      });
  CardHarness h;
  h.service->result = resultOf(UpdateCheckStatus::available, "2.0.0", "https://example.org/v.zip");
  h.check();
  QTest::mouseClick(h.card->downloadButton(), Qt::LeftButton);
  test::drainEvents();
  // The handler refers to the local calls and sits in a shared registry. It is removed before the
  // first ASSERT, because a failed one returns at once and would leave the handler with a dangling
  // reference.
  engine::ChannelRegistry::instance().removeMethodHandler(engine::channels::kUrlLauncher);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "launch");
  EXPECT_EQ(calls[0]["args"]["url"], "https://example.org/v.zip");
  // The failed launch leaves no trace for the user: neither a dialog nor a snack bar.
  EXPECT_EQ(h.w->topDialog(), nullptr);
  EXPECT_TRUE(h.w->snackBars().isEmpty());
}

TEST(UpdateDialogTest, SizeTexts) {
  struct Case {
    int64_t bytes;
    const char* text;
  };
  // Zero and negative sizes give an empty text. The unit is chosen before rounding: 1048575 is one
  // byte short of a megabyte, so it stays in KB and 1023.999 rounds to 1024.0. GB is the largest
  // unit, so 5 * 2^40 bytes read as 5120.0 GB.
  for (const Case c :
       {Case{0, ""}, Case{-5, ""}, Case{1, "1.0 B"}, Case{512, "512.0 B"}, Case{1023, "1023.0 B"},
        Case{1024, "1.0 KB"}, Case{1536, "1.5 KB"}, Case{1048575, "1024.0 KB"},
        Case{5242880, "5.0 MB"}, Case{3LL << 30, "3.0 GB"}, Case{5LL << 40, "5120.0 GB"}}) {
    EXPECT_EQ(UpdateAvailableDialog::formatSize(c.bytes), c.text) << c.bytes;
  }
}

TEST(UpdateDialogTest, AnOfferedVersionThatLooksLikeMarkupShowsAsItIs) {
  // Taken as rich text, the tags would vanish and only 2.0 would remain, so the check looks at the
  // rendered text.
  UpdateAvailableDialog dialog(nullptr, UpdateInfo{"<b>2.0</b>", "https://x/y", 0, "", {}});
  // Whatever the language, the version stands in the sentence as the server sent it.
  EXPECT_TRUE(test::renderedText(dialog.offerLabel()).contains("Version <b>2.0</b> "))
      << test::renderedText(dialog.offerLabel()).toStdString();
}

TEST(UpdateDialogTest, OffersInstallsThroughItsPhasesAndShowsTheFailure) {
  CardHarness h;
  h.service->result = resultOf(UpdateCheckStatus::available, "1.3.0", "https://x/y", true);
  h.check();
  // The log is shared across the process; clearing it ensures that the error found at the end
  // comes from this run.
  LogService::instance().clear();
  QTest::mouseClick(h.card->installButton(), Qt::LeftButton);
  test::drainEvents();
  auto* dialog = dynamic_cast<UpdateAvailableDialog*>(h.w->topDialog());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(test::shownText(dialog, "updateDialog.title"), "Update available");
  EXPECT_EQ(dialog->offerLabel()->text(), "Version 1.3.0 is available to download (5.0 MB).");
  EXPECT_EQ(test::shownText(dialog, "updateDialog.note"),
            "The app will restart automatically after installation.");
  EXPECT_EQ(dialog->laterButton()->text(), "Later");
  EXPECT_EQ(dialog->updateButton()->text(), "Update now");
  test::saveSettingsShot(*h.w, "update_dialog_offer_en.png");

  QTest::mouseClick(dialog->updateButton(), Qt::LeftButton);
  test::drainEvents();
  // The scripted install now stands at phaseGate, having reported downloading.
  EXPECT_TRUE(dialog->installing());
  EXPECT_EQ(dialog->phaseText()->text(), "Downloading update…");
  EXPECT_FALSE(dialog->updateButton()->isVisible());
  EXPECT_FALSE(dialog->laterButton()->isVisible());
  // Neither a tap outside nor Escape closes it now.
  h.w->tapOutsideDialog();
  QTest::keyClick(dialog, Qt::Key_Escape);
  test::drainEvents();
  EXPECT_EQ(h.w->topDialog(), dialog);
  h.service->phaseGate.complete();
  test::drainEvents();
  EXPECT_EQ(dialog->phaseText()->text(), "Extracting update…");
  test::saveSettingsShot(*h.w, "update_dialog_installing_en.png");
  h.service->failGate.complete();
  test::drainEvents();
  // The exception brings the dialog back to its offer, with the error shown and the update button
  // available for another try.
  EXPECT_FALSE(dialog->installing());
  EXPECT_EQ(dialog->errorLabel()->text(), "Update failed: no pinned code-signing identity");
  EXPECT_TRUE(dialog->errorLabel()->isVisible());
  EXPECT_TRUE(dialog->updateButton()->isVisible());
  // The log message is expected in German although the dialog is in English: it does not follow
  // the chosen language.
  bool logged = false;
  for (const LogEntry& e : LogService::instance().logs()) {
    logged |= e.level == LogLevel::error &&
              e.message == "[Update] Installation fehlgeschlagen: no pinned code-signing identity";
  }
  EXPECT_TRUE(logged);
  test::saveSettingsShot(*h.w, "update_dialog_failed_en.png");
  // Offering again: a tap outside closes it like "Later".
  h.w->tapOutsideDialog();
  test::drainEvents();
  EXPECT_EQ(h.w->topDialog(), nullptr);
  EXPECT_EQ(h.service->installed, (std::vector<std::string>{"1.3.0"}));
}

TEST(UpdateDialogTest, ShowUpdateDialogEndsWhenTheDialogCloses) {
  CardHarness h;
  UpdateInfo info{"4.0.0", "https://x/z", 0, "", {}};
  // The language is set before the dialog opens, so its texts are built in German from the start.
  runTask(h.f.container->notifier(localeProvider)->setLocale(Locale{"de", {}}));
  // The dialog opens without this task being awaited. The task stays pending while the dialog is
  // open, and its completion is what the end of the test checks.
  auto shown = showUpdateDialog(*h.f.container, h.w->navigator, info);
  test::drainEvents();
  auto* dialog = dynamic_cast<UpdateAvailableDialog*>(h.w->topDialog());
  ASSERT_NE(dialog, nullptr);
  // No size known: none in the offer.
  EXPECT_EQ(dialog->offerLabel()->text(), "Version 4.0.0 steht zum Download bereit.");
  // No phase stands for the time between the start of an installation and its first report.
  EXPECT_EQ(dialog->phaseLabel(std::nullopt), "Wird vorbereitet…");
  EXPECT_EQ(dialog->phaseLabel(UpdatePhase::installing),
            "Update wird installiert – die App startet gleich neu…");
  EXPECT_FALSE(shown.isReady());
  QTest::mouseClick(dialog->laterButton(), Qt::LeftButton);
  test::drainEvents();
  EXPECT_TRUE(shown.isReady());
  EXPECT_EQ(h.w->topDialog(), nullptr);
}

// At 360 pixels and the largest text size, in German: the card with its buttons and the dialog
// with its offer and actions stay inside the window.
TEST(UpdateDialogTest, NarrowWindowAtTheLargestTextSizeCutsNothing) {
  CardHarness h;
  runTask(h.f.container->notifier(localeProvider)->setLocale(Locale{"de", {}}));
  h.f.container->set(textScaleProvider, 1.3);
  h.w->resize(360, 900);
  // The long version string widens both the card's sentence and the dialog's offer.
  h.service->result = resultOf(UpdateCheckStatus::available, "12.30.4-beta.7", "https://x/y", true);
  h.check();
  test::saveSettingsShot(*h.w, "update_card_360_de_scale130.png");
  // The helper returns what is cut off, so a failure prints the texts concerned and not just a
  // count.
  EXPECT_EQ(test::cutAtTheRight(h.help), std::vector<std::string>{});
  QTest::mouseClick(h.card->installButton(), Qt::LeftButton);
  test::drainEvents();
  auto* dialog = dynamic_cast<UpdateAvailableDialog*>(h.w->topDialog());
  ASSERT_NE(dialog, nullptr);
  test::saveSettingsShot(*h.w, "update_dialog_360_de_scale130.png");
  // The search starts at the navigator this time, because the dialog is not part of the help page.
  EXPECT_EQ(test::cutAtTheRight(h.w->navigator), std::vector<std::string>{});
  // Neither action is squeezed below its label, and both lie inside the dialog's frame.
  const QRect frame(QPoint(0, 0), dialog->parentWidget()->size());
  for (QPushButton* b : {dialog->laterButton(), dialog->updateButton()}) {
    SCOPED_TRACE(b->text().toStdString());
    // A button narrower than its size hint would clip its label even while lying fully inside the
    // frame, so both conditions are needed. The position is mapped to the dialog's parent because
    // the frame is given in that widget's coordinates.
    EXPECT_GE(b->width(), b->sizeHint().width());
    EXPECT_TRUE(frame.contains(QRect(b->mapTo(dialog->parentWidget(), QPoint(0, 0)), b->size())));
  }
}

}  // namespace
}  // namespace varnel::ui
