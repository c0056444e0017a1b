/*
 * Supplies the bridge that does nothing and the translation of end reasons. The bridge's
 * coroutines run straight to their co_return without waiting, so a controller can await them at
 * any point of a call.
 */
#include "calls/native_calls.h"

namespace doz {

NativeCalls::~NativeCalls() = default;

std::unique_ptr<NativeCalls> NativeCalls::platform()
{
    return std::make_unique<NoNativeCalls>();
}

QCoro::Task<> NoNativeCalls::reportIncoming(CallInfo)
{
    co_return;
}

QCoro::Task<> NoNativeCalls::reportOutgoing(CallInfo)
{
    co_return;
}

QCoro::Task<> NoNativeCalls::reportAnswering(QString)
{
    co_return;
}

QCoro::Task<> NoNativeCalls::reportConnected(QString)
{
    co_return;
}

QCoro::Task<> NoNativeCalls::reportEnded(QString, QString, bool)
{
    co_return;
}

QCoro::Task<> NoNativeCalls::setMuted(QString, bool)
{
    co_return;
}

// No value, as opposed to an empty call, tells the caller that there is nothing to take over.
QCoro::Task<std::optional<PendingNativeCall>> NoNativeCalls::takePendingCall()
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<NativeVoipToken>> NoNativeCalls::takeVoipToken()
{
    co_return std::nullopt;
}

QCoro::Task<> NoNativeCalls::clearMissed()
{
    co_return;
}

QString nativeEndReason(const QString &reason)
{
    // Both spellings of this reason give the same name.
    if (reason == QLatin1String("answeredElsewhere") || reason == QLatin1String("answered_elsewhere"))
        return QStringLiteral("answeredElsewhere");
    if (reason == QLatin1String("declinedElsewhere"))
        return reason;
    if (reason == QLatin1String("timeout"))
        return QStringLiteral("unanswered");
    if (reason == QLatin1String("failed") || reason == QLatin1String("unreachable"))
        return QStringLiteral("failed");
    // Every other reason, an empty one included, counts as the far side ending the call.
    return QStringLiteral("remote");
}

} // namespace doz
