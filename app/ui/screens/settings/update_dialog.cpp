/*
 * Builds the widgets that offer an update and drives its installation from the same dialog. State
 * lives in three members, whether an installation runs, its phase and the last error, and
 * refresh() rebuilds every text and visibility from them, so code that changes one calls refresh()
 * afterwards. install() moves the dialog from offer to progress, and back to the offer with an
 * error line if the service throws. An application-wide event filter, installed on showing,
 * handles dismissal and steps aside while an installation runs.
 */
#include "ui/screens/settings/update_dialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/log_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/widgets/dialog_button_row.h"
#include "ui/widgets/progress_ring.h"

namespace varnel::ui {

UpdateAvailableDialog::UpdateAvailableDialog(std::shared_ptr<UpdateService> service,
                                             UpdateInfo info, QWidget* parent)
    : QWidget(parent), m_service(std::move(service)), m_info(std::move(info)) {
  setObjectName("updateDialog");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  m_title = new QLabel(this);
  m_title->setObjectName("updateDialog.title");
  m_title->setProperty("textStyle", "headlineSmall");
  layout->addWidget(m_title);
  m_offer = new QLabel(this);
  m_offer->setObjectName("updateDialog.offer");
  // The version comes from the server and the error from the update service: plain text.
  m_offer->setTextFormat(Qt::PlainText);
  m_offer->setWordWrap(true);
  layout->addWidget(m_offer);
  m_note = new QLabel(this);
  m_note->setObjectName("updateDialog.note");
  m_note->setWordWrap(true);
  m_note->setProperty("textStyle", "caption");
  QFont small = m_note->font();
  small.setPointSizeF(small.pointSizeF() * 0.86);
  m_note->setFont(small);
  layout->addWidget(m_note);
  m_progressRow = new QWidget(this);
  auto* progress = new QHBoxLayout(m_progressRow);
  progress->setContentsMargins(0, 0, 0, 0);
  progress->setSpacing(12);
  m_ring = new ProgressRing(22, 2.5, m_progressRow);
  progress->addWidget(m_ring);
  m_phaseLabel = new QLabel(m_progressRow);
  m_phaseLabel->setObjectName("updateDialog.phase");
  m_phaseLabel->setWordWrap(true);
  progress->addWidget(m_phaseLabel, 1);
  layout->addWidget(m_progressRow);
  m_errorLabel = new QLabel(this);
  m_errorLabel->setObjectName("updateDialog.error");
  m_errorLabel->setTextFormat(Qt::PlainText);
  m_errorLabel->setWordWrap(true);
  m_errorLabel->setProperty("textStyle", "error");
  layout->addWidget(m_errorLabel);
  m_later = new QPushButton(this);
  m_later->setObjectName("updateDialog.later");
  m_later->setProperty("buttonStyle", "text");
  m_update = new QPushButton(this);
  m_update->setObjectName("updateDialog.updateNow");
  m_update->setProperty("buttonStyle", "filled");
  m_actions = new DialogButtonRow(nullptr, {m_later, m_update}, this);
  layout->addWidget(m_actions);
  // "Later" takes the same closing path as Escape and a press outside in eventFilter().
  connect(m_later, &QPushButton::clicked, this, [this] { DialogLayer::closeDialogOf(this); });
  connect(m_update, &QPushButton::clicked, this, [this] { (void)install(); });
  // Must come last, since refresh() uses every widget created above.
  refresh();
}

QSize UpdateAvailableDialog::sizeHint() const {
  QSize hint = QWidget::sizeHint();
  // 380 is a floor for the hint, not a minimum size: a hint of 300 becomes 380, one of 420 stays,
  // and a layout may still go below it.
  hint.setWidth(std::max(hint.width(), 380));
  return hint;
}

QString UpdateAvailableDialog::formatSize(int64_t bytes) {
  if (bytes <= 0) return {};
  static const char* const kUnits[] = {"B", "KB", "MB", "GB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Stops at GB, the last unit, so the index stays inside the table: 1536 bytes give "1.5 KB", and
  // 2^41 bytes give "2048.0 GB".
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return QString::number(value, 'f', 1) + " " + kUnits[unit];
}

QString UpdateAvailableDialog::phaseLabel(std::optional<UpdatePhase> phase) const {
  const AppLocalizations& l = AppLocalizations::of(this);
  // No phase means that the service has not reported one since install() cleared it.
  if (!phase) return l.text(tid::update::preparing);
  switch (*phase) {
    case UpdatePhase::downloading:
      return l.text(tid::update::downloading);
    case UpdatePhase::extracting:
      return l.text(tid::update::extracting);
    case UpdatePhase::installing:
      break;
  }
  // Standing after the switch, this return also covers a value outside the enumerators, so every
  // path yields a text.
  return l.text(tid::update::installing);
}

// Safe to call repeatedly: it only derives the view from the members. The offer, note and buttons
// are visible exactly when the progress row is not.
void UpdateAvailableDialog::refresh() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(l.text(tid::update::dialogTitle));
  const QString size = formatSize(m_info.size);
  // An unknown size leaves its placeholder empty; 1536 bytes insert " (1.5 KB)" with its leading
  // space.
  m_offer->setText(
      l.text(tid::update::offer, {{"version", QString::fromStdString(m_info.version)},
                                  {"size", size.isEmpty() ? QString() : " (" + size + ")"}}));
  m_note->setText(l.text(tid::update::restartNote));
  m_offer->setVisible(!m_installing);
  m_note->setVisible(!m_installing);
  m_progressRow->setVisible(m_installing);
  m_phaseLabel->setText(phaseLabel(m_phase));
  m_errorLabel->setVisible(m_error.has_value());
  m_errorLabel->setText(m_error.value_or(QString()));
  m_actions->setVisible(!m_installing);
  m_later->setText(l.text(tid::update::later));
  m_update->setText(l.text(tid::update::updateNow));
  updateGeometry();
  // The layer sizes the frame once; a changed text asks it again.
  if (QWidget* frame = parentWidget()) {
    // The constructor's call skips this block when the dialog has no parent yet.
    frame->adjustSize();
    if (QWidget* layer = frame->parentWidget()) {
      // Old and new size are equal on purpose: the layer has not changed size, but the event makes
      // it handle a resize and place the frame again.
      QResizeEvent re(layer->size(), layer->size());
      QApplication::sendEvent(layer, &re);
    }
  }
}

Task<void> UpdateAvailableDialog::install() {
  // A second call during a running installation ends here, so the service is started once at a
  // time.
  if (m_installing) co_return;
  // The dialog can be destroyed while the coroutine is suspended, so code after the wait and in
  // the callback goes through this pointer, not through this.
  QPointer<UpdateAvailableDialog> self(this);
  m_installing = true;
  m_error.reset();
  // Clears the phase a failed attempt left behind; otherwise a retry would open with that text
  // instead of the preparing one.
  m_phase.reset();
  refresh();
  // This local copy keeps the service alive until the coroutine ends, even if the dialog and its
  // own reference go first.
  std::shared_ptr<UpdateService> service = m_service;
  try {
    co_await service->downloadAndInstall(m_info, [self](UpdatePhase phase) {
      if (!isShown(self)) return;
      self->m_phase = phase;
      self->refresh();
    });
    // On success the service replaces the application and ends the process.
    co_return;
  } catch (const std::exception& e) {
    const std::string description = e.what();
    LogService::instance().e("[Update] Installation fehlgeschlagen: " + description);
    // Logging comes before this check, so a failure is recorded even when no dialog is left to
    // show it.
    if (!isShown(self)) co_return;
    // Brings the buttons back, so the user can retry or leave, and lets eventFilter() act again.
    self->m_installing = false;
    self->m_error = AppLocalizations::of(self).text(
        tid::update::failure, {{"error", QString::fromStdString(description)}});
    self->refresh();
  }
}

// Returning true consumes the event, so neither the layer nor the target widget receives it; false
// passes it on unchanged.
bool UpdateAvailableDialog::eventFilter(QObject* watched, QEvent* event) {
  if (m_installing || !isShown(this)) return false;
  QWidget* frame = parentWidget();
  auto* layer = frame ? dynamic_cast<DialogLayer*>(frame->parentWidget()) : nullptr;
  // With another dialog on top, Escape and presses belong to that one.
  if (!layer || layer->topContent() != this) return false;
  if (event->type() == QEvent::MouseButtonPress && watched == layer) {
    const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
    // The press position is relative to the layer, as is its child frame's geometry, so the two
    // compare directly.
    if (!frame->geometry().contains(at)) {
      DialogLayer::closeDialogOf(this);
      return true;
    }
  }
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    auto* w = qobject_cast<QWidget*>(watched);
    // The filter sees key events of the whole application; Escape in another window must not close
    // this dialog.
    if (w && w->window() == window()) {
      DialogLayer::closeDialogOf(this);
      return true;
    }
  }
  return false;
}

bool UpdateAvailableDialog::event(QEvent* event) {
  // The dialog may be built without a parent, so its localization surroundings can change once it
  // is placed in a frame.
  if (event->type() == QEvent::ParentChange) LocalizationScope::notifySubtree(this);
  if (event->type() == QEvent::Show) {
    // The dialog layer is told the dialog is not dismissible; this dialog decides itself, by
    // whether it is installing, what a tap outside or Escape does. Installed after the layer's
    // own filter, so it sees those events first.
    qApp->removeEventFilter(this);
    // Qt runs the most recently installed filter first, so installing on each showing puts this
    // one back in front.
    qApp->installEventFilter(this);
  }
  return QWidget::event(event);
}

void UpdateAvailableDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) refresh();
  QWidget::changeEvent(event);
}

Task<void> showUpdateDialog(ProviderContainer& container, QWidget* context, UpdateInfo info) {
  std::shared_ptr<UpdateService> service = container.read(updateServiceProvider);
  // Created without a parent; showDialog() receives it as content, and the wait's result is
  // dropped because no caller needs to know how it closed.
  auto* dialog = new UpdateAvailableDialog(std::move(service), std::move(info));
  (void)co_await showDialog(context, dialog, DialogOptions{false});
}

}  // namespace varnel::ui
