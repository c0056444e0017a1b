#pragma once

// The last step of a self-update on Linux: the verified Debian package is copied into the user's
// download folder under a free name, hashed again, and handed to the desktop's default handler for
// its type (the software installer) through xdg-open; then the client ends with status 0, 1.5 s
// later, so the installer can replace it.
//
//   co_await installAndQuit(package, sha256, [&] { installing = true; });

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;

// The XDG download folder (HOME/Downloads when none is set up).
QString downloadsFolder();
// Copies the package into the folder as its name, else "name (2).ext", "name (3).ext" …; the copy's path.
QString keepInDownloads(const QString &package, const QString &folder = downloadsFolder());

struct InstallSteps {
    static constexpr qint64 kHandOverMs = 1'500;
    QString opener = QStringLiteral("xdg-open");
    QString downloads;                 // "" for downloadsFolder()
    std::function<void(int)> exitWith; // ends the process at once; none: _exit
};

// Opens the package in the system's installer and ends the process; fails with UpdateFailure
// ("Không mở được <copy>", a changed copy, a failed copy) and leaves no copy behind then.
QCoro::Task<> installAndQuit(QString package, QString sha256, std::function<void()> onStarted, InstallSteps steps = {});

// Gives the state's updater this step and the browser opener, and starts it.
void installSelfUpdate(AppState &state);

} // namespace doz
