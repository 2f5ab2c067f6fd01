/*
 * Shows a sign-in and registration form, or a PIN form in its place, and keeps it in step with the
 * server's policy. Handlers and coroutines change m_state, and refresh() then writes that state
 * into the controls. The start load fetches the stored server, the policy and the stored logins;
 * leaving the server field fetches the policy again. A submit checks the fields, switches the
 * server, fetches its policy and only then sends the credentials. The account's answer comes back
 * through the authProvider subscription.
 */
#include "ui/screens/signin/login_screen.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

#include "core/encoding.h"
#include "core/log_service.h"
#include "server/api_service.h"
#include "server/auth_service.h"
#include "storage/error_text.h"
#include "storage/pin_login_service.h"
#include "storage/storage_service.h"
#include "server/transport_policy.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/text_ids.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/signin/auth_screen_support.h"
#include "ui/screens/screens.h"
#include "ui/widgets/page_scroll.h"
#include "ui/widgets/pin_code_field.h"

namespace varnel::ui {

namespace {

// From a content width of about 464 (400 plus a margin of 32 on either side) the column has its
// full width and the rest goes to the sides.
constexpr int kColumnWidth = 400;
constexpr int kColumnMargin = 32;

LogService& logger() { return LogService::instance(); }

// A stored entry of the start load that cannot be read counts as absent, so that it costs
// neither the other entries nor the policy; the failure is logged.
template <typename T>
Task<std::optional<T>> orNone(Task<T> read) {
  try {
    // A successful read gives an engaged optional even when the value is an empty string, so
    // callers that need a text still test for empty().
    co_return co_await std::move(read);
  } catch (...) {
    logger().w("[Login] " + errorTextForm(std::current_exception()));
  }
  co_return std::nullopt;
}

// The same for a read with an absent answer of its own: a failure is one more way to be absent.
template <typename T>
Task<std::optional<T>> orNone(Task<std::optional<T>> read) {
  try {
    // Overload resolution prefers this more specialised form for a Task of an optional, so the
    // caller gets one optional and not one nested in another.
    co_return co_await std::move(read);
  } catch (...) {
    logger().w("[Login] " + errorTextForm(std::current_exception()));
  }
  co_return std::nullopt;
}

// The label stays without text here; refresh() sets it, so that a change of language reaches it
// too.
QLabel* fieldLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  return label;
}

}  // namespace

