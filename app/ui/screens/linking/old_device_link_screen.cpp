#include "ui/screens/linking/old_device_link_screen.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "core/errors.h"
#include "crypto/device_link.h"
#include "crypto/pq_kem.h"
#include "crypto/sodium_provider.h"
#include "ui/code_scanner_client.h"
#include "server/device_link_service.h"
#include "storage/storage_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/linking/new_device_link_screen.h"
#include "ui/screens/screens.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/page_scroll.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/video_renderer.h"
#include "ui/widgets/wrapped_text.h"

namespace varnel::ui {

namespace {

// A failure whose text is shown as it is, without a prefix naming its kind.
struct LinkFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

QLabel* centred(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  // The error line and the camera status carry server and platform messages; none of these
  // texts is markup.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignCenter);
  return l;
}

// The frame the user aims the code into: a white outline over a dark one, so it stays visible on
// bright and dark camera pictures alike.
class ScanReticle : public QWidget {
 public:
  explicit ScanReticle(QWidget* parent) : QWidget(parent) {
    setObjectName("oldDeviceLink.reticle");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(240, 240);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    const QRectF box = QRectF(rect()).adjusted(4, 4, -4, -4);
    p.setPen(QPen(QColor(0, 0, 0, 110), 7));
    p.drawRoundedRect(box, 18, 18);
    p.setPen(QPen(QColor(255, 255, 255, 220), 3));
    p.drawRoundedRect(box, 18, 18);
  }
};

}  // namespace

DeviceLinkOldDeviceScreen::DeviceLinkOldDeviceScreen(ProviderContainer& container, QWidget* parent)
    : QWidget(parent), m_container(container) {
  setObjectName("oldDeviceLinkScreen");
  setProperty("themeRole", "page");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setProperty("themeRole", "appBar");
  auto* barRow = new QHBoxLayout(bar);
  auto* back = new QPushButton(QStringLiteral("\u2190"), bar);
  back->setObjectName("oldDeviceLink.back");
  back->setProperty("buttonStyle", "text");
  QObject::connect(back, &QPushButton::clicked, this, [this] {
    if (Navigator* nav = Navigator::of(this)) nav->pop();
  });
  m_backButton = back;
  barRow->addWidget(back);
  auto* close = new QPushButton(QStringLiteral("\u2715"), bar);
  close->setObjectName("oldDeviceLink.closeScanner");
  close->setProperty("buttonStyle", "text");
  QObject::connect(close, &QPushButton::clicked, this, [this] { closeScanner(); });
  m_closeScanner = close;
  barRow->addWidget(close);
  // A long title (a language with long words, a narrow window, a large text size) is cut with an
  // ellipsis rather than widening the bar past the window and being clipped at both ends.
  m_title = new ElidedLabel(bar);
  m_title->setProperty("themeRole", "appBarTitle");
  barRow->addWidget(m_title, 1);
  layout->addWidget(bar);

  auto* stackHost = new QWidget(this);
  m_pages = new QStackedLayout(stackHost);
  layout->addWidget(stackHost, 1);

  // The form page.
  const CentredColumn form = centredColumn(480, 14);
  m_content = form.content;
  m_column = form.column;
  m_formPage = form.scroll;
  m_pages->addWidget(form.scroll);
  m_column->addStretch();
  m_column->addWidget(buildForm());
  auto* verifying = new QWidget(m_content);
  verifying->setObjectName("oldDeviceLink.verifyingBox");
  auto* v = new QVBoxLayout(verifying);
  v->addWidget(new ProgressRing(36, 3, verifying), 0, Qt::AlignCenter);
  v->addWidget(centred(verifying, "oldDeviceLink.verifying"));
  m_column->addWidget(verifying);
  auto* success = new QWidget(m_content);
  success->setObjectName("oldDeviceLink.successBox");
  auto* s = new QVBoxLayout(success);
  s->setSpacing(12);
  // The server taking the bundle is all this device learns: the new device may still fail to
  // open it (a mistyped second half of the code passes every check here), and it tells nobody
  // but its own user. So this side says "sent", never "linked", and says what to do when the
  // new device reports a failure.
  auto* sentIcon = centred(success, "oldDeviceLink.sentIcon");
  sentIcon->setText(QStringLiteral("\u2709"));
  QFont big = sentIcon->font();
  big.setPixelSize(56);
  sentIcon->setFont(big);
  s->addWidget(sentIcon);
  auto* sent = centred(success, "oldDeviceLink.sentText");
  QFont heading = sent->font();
  heading.setBold(true);
  sent->setFont(heading);
  s->addWidget(sent);
  s->addWidget(centred(success, "oldDeviceLink.sentOutcome"));
  s->addWidget(centred(success, "oldDeviceLink.compareNext"));
  auto* done = new QPushButton(success);
  done->setObjectName("oldDeviceLink.done");
  done->setProperty("buttonStyle", "filled");
  QObject::connect(done, &QPushButton::clicked, this, [this] {
    if (Navigator* nav = Navigator::of(this)) nav->pop();
  });
  s->addWidget(done, 0, Qt::AlignCenter);
  // Stacked under "Done" rather than beside it: side by side, the two labels of the longer
  // languages outgrow a narrow window at the largest text size.
  auto* again = new QPushButton(success);
  again->setObjectName("oldDeviceLink.enterNewCode");
  again->setProperty("buttonStyle", "outlined");
  QObject::connect(again, &QPushButton::clicked, this, [this] {
    m_error.reset();
    setPhase(Phase::input);
    m_field->setFocus();
  });
  s->addWidget(again, 0, Qt::AlignCenter);
  m_column->addWidget(success);
  m_column->addStretch();

  // The scanner page: the host's camera picture, cut to cover the page, with the reticle over
  // it; detections arrive as events.
  m_preview = new VideoRenderer;
  m_preview->setObjectName("oldDeviceLink.scannerView");
  m_preview->setCover(true);
  m_preview->setStyleSheet(
      QString("QLabel#oldDeviceLink\\.scannerStatus { color: #f2f2f2; font-size: %1px; "
              "background: rgba(44,44,44,230); border-radius: 12px; padding: 14px 18px; }")
          .arg(scaledTextPixels(m_preview, 15)));
  auto* sv = new QVBoxLayout(m_preview);
  sv->setContentsMargins(24, 24, 24, 24);
  sv->addStretch();
  m_reticle = new ScanReticle(m_preview);
  sv->addWidget(m_reticle, 0, Qt::AlignCenter);
  // Centred by stretches rather than by alignment, so the wrapped text gets the height it needs.
  auto* statusRow = new QHBoxLayout;
  m_scannerStatus = centred(m_preview, "oldDeviceLink.scannerStatus");
  m_scannerStatus->setMaximumWidth(440);
  statusRow->addStretch();
  statusRow->addWidget(m_scannerStatus, 1);
  statusRow->addStretch();
  sv->addLayout(statusRow);
  sv->addStretch();
  m_pages->addWidget(m_preview);

  render();
}

DeviceLinkOldDeviceScreen::~DeviceLinkOldDeviceScreen() {
  if (m_scanner) m_scanner->stop();
  m_preview->setTrackId({});
}

QWidget* DeviceLinkOldDeviceScreen::buildForm() {
  auto* form = new QWidget(m_content);
  form->setObjectName("oldDeviceLink.form");
  auto* f = new QVBoxLayout(form);
  f->setSpacing(14);
  f->addWidget(centred(form, "oldDeviceLink.instruction"));
  auto* notice = centred(form, "oldDeviceLink.trustNotice");
  notice->setProperty("textStyle", "caption");
  f->addWidget(notice);
  auto* scan = new QPushButton(form);
  scan->setObjectName("oldDeviceLink.scan");
  scan->setProperty("buttonStyle", "filled");
  QObject::connect(scan, &QPushButton::clicked, this, [this] { openScanner(); });
  f->addWidget(scan);
  auto* dividerRow = new QHBoxLayout;
  auto line = [form] {
    auto* l = new QFrame(form);
    l->setProperty("themeRole", "divider");
    l->setFixedHeight(1);
    return l;
  };
  dividerRow->addWidget(line(), 1);
  auto* orLabel = new QLabel(form);
  orLabel->setObjectName("oldDeviceLink.or");
  orLabel->setProperty("textStyle", "caption");
  dividerRow->addWidget(orLabel);
  dividerRow->addWidget(line(), 1);
  f->addLayout(dividerRow);
  auto* label = new QLabel(form);
  label->setObjectName("oldDeviceLink.codeLabel");
  label->setProperty("textStyle", "caption");
  f->addWidget(label);
  m_field = new QLineEdit(form);
  m_field->setObjectName("oldDeviceLink.code");
  m_field->setAlignment(Qt::AlignCenter);
  // Letters are capitalised as they are typed; separators and blanks stay as the user put them.
  QObject::connect(m_field, &QLineEdit::textEdited, m_field, [this](const QString& text) {
    const QString upper = text.toUpper();
    if (upper != text) {
      const int pos = m_field->cursorPosition();
      m_field->setText(upper);
      m_field->setCursorPosition(pos);
    }
  });
  QObject::connect(m_field, &QLineEdit::returnPressed, this, [this] { (void)submitManual(); });
  f->addWidget(m_field);
  auto* confirm = new QPushButton(form);
  confirm->setObjectName("oldDeviceLink.confirm");
  confirm->setProperty("buttonStyle", "outlined");
  QObject::connect(confirm, &QPushButton::clicked, this, [this] { (void)submitManual(); });
  f->addWidget(confirm);
  // The message is the server's or a library's: a word in it may be longer than the line.
  auto* error = new WrappedText(QString(), form);
  error->setPreferredWidthLimit(kWrappedMessageWidth);
  error->setObjectName("oldDeviceLink.error");
  error->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  error->setProperty("textStyle", "error");
  f->addWidget(error);
  return form;
}

void DeviceLinkOldDeviceScreen::openScanner() {
  m_scannerShown = true;
  m_detectionHandled = false;
  m_cameraProblem.reset();
  if (!m_scanner) {
    QPointer<DeviceLinkOldDeviceScreen> self(this);
    m_scanner = std::make_unique<service::CodeScannerClient>(
        [self](const std::vector<std::string>& codes) {
          if (self) self->onDetect(codes);
        },
        [self](const service::CameraProblem& problem) {
          if (!self) return;
          self->m_cameraProblem = problem;
          self->render();
        },
        [self](const std::string& textureId) {
          if (self) self->m_preview->setTrackId(textureId);
        });
  }
  m_scanner->start();
  render();
}

void DeviceLinkOldDeviceScreen::closeScanner() {
  m_scannerShown = false;
  // The camera runs only while the scanner is on screen; stopping it releases its picture.
  if (m_scanner) m_scanner->stop();
  m_preview->setTrackId({});
  render();
}

// A link code's second half is the new device's secret: every copy made here is zeroed once it
// has served, whichever way the function ends (here, in submitManual and in submit).
void DeviceLinkOldDeviceScreen::onDetect(const std::vector<std::string>& capture) {
  if (m_detectionHandled || capture.empty()) return;
  std::string code = DeviceLinkCode::normalize(capture.front());
  std::string formatted;
  const OnScopeExit wipeCopies([&] {
    secureWipe(code);
    secureWipe(formatted);
  });
  if (!DeviceLinkCode::isValid(code)) return;
  m_detectionHandled = true;
  closeScanner();
  formatted = DeviceLinkCode::format(code);
  m_field->setText(QString::fromStdString(formatted));
  (void)submit(code);
}

Task<void> DeviceLinkOldDeviceScreen::submitManual() {
  std::string typed = m_field->text().toStdString();
  std::string code = DeviceLinkCode::normalize(typed);
  const OnScopeExit wipeCopies([&] {
    secureWipe(typed);
    secureWipe(code);
  });
  if (!DeviceLinkCode::isValid(code)) {
    m_error = AppLocalizations::of(this).text(tid::oldDeviceLink::invalidTypedCode);
    setPhase(Phase::error);
    co_return;
  }
  co_await submit(code);
}

Task<void> DeviceLinkOldDeviceScreen::submit(std::string code) {
  const OnScopeExit wipeCode([&] { secureWipe(code); });
  QPointer<DeviceLinkOldDeviceScreen> self(this);
  ProviderContainer& container = m_container;
  m_error.reset();
  setPhase(Phase::verifying);
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const QString notFound = l10n.text(tid::oldDeviceLink::codeInvalidOrExpired);
  const QString fetchFailed = l10n.text(tid::oldDeviceLink::fetchFailed);
  const QString incomplete = l10n.text(tid::oldDeviceLink::incompleteResponse);
  const QString securityFailed = l10n.text(tid::oldDeviceLink::securityCheckFailed);
  const QString completed = l10n.text(tid::oldDeviceLink::alreadyCompleted);
  const QString transferFailed = l10n.text(tid::oldDeviceLink::transferFailed);
  const QString unknown = l10n.text(tid::newDeviceLink::unknownError);
  std::optional<QString> failure;
  try {
    const std::string serverId = DeviceLinkCode::serverId(code);
    // Held here, not looked up after a wait: the container may be gone by then.
    auto service = container.read(deviceLinkServiceProvider);
    auto sodium = container.read(sodiumProvider);
    auto storage = container.read(storageServiceProvider);
    const std::string userId = container.read(authProvider).userId.value_or("");
    ApiResult<OrderedJson> session = co_await service->getSession(serverId);
    if (const ApiError* e = session.error()) {
      if (e->statusCode == 404) throw LinkFailure(notFound.toStdString());
      throw LinkFailure((fetchFailed + QString::fromStdString(e->message)).toStdString());
    }
    const OrderedJson& record = session.ok()->data;
    auto it = record.is_object() ? record.find("ephemeral_pub_new") : record.end();
    if (!record.is_object() || it == record.end() || !it->is_string()) {
      throw LinkFailure(incomplete.toStdString());
    }
    Bytes bundle;
    try {
      bundle = base64Decode(it->get<std::string>());
    } catch (...) {
      bundle.clear();
    }
    if (bundle.size() != DeviceLinkCrypto::kBundleBytes ||
        DeviceLinkCode::fromEphemeralPublicKey(bundle) != serverId) {
      throw LinkFailure(securityFailed.toStdString());
    }
    sodium->init();
    SodiumProvider::KeyPair x = sodium->generateX25519KeyPair();
    const ByteView bundleView(bundle);
    Bytes dh;
    Bytes kemSecret;
    Bytes key;
    auto wipeAll = [&] {
      secureWipe(x.secretKey);
      secureWipe(dh);
      secureWipe(kemSecret);
      secureWipe(key);
    };
    Bytes answer;
    std::pair<std::string, std::string> sealed;
    try {
      dh = sodium->scalarmult(x.secretKey, bundleView.first(SodiumProvider::kX25519KeyBytes));
      KemEncapsulation kem =
          PqKem::encapsulate(bundleView.subspan(SodiumProvider::kX25519KeyBytes));
      kemSecret = std::move(kem.sharedSecret);
      answer = x.publicKey;
      answer.insert(answer.end(), kem.ciphertext.begin(), kem.ciphertext.end());
      key = DeviceLinkCrypto::deriveKey(kemSecret, code, bundle, answer, dh, *sodium, userId);
      secureWipe(x.secretKey);
      secureWipe(dh);
      secureWipe(kemSecret);
      DeviceLinkBundleMap material = co_await storage->exportE2eeMaterial();
      sealed = DeviceLinkCrypto::encryptBundle(material, key, *sodium);
      wipeAll();
    } catch (...) {
      wipeAll();
      throw;
    }
    ApiResult<OrderedJson> delivered = co_await service->deliverPayload(
        sealed.second, base64Encode(answer), serverId, sealed.first);
    if (const ApiError* e = delivered.error()) {
      if (e->statusCode == 409) throw LinkFailure(completed.toStdString());
      throw LinkFailure((transferFailed + QString::fromStdString(e->message)).toStdString());
    }
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    // A failure without a message still ends the spinner, so the user can try again.
    failure = unknown;
  }
  if (!isShown(self)) co_return;
  if (failure) {
    m_error = *failure;
    setPhase(Phase::error);
  } else {
    // The code served its one use; setText rather than clear() also drops the undo history,
    // which would otherwise keep the typed code.
    m_field->setText(QString());
    setPhase(Phase::success);
  }
}

void DeviceLinkOldDeviceScreen::setPhase(Phase phase) {
  m_phase = phase;
  render();
}

void DeviceLinkOldDeviceScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) render();
}

