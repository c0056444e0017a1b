#pragma once

// The host end of "zazazid/macos" as the notification tests script it: the process's bridge talks
// to it, it records each call with the manual clock's time, answers from a table, and holds the
// answers of the methods the test names until it lets them go.

#include "base/await_gate.h"
#include "desktop/mac_bridge.h"
#include "engine/clock.h"
#include "engine/method_channel.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

namespace doz::test {

class RecordingHost {
public:
    struct Call {
        QString method;
        QVariantMap args;
        qint64 atMs = 0;
        // "notify chat:5", "forget chat:5", "forgetAll", or the method alone.
        QString label() const
        {
            const QString id = args.value(QStringLiteral("id")).toString();
            return id.isEmpty() ? method : method + QLatin1Char(' ') + id;
        }
    };

    RecordingHost()
    {
        MacBridge::shared().attach(&messenger);
        host.setMethodCallHandler([this](QString method, QVariant args) -> QCoro::Task<QVariant> {
            calls.append({method, args.toMap(), Clock::current().nowMs()});
            if (onCall)
                onCall(calls.constLast());
            if (held.contains(method)) {
                auto gate = std::make_shared<Gate>();
                _gates.append(gate);
                auto waiting = gate->wait();
                co_await waiting;
            }
            co_return answers.value(method);
        });
    }
    ~RecordingHost()
    {
        answerHeld();
        host.setMethodCallHandler({});
    }
    RecordingHost(const RecordingHost &) = delete;
    RecordingHost &operator=(const RecordingHost &) = delete;

    // Answers every call held so far.
    void answerHeld()
    {
        const auto gates = std::exchange(_gates, {});
        for (const auto &gate : gates)
            gate->open();
    }
    QStringList labels() const
    {
        QStringList out;
        for (const Call &call : calls)
            out.append(call.label());
        return out;
    }
    QList<Call> callsOf(const QString &method) const
    {
        QList<Call> out;
        for (const Call &call : calls)
            if (call.method == method)
                out.append(call);
        return out;
    }

    engine::Messenger messenger;
    engine::MethodChannel host{&messenger, MacBridge::channelName, engine::Side::Host};
    QList<Call> calls;
    QHash<QString, QVariant> answers{
        {QStringLiteral("notify"), true},
        {QStringLiteral("notificationStatus"), QStringLiteral("granted")},
        {QStringLiteral("notificationStyle"),
         QVariantMap{{QStringLiteral("alerts"), true}, {QStringLiteral("badge"), true}}},
        {QStringLiteral("requestNotifications"), true},
    };
    QSet<QString> held;
    // Hears each call as it arrives (a test that orders it among other events).
    std::function<void(const Call &)> onCall;

private:
    QList<std::shared_ptr<Gate>> _gates;
};

} // namespace doz::test
