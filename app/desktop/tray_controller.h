#pragma once

// The tray: an icon with the unread count, its tooltip and menu, and the close button's choice
// between hiding the window in the tray and quitting. The platform work goes through a TrayPort, the
// two choices through a TrayStore.

#include "desktop/tray_quit.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

// One menu entry.
struct TrayItem {
    bool separator = false;
    QString key;                // what a click reports: "open", "notifications", "autostart", "quit"
    QString label;              // already translated
    std::optional<bool> ticked; // none: a plain item; else a tick item in that state

    static TrayItem line() { return TrayItem{true, {}, {}, std::nullopt}; }
    bool operator==(const TrayItem &other) const = default;
};

// The platform side of the tray.
class TrayPort : public QuitSteps {
public:
    virtual void setMenu(const QList<TrayItem> &items) = 0;
    virtual void setTooltip(const QString &text) = 0;
    // The first call sets the icon; later ones redraw it when the count's label changed.
    virtual void setIcon(int count) = 0;
    // Whether the client starts when the user logs in (enabled or waiting for approval).
    virtual QCoro::Task<bool> autostartEnabled() = 0;
    virtual QCoro::Task<> setAutostart(bool on) = 0;
};

// Where the tray's two choices live. Reads and writes never fail towards the caller.
class TrayStore {
public:
    virtual ~TrayStore();
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Completes when the save that holds the value finished.
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Takes the values an earlier version kept elsewhere over, once; answers what was taken.
    virtual QCoro::Task<QHash<QString, QString>> takeEarlier() = 0;
};

class TrayController {
public:
    static inline const QString closeToTrayKey = QStringLiteral("desktop.closeToTray");
    static inline const QString autostartKey = QStringLiteral("desktop.autostart");

    TrayController(std::unique_ptr<TrayPort> port, std::unique_ptr<TrayStore> store, bool canAutostart,
                   OrderedQuit *quit = nullptr);
    ~TrayController();
    TrayController(const TrayController &) = delete;
    TrayController &operator=(const TrayController &) = delete;

    // The running tray of the process, or none when it did not start.
    static TrayController *running();
    static void setRunning(TrayController *tray);
    // Whether the start arguments ask for a start in the tray ("--hidden" exactly).
    static bool startHiddenFrom(const QStringList &arguments);

    TrayPort &port() const { return *_port; }
    bool canAutostart() const { return _canAutostart; }
    bool closeToTray() const { return _closeToTray; }
    bool autostart() const { return _autostart; }
    bool notificationsOn() const { return _notifications; }
    int unreadCount() const { return _unread; }
    bool quitting() const { return _quitter->quitting(); }
    // The quit the tray runs, with the hooks the program's entry binds.
    OrderedQuit &quitter() const { return *_quitter; }

    // Switches the account's notifications; bound by the state on first use.
    std::function<QCoro::Task<>(bool on)> notificationsHook;
    // Whether the sign-in screen shows (an unbound hook counts as no).
    std::function<bool()> signInHook;

    // Reads the choices and shows icon, tooltip and menu.
    QCoro::Task<> start();
    void unread(int count);
    // Tooltip and menu again, in the language now in force.
    void languageChanged();
    // Mirrors the account's notification setting in the menu.
    void notifications(bool on);
    QCoro::Task<> setAutostart(bool on);
    QCoro::Task<> setCloseToTray(bool on);
    QCoro::Task<> takeEarlierChoices();
    // The close button: true when the window was hidden, false after a quit.
    QCoro::Task<bool> onWindowCloseRequested();
    QCoro::Task<> onMenu(QString key);
    QCoro::Task<> _quit();

    QList<TrayItem> _menu() const;
    QString _tooltip() const;

private:
    void _showMenu();

    std::unique_ptr<TrayPort> _port;
    std::unique_ptr<TrayStore> _store;
    bool _canAutostart;
    OrderedQuit *_quitter;
    bool _closeToTray = true;
    bool _autostart = false;
    bool _notifications = true;
    int _unread = 0;
    int _shownIconCount = -1;
    std::optional<QString> _shownTooltip;
};

// Passes a changed UI language on to the host and the running tray (the state calls it on every
// notification; a repeat does nothing).
void showLanguage(const QString &language);

} // namespace doz
