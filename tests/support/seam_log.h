#pragma once

// The steps a state object's concerns hand to parts that are not bound yet, one log per concern,
// recorded from the moment the logs are attached: the fixtures attach them as they make the state.

#include "state/chats_state.h"
#include "state/live_events.h"
#include "state/origins_state.h"
#include "state/seam_recorder.h"
#include "state/state.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace doz::test {

class SeamLog : public SeamRecorder {
public:
    void seam(const QString &step) override { steps.append(step); }
    QStringList steps;
};

// A child of the state object, so it goes after the concerns that tell it.
class SeamLogs : public QObject {
public:
    explicit SeamLogs(AppState &state) : QObject(&state)
    {
        setObjectName(QStringLiteral("seam-logs"));
        state.chatsState().setSeamRecorder(&chats);
        state.live().setSeamRecorder(&live);
        state.origins().setSeamRecorder(&recovery);
    }

    SeamLog chats;    // history windows, pins, deletions, person refreshes
    SeamLog live;     // notifications, pending sends, voice, calls and other live events
    SeamLog recovery; // the origins' recovery steps
};

// The state's logs, attached now if they were not yet.
inline SeamLogs &seams(AppState &state)
{
    if (auto *logs = state.findChild<QObject *>(QStringLiteral("seam-logs"), Qt::FindDirectChildrenOnly))
        return static_cast<SeamLogs &>(*logs);
    return *new SeamLogs(state);
}

} // namespace doz::test
