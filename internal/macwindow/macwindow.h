// Native window adjustments that only macOS needs: window-button placement,
// the Dock icon and the room the window buttons take. Linux windows draw
// their own title bar in the interface and have no Dock, so every operation
// here does nothing and the safe inset is 0. They stay callable so that the
// start-up reads the same on every platform.
#pragma once

namespace larkspur::macwindow {

// Applies the adjustments repeatedly after start-up; nothing on Linux.
void Configure();
// Re-applies them after the main window is shown; nothing on Linux.
void KeepTrafficLightsAligned();
// Shows (false) or hides (true) the Dock icon; nothing on Linux.
void SetAccessory(bool accessory);
// Brings the application to the front; nothing on Linux (the shell presents
// the window itself).
void Activate();
// Room, in points, that content must keep clear of the window buttons: 0.
double TrafficLightSafeInset();

}  // namespace larkspur::macwindow
