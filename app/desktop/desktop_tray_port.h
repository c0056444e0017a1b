#pragma once

// The tray on this desktop: the "tray" plug-in shows the icon and menu, the window manager shows and
// hides the window and terminates the application, the host channel keeps the login item.

#include "desktop/tray_controller.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class DesktopPresence;
class MacBridge;
class WindowManagerPort;

// The tray plug-in as the App sees it.
class TrayService {
public:
    virtual ~TrayService();
    // Whether the desktop shows tray icons at all.
    virtual bool available() const = 0;
    virtual void setItems(const QList<TrayItem> &items) = 0;
    virtual void setTooltip(const QString &text) = 0;
    // Shows the icon with the unread count painted on it.
    virtual void setCount(int count) = 0;
    virtual void remove() = 0;
    // A click on a menu entry, with its key.
    virtual void onClick(std::function<void(const QString &key)> handler) = 0;
};

class DesktopTrayPort : public TrayPort {
public:
    DesktopTrayPort(TrayService *service, WindowManagerPort *manager, DesktopPresence &presence, MacBridge &bridge);

    void setController(TrayController *controller) { _controller = controller; }
    // Menu clicks go to the controller from now on.
    void listen();

    void setMenu(const QList<TrayItem> &items) override;
    void setTooltip(const QString &text) override;
    void setIcon(int count) override;
    void showWindow() override;
    void hideWindow() override;
    QCoro::Task<> removeIcon() override;
    QCoro::Task<> quit() override;
    QCoro::Task<bool> autostartEnabled() override;
    QCoro::Task<> setAutostart(bool on) override;

    bool removed() const { return _removed; }
    const std::optional<QString> &shownTitle() const { return _shownTitle; }

private:
    TrayService *_service;
    WindowManagerPort *_manager;
    DesktopPresence &_presence;
    MacBridge &_bridge;
    TrayController *_controller = nullptr;
    bool _iconSet = false;
    std::optional<QString> _shownTitle;
    bool _removed = false;
};

// What starting the tray needs; the store is made from the choices file when none is given.
struct TrayStart {
    TrayService *service = nullptr;
    WindowManagerPort *manager = nullptr;
    DesktopPresence *presence = nullptr;
    MacBridge *bridge = nullptr;
    std::unique_ptr<TrayStore> store;
    OrderedQuit *quit = nullptr; // the process's own when none
};

// Starts the tray and makes it the running one; none when it cannot start, and then the close
// button is the window's own again (releaseClose).
QCoro::Task<TrayController *> startTray(TrayStart start);

} // namespace doz
