/*
 * Turns the unread count, the notification setting, the language and two stored choices into the
 * tray's icon, tooltip and menu, and carries out menu clicks and the close button. A change lands
 * in the members first; unread() and _showMenu() then push the result to the port. start() loads
 * the stored choices, so until it has run the defaults hold. The quit entry and the close button
 * both go through _quit() to one OrderedQuit, where a second request joins a quit in flight.
 */
#include "desktop/tray_controller.h"

#include "base/detach.h"
#include "desktop/mac_bridge.h"
#include "l10n/l10n.h"

namespace doz {

namespace {

TrayController *runningTray = nullptr;

} // namespace

TrayStore::~TrayStore() = default;

// Without a quit given, the process-wide one is used; either way it is not owned here.
TrayController::TrayController(std::unique_ptr<TrayPort> port, std::unique_ptr<TrayStore> store, bool canAutostart,
                               OrderedQuit *quit)
    : _port(std::move(port)), _store(std::move(store)), _canAutostart(canAutostart),
      _quitter(quit ? quit : &OrderedQuit::shared())
{
}

TrayController::~TrayController()
{
    // Another tray may have been set as running since, and that pointer must stay.
    if (runningTray == this)
        runningTray = nullptr;
}

TrayController *TrayController::running()
{
    return runningTray;
}

void TrayController::setRunning(TrayController *tray)
{
    runningTray = tray;
}

bool TrayController::startHiddenFrom(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--hidden"), Qt::CaseSensitive);
}

QCoro::Task<> TrayController::start()
{
    auto readClose = _store->read(closeToTrayKey);
    const std::optional<QString> close = co_await readClose;
    // Only the exact text "false" turns this off: a missing value is an empty optional, which
    // differs from it, so the choice starts as on.
    _closeToTray = close != QStringLiteral("false");

    if (_canAutostart) {
        auto readStored = _store->read(autostartKey);
        const std::optional<QString> stored = co_await readStored;
        auto asking = _port->autostartEnabled();
        const bool on = co_await asking;
        _autostart = on;
        // The stored choice follows the host's login item: a first start writes "false" whatever
        // the host says, a disagreement is written, an agreement is left alone.
        std::optional<QString> write;
        // With nothing stored and the host on, "false" is written while _autostart is true; the
        // next start finds "false" against on and writes "true".
        if (!stored)
            write = QStringLiteral("false");
        else if (*stored == QLatin1String("true") && !on)
            write = QStringLiteral("false");
        else if (*stored != QLatin1String("true") && on)
            write = QStringLiteral("true");
        if (write) {
            auto writing = _store->write(autostartKey, *write);
            co_await writing;
        }
    } else {
        _autostart = false;
    }
    // On a fresh controller the remembered icon count is -1 and the remembered tooltip is none, so
    // zero differs from both and the first icon and tooltip go out.
    unread(0);
    _showMenu();
}

void TrayController::unread(int count)
{
    _unread = count;
    // Counts of 100 and more share one icon state, as do zero and below: going from 100 to 250
    // leaves the icon alone but still changes the tooltip. The port receives the uncapped count.
    const int capped = count <= 0 ? 0 : qMin(count, 100);
    if (capped != _shownIconCount) {
        _shownIconCount = capped;
        _port->setIcon(count);
    }
    const QString tooltip = _tooltip();
    if (tooltip != _shownTooltip) {
        _shownTooltip = tooltip;
        _port->setTooltip(tooltip);
    }
}

QString TrayController::_tooltip() const
{
    const QString name = QStringLiteral("DOZ Chat");
    if (_unread <= 0)
        return name;
    return name + QStringLiteral(" · ") + doz::trf("{n} tin chưa đọc", {{QStringLiteral("n"), _unread}});
}

QList<TrayItem> TrayController::_menu() const
{
    QList<TrayItem> items;
    items.append({false, QStringLiteral("open"), doz::tr("Mở DOZ Chat"), std::nullopt});
    items.append({false, QStringLiteral("notifications"),
                  _notifications ? doz::tr("Tắt thông báo tin mới") : doz::tr("Bật thông báo tin mới"), std::nullopt});
    if (_canAutostart)
        items.append({false, QStringLiteral("autostart"), doz::tr("Khởi động cùng máy"), _autostart});
    items.append(TrayItem::line());
    items.append({false, QStringLiteral("quit"), doz::tr("Thoát DOZ Chat"), std::nullopt});
    return items;
}

void TrayController::_showMenu()
{
    _port->setMenu(_menu());
}

void TrayController::languageChanged()
{
    // The same count leaves the icon untouched, but the tooltip is compared as text and goes out
    // again if its translation differs.
    unread(_unread);
    _showMenu();
}

void TrayController::notifications(bool on)
{
    if (on == _notifications)
        return;
    _notifications = on;
    _showMenu();
}

QCoro::Task<> TrayController::setAutostart(bool on)
{
    if (!_canAutostart)
        co_return;
    // Set before the first wait, so the menu shows the new tick at once and a second click
    // meanwhile toggles from the new value.
    _autostart = on;
    _showMenu();
    // A login item the host refused still leaves the choice as made; the next start reconciles.
    try {
        // The call sits inside the try with its wait, so a failure at either point still reaches
        // the write below.
        auto change = _port->setAutostart(on);
        co_await change;
    } catch (...) {
    }
    auto writing = _store->write(autostartKey, on ? QStringLiteral("true") : QStringLiteral("false"));
    co_await writing;
}

QCoro::Task<> TrayController::setCloseToTray(bool on)
{
    _closeToTray = on;
    auto writing = _store->write(closeToTrayKey, on ? QStringLiteral("true") : QStringLiteral("false"));
    co_await writing;
}

QCoro::Task<> TrayController::takeEarlierChoices()
{
    auto taking = _store->takeEarlier();
    const QHash<QString, QString> taken = co_await taking;
    // A taken-over start-at-login lands in the file only and counts from the next start.
    if (taken.contains(closeToTrayKey))
        _closeToTray = taken.value(closeToTrayKey) != QLatin1String("false");
}

QCoro::Task<bool> TrayController::onWindowCloseRequested()
{
    // While the sign-in screen shows, closing quits even with close-to-tray on.
    const bool signInShows = signInHook && signInHook();
    if (_closeToTray && !signInShows) {
        _port->hideWindow();
        co_return true;
    }
    auto quitting = _quit();
    co_await quitting;
    co_return false;
}

// The key is taken by value because the coroutine may outlive the caller's string. An unknown key
// does nothing.
QCoro::Task<> TrayController::onMenu(QString key)
{
    if (key == QLatin1String("open")) {
        // Showing the window now would bring back what a running quit has just hidden.
        if (!quitting())
            _port->showWindow();
    } else if (key == QLatin1String("notifications")) {
        // The label follows the saved setting when the state reports it back, not the click.
        if (notificationsHook) {
            auto switching = notificationsHook(!_notifications);
            co_await switching;
        }
    } else if (key == QLatin1String("autostart")) {
        auto change = setAutostart(!_autostart);
        co_await change;
    } else if (key == QLatin1String("quit")) {
        auto quitting = _quit();
        co_await quitting;
    }
}

QCoro::Task<> TrayController::_quit()
{
    // The port serves as the quit's steps and stays owned here, so this controller has to outlive
    // the quit.
    auto quitting = _quitter->quit(_port.get());
    co_await quitting;
}

void showLanguage(const QString &language)
{
    static std::optional<QString> last;
    if (last == language)
        return;
    // Remembered before the host is told, so a repeat is skipped whatever became of that call; the
    // tray does not wait for the host either.
    last = language;
    detach(MacBridge::shared().setLanguage(language), "language to the host");
    if (TrayController *tray = TrayController::running())
        tray->languageChanged();
}

} // namespace doz
