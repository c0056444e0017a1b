#pragma once

#include "engine/plugin_registry.h"
#include "desktop/desktop_presence.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <optional>

class QWidget;

namespace doz::host {

// The window-manager service for the App: turns the main window's Qt events
// into window events for its listeners, and lets a listener take over the close
// button.
class WindowManager : public QObject, public engine::Plugin, public WindowManagerPort {
    Q_OBJECT
public:
    explicit WindowManager(QWidget *window);

    void addWindowListener(WindowListener *listener) override;
    bool isFocused() const override;
    // The main window's quit request: the same handshake as Ctrl+Q.
    void requestTerminate() override;
    void showWindow() override;
    void hideWindow() override;
    void focusWindow() override;
    void restoreWindow() override;
    void setPreventClose(bool on) override;
    bool preventsClose() const { return _preventClose; }
    void readyToShow(const WindowOptions &options) override;
    void setTitle(const QString &title) override;
    bool isMinimised() const override;
    bool isFullScreen() const override;
    void setFullScreen(bool on) override;
    // On X11 the window's "_GTK_THEME_VARIANT" tells the desktop which frame to draw; elsewhere the
    // appearance is only remembered.
    void setAppearance(WindowAppearance appearance) override;
    std::optional<WindowAppearance> appearance() const { return _appearance; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void emitEvent(const QString &name, void (WindowListener::*handler)() = nullptr);

    QPointer<QWidget> _window;
    QList<WindowListener *> _listeners;
    bool _preventClose = false;
    std::optional<WindowAppearance> _appearance;
};

} // namespace doz::host
