#pragma once
// The PIN login form lives in the login screen (LoginScreen builds it and runs its operations,
// see pin_login_form.cpp); this header holds the lock icon it shares with the vault unlock
// screen.
#include <QWidget>

namespace varnel::ui {

// A padlock drawn in the primary colour.
class LockIcon : public QWidget {
 public:
  explicit LockIcon(int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_size;
};

}  // namespace varnel::ui
