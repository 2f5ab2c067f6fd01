#pragma once
// The one call from the engine into App: App's entry point, looked up by name in the loaded
// library. App starts its asynchronous start-up, places its interface inside root and returns at
// once; root lives as long as the main window.
class QWidget;

namespace varnel::engine {

using AppEntry = void (*)(QWidget* root);
inline constexpr const char* kAppEntrySymbol = "varnel_app_main";

}  // namespace varnel::engine
