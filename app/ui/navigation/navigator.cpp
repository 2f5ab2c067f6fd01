/*
 * Keeps a stack of pages and reports their results to whoever pushed them. The calls that alter
 * the stack edit m_pages first, pass removed entries to retire(), which takes the page off the
 * screen and completes its result, and end in changed(), which shows the top page, settles the
 * layering and calls the routes callback. Deletion is deferred, so m_retired tracks removed pages
 * until they are gone. isShown() relies on the mark that retire() sets.
 */
#include "ui/navigation/navigator.h"

#include <QResizeEvent>
#include <QStackedLayout>
#include <QTimer>

#include "ui/navigation/dialogs.h"

namespace varnel::ui {

NavigatorKey navigatorKey;

namespace {
// The same string as in dialogs.cpp, so that isShown() also recognizes closed dialogs.
constexpr const char* kRemovedProperty = "varnelRouteRemoved";
constexpr const char* kAboveDialogsProperty = "varnelAboveDialogs";
}  // namespace

Navigator::Navigator(QWidget* parent) : QWidget(parent) {
  setObjectName("navigator");
  // The pages share one host widget, so restack() can lift them above or below the dialog layer as
  // a whole.
  m_host = new QWidget(this);
  m_host->setObjectName("navigator.pages");
  m_stack = new QStackedLayout(m_host);
  m_stack->setContentsMargins(0, 0, 0, 0);
  m_dialogs = new DialogLayer(this);
  m_snackBars = new SnackBarLayer(this);
}

Navigator::~Navigator() {
  navigatorKey.detach(this);
  // Pages still waiting for a result get none; their awaiters resume later on the loop.
  for (auto& entry : m_pages) {
    if (entry.result) entry.result->complete(std::nullopt);
  }
  // A retired page still reads what the navigator's owner holds (the root's providers), which
  // may go right after the navigator, before the event loop runs the queued deletion.
  for (QPointer<QWidget>& page : m_retired) delete page.data();
}

void Navigator::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  m_host->setGeometry(rect());
  m_dialogs->setGeometry(rect());
  m_snackBars->place();
}

QWidget* Navigator::firstRoute() const { return m_pages.empty() ? nullptr : m_pages.front().page; }

QWidget* Navigator::top() const { return m_pages.empty() ? nullptr : m_pages.back().page; }

QWidget* Navigator::pageAt(int index) const {
  if (index < 0 || index >= depth()) return nullptr;
  return m_pages[static_cast<size_t>(index)].page;
}

std::vector<QWidget*> Navigator::pages() const {
  std::vector<QWidget*> out;
  for (const auto& e : m_pages) out.push_back(e.page);
  return out;
}

void Navigator::retire(Entry& entry, std::optional<QVariant> result) {
  if (QWidget* page = entry.page) {
    // Marked before anything else, so code of the page that resumes after an await sees that
    // it is no longer shown even before the widget is deleted.
    page->setProperty(kRemovedProperty, true);
    m_stack->removeWidget(page);
    page->hide();
    // Without a parent the page is no longer deleted along with the navigator, which is why
    // m_retired keeps track of it.
    page->setParent(nullptr);
    page->deleteLater();
    // Drops pages already deleted, so the list does not grow with each navigation.
    std::erase_if(m_retired, [](const QPointer<QWidget>& p) { return p.isNull(); });
    m_retired.emplace_back(page);
  }
  if (entry.result) entry.result->complete(std::move(result));
}

void Navigator::changed() {
  if (!m_pages.empty() && m_pages.back().page) m_stack->setCurrentWidget(m_pages.back().page);
  restack();
  if (m_onRoutesChanged) m_onRoutesChanged();
}

bool Navigator::topIsAboveDialogs() const {
  const QWidget* shown = top();
  return shown && shown->property(kAboveDialogsProperty).toBool();
}

void Navigator::restack() {
  m_dialogs->raise();
  // Raised after the dialogs only for a marked top page; the snack bar follows last and stays
  // above both.
  if (topIsAboveDialogs()) m_host->raise();
  m_snackBars->raise();
}

