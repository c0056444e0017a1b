#pragma once

// A person of the stand-in program who takes and makes calls with the client's own call controller:
// its frames go straight into the relay as the person's account, its TURN tickets are made here (the
// relay's own), and by default its media is a real one that sends a soft tone and plays what it hears
// into nothing. It answers a call once it has rung for answerAfterMs, puts an ended call away, and
// calls someone back callBackAfterMs after being asked.
//
//   doz::test::StandInCallPerson lan(calls, {.account = 3000});
//   lan.callBackLater(BotInfo::fromPerson(QJsonObject{{"id", demoId}, {"name", "Demo"}}));

#include "calls/call_controller.h"
#include "support/stand_in_calls.h"

#include <QObject>
#include <QString>

#include <memory>

namespace doz {
class CallDevices;
}

namespace doz::test {

class StandInCallPerson {
public:
    struct Options {
        qint64 account = 0;
        // A real engine with a tone for a microphone when none, gathering on this address only.
        CallEngine *engine = nullptr;
        QString address = QStringLiteral("127.0.0.1");
        int answerAfterMs = 2000;
        int callBackAfterMs = 3000;
        int putAwayAfterMs = 1000;
    };
    StandInCallPerson(StandInCalls &relay, Options options);
    ~StandInCallPerson();
    StandInCallPerson(const StandInCallPerson &) = delete;
    StandInCallPerson &operator=(const StandInCallPerson &) = delete;

    CallController &calls() { return *_calls; }
    // Nothing when it is on a call by then.
    void callBackLater(const BotInfo &whom);

private:
    void _changed();

    StandInCalls &_relay;
    Options _options;
    int _side = -1;
    std::unique_ptr<CallDevices> _devices;
    std::unique_ptr<CallEngine> _engine;
    std::unique_ptr<TurnTickets> _tickets;
    std::unique_ptr<CallController> _calls;
    QObject _context;
    QString _handled; // the step of a call under way: "<id> answer" or "<id> put away"
};

} // namespace doz::test
