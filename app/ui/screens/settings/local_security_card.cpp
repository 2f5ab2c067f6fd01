/*
 * Turns the current security policy into three sentences and offers the matching actions.
 * rebuild() draws the card at once with a provisional answer, then asks the vault and the storage
 * in two independent tasks whose results are applied only while they belong to the latest
 * generation. buildCard() does the actual drawing and is also what a language change goes through,
 * using the last known passphrase answer. The lock and forget actions share one busy flag, and
 * their coroutines check that the card is still shown before touching it after a wait.
 */
#include "ui/screens/settings/local_security_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "core/log_service.h"
#include "storage/local_vault_service.h"
#include "storage/storage_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/state/call_ui_notifier.h"
#include "ui/screens/screens.h"
#include "ui/state/vault_lock.h"
#include "ui/widgets/wrap_layout.h"

namespace varnel::ui {

namespace {

// One policy line: a small round bullet in the muted text colour before the text.
class Bullet : public QWidget {
 public:
  // The fixed 12 by 18 box leaves the dot centred in height: a radius of 3 around (5, 9) covers 6
  // to 12 vertically and 2 to 8 horizontally.
  Bullet(const ThemeData* theme, QWidget* parent) : QWidget(parent), m_theme(theme) {
    setFixedSize(12, 18);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(m_theme->colorScheme.onSurfaceVariant));
    p.drawEllipse(QPointF(5, 9), 3, 3);
  }

 private:
  const ThemeData* m_theme;
};

}  // namespace

LocalSecurityCard::LocalSecurityCard(ProviderContainer& container, QWidget* parent)
    : SettingsCard(container, parent) {
  setObjectName("localSecurityCard");
  addHeading(Icon::shieldBold, &m_title);
  // Iterates over the addresses of the label members, so each pass both builds a bullet row and
  // stores its label in the right member. The order here is the order on the card.
  for (QLabel** line : {&m_retention, &m_lock, &m_passphrase}) {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->addWidget(new Bullet(&theme(), this), 0, Qt::AlignTop);
    *line = addText(settings_text::kSmall);
    (*line)->setProperty("textStyle", "caption");
    row->addWidget(*line, 1);
    body()->addLayout(row);
  }
  m_retention->setObjectName("localSecurityCard.retention");
  m_lock->setObjectName("localSecurityCard.lock");
  m_passphrase->setObjectName("localSecurityCard.passphrase");
  m_note = addText(settings_text::kSmall);
  m_note->setProperty("textStyle", "caption");
  scaleFont(m_note, settings_text::kSmall, 400, true);
  body()->addWidget(m_note);

  m_actions = new QWidget(this);
  auto* flow = new WrapLayout(m_actions, settings_layout::kRowGap);
  m_lockButton = new IconBusyButton(m_actions);
  m_lockButton->setObjectName("localSecurityCard.lockNow");
  flow->addWidget(m_lockButton);
  m_changeButton = new QPushButton(m_actions);
  m_changeButton->setObjectName("localSecurityCard.changePassphrase");
  flow->addWidget(m_changeButton);
  body()->addWidget(m_actions);
  m_forgetButton = new IconBusyButton(this);
  m_forgetButton->setObjectName("localSecurityCard.forget");
  m_forgetButton->setProperty("buttonStyle", "text");
  body()->addWidget(m_forgetButton, 0, Qt::AlignLeft);
  m_forgetButton->hide();

  connect(m_lockButton, &QPushButton::clicked, this, [this] { (void)lockNow(); });
  connect(m_changeButton, &QPushButton::clicked, this,
          [this] { (void)showPassphraseChangeDialog(this->container(), this); });
  connect(m_forgetButton, &QPushButton::clicked, this, [this] { (void)forgetRememberedLogin(); });

  // A changed policy needs more than new sentences: the vault may answer differently under it, so
  // the whole question round starts again.
  m_policySub = container.listen(
      securityPolicyProvider, [this](const SecurityPolicy&, const SecurityPolicy&) { rebuild(); });
  finishSetup();
  rebuild();
}

// Zero and negative days both mean that nothing expires; 30 gives the sentence with "30" filled
// in.
QString LocalSecurityCard::retentionText(const AppLocalizations& l, const SecurityPolicy& p) {
  if (p.local_retention_days <= 0) return l.text(tid::localSecurity::retentionUnlimited);
  return l.text(tid::localSecurity::retentionDays,
                {{"days", QString::number(p.local_retention_days)}});
}

