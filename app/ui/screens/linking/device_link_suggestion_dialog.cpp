/*
 * Offers the two choices and carries out the one taken. Setting up afresh runs while the dialog
 * stays open, with a busy button and an error line; the transfer closes the dialog and pushes the
 * linking page. m_busy and m_error hold the state, and refresh() is what brings them to the
 * widgets, so a change of either is followed by it.
 */
#include "ui/screens/linking/device_link_suggestion_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/log_service.h"
#include "storage/error_text.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/text_ids.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/signin/auth_screen_support.h"
#include "ui/screens/screens.h"
#include "ui/widgets/current_theme.h"

namespace varnel::ui {

namespace {

// Used both for the dialog's content and in refresh() to measure whether the two buttons fit side
// by side; the two must agree.
constexpr int kContentWidth = 460;

LogService& logger() { return LogService::instance(); }

}  // namespace

DeviceLinkSuggestionDialog::DeviceLinkSuggestionDialog(ProviderContainer& container,
                                                       std::string userId, QWidget* parent)
    : AuthDialog(container, "deviceLinkSuggestionDialog", 12, parent), m_userId(std::move(userId)) {
  QVBoxLayout* v = column();
  m_title = makeWrappedLabel(this, "deviceLinkSuggestionDialog.title", "headlineSmall");
  m_question = makeWrappedLabel(this, "deviceLinkSuggestionDialog.question");
  m_note = makeWrappedLabel(this, "deviceLinkSuggestionDialog.note", "caption");
  QFont small = m_note->font();
  small.setPixelSize(scaledTextPixels(m_note, 12));
  m_note->setFont(small);
  m_errorLabel = makeErrorLabel(this, "deviceLinkSuggestionDialog.error");
  v->addWidget(m_title);
  v->addWidget(m_question);
  v->addWidget(m_note);
  v->addWidget(m_errorLabel);
  m_fresh = new BusyButton(this);
  m_fresh->setObjectName("deviceLinkSuggestionDialog.setupFresh");
  m_fresh->setProperty("buttonStyle", "text");
  m_transfer = new QPushButton(this);
  m_transfer->setObjectName("deviceLinkSuggestionDialog.transfer");
  m_transfer->setProperty("buttonStyle", "filled");
  addActions({m_fresh, m_transfer});
  // Looks up the row that addActions() put into the column by searching for the layout that holds
  // the transfer button. Items that are plain widgets have no layout and are skipped. If no row is
  // found, m_actions stays null and refresh() leaves the direction alone.
  for (int i = 0; i < v->count() && !m_actions; ++i) {
    auto* row = qobject_cast<QBoxLayout*>(v->itemAt(i)->layout());
    if (row && row->indexOf(m_transfer) >= 0) m_actions = row;
  }
  QObject::connect(m_fresh, &QPushButton::clicked, this,
                   [this] { (void)runLogged("[Login] ", setupFresh()); });
  QObject::connect(m_transfer, &QPushButton::clicked, this, [this] { openDeviceLink(); });
  refresh();
}

// m_busy keeps a second click from starting another setup and blocks openDeviceLink() meanwhile.
// It stays set on success, because the dialog closes then; only a failure releases it.
Task<void> DeviceLinkSuggestionDialog::setupFresh() {
  if (m_busy) co_return;
  // The dialog may be deleted during the wait, so it is checked through this pointer before any
  // member is touched again, after success and failure alike.
  QPointer<DeviceLinkSuggestionDialog> self(this);
  m_busy = true;
  m_error.reset();
  refresh();
  auto auth = m_container.notifier(authProvider);
  std::exception_ptr failure;
  try {
    co_await auth->setupFreshIdentity(m_userId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!isShown(self)) co_return;
  if (!failure) {
    DialogLayer::closeDialogOf(this);
    co_return;
  }
  // The bootstrap is still stopped: both choices stay open for another try.
  const std::string text = errorTextForm(failure);
  logger().w("[Login] Neue Identität nicht eingerichtet: " + text);
  m_busy = false;
  m_error = QString::fromStdString(text);
  refresh();
}

// Everything needed later is fetched before the dialog closes: the navigator is searched from the
// dialog's place in the tree, and the container and the user id are members of an object that is
// on its way out.
void DeviceLinkSuggestionDialog::openDeviceLink() {
  if (m_busy) return;
  Navigator* nav = Navigator::of(this);
  if (!nav) nav = navigatorKey.currentNavigator();
  ProviderContainer& c = m_container;
  const std::string userId = m_userId;
  DialogLayer::closeDialogOf(this);
  // The flag tells the page that it came from this suggestion, so that leaving it without success
  // offers the suggestion again.
  if (nav) nav->push(createNewDeviceLinkScreen(c, userId, true));
}

void DeviceLinkSuggestionDialog::refresh() {
  // A retired page or closed dialog waits for its deletion and may outlive the container.
  if (!isShown(this)) return;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  m_title->setText(l10n.text(tid::deviceLinkSuggestion::title));
  m_question->setText(l10n.text(tid::deviceLinkSuggestion::question));
  m_note->setText(l10n.text(tid::deviceLinkSuggestion::note));
  setErrorText(m_errorLabel, m_error);
  m_fresh->setLabel(l10n.text(tid::deviceLinkSuggestion::setupFresh));
  m_fresh->setBusy(m_busy);
  m_transfer->setText(l10n.text(tid::deviceLinkSuggestion::transfer));
  m_transfer->setEnabled(!m_busy);
  // Side by side while both labels fit the dialog's width; else one above the other, the main
  // choice on top, so that no language or text size cuts a label.
  if (m_actions) {
    // Measured after the labels are set, since the size hints depend on them. Example: with
    // margins of 24 on each side 412 pixels are available; buttons of 200 and 210 with a spacing
    // of 8 need 418 and are stacked.
    const QMargins margins = column()->contentsMargins();
    const int available = kContentWidth - margins.left() - margins.right();
    const int needed =
        m_fresh->sizeHint().width() + m_actions->spacing() + m_transfer->sizeHint().width();
    m_actions->setDirection(needed > available ? QBoxLayout::BottomToTop
                                               : QBoxLayout::LeftToRight);
  }
  // Texts and error lines change the height the dialog needs.
  relayoutOpenDialog(this);
}

Task<void> showDeviceLinkSuggestionDialog(ProviderContainer& container, QWidget* context,
                                          std::string userId) {
  auto* dialog = new DeviceLinkSuggestionDialog(container, std::move(userId));
  QWidget* content = makeDialogContent(dialog, kContentWidth, "deviceLinkSuggestionDialog.content");
  // Neither a tap outside nor Escape closes it.
  co_await openAuthDialog(context, content, false);
}

}  // namespace varnel::ui
