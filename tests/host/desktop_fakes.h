#pragma once

// The tray plug-in and the window manager as records of what they were told, for the tray's and
// the desktop start's tests, and a catcher of bus signals.

#include "desktop/desktop_presence.h"
#include "desktop/desktop_tray_port.h"
#include "desktop/tray_controller.h"

#include <QDBusMessage>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

namespace doz::test {

struct RecordingTray : TrayService {
    bool shows = true;
    QList<QList<TrayItem>> menus;
    QStringList tooltips;
    QList<int> counts;
    int removals = 0;
    std::function<void(const QString &)> clicked;

    bool available() const override { return shows; }
    void setItems(const QList<TrayItem> &items) override { menus.append(items); }
    void setTooltip(const QString &text) override { tooltips.append(text); }
    void setCount(int count) override { counts.append(count); }
    void remove() override { ++removals; }
    void onClick(std::function<void(const QString &)> handler) override { clicked = std::move(handler); }

    QStringList labels() const
    {
        QStringList out;
        for (const TrayItem &item : menus.last())
            out.append(item.separator ? QStringLiteral("—") : item.label);
        return out;
    }
};

// A store of the tray's choices that remembers nothing.
struct NoTrayChoices : TrayStore {
    QCoro::Task<std::optional<QString>> read(QString) override { co_return std::nullopt; }
    QCoro::Task<> write(QString, QString) override { co_return; }
    QCoro::Task<QHash<QString, QString>> takeEarlier() override { co_return QHash<QString, QString>{}; }
};

struct RecordingWindow : WindowManagerPort {
    QStringList calls;
    QStringList titles;
    QList<WindowAppearance> appearances;
    bool terminateFails = false;
    bool appearanceFails = false;
    bool preventClose = false;
    void addWindowListener(WindowListener *) override {}
    bool isFocused() const override { return true; }
    void requestTerminate() override
    {
        calls.append(QStringLiteral("terminate"));
        if (terminateFails)
            throw std::runtime_error("refused");
    }
    void showWindow() override { calls.append(QStringLiteral("show")); }
    void hideWindow() override { calls.append(QStringLiteral("hide")); }
    void focusWindow() override { calls.append(QStringLiteral("focus")); }
    void restoreWindow() override { calls.append(QStringLiteral("restore")); }
    void setPreventClose(bool on) override { preventClose = on; }
    void setTitle(const QString &title) override { titles.append(title); }
    void setAppearance(WindowAppearance appearance) override
    {
        if (appearanceFails)
            throw std::runtime_error("no frame");
        appearances.append(appearance);
    }
};

// Keeps the bus signals it is connected to.
class DBusSignalCatcher : public QObject {
    Q_OBJECT
public:
    QList<QDBusMessage> caught;
public slots:
    void take(const QDBusMessage &message) { caught.append(message); }
};

} // namespace doz::test
