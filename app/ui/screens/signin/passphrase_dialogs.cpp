/*
 * Lets the user set a passphrase for the local vault or replace the present one, in two dialogs
 * that submit the same way. beginSubmit() checks the new passphrase and its repetition against the
 * policy and marks the dialog busy. The vault then does the work, and the dialog either closes or
 * is released again with an error. m_busy and m_error carry this state, and refresh() brings it to
 * the controls. The functions at the end wrap a dialog in its content, open it and wait for it.
 */
#include "ui/screens/signin/passphrase_dialogs.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QStyle>
#include <QVBoxLayout>

#include "storage/error_text.h"
#include "storage/local_vault_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/text_ids.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/signin/auth_screen_support.h"
#include "ui/screens/screens.h"
#include "ui/widgets/progress_ring.h"

namespace varnel::ui {

namespace {

constexpr int kContentWidth = 420;

// Hands the label back through text and returns the row hidden; refresh() sets the wording and
// shows the row while m_busy is true.
QWidget* busyRow(QWidget* parent, QLabel*& text) {
  auto* row = new QWidget(parent);
  row->setObjectName("passphraseDialog.busyRow");
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 4, 0, 4);
  h->addWidget(new ProgressRing(16, 2, row));
  text = new QLabel(row);
  text->setWordWrap(true);
  h->addWidget(text, 1);
  row->hide();
  return row;
}

// Overwrites the characters in place and keeps the length, so the string no longer holds the
// passphrase and must not be used as one afterwards.
void wipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

}  // namespace

// ---- Both

std::optional<SecurityPolicy> PassphraseDialog::beginSubmit(const QString& passphrase,
                                                            const QString& repetition) {
  // A second click or Enter while the vault works ends here and leaves state and error untouched.
  // Callers take nullopt as nothing to do.
  if (m_busy) return std::nullopt;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  // This copy goes back to the caller, so the vault gets the same minimum that was checked here
  // even if the provider changes during the wait.
  SecurityPolicy policy = m_container.read(securityPolicyProvider);
  const int64_t n = policy.min_passphrase_length;
  // Nothing is trimmed: a trailing blank makes another passphrase.
  if (codePointCount(passphrase) < n) {
    // One message at a time, length first: with a minimum of 12, eleven characters end here even
    // if the repetition differs as well.
    m_error = l10n.text(tid::passphrase::tooShort, {{"N", QString::number(n)}});
  } else if (repetition != passphrase) {
    m_error = l10n.text(tid::passphrase::repetitionDiffers);
  } else {
    // From here the caller has to finish the job: close the dialog on success, or clear m_busy
    // after a failure.
    m_busy = true;
    m_error.reset();
  }
  refresh();
  // m_busy was false on entry, so it is true now only if both checks passed.
  if (!m_busy) return std::nullopt;
  return policy;
}

// ---- Set-up

PassphraseSetupDialog::PassphraseSetupDialog(ProviderContainer& container, QWidget* parent)
    : PassphraseDialog(container, "passphraseSetupDialog", 10, parent) {
  QVBoxLayout* v = column();
  m_title = makeWrappedLabel(this, "passphraseSetupDialog.title", "headlineSmall");
  m_body = makeWrappedLabel(this, "passphraseSetupDialog.body");
  const ThemeData theme = themeOf(container);
  auto* warningBox = new QFrame(this);
  warningBox->setObjectName("passphraseSetupDialog.warningBox");
  // Set on the box and not on the dialog, so the QLabel rule leaves the dialog's other labels in
  // their own colour.
  warningBox->setStyleSheet(QStringLiteral("QFrame#passphraseSetupDialog\\.warningBox { "
                                           "background: %1; border-radius: 8px; } QLabel { "
                                           "color: %2; }")
                                .arg(toQColor(theme.colorScheme.errorContainer).name(),
                                     toQColor(theme.colorScheme.onErrorContainer).name()));
  auto* wh = new QHBoxLayout(warningBox);
  wh->setContentsMargins(12, 10, 12, 10);
  auto* icon = new QLabel(warningBox);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(20, 20));
  m_warning = makeWrappedLabel(warningBox, "passphraseSetupDialog.warning");
  wh->addWidget(icon, 0, Qt::AlignTop);
  wh->addWidget(m_warning, 1);
  m_passphraseLabel = new QLabel(this);
  // One toggle serves both fields: it flips m_hidden, and refresh() applies that to the repetition
  // too, which has no toggle of its own.
  m_passphrase = makeSecretField(this, "passphraseSetupDialog.passphrase", true, [this] {
    m_hidden = !m_hidden;
    refresh();
  });
  m_repetitionLabel = new QLabel(this);
  m_repetition = makeSecretField(this, "passphraseSetupDialog.repetition", false);
  m_errorLabel = makeErrorLabel(this, "passphraseSetupDialog.error");
  m_busyRow = busyRow(this, m_busyText);
  m_set = new QPushButton(this);
  m_set->setObjectName("passphraseSetupDialog.set");
  m_set->setProperty("buttonStyle", "filled");
  for (QWidget* w :
       std::initializer_list<QWidget*>{m_title, m_body, warningBox, m_passphraseLabel, m_passphrase,
                                       m_repetitionLabel, m_repetition, m_errorLabel, m_busyRow}) {
    v->addWidget(w);
  }
  // The only action: this dialog has no cancel button, and its own code closes it only after a
  // successful submit.
  addActions({m_set});
  // Enter in the last field takes the same path as the button; beginSubmit() stops whichever comes
  // second.
  QObject::connect(m_repetition, &QLineEdit::returnPressed, this,
                   [this] { (void)runLogged("[Vault] ", submit()); });
  QObject::connect(m_set, &QPushButton::clicked, this,
                   [this] { (void)runLogged("[Vault] ", submit()); });
  setTabOrder(m_passphrase, m_repetition);
  refresh();
}

