/*
 * Keeps the system side of a voice chat in step with the chat: the audio port, the keep-alive
 * notice and an orderly shutdown. attach() binds one driver, gives it hooks, forwards the port's
 * signals to it and starts the port. From then on the driver's changes refresh the notice, and a
 * finished chat triggers detach(), which takes things down step by step. Failing steps are logged
 * and swallowed by _safely, and the coroutines recheck the keeper and the detached flag after a
 * wait, since either may have changed meanwhile. The desktop port and the empty keep-alive finish
 * their calls at once.
 */
#include "voice_chat/voice_chat_background.h"

#include "base/debug_log.h"
#include "base/detach.h"
#include "l10n/l10n.h"

#include <exception>
#include <optional>
#include <utility>

namespace doz {

namespace {

// Each step of a detach gets this long before the next one runs regardless.
constexpr qint64 kBackgroundStepMs = 3000;

// The task of an object's coroutine, with the object kept alive until the task is done: a step may
// outlive the keeper that started it.
template<typename Owner>
QCoro::Task<> keepingOwner([[maybe_unused]] std::shared_ptr<Owner> owner, QCoro::Task<> task)
{
    co_await std::move(task);
}

QCoro::Task<VoiceRoutes> portRoutes(std::shared_ptr<SystemAudioPort> port)
{
    const VoiceRoutes routes = co_await port->routes();
    co_return routes;
}

// _safely carries no result, so the answer comes back through the shared flag, which stays valid
// even if the caller's frame goes first.
QCoro::Task<> portBegan(std::shared_ptr<SystemAudioPort> port, std::shared_ptr<bool> answer)
{
    *answer = co_await port->begin();
}

QCoro::Task<> portReclaimed(std::shared_ptr<SystemAudioPort> port)
{
    co_await port->reactivate();
}

// The hook is taken by value so that a lambda's captures live in this frame until the task it
// returned is done.
QCoro::Task<> releaseRan(VoiceChatBackground::ReleaseHook hook)
{
    co_await hook();
}

QCoro::Task<> chatClosed(Pending close)
{
    auto waiting = close.wait();
    co_await waiting;
}

} // namespace

SystemAudioPort::~SystemAudioPort() = default;

QCoro::Task<bool> DesktopAudioPort::begin()
{
    co_return true;
}

QCoro::Task<VoiceRoutes> DesktopAudioPort::routes()
{
    co_return VoiceRoutes{VoiceRoute::speaker, {}};
}

QCoro::Task<> DesktopAudioPort::reactivate()
{
    co_return;
}

QCoro::Task<> DesktopAudioPort::setRoute(VoiceRoute)
{
    co_return;
}

QCoro::Task<> DesktopAudioPort::end()
{
    co_return;
}

VoiceKeepAlive::~VoiceKeepAlive() = default;

QCoro::Task<> NoKeepAlive::show(VoiceKeepAliveTexts)
{
    co_return;
}

QCoro::Task<> NoKeepAlive::update(VoiceKeepAliveTexts)
{
    co_return;
}

QCoro::Task<> NoKeepAlive::hide()
{
    co_return;
}

KeptVoiceChat::~KeptVoiceChat() = default;

// Without a limit the step is waited for as long as it takes. A failure ends here as a log line
// with its type name, so the caller carries on with its next step.
QCoro::Task<> VoiceChatBackground::_safely(QString step, QCoro::Task<> action, std::optional<qint64> limitMs)
{
    try {
        const Pending pending = Pending::of(std::move(action));
        auto waiting = limitMs ? pending.within(*limitMs) : pending.wait();
        co_await waiting;
    } catch (...) {
        debugPrint(QStringLiteral("voice chat background: ") + step + QStringLiteral(" failed (")
                   + failureTypeName(std::current_exception()) + QLatin1Char(')'));
    }
}

VoiceChatBackground::VoiceChatBackground(std::shared_ptr<SystemAudioPort> port,
                                         std::shared_ptr<VoiceKeepAlive> keepAlive, QObject *parent)
    : QObject(parent), _port(std::move(port)), _keepAlive(std::move(keepAlive))
{
}

VoiceChatBackground::~VoiceChatBackground() = default;

std::unique_ptr<VoiceChatBackground> VoiceChatBackground::platform()
{
    return std::make_unique<VoiceChatBackground>(std::make_shared<DesktopAudioPort>(), std::make_shared<NoKeepAlive>());
}

void VoiceChatBackground::attach(KeptVoiceChat *driver)
{
    // One driver for the keeper's life, and none once detached: a second call changes nothing.
    if (_bound || _detached || !driver)
        return;
    _bound = true;
    _driver = driver;
    _lastMuted = driver->muted();
    _lastRinging = driver->ringing();
    QPointer<VoiceChatBackground> self(this);
    // The first hook holds the port itself and works without the keeper; the second has to check,
    // since the driver may outlive the keeper.
    driver->setBackgroundHooks([port = _port] { return portReclaimed(port); },
                               [self] {
                                   if (self)
                                       self->_micOpened();
                               });
    SystemAudioPort *port = _port.get();
    _subscriptions << connect(port, &SystemAudioPort::interrupted, this, [this](bool began) { _interruption(began); });
    _subscriptions << connect(port, &SystemAudioPort::pauseRequested, this, [this] {
        if (!_driver || _detached)
            return;
        _driver->holdForTap();
        // Qualified because the class's own detach() would hide the free function.
        doz::detach(_routes(), "voice chat routes");
    });
    _subscriptions << connect(port, &SystemAudioPort::routeChanged, this,
                              [this] { doz::detach(_routes(), "voice chat routes"); });
    _subscriptions << connect(port, &SystemAudioPort::noticeAction, this, [this](VoiceKeepAliveAction action) {
        if (!_driver || _detached)
            return;
        if (action == VoiceKeepAliveAction::toggleMic)
            _driver->toggleMute();
        else
            _driver->end();
    });
    _driverChanges = connect(driver, &KeptVoiceChat::changed, this, [this] { _changed(); });
    doz::detach(_begin(), "voice chat background");
}

QCoro::Task<> VoiceChatBackground::_begin()
{
    QPointer<VoiceChatBackground> self(this);
    // Starts as true, so a begin() that throws is only logged; an explicit false alone counts as
    // refused sound.
    auto answer = std::make_shared<bool>(true);
    auto beginning = _safely(QStringLiteral("begin"), portBegan(_port, answer));
    co_await beginning;
    if (!self || _detached)
        co_return;
    if (!*answer && _driver)
        _driver->soundRefused();
    // Checked again because the driver's reaction to soundRefused() may have finished the chat or
    // destroyed the keeper.
    if (!self || _detached)
        co_return;
    auto reading = _routes();
    co_await reading;
}

QCoro::Task<> VoiceChatBackground::_routes()
{
    if (!_driver || _detached)
        co_return;
    QPointer<VoiceChatBackground> self(this);
    try {
        auto asking = portRoutes(_port);
        const VoiceRoutes routes = co_await asking;
        if (!self || _detached || !_driver)
            co_return;
        _driver->routesChanged(routes);
    } catch (...) {
        debugPrint(QStringLiteral("voice chat: routes unknown (") + failureTypeName(std::current_exception())
                   + QLatin1Char(')'));
    }
}

void VoiceChatBackground::_micOpened()
{
    if (_noticeShown || _detached)
        return;
    // Set before the notice is up, so later openings of the microphone don't show it twice and a
    // detach in between still hides it.
    _noticeShown = true;
    doz::detach(_safely(QStringLiteral("show"), keepingOwner(_keepAlive, _keepAlive->show(_text()))),
                "voice chat background");
}

void VoiceChatBackground::_changed()
{
    if (!_driver || _detached)
        return;
    if (_driver->finished()) {
        detach();
        return;
    }
    const bool muted = _driver->muted();
    const bool ringing = _driver->ringing();
    // Only these two values refresh the notice. They are remembered even before it is shown, as
    // showing it takes fresh texts from _text().
    if (muted == _lastMuted && ringing == _lastRinging)
        return;
    _lastMuted = muted;
    _lastRinging = ringing;
    if (_noticeShown)
        doz::detach(_safely(QStringLiteral("update"), keepingOwner(_keepAlive, _keepAlive->update(_text()))),
                    "voice chat background");
}

void VoiceChatBackground::_interruption(bool)
{
    // What an interruption does to the chat is for ports that report them; the desktop's never does.
    if (!_driver || _detached)
        return;
    ++_interruptions;
}

VoiceKeepAliveTexts VoiceChatBackground::_text() const
{
    const bool muted = _driver && _driver->muted();
    const bool ringing = _driver && _driver->ringing();
    VoiceKeepAliveTexts texts;
    texts.title = doz::trf("Đang gọi thoại với {name}",
                           {{QStringLiteral("name"), _driver ? _driver->botName() : QString()}});
    // Ringing wins over a muted microphone in the status, while the action below still follows the
    // mute.
    texts.status = ringing ? doz::tr("Đang gọi…") : muted ? doz::tr("Mic đang tắt") : doz::tr("Gọi thoại");
    texts.micAction = muted ? doz::tr("Bật mic") : doz::tr("Tắt mic");
    texts.endAction = doz::tr("Kết thúc");
    texts.channel = doz::tr("Gọi thoại");
    return texts;
}

Pending VoiceChatBackground::detach()
{
    // Repeated calls share the first teardown and can wait for its end.
    if (_detachFuture)
        return _detachFuture;
    // Set first, so that coroutines resuming from here on stop and leave the driver alone.
    _detached = true;
    disconnect(_driverChanges);
    for (const QMetaObject::Connection &subscription : std::as_const(_subscriptions))
        disconnect(subscription);
    _subscriptions.clear();
    // The steps get their own copies of what they use, because the keeper may be destroyed while
    // they run.
    _detachFuture = Pending::of(
        _detach(QPointer<VoiceChatBackground>(this), _driver, _port, _keepAlive, _releaseHook, _noticeShown));
    return _detachFuture;
}

// The order is notice, chat, release hook, port: the port ends last so that it is still up while
// the chat closes. Each step has its own 3000 ms, so four stuck steps delay the end by about 12
// seconds.
QCoro::Task<> VoiceChatBackground::_detach(QPointer<VoiceChatBackground> self, QPointer<KeptVoiceChat> driver,
                                           std::shared_ptr<SystemAudioPort> port,
                                           std::shared_ptr<VoiceKeepAlive> keepAlive, ReleaseHook releaseHook,
                                           bool noticeShown)
{
    if (noticeShown) {
        auto hiding = _safely(QStringLiteral("hide"), keepingOwner(keepAlive, keepAlive->hide()), kBackgroundStepMs);
        co_await hiding;
        if (self)
            self->_noticeShown = false;
    }
    // Checked only now, as the driver may have gone during the wait above.
    if (driver) {
        auto closing = _safely(QStringLiteral("close"), chatClosed(driver->close()), kBackgroundStepMs);
        co_await closing;
    }
    if (releaseHook) {
        auto releasing = _safely(QStringLiteral("release"), releaseRan(releaseHook), kBackgroundStepMs);
        co_await releasing;
    }
    auto ending = _safely(QStringLiteral("end"), keepingOwner(port, port->end()), kBackgroundStepMs);
    co_await ending;
}

QCoro::Task<> VoiceChatBackground::setRoute(VoiceRoute route)
{
    // A route the port fails to set is logged and not reported to the caller.
    auto routing = _safely(QStringLiteral("route"), keepingOwner(_port, _port->setRoute(route)));
    co_await routing;
}

} // namespace doz
