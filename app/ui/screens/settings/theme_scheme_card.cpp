#include "ui/screens/settings/theme_scheme_card.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "core/log_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/providers.h"
#include "ui/widgets/wrap_layout.h"

namespace varnel::ui {

namespace {

TextId chipText(AppThemeScheme scheme) {
  switch (scheme) {
    case AppThemeScheme::modern:
      return tid::appearance::schemeModern;
    case AppThemeScheme::retro:
      return tid::appearance::schemeRetro;
    case AppThemeScheme::minimal:
      return tid::appearance::schemeMinimal;
    case AppThemeScheme::ocean:
      return tid::appearance::schemeOcean;
    case AppThemeScheme::tactical:
      break;
  }
  return tid::appearance::schemeTactical;
}

// The chat preview: a label and two bubbles in the preview theme's colours. A bubble whose
// text is wider than 70 % of the box breaks it onto further lines, as a chat bubble does.
class ChatPreview : public QWidget {
 public:
  ChatPreview(const ThemeData* theme, ProviderContainer& c, QWidget* parent)
      : QWidget(parent), m_theme(theme), m_container(c) {
    setObjectName("themeSchemeCard.preview");
    // Not fixed upright: a fixed policy holds the height at the size hint's, whatever the width.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  void setTexts(QString label, QString incoming, QString outgoing) {
    m_label = std::move(label);
    m_incoming = std::move(incoming);
    m_outgoing = std::move(outgoing);
    updateGeometry();
    update();
  }
  QSize sizeHint() const override { return {320, heightForWidth(320)}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override {
    return static_cast<int>(std::ceil(placed(w).outgoing.bottom() + 14));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ColorScheme& cs = m_theme->colorScheme;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(toQColor(cs.outlineVariant), 1));
    p.setBrush(toQColor(cs.surface));
    p.drawRoundedRect(box, 12, 12);
    const Placed at = placed(width());
    p.setFont(smallFont());
    p.setPen(toQColor(cs.onSurfaceVariant));
    p.drawText(at.label, Qt::AlignLeft | Qt::AlignVCenter, m_label);
    p.setFont(bodyFont());
    const Argb incomingFill = cs.surfaceContainerHighest ? cs.surfaceContainerHighest : cs.surface;
    bubble(p, at.incoming, incomingFill, cs.onSurface, m_incoming);
    bubble(p, at.outgoing, cs.primary, cs.onPrimary, m_outgoing);
  }

 private:
  static constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap;

  struct Placed {
    QRectF label, incoming, outgoing;
  };

  QFont scaled(int pixels) const {
    QFont f = font();
    f.setPixelSize(scaledPixels(pixels, m_container.read(textScaleProvider)));
    return f;
  }
  QFont smallFont() const { return scaled(12); }
  QFont bodyFont() const { return scaled(14); }

  // Label, two bubbles and the gaps around them at width w.
  Placed placed(int w) const {
    const QFontMetricsF fm(bodyFont());
    const double maxText = std::max(1.0, w * 0.7 - 28);
    const auto bubbleSize = [&](const QString& t) {
      const QRectF r = fm.boundingRect(QRectF(0, 0, maxText, 1e6), kTextFlags, t);
      return QSizeF(std::min(maxText, r.width()) + 28, std::max(fm.height(), r.height()) + 16);
    };
    Placed at;
    at.label = QRectF(16, 12, w - 32, QFontMetricsF(smallFont()).height());
    const QSizeF in = bubbleSize(m_incoming);
    at.incoming = QRectF(QPointF(16, at.label.bottom() + 10), in);
    const QSizeF out = bubbleSize(m_outgoing);
    at.outgoing = QRectF(QPointF(w - 16 - out.width(), at.incoming.bottom() + 8), out);
    return at;
  }

  void bubble(QPainter& p, const QRectF& r, Argb fill, Argb text, const QString& t) {
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(fill));
    p.drawPath(m_theme->baseShape.path(r));
    p.setPen(toQColor(text));
    p.drawText(r.adjusted(14, 8, -14, -8), kTextFlags, t);
  }

