#pragma once

// The window's background ("ink") in the dark and the light palette. The program's launcher paints
// its first frame in one of them before the App, and its palettes, are loaded.

#include <QRgb>

namespace doz {

inline constexpr QRgb kDarkInk = 0xFF0B1020;
inline constexpr QRgb kLightInk = 0xFFF1F2F4;

} // namespace doz
