#pragma once
// One destination of the two switchers between the chat sections, the wide window's rail and the
// narrow window's bottom bar: the icon in its pill (filled and tinted when selected) above its
// elided label, with an optional unread badge on the icon. Each switcher keeps its own measures.
#include <QSize>
#include <array>
#include <functional>
#include <optional>

#include "ui/models/shell_values.h"
#include "ui/provider_container.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/hover_button.h"
#include "ui/widgets/icons.h"

namespace varnel::ui {

class SectionDestination : public HoverButton {
 public:
  struct Look {
    Icon outline;
    Icon filled;     // shown while selected
    QSize pill;      // the indicator behind the icon
    double pillTop;  // its distance from the top
    double labelInset;
    bool strongerWhenSelected;  // the selected label in a heavier weight
  };

  SectionDestination(const Look& look, const ThemeData* theme, QWidget* parent);

  Icon shownIcon() const { return isChecked() ? m_look.filled : m_look.outline; }
  void setBadge(int count);
  std::optional<QString> badgeText() const;
  // The label's font at the current text size and selection, and the room it is drawn in; a
  // label wider than that room is elided.
  QFont labelFont() const;
  QRectF labelRect() const;
  // The width and height a destination needs to show this label whole at the current text size.
  QSize sizeFor(const QString& label) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRectF pillRect() const;
  QRectF iconRect() const;
  QRectF badgeRect() const;
  QFont badgeFont() const;

  Look m_look;
  const ThemeData* m_theme;
  int m_badge = 0;
};

// Index 0 is the chats destination, 1 the groups one.
SidebarSection sectionForDestination(int index);
int destinationForSection(SidebarSection section);

// A click on a destination sets sidebarSectionProvider; `apply` then shows the section that the
// provider holds, also when the click would only have unticked the selected destination.
void bindSectionDestinations(ProviderContainer& container,
                             const std::array<QAbstractButton*, 2>& destinations, QObject* owner,
                             const std::function<void(SidebarSection)>& apply);

}  // namespace varnel::ui
