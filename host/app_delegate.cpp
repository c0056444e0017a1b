/*
 * Holds a quit back until the App has answered or the time is up. The first request queues a
 * handshake and later ones join it; its end marks the delegate ready and calls terminate. When the
 * event loop is already ending, the same handshake runs in a local loop, with terminate swapped
 * for that time.
 */
#include "host/app_delegate.h"

#include "host/mac_native.h"
#include "base/debug_log.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>

#include <memory>

namespace doz::host {

AppDelegate::AppDelegate(MacNative &native, QObject *parent) : QObject(parent), _native(native)
{
    terminate = [this] {
        willTerminate();
        QCoreApplication::exit(0);
    };
}

AppDelegate::TerminateReply AppDelegate::shouldTerminate()
{
    if (_quitReady)
        return TerminateReply::Now;
    if (_quitPending)
        return TerminateReply::Later; // the running handshake answers the platform
    _quitPending = true;
    QMetaObject::invokeMethod(this, &AppDelegate::startHandshake, Qt::QueuedConnection);
    return TerminateReply::Later;
}

void AppDelegate::requestQuit()
{
    if (shouldTerminate() == TerminateReply::Now && terminate)
        terminate();
}

void AppDelegate::startHandshake()
{
    struct Handshake {
        bool finished = false;
        TimerId timeout = 0;
    };
    // Shared by the timer's callback and the App's, so whichever comes second finds finished set
    // and does nothing.
    auto handshake = std::make_shared<Handshake>();
    QPointer<AppDelegate> self(this);
    // Runs once, at the App's answer or at the timeout, whichever comes first.
    auto finish = [self, handshake](bool answered) {
        if (!self || handshake->finished)
            return;
        handshake->finished = true;
        Clock::current().cancel(handshake->timeout);
        // Set before the signal and terminate, so a shouldTerminate called from either gets Now.
        self->_quitPending = false;
        self->_quitReady = true;
        zlog(QStringLiteral("host"), answered ? QStringLiteral("quit") : QStringLiteral("quit after the timeout"));
        emit self->handshakeDone(answered);
        // Checked again, since a slot of handshakeDone may have deleted the delegate.
        if (self && self->terminate)
            self->terminate();
    };
    handshake->timeout = Clock::current().singleShot(1000, this, [finish] { finish(false); });
    // Queued, so an answer given inside this call still finishes from the event loop.
    _native.prepareForQuit([self, finish] {
        if (self)
            QMetaObject::invokeMethod(
                self, [finish] { finish(true); }, Qt::QueuedConnection);
    });
}

void AppDelegate::finishBeforeExit()
{
    if (_quitReady)
        return;
    QEventLoop loop;
    auto ended = std::make_shared<bool>(false);
    const auto previous = terminate;
    // The handshake's end now leaves the local loop instead of exiting the application.
    terminate = [ended, &loop] {
        *ended = true;
        loop.quit();
    };
    if (!_quitPending)
        shouldTerminate();
    if (!*ended)
        loop.exec();
    terminate = previous;
}

void AppDelegate::willTerminate()
{
    _native.stopNetworkWatcher();
}

bool AppDelegate::handleReopen(bool hasVisibleWindows)
{
    if (!hasVisibleWindows)
        _native.showMainWindow();
    return true;
}

} // namespace doz::host
