#pragma once

#include <QString>

#include <functional>

class QAction;
class QMainWindow;
class QUrl;

namespace doz::host {

class MacNative;

// What the menu's own items act on; the rest are the window's and the focused widget's.
struct MainMenuActions {
    std::function<void()> openSettings;
    std::function<void()> openHelp;
    std::function<void()> about;
};

// The help page for a language: the service's support page, in English with "?lang=en".
QUrl helpAddress(const QUrl &origin, const QString &language);

// Builds the window's menu bar anew for a language ("en" English, else Vietnamese): the
// application menu, Edit, View, Window and Help. Nothing of an earlier bar is reused. The keyed
// items also sit on the window, so their keys act while the bar is not shown: it shows only as
// the desktop's global menu, never inside the window. The edit items show their keys but take
// none: the focused field, the message selection and rich text keep them, and choosing an edit
// item sends its key to the focused widget. quit is the window's own Ctrl+Q action.
void buildMainMenu(QMainWindow *window, const QString &language, QAction *quit, const MainMenuActions &actions);

} // namespace doz::host