// Both forms are built before the subscriptions and the first refresh(), because refresh() uses
// their controls without testing the pointers.
LoginScreen::LoginScreen(ProviderContainer& container, QWidget* parent)
    : QWidget(parent), m_container(container), m_self(this) {
  setObjectName("loginScreen");
  setProperty("themeRole", "page");
  // A QWidget subclass paints a style sheet background only with this attribute.
  setAttribute(Qt::WA_StyledBackground);

  m_background = makeSchemeBackground(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // Top bar without a back button; the status row at its right end.
  auto* bar = new QWidget(this);
  bar->setObjectName("loginScreen.appBar");
  bar->setFixedHeight(48);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 0, 8, 0);
  barRow->addStretch(1);
  barRow->addWidget(makeAppStatusBar(container, bar));
  outer->addWidget(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("loginScreen.scroll");
  showPageThrough(scroll);
  auto* inner = new QWidget;
  inner->setAutoFillBackground(false);
  auto* centre = new QHBoxLayout(inner);
  centre->setContentsMargins(kColumnMargin, 16, kColumnMargin, 16);
  auto* column = new QWidget(inner);
  column->setObjectName("loginScreen.column");
  column->setMaximumWidth(kColumnWidth);
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  centre->addStretch(0);
  centre->addWidget(column, 1);
  centre->addStretch(0);
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(0, 0, 0, 0);
  // Equal stretch above and below centres whichever of the two forms is visible.
  col->addStretch(1);
  m_credentialsForm = new QWidget(column);
  m_credentialsForm->setObjectName("loginScreen.credentialsForm");
  m_pinForm = new QWidget(column);
  m_pinForm->setObjectName("loginScreen.pinForm");
  col->addWidget(m_credentialsForm);
  col->addWidget(m_pinForm);
  col->addStretch(1);
  scroll->setWidget(inner);
  // setWidget turns the content's background on; the page (and its reticle) shows through.
  inner->setAutoFillBackground(false);
  // The column is centred: it takes the width up to its maximum first (its stretch outweighs
  // theirs), then equal stretch either side takes the rest. With equal stretches a narrow window
  // gave the column only a third of what lay beyond its minimum, and wrapped its texts early.
  centre->setStretch(0, 1);
  centre->setStretch(1, 1000);
  centre->setStretch(2, 1);
  outer->addWidget(scroll, 1);

  buildCredentialsForm(m_credentialsForm);
  buildPinUnlockForm(m_pinForm);
  // Starting hidden makes the first appearance of the PIN form count as a change in refresh(),
  // which then focuses the PIN field.
  m_pinForm->hide();

  // onAuthChanged() runs first, so that what it changes in the state is painted by the refresh()
  // behind it.
  m_authSub = container.listen(authProvider, [this](const AuthState&, const AuthState& next) {
    onAuthChanged(next);
    refresh();
  });
  m_schemeSub = container.listen(
      themeSchemeProvider, [this](const AppThemeScheme&, const AppThemeScheme&) { refresh(); });
  // A server URL that arrives after the start can still fill the server field once; refresh()
  // keeps that count.
  m_serverUrlSub = container.listen(serverUrlProvider,
                                    [this](const std::string&, const std::string&) { refresh(); });

  // The focus listener comes first, then the start load.
  struct FocusWatch : QObject {
    explicit FocusWatch(LoginScreen* screen) : QObject(screen), m_screen(screen) {}
    bool eventFilter(QObject*, QEvent* event) override {
      // The filter only watches: returning false lets the line edit handle the event as usual. Qt
      // also sends FocusOut when the window loses activation, so the policy of an unchanged server
      // may be fetched again.
      if (event->type() == QEvent::FocusOut) m_screen->startTask(m_screen->refreshServerPolicy());
      return false;
    }
    LoginScreen* m_screen;
  };
  m_focusWatch = new FocusWatch(this);
  m_server->installEventFilter(m_focusWatch);
  // startLoad() dereferences this optional without a test, so it has to be filled before the
  // constructor ends.
  m_startLoad.emplace(runLogged("[Login] ", loadPinLoginState()));
  refresh();
}

LoginScreen::~LoginScreen() {
  delete m_focusWatch;
  // The callbacks use this. They are closed before the members go, or a provider change during
  // teardown would call refresh() on a half-destroyed screen.
  m_authSub.close();
  m_serverUrlSub.close();
  m_schemeSub.close();
}

bool LoginScreen::shown() const { return isShown(m_self); }

// The returned task is dropped and nobody waits for it, so whatever the user should see must be
// shown by the task itself.
void LoginScreen::startTask(Task<void> task) { (void)runLogged("[Login] ", std::move(task)); }

QWidget* LoginScreen::buildAppNameHeading(QWidget* parent) {
  return makeAppNameHeading(m_container, parent);
}

void LoginScreen::buildCredentialsForm(QWidget* form) {
  auto* v = new QVBoxLayout(form);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);

  QWidget* logo = makeBrandLogo(form, 112);
  v->addWidget(logo, 0, Qt::AlignHCenter);
  v->addSpacing(8);
  v->addWidget(buildAppNameHeading(form));
  m_subtitle = new QLabel(form);
  m_subtitle->setObjectName("loginScreen.subtitle");
  m_subtitle->setAlignment(Qt::AlignCenter);
  m_subtitle->setProperty("textStyle", "caption");
  m_subtitle->setWordWrap(true);
  v->addWidget(m_subtitle);
  v->addSpacing(16);

  m_serverLabel = fieldLabel(form, "loginScreen.serverLabel");
  m_server = new QLineEdit(form);
  m_server->setObjectName("loginScreen.server");
  // The hints guide input methods such as an on-screen keyboard and restrict nothing, so
  // validateServerUrl() still has to judge the text.
  m_server->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  m_serverError = makeErrorLabel(form, "loginScreen.serverError");
  m_emailLabel = fieldLabel(form, "loginScreen.emailLabel");
  m_email = new QLineEdit(form);
  m_email->setObjectName("loginScreen.email");
  m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  m_emailError = makeErrorLabel(form, "loginScreen.emailError");
  m_passwordLabel = fieldLabel(form, "loginScreen.passwordLabel");
  // The callback flips the state and not the field; refresh() applies it, so the two cannot drift
  // apart.
  m_password = makeSecretField(form, "loginScreen.password", true, [this] {
    m_state.passwordHidden = !m_state.passwordHidden;
    refresh();
  });
  m_passwordError = makeErrorLabel(form, "loginScreen.passwordError");
  for (QWidget* w : std::initializer_list<QWidget*>{m_serverLabel, m_server, m_serverError,
                                                    m_emailLabel, m_email, m_emailError,
                                                    m_passwordLabel, m_password, m_passwordError}) {
    v->addWidget(w);
  }
  // Enter walks from server to e-mail to password and submits from there. The first step also
  // takes the focus off the server field, which starts the policy fetch through FocusWatch.
  QObject::connect(m_server, &QLineEdit::returnPressed, m_email, [this] { m_email->setFocus(); });
  QObject::connect(m_email, &QLineEdit::returnPressed, m_password,
                   [this] { m_password->setFocus(); });
  QObject::connect(m_password, &QLineEdit::returnPressed, this, [this] { startTask(submit()); });

  // Error box of the account state.
  const ThemeData theme = themeOf(m_container);
  auto* box = new QFrame(form);
  box->setObjectName("loginScreen.errorBox");
  // The dot in the object name is escaped, since a bare dot would end the id in the selector. The
  // sheet sits on the box, so its QLabel rule colours only the labels inside.
  box->setStyleSheet(QStringLiteral("QFrame#loginScreen\\.errorBox { background: %1; "
                                    "border-radius: 8px; } QLabel { color: %2; }")
                         .arg(toQColor(theme.colorScheme.errorContainer).name(),
                              toQColor(theme.colorScheme.onErrorContainer).name()));
  auto* boxRow = new QHBoxLayout(box);
  boxRow->setContentsMargins(12, 10, 12, 10);
  auto* icon = new QLabel(box);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(20, 20));
  icon->setAlignment(Qt::AlignTop);
  m_errorText = new QLabel(box);
  m_errorText->setObjectName("loginScreen.errorText");
  // The account state's error is the server's message: shown as it is, never as markup.
  m_errorText->setTextFormat(Qt::PlainText);
  m_errorText->setWordWrap(true);
  boxRow->addWidget(icon, 0, Qt::AlignTop);
  boxRow->addWidget(m_errorText, 1);
  m_errorBox = box;
  v->addWidget(box);

  // A check box with a wrapped title and subtitle beside it; a click on either text ticks it.
  struct ClickToToggle : QObject {
    explicit ClickToToggle(QCheckBox* box) : QObject(box), m_box(box) {}
    bool eventFilter(QObject*, QEvent* event) override {
      // toggle() emits toggled like a click on the box itself, so m_state follows. It would also
      // work on a disabled box, hence the isEnabled() test: refresh() disables the boxes while the
      // account is loading.
      if (event->type() == QEvent::MouseButtonRelease && m_box->isEnabled()) m_box->toggle();
      return false;
    }
    QCheckBox* m_box;
  };
  // The three controls come back through the references. The name "loginScreen.remember" also
  // gives the object names loginScreen.rememberRow, loginScreen.rememberTitle and
  // loginScreen.rememberSubtitle.
  auto checkRow = [form, v](QCheckBox*& check, QLabel*& title, QLabel*& subtitle,
                            const char* name) {
    auto* row = new QWidget(form);
    row->setObjectName(QString(name) + "Row");
    auto* rh = new QHBoxLayout(row);
    rh->setContentsMargins(0, 4, 0, 4);
    rh->setSpacing(10);
    check = new QCheckBox(row);
    check->setObjectName(name);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title = new QLabel(row);
    title->setObjectName(QString(name) + "Title");
    title->setWordWrap(true);
    subtitle = new QLabel(row);
    subtitle->setObjectName(QString(name) + "Subtitle");
    subtitle->setProperty("textStyle", "caption");
    subtitle->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    rh->addWidget(check, 0, Qt::AlignTop);
    rh->addLayout(texts, 1);
    // One filter serves both labels; as a child of the check box it cannot outlive the box it
    // points to.
    auto* toggle = new ClickToToggle(check);
    title->installEventFilter(toggle);
    subtitle->installEventFilter(toggle);
    v->addWidget(row);
    return row;
  };
  m_pinOptionRow =
      checkRow(m_pinOption, m_pinOptionTitle, m_pinOptionSubtitle, "loginScreen.pinOption");
  m_rememberRow = checkRow(m_remember, m_rememberTitle, m_rememberSubtitle, "loginScreen.remember");
  // refresh() blocks the box's signals while it writes the state back, so this slot hears only
  // changes made outside refresh().
  QObject::connect(m_pinOption, &QCheckBox::toggled, this,
                   [this](bool on) { m_state.pinOptionTicked = on; });
  QObject::connect(m_remember, &QCheckBox::toggled, this,
                   [this](bool on) { m_state.rememberTicked = on; });

  v->addSpacing(8);
  m_submit = new BusyButton(form);
  m_submit->setObjectName("loginScreen.submit");
  m_submit->setProperty("buttonStyle", "filled");
  m_submit->setMinimumHeight(44);
  QObject::connect(m_submit, &QPushButton::clicked, this, [this] { startTask(submit()); });
  v->addWidget(m_submit);

  m_toggle = new WrapTextButton(form);
  m_toggle->setObjectName("loginScreen.modeToggle");
  m_toggle->setProperty("buttonStyle", "text");
  QObject::connect(m_toggle, &QPushButton::clicked, this, [this] {
    // The account error belongs to an attempt in the old mode, so it goes before the form changes
    // over.
    m_container.notifier(authProvider)->clearError();
    m_state.signInMode = !m_state.signInMode;
    refresh();
  });
  v->addWidget(m_toggle, 0, Qt::AlignHCenter);
  v->addSpacing(16);
  v->addWidget(makeBrandByline(form));
}

