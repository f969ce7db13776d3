/*
 * Linux bodies for the macOS window adjustments: each does nothing, and the inset is 0.
 */
#include "internal/macwindow/macwindow.h"

namespace larkspur::macwindow {

void Configure() {}
void KeepTrafficLightsAligned() {}
void SetAccessory(bool) {}
void Activate() {}
double TrafficLightSafeInset() { return 0; }

}  // namespace larkspur::macwindow
