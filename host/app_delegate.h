#pragma once

#include "engine/clock.h"

#include <QObject>

#include <functional>

namespace doz::host {

class MacNative;

// Decides the application's life: quitting is a handshake with the App
// ("beforeQuit", at most 1.0 s), closing the last window does not quit, and a
// reopen with no visible window brings the main window back.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    enum class TerminateReply { Now, Later };

    explicit AppDelegate(MacNative &native, QObject *parent = nullptr);

    // The platform asks whether to end now; Later while the handshake runs.
    TerminateReply shouldTerminate();
    // A quit request from the menu shortcut, a signal or the session manager.
    void requestQuit();
    // The event loop is ending without a handshake (the session ended it, say):
    // runs the handshake here, waiting at most as long as a normal quit would.
    void finishBeforeExit();
    // The process is about to end: stops the network watcher.
    void willTerminate();
    // Always false: the App and its tray decide when to quit.
    static bool shouldTerminateAfterLastWindowClosed() { return false; }
    // A second launch or the launcher asks for the application again. Always
    // true.
    bool handleReopen(bool hasVisibleWindows);

    bool quitPending() const { return _quitPending; }
    bool quitReady() const { return _quitReady; }

    // Ends the process once the handshake allows it; tests replace it.
    std::function<void()> terminate;
signals:
    // How the handshake ended: true at the App's answer, false at the timeout.
    void handshakeDone(bool answered);

private:
    void startHandshake();

    MacNative &_native;
    bool _quitPending = false;
    bool _quitReady = false;
};

} // namespace doz::host