// Only copies the policy into the state; the caller has to follow with refresh() to make it
// visible.
void LoginScreen::applyPolicy(const SecurityPolicy& policy) {
  m_state.registrationEnabled = policy.registration_enabled;
  // Without registration the form falls back to sign-in. With it the mode stays as the user left
  // it.
  if (!policy.registration_enabled) m_state.signInMode = true;
  // Both conditions must hold: with PIN login enabled but the passphrase mode at biometric, the
  // PIN option is not offered.
  m_state.pinOptionAllowed =
      policy.pin_login_enabled && policy.local_passphrase_mode == PassphraseMode::off;
  m_state.pinLength = policy.pin_length;
  m_state.unlockStepPresent = policy.hasUnlockStep();
}

// Returns the text to show, or nullopt when the URL may be used. Only the check works on the
// trimmed copy, so a caller that goes on to use the URL has to trim it again.
std::optional<QString> LoginScreen::validateServerUrl(const QString& text) const {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return l10n.text(tid::login::serverEmpty);
  if (!TransportPolicy::allows(trimmed.toStdString())) return l10n.text(tid::login::serverRefused);
  return std::nullopt;
}

// The steps build on each other: the policy is fetched after the stored server has become current,
// and the stored PIN and password are judged by that policy. Fields and m_state are written
// together at the end, so the form shows no half-loaded state.
Task<void> LoginScreen::loadPinLoginState() {
  // The widget can be deleted during a wait, and the QPointer then turns null. The container and
  // the services are taken before the first wait, so the code between the waits runs on locals.
  QPointer<LoginScreen> self(this);
  ProviderContainer& c = m_container;
  auto storage = c.read(storageServiceProvider);
  auto api = c.read(apiServiceProvider);
  auto policyService = c.read(securityPolicyServiceProvider);
  auto pin = c.read(pinLoginServiceProvider);

  // 1. The stored server becomes the current one.
  const std::optional<std::string> storedUrl = co_await orNone(storage->loadServerUrl());
  if (!isShown(self)) co_return;
  // A URL that is already current needs no switch. If the switch throws, the failure is logged and
  // the load goes on to the policy.
  if (storedUrl && !storedUrl->empty() && *storedUrl != api->baseUrl()) {
    std::exception_ptr refused;
    try {
      co_await c.notifier(serverUrlProvider)->setServerUrl(*storedUrl);
    } catch (...) {
      refused = std::current_exception();
    }
    if (refused) logger().w("[Login] " + errorTextForm(refused));
    if (!isShown(self)) co_return;
  }

  // 2.-3. The policy.
  SecurityPolicy policy = c.read(securityPolicyProvider);
  std::exception_ptr fetchFailure;
  try {
    policy = co_await policyService->fetch();
  } catch (...) {
    fetchFailure = std::current_exception();
  }
  if (!isShown(self)) co_return;
  if (fetchFailure) {
    // A policy answer of the wrong shape leaves the policy in force as it is.
    logger().w("[Login] " + errorTextForm(fetchFailure));
  } else {
    c.set(securityPolicyProvider, policy);
  }
  const bool pinAllowed =
      policy.pin_login_enabled && policy.local_passphrase_mode == PassphraseMode::off;

  // 4. The stored PIN login, kept only when it fits the policy.
  std::optional<std::string> pinEmail = co_await orNone(pin->savedEmail());
  if (!isShown(self)) co_return;
  if (pinEmail) {
    const std::optional<int64_t> savedLength = co_await orNone(pin->savedPinLength());
    if (!isShown(self)) co_return;
    if (!savedLength) {
      // A length that cannot be read is not known to differ: not offered now, but not deleted.
      pinEmail.reset();
    } else if (!pinAllowed || *savedLength != policy.pin_length) {
      // A stored length of 4 under a policy of 6 ends here, as does any readable length once PIN
      // login is not allowed. The entry is deleted and the credentials form stays.
      co_await runLogged("[Login] ", pin->clear());
      pinEmail.reset();
      if (!isShown(self)) co_return;
    }
  }

  // 5.-6.
  const std::optional<std::string> lastEmail = co_await orNone(storage->loadLastLoginEmail());
  if (!isShown(self)) co_return;
  std::optional<StorageService::RememberedLogin> remembered;
  if (policy.hasUnlockStep()) {
    remembered = co_await orNone(storage->loadRememberedLogin());
  } else {
    // Without an unlock step no password may stay remembered, so an entry from an earlier policy
    // is removed at the start, not just ignored.
    co_await runLogged("[Login] ", storage->clearRememberedLogin());
  }
  // The password field keeps its own copy.
  WipeOnExit wipeRemembered{remembered ? &remembered->password : nullptr};
  if (!isShown(self)) co_return;

  // 7. One update.
  applyPolicy(policy);
  // A remembered login replaces both fields. The last e-mail is weaker and fills only an empty
  // field, so an address typed during the load is kept.
  if (remembered) {
    m_email->setText(QString::fromStdString(remembered->email));
    m_password->setText(QString::fromStdString(remembered->password));
    m_state.rememberTicked = true;
  } else if (lastEmail && !lastEmail->empty() && m_email->text().isEmpty()) {
    m_email->setText(QString::fromStdString(*lastEmail));
  }
  if (pinEmail) {
    m_state.pinEmail = pinEmail;
    m_state.pinFormShown = true;
  }
  refresh();
}

