// Stand-in until the real screen lands (its files replace this one).
#include "ui/screens/placeholders/placeholder_page.h"
#include "ui/screens/screens.h"

namespace varnel::ui {

Task<void> showPassphraseSetupDialog(ProviderContainer&, QWidget*) { co_return; }

}  // namespace varnel::ui

// Settings destinations: stand-in for the passphrase change dialog.
namespace varnel::ui {

Task<void> showPassphraseChangeDialog(ProviderContainer&, QWidget*) { co_return; }

}  // namespace varnel::ui
