#pragma once
// The text size of the whole app: four fixed scales in a segmented control, the scale as a
// percentage and a preview of the body, title and small text styles.
#include <QAbstractButton>
#include <QStringList>
#include <array>

#include "core/async/task.h"

#include "ui/screens/settings/settings_widgets.h"

namespace varnel::ui {

class TextSizeCard : public SettingsCard {
 public:
  static constexpr std::array<double, 4> kScales = {0.85, 1.0, 1.15, 1.3};

  explicit TextSizeCard(ProviderContainer& container, QWidget* parent = nullptr);

  // The first choice within 0.001 of scale; the first choice when none is.
  static int selectedIndexFor(double scale);
  // The scale times 100, rounded, followed by "%".
  static QString percentText(double scale);
  // Stores the scale; a failed write is logged and the scale stays in effect for this run.
  static Task<void> saveTextScale(ProviderContainer& container, double scale);
  // The labels of the four text scales in the language of context.
  static QStringList scaleLabels(const QWidget* context);

  QAbstractButton* segment(int index) const { return m_segments[static_cast<size_t>(index)]; }
  int selectedIndex() const;
  // Whether the segments show their icons above their labels (the row too narrow for one line).
  bool segmentsStacked() const;
  QLabel* percentLabel() const { return m_percent; }
  QLabel* previewBody() const { return m_body; }
  QLabel* previewHeading() const { return m_heading; }
  QLabel* previewSmall() const { return m_small; }

 protected:
  void retranslate() override;
  void restyle() override;

 private:
  void sync();
  void choose(int index);

  QLabel* m_title = nullptr;
  QWidget* m_segmentRow = nullptr;
  std::array<QAbstractButton*, kScales.size()> m_segments{};
  QLabel* m_percent = nullptr;
  QLabel* m_previewTitle = nullptr;
  QLabel* m_body = nullptr;
  QLabel* m_heading = nullptr;
  QLabel* m_small = nullptr;
  QLabel* m_note = nullptr;
  QFrame* m_previewBox = nullptr;
  ProviderSubscription m_sub;
};

}  // namespace varnel::ui