void Navigator::setFirstRoute(QWidget* page) {
  // The new page is in place before the old ones are retired, so code reached from retire()
  // already sees the new stack.
  auto old = std::move(m_pages);
  m_pages.clear();
  m_pages.push_back(Entry{page, std::nullopt});
  m_stack->addWidget(page);
  for (auto& entry : old) retire(entry, std::nullopt);
  changed();
}

// ---- root: first route under pushed pages (begin)
void Navigator::replaceFirstRoute(QWidget* page) {
  if (m_pages.empty()) {
    setFirstRoute(page);
    return;
  }
  Entry old = std::move(m_pages.front());
  m_pages.front() = Entry{page, std::nullopt};
  // Index 0 keeps the layout's order in line with m_pages; changed() then shows the top page
  // again, which may be one pushed above.
  m_stack->insertWidget(0, page);
  retire(old, std::nullopt);
  changed();
}
// ---- root (end)

void Navigator::push(QWidget* page) {
  m_pages.push_back(Entry{page, std::nullopt});
  m_stack->addWidget(page);
  changed();
}

Task<std::optional<QVariant>> Navigator::pushForResult(QWidget* page) {
  async::Completer<std::optional<QVariant>> done;
  // The entry keeps a copy of the completer, through which retire() ends the task returned below.
  m_pages.push_back(Entry{page, done});
  m_stack->addWidget(page);
  changed();
  return done.task();
}

bool Navigator::pop(std::optional<QVariant> result) {
  if (m_pages.size() <= 1) return false;
  Entry entry = std::move(m_pages.back());
  m_pages.pop_back();
  retire(entry, std::move(result));
  changed();
  return true;
}

void Navigator::remove(QWidget* page, std::optional<QVariant> result) {
  // Starts at 1 so the first route is never removed; an unknown page changes nothing.
  for (size_t i = 1; i < m_pages.size(); ++i) {
    if (m_pages[i].page == page) {
      Entry entry = std::move(m_pages[i]);
      m_pages.erase(m_pages.begin() + static_cast<std::ptrdiff_t>(i));
      retire(entry, std::move(result));
      changed();
      return;
    }
  }
}

void Navigator::popToFirst() {
  m_dialogs->closeAll();
  if (m_pages.size() <= 1) return;
  std::vector<Entry> above(std::make_move_iterator(m_pages.begin() + 1),
                           std::make_move_iterator(m_pages.end()));
  m_pages.resize(1);
  // Retired from the top down, after m_pages has been cut to the first route.
  for (auto it = above.rbegin(); it != above.rend(); ++it) retire(*it, std::nullopt);
  changed();
}

Navigator* Navigator::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* nav = dynamic_cast<const Navigator*>(w)) return const_cast<Navigator*>(nav);
  }
  return nullptr;
}

void markAboveDialogs(QWidget* page) {
  if (page) page->setProperty(kAboveDialogsProperty, true);
}

bool isShown(const QWidget* widget) {
  if (!widget) return false;
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    // The mark sits on the retired page or closed frame, so widgets inside find it by walking up.
    if (w->property(kRemovedProperty).toBool()) return false;
  }
  return true;
}

void takeFocusOverPages(QWidget* page) {
  QWidget* focused = page->window()->focusWidget();
  Navigator* nav = Navigator::of(page);
  const bool inDialog = focused && nav && nav->dialogs().isAncestorOf(focused);
  // Focus already inside the page is left where it is.
  if (!inDialog && (!focused || !page->isAncestorOf(focused))) page->setFocus(Qt::OtherFocusReason);
}

void afterNextFrame(QObject* ctx, std::function<void()> fn) {
  QPointer<QObject> guard(ctx);
  // A null guard alone cannot tell a deleted ctx from one never given; hadContext can, so fn still
  // runs when ctx was null.
  QTimer::singleShot(0, [guard, fn = std::move(fn), hadContext = ctx != nullptr] {
    if (hadContext && !guard) return;
    fn();
  });
}

}  // namespace varnel::ui
