#pragma once

// The "tray" plug-in: a tray icon with its menu. Where a desktop runs a status-notifier watcher the
// icon is a status-notifier item whose menu is exported over D-Bus; elsewhere it sits in an XEmbed
// tray. The icon is the brand mark with the unread count painted on it as a badge.

#include "desktop/desktop_tray_port.h"
#include "engine/plugin_registry.h"

#include <QImage>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace doz::platform {

// A QObject only as the context of its connections.
class SystemTray : public QObject, public engine::Plugin, public TrayService {
public:
    SystemTray();
    ~SystemTray() override;

    bool available() const override;
    void setItems(const QList<TrayItem> &items) override;
    void setTooltip(const QString &text) override;
    void setCount(int count) override;
    void remove() override;
    void onClick(std::function<void(const QString &key)> handler) override;

    // The icon for an unread count at edge × edge pixels: the brand mark, with the count's badge
    // label ("" for none, "99+" from 100 on) in a red disc at its top right.
    static QImage render(int count, int edge);

    // What is shown (tests).
    QSystemTrayIcon *icon() const { return _icon.get(); }
    QMenu *menu() const { return _menu.get(); }

private:
    std::unique_ptr<QMenu> _menu;
    std::unique_ptr<QSystemTrayIcon> _icon;
    std::function<void(const QString &key)> _clicked;
};

} // namespace doz::platform