QString LocalSecurityCard::lockText(const AppLocalizations& l, const SecurityPolicy& p,
                                    bool applied) {
  // The order decides the sentence: a timeout of 0 reads as off even when applied is false, and
  // only a lock that really applies gets to the minutes. With applied true, 1 takes the singular
  // sentence and 5 the one with the number.
  if (p.app_lock_timeout_minutes <= 0) return l.text(tid::localSecurity::lockOff);
  if (!applied) return l.text(tid::localSecurity::lockNotApplied);
  if (p.app_lock_timeout_minutes == 1) return l.text(tid::localSecurity::lockOneMinute);
  return l.text(tid::localSecurity::lockMinutes,
                {{"minutes", QString::number(p.app_lock_timeout_minutes)}});
}

QString LocalSecurityCard::passphraseText(const AppLocalizations& l, const SecurityPolicy& p,
                                          bool hasPassphrase) {
  // A passphrase can still be set while the policy no longer asks for one. This case has to come
  // before the switch, which looks at the mode alone and would answer modeOff.
  if (hasPassphrase && p.local_passphrase_mode == PassphraseMode::off) {
    return l.text(tid::localSecurity::passphraseKept);
  }
  switch (p.local_passphrase_mode) {
    case PassphraseMode::strict:
      return l.text(tid::localSecurity::modeStrict);
    case PassphraseMode::biometric:
      return l.text(tid::localSecurity::modeBiometric);
    case PassphraseMode::off:
      break;
  }
  return l.text(tid::localSecurity::modeOff);
}

void LocalSecurityCard::rebuild() {
  // Each call makes the answers of earlier rounds stale. Without the number, a slow answer to an
  // old question could overwrite a newer one and take m_pending below zero.
  const uint64_t generation = ++m_generation;
  // Until the answer arrives (and when the question fails) there counts to be no passphrase.
  buildCard(false);
  // Offered only once the storage confirms a remembered login, so it stays hidden while the
  // question is open.
  m_forgetButton->hide();
  // One for each task below; settled() turns true when both have counted down. A stale task leaves
  // without counting, because this assignment has already reset the number for the new round.
  m_pending = 2;
  QPointer<LocalSecurityCard> self(this);
  ProviderContainer* c = &container();
  startTask([self, c, generation]() -> Task<void> {
    bool has = false;
    // The defaults stand when a question throws. If only hasUnlockStep() fails, the passphrase
    // answer already stored in has is still used.
    bool unlockStep = true;
    try {
      std::shared_ptr<LocalVaultService> vault = c->read(localVaultServiceProvider);
      has = co_await vault->hasPassphrase();
      unlockStep = co_await vault->hasUnlockStep();
    } catch (const std::exception& e) {
      LogService::instance().w(std::string("[Settings] ") + e.what());
    }
    // The card may have gone or started another round during the wait. The test of self comes
    // first, as the generation can only be read from a living card.
    if (!isShown(self) || self->m_generation != generation) co_return;
    --self->m_pending;
    self->m_unlockStep = unlockStep;
    self->buildCard(has);
  });
  startTask([self, c, generation]() -> Task<void> {
    // A failed read counts as no remembered login, so the button stays hidden.
    bool remembered = false;
    try {
      remembered = (co_await c->read(storageServiceProvider)->loadRememberedLogin()).has_value();
    } catch (const std::exception&) {
    }
    if (!isShown(self) || self->m_generation != generation) co_return;
    --self->m_pending;
    self->m_forgetButton->setVisible(remembered);
    self->updateGeometry();
  });
}

// The answer is kept in m_hasPassphrase so that retranslate() can redraw the card without asking
// the vault again.
void LocalSecurityCard::buildCard(bool hasPassphrase) {
  m_hasPassphrase = hasPassphrase;
  const SecurityPolicy policy = container().read(securityPolicyProvider);
  const AppLocalizations& l = AppLocalizations::of(this);
  m_retention->setText(retentionText(l, policy));
  m_lock->setText(lockText(l, policy, m_unlockStep));
  m_passphrase->setText(passphraseText(l, policy, hasPassphrase));
  const bool modeOn = policy.local_passphrase_mode != PassphraseMode::off;
  // Locking needs something to unlock with, changing needs a passphrase. With the mode off,
  // biometric unlock required and no passphrase, the lock button shows alone; with the mode off
  // and a passphrase still set, both show.
  const bool actions = modeOn || policy.require_biometric_unlock || hasPassphrase;
  m_actions->setVisible(actions);
  m_lockButton->setVisible(actions);
  m_changeButton->setVisible(modeOn || hasPassphrase);
  m_actions->updateGeometry();
}