Task<void> LoginScreen::refreshServerPolicy() {
  QPointer<LoginScreen> self(this);
  ProviderContainer& c = m_container;
  const QString server = m_server->text().trimmed();
  // Ends without a message: the field's error text is set by submit(), so merely leaving a
  // half-typed URL shows no error.
  if (validateServerUrl(server)) co_return;
  // Runs can overlap. If request 1 still waits when the field is left again, the counter goes to
  // 2; the answer to 1 then finds 2 instead of 1 and is dropped, so a late answer cannot replace a
  // newer policy.
  const int request = ++m_state.policyRequests;
  auto api = c.read(apiServiceProvider);
  auto policyService = c.read(securityPolicyServiceProvider);
  const std::string url = server.toStdString();
  if (url != api->baseUrl()) {
    co_await c.notifier(serverUrlProvider)->setServerUrl(url);
  }
  if (!isShown(self)) co_return;
  // A failure here or in the switch leaves the coroutine before anything is set, so the policy
  // provider and the form keep their values.
  const SecurityPolicy policy = co_await policyService->fetch();
  // isShown(self) has to come first, since m_state belongs to the screen and may be gone with it.
  if (!isShown(self) || m_state.policyRequests != request) co_return;
  c.set(securityPolicyProvider, policy);
  applyPolicy(policy);
  refresh();
}

