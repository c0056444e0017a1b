#include "desktop/desktop_tray_port.h"

#include "base/debug_log.h"
#include "base/detach.h"
#include "desktop/desktop_presence.h"
#include "desktop/mac_bridge.h"
#include "desktop/tray_choices.h"

#include <stdexcept>

namespace doz {

TrayService::~TrayService() = default;

DesktopTrayPort::DesktopTrayPort(TrayService *service, WindowManagerPort *manager, DesktopPresence &presence,
                                 MacBridge &bridge)
    : _service(service), _manager(manager), _presence(presence), _bridge(bridge)
{
}

void DesktopTrayPort::listen()
{
    _service->onClick([this](const QString &key) {
        if (_controller)
            detach(_controller->onMenu(key), "tray menu");
    });
}

void DesktopTrayPort::setMenu(const QList<TrayItem> &items)
{
    _service->setItems(items);
}

void DesktopTrayPort::setTooltip(const QString &text)
{
    _service->setTooltip(text);
}

void DesktopTrayPort::setIcon(int count)
{
    const QString title = MacBridge::badgeLabel(count);
    if (_iconSet && _shownTitle == title)
        return;
    _iconSet = true;
    _shownTitle = title;
    _service->setCount(count);
}

void DesktopTrayPort::showWindow()
{
    bringWindowForward(_manager, _presence);
}

void DesktopTrayPort::hideWindow()
{
    if (_manager)
        _manager->hideWindow();
    _presence.hiddenByProgram();
}

QCoro::Task<> DesktopTrayPort::removeIcon()
{
    if (_removed)
        co_return;
    _removed = true;
    _service->remove();
}

QCoro::Task<> DesktopTrayPort::quit()
{
    try {
        auto removal = Pending::of(removeIcon()).settled(OrderedQuit::iconWaitMs);
        co_await removal;
    } catch (...) {
    }
    if (!_manager)
        throw std::runtime_error("no window manager to terminate through");
    _manager->requestTerminate();
}

QCoro::Task<bool> DesktopTrayPort::autostartEnabled()
{
    auto asking = _bridge.loginItem();
    co_return MacBridge::loginItemOn(co_await asking);
}

QCoro::Task<> DesktopTrayPort::setAutostart(bool on)
{
    auto change = _bridge.setLoginItem(on); // the status it answers is not used
    co_await change;
}

namespace {

// The close button is the window's own again and there is no tray.
void releaseClose(DesktopPresence &presence, WindowManagerPort *manager)
{
    presence.clearCloseHandler();
    if (!manager)
        return;
    try {
        manager->setPreventClose(false);
    } catch (...) {
    }
}

QCoro::Task<bool> closeThroughTray(TrayController *tray)
{
    auto deciding = tray->onWindowCloseRequested();
    co_return co_await deciding;
}

} // namespace

QCoro::Task<TrayController *> startTray(TrayStart start)
{
    DesktopPresence &presence = start.presence ? *start.presence : DesktopPresence::shared();
    MacBridge &bridge = start.bridge ? *start.bridge : MacBridge::shared();
    std::unique_ptr<TrayController> tray;
    try {
        if (!start.service || !start.service->available())
            throw std::runtime_error("the desktop shows no tray");
        auto port = std::make_unique<DesktopTrayPort>(start.service, start.manager, presence, bridge);
        DesktopTrayPort *desktopPort = port.get();
        auto asking = bridge.loginItem();
        const bool canAutostart = co_await asking != QLatin1String("unsupported");
        tray = std::make_unique<TrayController>(
            std::move(port), start.store ? std::move(start.store) : desktopTrayStore(), canAutostart, start.quit);
        desktopPort->setController(tray.get());
        desktopPort->listen();
        if (start.manager)
            start.manager->setPreventClose(true);
        presence.closeWindowThrough([raw = tray.get()] { return closeThroughTray(raw); });
        auto starting = tray->start();
        co_await starting;
    } catch (...) {
        zlog(QStringLiteral("tray"), QStringLiteral("no tray: ") + failureTypeName(std::current_exception()));
        releaseClose(presence, start.manager);
        if (tray && start.service)
            start.service->onClick({}); // the port goes with the controller
        co_return nullptr;
    }
    TrayController *running = tray.release(); // lives as long as the process
    TrayController::setRunning(running);
    co_return running;
}

} // namespace doz