void DeviceLinkOldDeviceScreen::render() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const ColorScheme scheme = currentTheme(m_container).colorScheme;
  m_title->setText(m_scannerShown ? l10n.text(tid::oldDeviceLink::scanQrCode)
                                  : l10n.text(tid::oldDeviceLink::title));
  m_backButton->setVisible(!m_scannerShown);
  m_closeScanner->setVisible(m_scannerShown);
  m_pages->setCurrentWidget(m_scannerShown ? static_cast<QWidget*>(m_preview) : m_formPage);
  QString problem;
  if (m_cameraProblem) {
    switch (m_cameraProblem->kind) {
      case service::CameraProblem::Kind::noCamera:
        problem = l10n.text(tid::oldDeviceLink::cameraMissing);
        break;
      case service::CameraProblem::Kind::permissionDenied:
        problem = l10n.text(tid::oldDeviceLink::cameraDenied);
        break;
      case service::CameraProblem::Kind::failed:
        problem = l10n.text(tid::oldDeviceLink::cameraFailed);
        // The platform's words help whoever looks into the failure.
        if (!m_cameraProblem->message.empty()) {
          problem += "\n" + QString::fromStdString(m_cameraProblem->message);
        }
        break;
    }
  }
  m_scannerStatus->setText(problem);
  m_scannerStatus->setVisible(m_cameraProblem.has_value());
  // Without a camera there is nothing to aim.
  m_reticle->setVisible(!m_cameraProblem.has_value());

  auto set = [this](const char* name, const QString& text) {
    if (auto* l = findChild<QLabel*>(name)) l->setText(text);
  };
  set("oldDeviceLink.instruction", l10n.text(tid::oldDeviceLink::instruction));
  set("oldDeviceLink.trustNotice", l10n.text(tid::oldDeviceLink::trustNotice));
  set("oldDeviceLink.or", l10n.text(tid::oldDeviceLink::divider));
  set("oldDeviceLink.codeLabel", l10n.text(tid::oldDeviceLink::codeFieldLabel));
  set("oldDeviceLink.verifying", l10n.text(tid::oldDeviceLink::verifying));
  set("oldDeviceLink.sentText", l10n.text(tid::oldDeviceLink::sent));
  set("oldDeviceLink.sentOutcome", l10n.text(tid::oldDeviceLink::sentOutcome));
  set("oldDeviceLink.compareNext", l10n.text(tid::oldDeviceLink::compareNext));
  if (auto* b = findChild<QPushButton*>("oldDeviceLink.scan"))
    b->setText(QStringLiteral("\u2B1A  ") + l10n.text(tid::oldDeviceLink::scanQrCode));
  if (auto* b = findChild<QPushButton*>("oldDeviceLink.confirm"))
    b->setText(l10n.text(tid::oldDeviceLink::confirmButton));
  if (auto* b = findChild<QPushButton*>("oldDeviceLink.done"))
    b->setText(l10n.text(tid::oldDeviceLink::successButton));
  if (auto* b = findChild<QPushButton*>("oldDeviceLink.enterNewCode"))
    b->setText(l10n.text(tid::oldDeviceLink::enterNewCode));
  if (auto* l = findChild<QLabel*>("oldDeviceLink.sentIcon"))
    l->setStyleSheet(QString("QLabel { color: %1; }").arg(toQColor(scheme.primary).name()));
  m_field->setPlaceholderText(l10n.text(tid::oldDeviceLink::codeFieldHint));

  const bool form = m_phase == Phase::input || m_phase == Phase::error;
  findChild<QWidget*>("oldDeviceLink.form")->setVisible(form);
  findChild<QWidget*>("oldDeviceLink.verifyingBox")->setVisible(m_phase == Phase::verifying);
  findChild<QWidget*>("oldDeviceLink.successBox")->setVisible(m_phase == Phase::success);
  auto* error = findChild<QLabel*>("oldDeviceLink.error");
  const bool showError = m_phase == Phase::error && m_error.has_value();
  error->setVisible(showError);
  error->setText(showError ? *m_error : QString());
}

QWidget* createOldDeviceLinkScreen(ProviderContainer& container) {
  return new DeviceLinkOldDeviceScreen(container);
}

}  // namespace varnel::ui
