#pragma once

// The window's first frame, which the launcher shows before it loads the App: the window at the
// size and place the desktop start gives it, in the background of the theme the App starts in.
// The App's first screen takes its place.

#include <QColor>
#include <QString>
#include <QStringList>

namespace doz::host {

class MainWindow;

// The object name of the fill that stands in the window until the App's first screen.
inline constexpr char kFirstFrameFillName[] = "first-frame";

// The background the App's theme starts with: the choice in the theme file; for "system", the
// desktop's preference from the settings portal on the session bus (half a second at most); dark
// without a readable choice, as the App.
QColor firstFrameColour(const QString &themeFile, const QString &portalService);

// Shows the window in the colour of the user's theme, unless the arguments start the program in the
// tray ("--hidden"), and returns once the frame has been painted, or after a second without one.
void showFirstFrame(MainWindow &window, const QStringList &arguments);

} // namespace doz::host
