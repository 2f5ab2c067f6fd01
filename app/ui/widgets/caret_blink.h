#pragma once
// A blinking caret redraws its field twice a second for as long as the window stays open, also
// when nobody has typed for an hour. As desktops do, the caret stops blinking (and stays shown)
// after a while without input, and blinks again at the next key, click or focus change.
namespace varnel::ui {

// Once per application; later calls change nothing.
void stopCaretBlinkWhenIdle(int idleMs = 10'000);

}  // namespace varnel::ui