Task<void> LoginScreen::submit() {
  if (m_submitting) co_return;
  QPointer<LoginScreen> self(this);
  ProviderContainer& c = m_container;
  const AppLocalizations& l10n = AppLocalizations::of(this);

  // 1. The field rules.
  m_state.serverError = validateServerUrl(m_server->text());
  const QString emailText = m_email->text().trimmed();
  m_state.emailError.reset();
  if (emailText.isEmpty()) {
    m_state.emailError = l10n.text(tid::login::emailEmpty);
  } else if (!emailText.contains(QLatin1Char('@'))) {
    m_state.emailError = l10n.text(tid::login::emailInvalid);
  }
  // Unlike the server and the e-mail, the password is not trimmed: blanks at its ends are part of
  // it.
  const QString passwordText = m_password->text();
  const int64_t minPassword = c.read(securityPolicyProvider).min_password_length;
  m_state.passwordError.reset();
  if (passwordText.isEmpty()) {
    m_state.passwordError = l10n.text(tid::login::passwordEmpty);
  } else if (codePointCount(passwordText) < minPassword) {
    m_state.passwordError =
        l10n.text(tid::login::passwordTooShort, {{"N", QString::number(minPassword)}});
  }
  refresh();
  if (m_state.serverError || m_state.emailError || m_state.passwordError) co_return;
  // Set only when the fields pass, so the returns above have nothing to release. No wait lies
  // between the test at the top and this line, so a second submit cannot slip in.
  m_submitting = true;
  // Released however the submit ends, unless the screen went with it.
  struct Release {
    QPointer<LoginScreen> screen;
    ~Release() {
      if (screen) screen->m_submitting = false;
    }
  } release{self};

  // 2.
  const std::string server = m_server->text().trimmed().toStdString();
  const std::string email = emailText.toStdString();
  std::string password = passwordText.toStdString();
  WipeOnExit wipePassword{&password};
  const bool signInMode = m_state.signInMode;
  auto policyService = c.read(securityPolicyServiceProvider);
  auto storage = c.read(storageServiceProvider);
  auto auth = c.notifier(authProvider);

  // 3.-4.
  std::exception_ptr failure;
  SecurityPolicy policy;
  // The switch comes before the fetch, so that the policy is the one of the server about to
  // receive the credentials. An exception from either ends the submit before login() or
  // registerUser() is called.
  try {
    co_await c.notifier(serverUrlProvider)->setServerUrl(server);
    policy = co_await policyService->fetch();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!isShown(self)) co_return;
  if (failure) {
    // Nothing was sent: say why rather than leaving the press without an answer.
    showSnackBar(this, QString::fromStdString(errorTextForm(failure)));
    co_return;
  }
  // From here the fetched policy decides, not the one the form was showing: an option ticked
  // earlier counts only if this policy allows it too.
  c.set(securityPolicyProvider, policy);
  // Unlike applyPolicy(), this leaves the mode and registrationEnabled alone, so the form does not
  // turn to sign-in under a running registration.
  m_state.pinOptionAllowed =
      policy.pin_login_enabled && policy.local_passphrase_mode == PassphraseMode::off;
  m_state.pinLength = policy.pin_length;
  m_state.unlockStepPresent = policy.hasUnlockStep();
  refresh();

  // 5. The PIN set-up the root offers once the account is authenticated.
  if (m_state.pinOptionTicked && policy.pin_login_enabled &&
      policy.local_passphrase_mode == PassphraseMode::off) {
    // Set before the login call, since the root can react to the authenticated account before that
    // call returns here.
    c.set(pendingPinSetupProvider,
          std::optional<PendingPinSetup>(PendingPinSetup{email, password, policy.pin_length}));
  } else {
    // Removes what an earlier attempt left: a failed sign-in with the box ticked, followed by one
    // without it, must not end in a PIN set-up.
    c.set(pendingPinSetupProvider, std::optional<PendingPinSetup>());
  }
  // Read now, because m_state may be gone after the login.
  const bool remember = m_state.rememberTicked && policy.hasUnlockStep();

  // 6. The screen may be gone once this returns (the root replaces it when authenticated).
  const bool ok = signInMode ? co_await auth->login(email, password)
                             : co_await auth->registerUser(email, password);

  // 7.
  if (ok) {
    // A failed e-mail store costs only the prefill of the next screen: the remember step must
    // run regardless, or an unticked box would leave an old password in the vault.
    std::exception_ptr emailFailure;
    // From here on the work uses locals of the coroutine, so it can finish after the screen has
    // been deleted.
    try {
      co_await storage->saveLastLoginEmail(email);
    } catch (...) {
      emailFailure = std::current_exception();
    }
    if (emailFailure) {
      logger().w("[Login] Letzte Anmelde-E-Mail nicht gespeichert: " +
                 errorTextForm(emailFailure));
    }
    std::exception_ptr storeFailure;
    try {
      // False for an unticked box and for a policy without an unlock step; either way an earlier
      // remembered login is removed.
      if (remember) {
        co_await storage->saveRememberedLogin(email, password);
      } else {
        co_await storage->clearRememberedLogin();
      }
    } catch (...) {
      storeFailure = std::current_exception();
    }
    if (storeFailure) {
      logger().w("[Login] Zugangsdaten nicht gemerkt: " + errorTextForm(storeFailure));
    }
  }
}

