#pragma once
// A blinking caret redraws its field twice a second for as long as the window stays open, also
// when nobody has typed for an hour. As desktops do, the caret stops blinking (and stays shown)
// after a while without input, and blinks again at the next key, click or focus change.
#include <optional>

namespace varnel::ui {

inline constexpr int kCaretBlinkIdleMs = 10'000;

// Installs the rule once per application (after kCaretBlinkIdleMs without input); a later call
// changes only the time, and only when it names one.
void stopCaretBlinkWhenIdle(std::optional<int> idleMs = std::nullopt);

}  // namespace varnel::ui