Task<void> PassphraseSetupDialog::submit() {
  const QString passphrase = m_passphrase->text();
  const std::optional<SecurityPolicy> policy = beginSubmit(passphrase, m_repetition->text());
  if (!policy) co_return;
  // The dialog can be deleted while the vault works, so members are used after the wait only once
  // isShown(self) has held.
  QPointer<PassphraseSetupDialog> self(this);
  ProviderContainer& c = m_container;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  auto vault = c.read(localVaultServiceProvider);
  std::string secret = passphrase.toStdString();
  std::exception_ptr failure;
  try {
    // The second argument is true only for the biometric mode; any other mode in the policy passes
    // false.
    co_await vault->enablePassphrase(secret,
                                     policy->local_passphrase_mode == PassphraseMode::biometric,
                                     policy->min_passphrase_length);
  } catch (...) {
    failure = std::current_exception();
  }
  // Stands before the shown test, so the copy is overwritten after success, after failure and when
  // the dialog has gone.
  wipe(secret);
  if (!isShown(self)) co_return;
  if (failure) {
    // Gives the dialog back for another try: refresh() enables the fields again, with the typed
    // texts still in them.
    m_busy = false;
    m_error = l10n.text(tid::passphrase::failure,
                        {{"error", QString::fromStdString(errorTextForm(failure))}});
    refresh();
    co_return;
  }
  // Reached only when the vault raised no error; a failure above leaves the flag as it was. It is
  // cleared before the close, because closing lets the code waiting for the dialog go on.
  c.set(pendingPassphraseSetupProvider, false);
  // m_busy stays true, so a press while the dialog closes starts no second run.
  DialogLayer::closeDialogOf(this);
}

void PassphraseSetupDialog::refresh() {
  // A retired page or closed dialog waits for its deletion and may outlive the container.
  if (!isShown(this)) return;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  m_title->setText(l10n.text(tid::passphrase::setUpTitle));
  m_body->setText(l10n.text(tid::passphrase::setUpBody));
  m_warning->setText(l10n.text(tid::passphrase::setUpWarning));
  m_passphraseLabel->setText(l10n.text(tid::passphrase::passphraseLabel));
  m_repetitionLabel->setText(l10n.text(tid::passphrase::repetitionLabel));
  setSecretHidden(m_passphrase, m_hidden);
  setSecretHidden(m_repetition, m_hidden);
  setErrorText(m_errorLabel, m_error);
  m_busyText->setText(l10n.text(tid::passphrase::busyRow));
  m_busyRow->setVisible(m_busy);
  m_set->setText(l10n.text(tid::passphrase::setUpAction));
  // Locked while busy, so the fields keep showing what was submitted.
  m_passphrase->setEnabled(!m_busy);
  m_repetition->setEnabled(!m_busy);
  m_set->setEnabled(!m_busy);
  // Texts and error lines change the height the dialog needs.
  relayoutOpenDialog(this);
}

// ---- Change