// Disables all three buttons together, so that locking and forgetting cannot be started over each
// other by a click.
void LocalSecurityCard::setBusy(bool busy) {
  m_busy = busy;
  m_lockButton->setEnabled(!busy);
  m_changeButton->setEnabled(!busy);
  m_forgetButton->setEnabled(!busy);
}

Task<void> LocalSecurityCard::lockNow() {
  if (m_busy) co_return;
  QPointer<LocalSecurityCard> self(this);
  // Taken before the first wait: the locking goes on through this pointer even if the card is gone
  // by then.
  ProviderContainer* c = &container();
  setBusy(true);
  m_lockButton->setBusy(true);
  // Has to finish before the vault is locked. A failure is only logged, so a broken call cannot
  // keep the vault open.
  try {
    // The hangup of a call in progress needs the keys that the lock puts away.
    co_await c->notifier(callUiProvider)->suspendSignalling();
  } catch (const std::exception& e) {
    LogService::instance().e(std::string("[Settings] ") + e.what());
  }
  const VaultLockOutcome outcome = co_await lockVaultForScreens(*c);
  if (!outcome.locked) {
    if (isShown(self)) {
      self->m_lockButton->setBusy(false);
      self->setBusy(false);
      showSnackBar(self, AppLocalizations::of(self).text(tid::localSecurity::lockFailed) +
                             QString::fromStdString(outcome.error.value_or("")));
    }
    co_return;
  }
  if (!isShown(self)) co_return;
  self->m_lockButton->setBusy(false);
  self->setBusy(false);
  // The nearest navigator is preferred, the global one is the fallback, and with neither the
  // screen simply stays. Popping to the first page takes the user out of the settings after the
  // lock.
  Navigator* nav = Navigator::of(self);
  if (!nav) nav = navigatorKey.currentNavigator();
  if (nav) nav->popToFirst();
}

Task<void> LocalSecurityCard::forgetRememberedLogin() {
  if (m_busy) co_return;
  QPointer<LocalSecurityCard> self(this);
  ProviderContainer* c = &container();
  const AppLocalizations& l = AppLocalizations::of(this);
  ConfirmSpec spec;
  spec.title = l.text(tid::localSecurity::forgetButton);
  spec.message = l.text(tid::localSecurity::forgetDialogText);
  spec.confirmText = l.text(tid::localSecurity::forgetConfirm);
  spec.cancelText = l.text(tid::localSecurity::cancel);
  // Fetched before the waits, so the notice needs no lookup through the card afterwards.
  const QString done = l.text(tid::localSecurity::forgetDone);
  const bool confirmed = co_await showConfirmDialog(this, spec);
  if (!confirmed || !isShown(self)) co_return;
  self->setBusy(true);
  self->m_forgetButton->setBusy(true);
  try {
    co_await c->read(storageServiceProvider)->clearRememberedLogin();
  } catch (const std::exception& e) {
    // A failed removal ends here with the buttons usable again; the success notice below is
    // reached only when the storage call returned normally.
    LogService::instance().w(std::string("[Settings] ") + e.what());
    if (isShown(self)) {
      self->m_forgetButton->setBusy(false);
      self->setBusy(false);
    }
    co_return;
  }
  if (!isShown(self)) co_return;
  self->m_forgetButton->setBusy(false);
  self->setBusy(false);
  showSnackBar(self, done);
}

void LocalSecurityCard::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(l.text(tid::localSecurity::title));
  m_note->setText(l.text(tid::localSecurity::note));
  m_lockButton->setFullText(l.text(tid::localSecurity::lockButton));
  m_changeButton->setText(l.text(tid::localSecurity::changeButton));
  m_forgetButton->setFullText(l.text(tid::localSecurity::forgetButton));
  // The policy sentences depend on the language as well as on the answers, so they are composed
  // again from the stored ones.
  buildCard(m_hasPassphrase);
}

void LocalSecurityCard::restyle() {
  const auto primary = [this] { return toQColor(colors().primary); };
  m_lockButton->setIconSource(Icon::lock, primary);
  m_changeButton->setIcon(iconImage2x(Icon::password, primary(), 18));
  m_forgetButton->setIconSource(Icon::keyOff, primary);
}

}  // namespace varnel::ui
