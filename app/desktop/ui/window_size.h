#pragma once

// The main window's size and place at its first show. Header-only: the program's launcher, which shows the
// window before the App is loaded, gives it the same size the desktop start does.

#include <QGuiApplication>
#include <QList>
#include <QScreen>
#include <QSize>
#include <QWidget>

#include <cmath>
#include <optional>

namespace doz {

// The window's start size when the screen is unknown.
inline constexpr QSize kDefaultWindowSize{1180, 780};
// The window may not be made smaller than this, so the narrow layouts stay reachable.
inline constexpr QSize kWindowMinimumSize{400, 560};

// The window's start size for a screen of that logical size (none: unknown).
inline QSize fitWindowSize(std::optional<QSize> screen)
{
    if (!screen || screen->width() <= 0 || screen->height() <= 0)
        return kDefaultWindowSize;
    const int width = qMin(kDefaultWindowSize.width(), int(std::floor(screen->width() * 0.94)));
    const int height = qMin(kDefaultWindowSize.height(), screen->height() - 110);
    return {width, height};
}

// The first screen's size in logical pixels, or none without screens.
inline std::optional<QSize> _screen()
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (screens.isEmpty() || !screens.first())
        return std::nullopt;
    // Qt gives screen sizes in logical pixels already (device pixels over the pixel ratio).
    return screens.first()->size();
}

// Puts the window's frame in the middle of its screen's free area.
inline void centreOnScreen(QWidget &window)
{
    QScreen *screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = window.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
}

} // namespace doz
