#pragma once
// The desktop's own settings that App follows, read from the desktop's settings portal.
#include <optional>

namespace varnel::host {

// Whether the desktop asks applications for no animations ("enable-animations" off in its
// interface settings); none when no desktop answers.
std::optional<bool> desktopDisablesAnimations();

}  // namespace varnel::host