// The account holder's own errors in the user's language; the server's as it sent them.
QString LoginScreen::shownError(const AppLocalizations& l10n, const std::string& error) {
  if (error == AuthNotifier::kSignedOutByServer) return l10n.text(tid::login::signedOutByServer);
  if (error == AuthService::kInvalidLogin) return l10n.text(tid::login::invalidLogin);
  const std::string_view profile = AuthNotifier::kProfileUnavailable;
  // rfind() from position 0 can match only at the start, so this is a prefix test. The rest of the
  // error, such as a cause, is kept behind the translated text.
  if (error.rfind(profile, 0) == 0) {
    return l10n.text(tid::login::profileUnavailable) +
           QString::fromStdString(error.substr(profile.size()));
  }
  return QString::fromStdString(error);
}

// Repaints the whole form each time, so callers change the state and need not know which controls
// depend on it.
void LoginScreen::refresh() {
  // A retired page or closed dialog waits for its deletion and may outlive the container.
  if (!isShown(this)) return;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  updateSchemeBackground(m_container, m_background);
  const AuthState auth = m_container.read(authProvider);
  const bool loading = auth.status == AuthStatus::loading;

  // Server field filling: the first non-empty server URL, never later ones.
  if (!m_state.serverFieldFilled) {
    const std::string url = m_container.read(serverUrlProvider);
    if (!url.empty()) {
      // Done once, because a later refresh() would otherwise overwrite what the user is typing.
      m_server->setText(QString::fromStdString(url));
      m_state.serverFieldFilled = true;
    }
  }

  m_subtitle->setText(
      l10n.text(m_state.signInMode ? tid::login::subtitleSignIn : tid::login::subtitleRegister));
  m_serverLabel->setText(l10n.text(tid::login::serverLabel));
  m_server->setPlaceholderText(l10n.text(tid::login::serverHint));
  m_emailLabel->setText(l10n.text(tid::login::emailLabel));
  m_passwordLabel->setText(l10n.text(tid::login::passwordLabel));
  setSecretHidden(m_password, m_state.passwordHidden);
  setErrorText(m_serverError, m_state.serverError);
  setErrorText(m_emailError, m_state.emailError);
  setErrorText(m_passwordError, m_state.passwordError);

  m_errorBox->setVisible(auth.error.has_value());
  m_errorText->setText(shownError(l10n, auth.error.value_or("")));

  const QString n = QString::number(m_state.pinLength);
  m_pinOptionRow->setVisible(m_state.pinOptionAllowed);
  m_pinOptionTitle->setText(l10n.text(tid::login::pinOption));
  m_pinOptionSubtitle->setText(l10n.text(tid::login::pinOptionSubtitle, {{"N", n}}));
  {
    // setChecked() emits toggled on a change; the blocker keeps that from running back into
    // m_state. Its scope ends at once, so user clicks are heard again.
    QSignalBlocker block(m_pinOption);
    m_pinOption->setChecked(m_state.pinOptionTicked);
  }
  m_pinOption->setEnabled(!loading);
  // At most one of the two options shows. With an unlock step and the PIN option allowed, only the
  // PIN row appears; with the PIN option not allowed, only this one.
  m_rememberRow->setVisible(m_state.unlockStepPresent && !m_state.pinOptionAllowed);
  m_rememberTitle->setText(l10n.text(tid::login::rememberOption));
  m_rememberSubtitle->setText(l10n.text(tid::login::rememberSubtitle));
  {
    QSignalBlocker block(m_remember);
    m_remember->setChecked(m_state.rememberTicked);
  }
  m_remember->setEnabled(!loading);

  m_submit->setLabel(
      l10n.text(m_state.signInMode ? tid::login::submitSignIn : tid::login::submitRegister));
  m_submit->setBusy(loading);
  // In registration mode the toggle stays even when registration is off, or there would be no way
  // back to sign-in.
  m_toggle->setVisible(m_state.registrationEnabled || !m_state.signInMode);
  m_toggle->setFullText(
      l10n.text(m_state.signInMode ? tid::login::toggleToRegister : tid::login::toggleToSignIn));
  m_toggle->setEnabled(!loading);

  // Comes before the focus step below, which asks whether the PIN field is enabled.
  refreshPinForm();
  // isVisibleTo() ignores whether the screen itself is on display. The field is focused only when
  // the form changes from hidden to shown; otherwise each refresh() would pull the focus back to
  // it.
  const bool pinWasShown = m_pinForm->isVisibleTo(this);
  m_credentialsForm->setVisible(!m_state.pinFormShown);
  m_pinForm->setVisible(m_state.pinFormShown);
  if (m_state.pinFormShown && !pinWasShown && m_pinField->isEnabled()) {
    m_pinField->lineEdit()->setFocus(Qt::OtherFocusReason);
  }
}

void LoginScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // refresh() does nothing while the screen is not shown, so changes from that time are caught up
  // here.
  refresh();
}

void LoginScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // m_submit is null until the form is built, and refresh() would meet null controls before that.
  if (event->type() == QEvent::LanguageChange && m_submit) refresh();
}

QWidget* createLoginScreen(ProviderContainer& container) { return new LoginScreen(container); }

}  // namespace varnel::ui
