#pragma once

// What the App gives the main window once it is loaded: the brand mark as the window's icon, the
// plug-ins over the window, and the menu bar in the App's language.

#include <QIcon>
#include <QString>

namespace doz::engine {
struct Engine;
}

namespace doz::host {

class MainWindow;

// The brand mark at the sizes desktops ask for.
QIcon appIcon();

// Registers the plug-ins over the window and builds its menu bar whenever the App asks; the
// window keeps the frame it had.
void setUpWindow(MainWindow &window, engine::Engine &engine);

// The menu bar anew in a language ("en" English, else Vietnamese).
void buildWindowMenu(MainWindow &window, const QString &language);

} // namespace doz::host
