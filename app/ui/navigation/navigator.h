#pragma once
// A stack of pages inside one window, with in-window dialogs and snack bars above them. The
// root application owns the root navigator and registers it in `navigatorKey`, so anything
// (a dialog after the next frame, the incoming-call screen, a return to the first route) can
// reach it without holding a widget of its own.
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/async/task.h"

class QStackedLayout;

namespace varnel::ui {

class DialogLayer;
class SnackBarLayer;

class Navigator : public QWidget {
 public:
  explicit Navigator(QWidget* parent = nullptr);
  ~Navigator() override;

  // Replaces every page by this one (the root's route changes). The navigator owns the page.
  void setFirstRoute(QWidget* page);
  QWidget* firstRoute() const;
  // ---- root: first route under pushed pages (begin)
  // Replaces only the first route, keeping the pages pushed above it (the root's route follows
  // the account and vault state while, say, the incoming-call screen stays on top).
  void replaceFirstRoute(QWidget* page);
  // ---- root (end)

  // Shows page on top of the stack. The navigator owns it until it is popped.
  void push(QWidget* page);
  // Like push; the task ends with the value given to pop() or remove(), or none when the page
  // is removed some other way (popToFirst, a new first route).
  Task<std::optional<QVariant>> pushForResult(QWidget* page);
  // Removes the top page (never the first route) and hands result to its pushForResult.
  // Returns false when only the first route is left.
  bool pop(std::optional<QVariant> result = std::nullopt);
  // Removes a page wherever it lies in the stack (not the first route) and hands result to its
  // pushForResult: a page that finished under another one pushed above it still answers.
  void remove(QWidget* page, std::optional<QVariant> result = std::nullopt);
  // Closes every dialog and removes every page above the first route.
  void popToFirst();

  int depth() const { return static_cast<int>(m_pages.size()); }
  QWidget* top() const;
  QWidget* pageAt(int index) const;
  std::vector<QWidget*> pages() const;
  // Called after every change of the page stack.
  void setOnRoutesChanged(std::function<void()> fn) { m_onRoutesChanged = std::move(fn); }

  DialogLayer& dialogs() const { return *m_dialogs; }
  SnackBarLayer& snackBars() const { return *m_snackBars; }

  // The navigator whose page (or dialog) holds widget, or null.
  static Navigator* of(const QWidget* widget);
  // Layers the pages, dialogs and snack bars: dialogs above the pages, except under a top page
  // marked to lie above them (markAboveDialogs).
  void restack();
  // The top page lies above the dialogs and takes its input while they are open.
  bool topIsAboveDialogs() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Entry {
    QPointer<QWidget> page;
    std::optional<async::Completer<std::optional<QVariant>>> result;
  };
  void retire(Entry& entry, std::optional<QVariant> result);
  void changed();

  QWidget* m_host = nullptr;
  QStackedLayout* m_stack = nullptr;
  std::vector<Entry> m_pages;
  // Pages taken off the stack whose deletion is still queued; they go with the navigator at the
  // latest.
  std::vector<QPointer<QWidget>> m_retired;
  DialogLayer* m_dialogs = nullptr;
  SnackBarLayer* m_snackBars = nullptr;
  std::function<void()> m_onRoutesChanged;
};

// The global key of the root navigator.
class NavigatorKey {
 public:
  void attach(Navigator* navigator) { m_navigator = navigator; }
  void detach(Navigator* navigator) {
    if (m_navigator == navigator) m_navigator = nullptr;
  }
  Navigator* currentNavigator() const { return m_navigator; }
  // The widget to open dialogs from: the navigator itself.
  QWidget* currentContext() const { return m_navigator; }

 private:
  QPointer<Navigator> m_navigator;
};

extern NavigatorKey navigatorKey;

// Whether a screen may still touch its own view after an asynchronous wait: the widget is
// alive and neither it nor an ancestor was retired from a navigator or a closed dialog.
// A page that must be seen even while a dialog is open (the ring of an incoming call, the
// call it turns into): while it is the top page it lies above the dialogs, which come back
// when it goes.
void markAboveDialogs(QWidget* page);

bool isShown(const QWidget* widget);
template <typename W>
bool isShown(const QPointer<W>& widget) {
  return !widget.isNull() && isShown(static_cast<const QWidget*>(widget.data()));
}

// A page that comes over whatever the user is doing (a ringing call, a call screen) takes the
// keyboard focus itself: the focus the page below loses would otherwise pass to the page's first
// button, and the next Space typed would press it. A dialog over the pages keeps the focus it has.
// Judged by the window's focus widget, the one that gets the keys once the window is active.
void takeFocusOverPages(QWidget* page);

// Runs fn once the current event has been handled and the window had the chance to paint
// (the next turn of the event loop), unless ctx is gone by then.
void afterNextFrame(QObject* ctx, std::function<void()> fn);

}  // namespace varnel::ui
