#pragma once
// A fresh folder for the box engine, removed with everything in it when the object goes away.
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "kest/kest.h"

#include <QTemporaryDir>
#include <string>

namespace varnel::test {

class TempKestDir {
 public:
  // Points the engine at the folder; false when the folder could not be created.
  [[nodiscard]] bool init() {
    if (!m_dir.isValid()) return false;
    kest::Kest().init(path());
    return true;
  }

  std::string path() const { return m_dir.path().toStdString(); }

 private:
  QTemporaryDir m_dir;
};

}  // namespace varnel::test