PassphraseChangeDialog::PassphraseChangeDialog(ProviderContainer& container, QWidget* parent)
    : PassphraseDialog(container, "passphraseChangeDialog", 10, parent) {
  QVBoxLayout* v = column();
  m_title = makeWrappedLabel(this, "passphraseChangeDialog.title", "headlineSmall");
  m_currentLabel = new QLabel(this);
  // None of the three fields gets a toggle, so refresh() has no hidden state to apply in this
  // dialog.
  m_current = makeSecretField(this, "passphraseChangeDialog.current", false);
  m_newLabel = new QLabel(this);
  m_new = makeSecretField(this, "passphraseChangeDialog.new", false);
  m_repetitionLabel = new QLabel(this);
  m_repetition = makeSecretField(this, "passphraseChangeDialog.repetition", false);
  m_errorLabel = makeErrorLabel(this, "passphraseChangeDialog.error");
  m_busyRow = busyRow(this, m_busyText);
  for (QWidget* w :
       std::initializer_list<QWidget*>{m_title, m_currentLabel, m_current, m_newLabel, m_new,
                                       m_repetitionLabel, m_repetition, m_errorLabel, m_busyRow}) {
    v->addWidget(w);
  }
  m_cancel = new QPushButton(this);
  m_cancel->setObjectName("passphraseChangeDialog.cancel");
  m_cancel->setProperty("buttonStyle", "text");
  m_save = new QPushButton(this);
  m_save->setObjectName("passphraseChangeDialog.save");
  m_save->setProperty("buttonStyle", "filled");
  addActions({m_cancel, m_save});
  QObject::connect(m_cancel, &QPushButton::clicked, this, [this] {
    // Closing during a running change would hide its outcome from the user, so the handler tests
    // m_busy itself besides the button being disabled.
    if (!m_busy) DialogLayer::closeDialogOf(this);
  });
  QObject::connect(m_save, &QPushButton::clicked, this,
                   [this] { (void)runLogged("[Vault] ", submit()); });
  QObject::connect(m_repetition, &QLineEdit::returnPressed, this,
                   [this] { (void)runLogged("[Vault] ", submit()); });
  // setTabOrder() links pairs, so the chain is built from front to back.
  setTabOrder(m_current, m_new);
  setTabOrder(m_new, m_repetition);
  refresh();
}

Task<void> PassphraseChangeDialog::submit() {
  const QString fresh = m_new->text();
  // Only the new passphrase goes through the length rule. A current one of 6 characters under a
  // minimum of 8 is not refused here; the vault judges it.
  const std::optional<SecurityPolicy> policy = beginSubmit(fresh, m_repetition->text());
  if (!policy) co_return;
  QPointer<PassphraseChangeDialog> self(this);
  ProviderContainer& c = m_container;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  auto vault = c.read(localVaultServiceProvider);
  std::string current = m_current->text().toStdString();
  std::string next = fresh.toStdString();
  std::exception_ptr failure;
  // Starts false, so an exception leaves it false as well.
  bool changed = false;
  try {
    changed = co_await vault->changePassphrase(
        current, next, policy->local_passphrase_mode == PassphraseMode::biometric,
        policy->min_passphrase_length);
  } catch (...) {
    failure = std::current_exception();
  }
  // Both copies are overwritten before any of the returns below.
  wipe(current);
  wipe(next);
  if (!isShown(self)) co_return;
  // Three outcomes: an exception shows its text, a plain false means that the current passphrase
  // was wrong, and true closes the dialog. The failure has to be looked at first, or an exception
  // would be reported as a wrong passphrase.
  if (failure || !changed) {
    m_busy = false;
    m_error = failure ? l10n.text(tid::passphrase::failure,
                                  {{"error", QString::fromStdString(errorTextForm(failure))}})
                      : l10n.text(tid::passphrase::currentPassphraseWrong);
    refresh();
    co_return;
  }
  DialogLayer::closeDialogOf(this);
}

void PassphraseChangeDialog::refresh() {
  // A retired page or closed dialog waits for its deletion and may outlive the container.
  if (!isShown(this)) return;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  m_title->setText(l10n.text(tid::passphrase::changeTitle));
  m_currentLabel->setText(l10n.text(tid::passphrase::currentLabel));
  m_newLabel->setText(l10n.text(tid::passphrase::passphraseLabel));
  m_repetitionLabel->setText(l10n.text(tid::passphrase::repetitionLabel));
  setErrorText(m_errorLabel, m_error);
  m_busyText->setText(l10n.text(tid::passphrase::busyRow));
  m_busyRow->setVisible(m_busy);
  m_cancel->setText(l10n.text(tid::passphrase::cancel));
  m_save->setText(l10n.text(tid::passphrase::save));
  // Cancel is locked together with the fields, so a change that has begun runs to its answer.
  for (QWidget* w :
       std::initializer_list<QWidget*>{m_current, m_new, m_repetition, m_cancel, m_save}) {
    w->setEnabled(!m_busy);
  }
  // Texts and error lines change the height the dialog needs.
  relayoutOpenDialog(this);
}

// ---- Entry points

Task<void> showPassphraseSetupDialog(ProviderContainer& container, QWidget* context) {
  // The dialog is created without a parent and handed to makeDialogContent(), whose result is what
  // gets opened.
  auto* dialog = new PassphraseSetupDialog(container);
  QWidget* content = makeDialogContent(dialog, kContentWidth, "passphraseSetupDialog.content");
  // The set-up guards a required step: neither a tap outside nor Escape closes it.
  co_await openAuthDialog(context, content, false);
}

Task<void> showPassphraseChangeDialog(ProviderContainer& container, QWidget* context) {
  auto* dialog = new PassphraseChangeDialog(container);
  QWidget* content = makeDialogContent(dialog, kContentWidth, "passphraseChangeDialog.content");
  // Closed to outside taps and Escape as well, which leaves Cancel, with its busy test, as the way
  // out without a change.
  co_await openAuthDialog(context, content, false);
}

}  // namespace varnel::ui
