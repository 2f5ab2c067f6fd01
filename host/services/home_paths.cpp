/*
 * Derives the host's folders from HOME, read anew on each call; the paths are only built, and no
 * folder is created.
 */
#include "host/services/home_paths.h"

#include <QDir>

namespace varnel::host {

QString homeDirectory() {
  const QByteArray home = qgetenv("HOME");
  return home.isEmpty() ? QDir::homePath() : QFile::decodeName(home);
}

QString configDirectory() { return QDir(homeDirectory()).filePath(".config/varnel"); }

QString dataDirectory() { return QDir(homeDirectory()).filePath(".local/share/varnel"); }

}  // namespace varnel::host