  const ThemeData* m_theme;
  ProviderContainer& m_container;
  QString m_label, m_incoming, m_outgoing;
};

}  // namespace

ThemeSchemeCard::ThemeSchemeCard(ProviderContainer& container, QWidget* parent)
    : SettingsCard(container, parent) {
  setObjectName("themeSchemeCard");
  addHeading(Icon::palette, &m_title);
  // The five chips wrap onto a second row where the page is narrow.
  auto* chips = new QWidget(this);
  chips->setObjectName("themeSchemeCard.chips");
  auto* flow = new WrapLayout(chips, settings_layout::kRowGap);
  for (size_t i = 0; i < kAllThemeSchemes.size(); ++i) {
    const AppThemeScheme scheme = kAllThemeSchemes[i];
    auto* chip = new QPushButton(chips);
    chip->setObjectName(QStringLiteral("themeSchemeCard.chip.") + themeSchemeName(scheme));
    chip->setCheckable(true);
    chip->setCursor(Qt::PointingHandCursor);
    connect(chip, &QPushButton::clicked, this, [this, scheme] {
      // The current scheme's chip stays selected; the holder stores the name again.
      restyle();
      ProviderContainer* c = &this->container();
      startTask([c, scheme]() -> Task<void> {
        try {
          co_await c->notifier(themeSchemeProvider)->setScheme(scheme);
        } catch (const std::exception& e) {
          LogService::instance().w(std::string("[Settings] ") + e.what());
        }
      });
    });
    m_chips[i] = chip;
    flow->addWidget(chip);
  }
  body()->addWidget(chips);
  m_preview = new ChatPreview(&m_previewTheme, container, this);
  body()->addWidget(m_preview);
  // The chips' label size lives in their style sheets: a new text size gives new sheets, and the
  // chips measure their labels again.
  m_scaleSub = container.listen(textScaleProvider, [this](double, double) { restyle(); });
  finishSetup();
}

ThemeSchemeCard::~ThemeSchemeCard() { m_scaleSub.close(); }

QPushButton* ThemeSchemeCard::chip(AppThemeScheme scheme) const {
  for (size_t i = 0; i < kAllThemeSchemes.size(); ++i) {
    if (kAllThemeSchemes[i] == scheme) return m_chips[i];
  }
  return nullptr;
}

void ThemeSchemeCard::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(l.text(tid::appearance::schemeCardTitle));
  for (size_t i = 0; i < kAllThemeSchemes.size(); ++i) {
    m_chips[i]->setText(l.text(chipText(kAllThemeSchemes[i])));
  }
  static_cast<ChatPreview*>(m_preview)->setTexts(l.text(tid::appearance::previewLabel),
                                                 l.text(tid::appearance::previewIncoming),
                                                 l.text(tid::appearance::previewOutgoing));
}

void ThemeSchemeCard::restyle() {
  const AppThemeScheme current = container().read(themeSchemeProvider);
  m_previewTheme = themeFor(current, theme().brightness);
  const ColorScheme& cs = colors();
  const int labelPixels = scaledPixels(settings_text::kBody, container().read(textScaleProvider));
  for (size_t i = 0; i < kAllThemeSchemes.size(); ++i) {
    QPushButton* chip = m_chips[i];
    const bool selected = kAllThemeSchemes[i] == current;
    chip->setChecked(selected);
    const Argb bg = selected ? cs.secondaryContainer : cs.surfaceContainerLow;
    const Argb fg = selected ? cs.onSecondaryContainer : cs.onSurfaceVariant;
    // The size is the chip's own: under the window's button rule the label would be painted in
    // that rule's size while the chip measured it in the font set on it, and a new text size
    // would leave the two apart until the page was built again.
    chip->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; "
                       "border-radius: 8px; padding: 6px 12px; font-size: %4px; "
                       "font-weight: 500; }")
            .arg(toQColor(bg).name(), toQColor(fg).name(),
                 toQColor(selected ? cs.secondaryContainer : cs.outline).name())
            .arg(labelPixels));
    chip->setIcon(selected ? iconImage2x(Icon::check, toQColor(fg), 16) : QIcon());
  }
  m_preview->update();
}

}  // namespace varnel::ui
