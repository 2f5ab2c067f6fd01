#pragma once
// The host's own folders under HOME, apart from App's data directory so that deleting one does
// not remove the other.
#include <QString>

namespace varnel::host {

// $HOME (the user's home as Qt knows it when HOME is unset).
QString homeDirectory();
// $HOME/.config/varnel: preferences and the file keychain's key.
QString configDirectory();
// $HOME/.local/share/varnel: the file keychain's entries.
QString dataDirectory();

}  // namespace varnel::host
