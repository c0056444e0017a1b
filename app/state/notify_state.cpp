/*
 * Reads the desktop's notification permission into the state and decides when the user is asked
 * for it. The first eligible message of a session leads to a permission check, which may raise the
 * question; the user's answer goes to allowNotify, and requests made there or from the settings
 * end in a fresh read. These steps are coroutines that can outlast the AppState, so each takes a
 * QPointer before its wait and tests it before touching a member again. Failed reads and requests
 * are swallowed here and never reach the caller.
 */
#include "state/notify_state.h"

#include "desktop/notify_io.h"
#include "models/user_settings.h"
#include "state/prefs_state.h"
#include "state/state.h"

#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <utility>

namespace doz {

namespace {

// The desktops' own notification pages: the program and its arguments.
struct SettingsProgram {
    QString path;
    QStringList arguments;
};

// The first program found wins, in table order. With only systemsettings installed, the result is
// its path with the argument kcm_notifications; with neither installed it is empty, which also
// makes canOpenNotifySettings false.
std::optional<SettingsProgram> notifySettingsProgram()
{
    const std::pair<const char *, const char *> known[] = {{"gnome-control-center", "notifications"},
                                                           {"systemsettings", "kcm_notifications"}};
    for (const auto &[name, page] : known) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!path.isEmpty())
            return SettingsProgram{path, {QString::fromLatin1(page)}};
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<> NotifyState::refreshNotifyStatus()
{
    QPointer<AppState> app(&_app);
    // Stays empty unless the status is granted, so a permission that was withdrawn also clears the
    // style kept from before.
    std::optional<NotifyStyle> style;
    QString status;
    try {
        auto reading = notifyPermission();
        status = co_await reading;
        if (app && status == QLatin1String("granted")) {
            auto styling = notifyStyle();
            style = co_await styling;
        }
    } catch (...) {
        co_return; // a failed read keeps what was read before
    }
    if (!app)
        co_return;
    // Both values are stored only after both reads succeeded, so listeners never see a new status
    // beside an old style.
    _style = style;
    _status = status;
    _app.notifyListeners();
}

QCoro::Task<> NotifyState::askNotifyPermission()
{
    QPointer<AppState> app(&_app);
    _askNotify = false;
    try {
        auto asking = requestNotifyPermission();
        co_await asking;
    } catch (...) {
    }
    if (!app)
        co_return;
    auto refreshing = refreshNotifyStatus();
    co_await refreshing;
}

QCoro::Task<> NotifyState::allowNotify(bool allow)
{
    QPointer<AppState> app(&_app);
    _askNotify = false;
    // Notifies before the request, so the question disappears at once, also for a refusal, which
    // returns right below.
    _app.notifyListeners();
    if (!allow)
        co_return;
    try {
        auto asking = requestNotifyPermission();
        co_await asking;
    } catch (...) {
    }
    if (!app || !_status)
        co_return;
    auto refreshing = refreshNotifyStatus();
    co_await refreshing;
}

void NotifyState::openNotifySettings() const
{
    if (const std::optional<SettingsProgram> program = notifySettingsProgram())
        QProcess::startDetached(program->path, program->arguments); // a failure to start is ignored
}

bool NotifyState::canOpenNotifySettings()
{
    return notifySettingsProgram().has_value();
}

QCoro::Task<> NotifyState::_maybeAskNotify()
{
    if (_notifyAsked || !_app.user() || !_app.preferences().settings().notifications)
        co_return;
    // Set before the first wait, so a second message arriving meanwhile stops at the check above.
    // It stays set when the read fails: one try per session.
    _notifyAsked = true;
    const int round = _notifyAskRound;
    QPointer<AppState> app(&_app);
    QString status;
    try {
        auto reading = notifyPermission();
        status = co_await reading;
    } catch (...) {
        co_return;
    }
    // If the round was 4 at the start and a sign-out made it 5, the answer is dropped even when
    // someone has signed in again since.
    if (!app || status != QLatin1String("notDetermined") || _notifyAskRound != round || !_app.user())
        co_return;
    _askNotify = true;
    _app.notifyListeners();
}

void NotifyState::_signedOut()
{
    _askNotify = false;
    _notifyAsked = false;
    ++_notifyAskRound;
}

} // namespace doz
