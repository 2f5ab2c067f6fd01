#include "ui/screens/signin/pin_setup_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "core/encoding.h"
#include "storage/error_text.h"
#include "storage/pin_login_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/text_ids.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/signin/auth_screen_support.h"
#include "ui/screens/screens.h"
#include "ui/widgets/pin_code_field.h"

namespace varnel::ui {

namespace {

constexpr int kContentWidth = 400;

}  // namespace

PinSetupDialog::PinSetupDialog(ProviderContainer& container, std::string email,
                               std::string password, int64_t pinLength, QWidget* parent)
    : AuthDialog(container, "pinSetupDialog", 10, parent),
      m_email(std::move(email)),
      // Copied, not moved: a short string moved from keeps its characters in place.
      m_password(password),
      m_length(pinLength) {
  secureWipe(password);
  QVBoxLayout* v = column();
  m_title = makeWrappedLabel(this, "pinSetupDialog.title", "headlineSmall");
  m_explanation = makeWrappedLabel(this, "pinSetupDialog.explanation");
  m_note = makeWrappedLabel(this, "pinSetupDialog.note", "caption");
  m_pinLabel = new QLabel(this);
  const int n = static_cast<int>(pinLength);
  // A complete PIN leads on to its confirmation, once the key that completed it has been handled:
  // moved while the field still handles the key, the focus stays with that field.
  m_pin = new PinCodeField(
      n, true,
      [this](const QString&) {
        QTimer::singleShot(0, this, [this] {
          if (m_confirmation && m_confirmation->text().size() < m_length) {
            m_confirmation->setFocus(Qt::TabFocusReason);
          }
        });
      },
      this);
  m_pin->setObjectName("pinSetupDialog.pin");
  m_confirmLabel = new QLabel(this);
  m_confirmation = new PinCodeField(
      n, false, [this](const QString&) { (void)runLogged("[Login] ", save()); }, this);
  m_confirmation->setObjectName("pinSetupDialog.confirmation");
  m_errorLabel = makeErrorLabel(this, "pinSetupDialog.error");
  for (QWidget* w :
       std::initializer_list<QWidget*>{m_title, m_explanation, m_note, m_pinLabel, m_pin,
                                       m_confirmLabel, m_confirmation, m_errorLabel}) {
    v->addWidget(w);
  }
  m_skip = new QPushButton(this);
  m_skip->setObjectName("pinSetupDialog.skip");
  m_skip->setProperty("buttonStyle", "text");
  m_save = new BusyButton(this);
  m_save->setObjectName("pinSetupDialog.save");
  m_save->setProperty("buttonStyle", "filled");
  addActions({m_skip, m_save});
  QObject::connect(m_skip, &QPushButton::clicked, this, [this] {
    if (!m_busy) DialogLayer::closeDialogOf(this);
  });
  QObject::connect(m_save, &QPushButton::clicked, this,
                   [this] { (void)runLogged("[Login] ", save()); });
  refresh();
}

PinSetupDialog::~PinSetupDialog() { secureWipe(m_password); }

Task<void> PinSetupDialog::save() {
  if (m_busy) co_return;
  QPointer<PinSetupDialog> self(this);
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const QString pin = m_pin->text();
  if (pin.size() != m_length) {
    m_error = l10n.text(tid::pinSetup::wrongLength, {{"N", QString::number(m_length)}});
    refresh();
    co_return;
  }
  // A confirmation still being typed is not a wrong one: it is judged once complete.
  if (m_confirmation->text().size() != m_length) {
    m_error.reset();
    refresh();
    m_confirmation->setFocus();
    co_return;
  }
  if (m_confirmation->text() != pin) {
    m_error = l10n.text(tid::pinSetup::entriesDiffer);
    refresh();
    co_return;
  }
  m_busy = true;
  m_error.reset();
  refresh();
  auto service = m_container.read(pinLoginServiceProvider);
  std::string digits = pin.toStdString();
  WipeOnExit wipeDigits{&digits};
  std::exception_ptr failure;
  try {
    co_await service->setup(m_email, m_password, digits);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!isShown(self)) co_return;
  if (!failure) {
    DialogLayer::closeDialogOf(this);
    co_return;
  }
  m_busy = false;
  m_error = l10n.text(tid::pinSetup::failure,
                      {{"error", QString::fromStdString(errorTextForm(failure))}});
  refresh();
}

void PinSetupDialog::refresh() {
  // A retired page or closed dialog waits for its deletion and may outlive the container.
  if (!isShown(this)) return;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const QString n = QString::number(m_length);
  m_title->setText(l10n.text(tid::pinSetup::title));
  m_explanation->setText(l10n.text(tid::pinSetup::explanation, {{"N", n}}));
  m_note->setText(l10n.text(tid::pinSetup::note));
  m_pinLabel->setText(l10n.text(tid::pinSetup::pinLabel));
  m_confirmLabel->setText(l10n.text(tid::pinSetup::confirmLabel));
  m_pin->setEnabled(!m_busy);
  m_confirmation->setEnabled(!m_busy);
  setErrorText(m_errorLabel, m_error);
  m_skip->setText(l10n.text(tid::pinSetup::skip));
  m_skip->setEnabled(!m_busy);
  m_save->setLabel(l10n.text(tid::pinSetup::save));
  m_save->setBusy(m_busy);
  // Texts and error lines change the height the dialog needs.
  relayoutOpenDialog(this);
}

Task<void> showPinSetupDialog(ProviderContainer& container, QWidget* context, std::string email,
                              std::string password, int64_t pinLength) {
  auto* dialog = new PinSetupDialog(container, std::move(email), password, pinLength);
  // The dialog holds its own copy until it goes.
  secureWipe(password);
  QWidget* content = makeDialogContent(dialog, kContentWidth, "pinSetupDialog.content");
  // A tap outside or Escape counts as "Skip", but not while the PIN is being stored.
  QPointer<PinSetupDialog> guard(dialog);
  co_await openAuthDialog(context, content, true, [content, guard] {
    guardDialogDismissal(content, [guard] { return !guard || !guard->busy(); });
  });
}

}  // namespace varnel::ui
