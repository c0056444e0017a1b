#pragma once

// The typing concern: what the other side of each chat is doing (a person typing, recording or
// uploading; a bot typing or working, with its status line, start time and live jobs), kept from
// the "typing" events until they expire, and the account's own activity in person chats sent on
// the home live socket at a bounded rate.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "engine/clock.h"
#include "models/plan.h"
#include "state/concern.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace doz {

class TypingState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit TypingState(AppState &app);

    // How long one event shows; the sweep's period.
    static constexpr qint64 kTypingShowsMs = 6'000;
    static constexpr qint64 kSweepMs = 1'000;
    // The outgoing limits: an unchanged activity again, another activity, any two frames of a chat.
    static constexpr qint64 kRepeatSameMs = 4'000;
    static constexpr qint64 kRepeatOtherMs = 2'000;
    static constexpr qint64 kFrameSpacingMs = 2'000;
    // A running activity is offered again this often.
    static constexpr qint64 kActivityRepeatMs = 1'000;

    // ---- The other side ----
    bool isTyping(qint64 chatId) const;
    // The action of the chat's last "typing" event; "typing" when none.
    QString typingKind(qint64 chatId) const;
    // A bot's work: status line ("" when none), start time, live jobs, whether its turn runs.
    QString workStatus(qint64 chatId) const;
    std::optional<QDateTime> workingSince(qint64 chatId) const;
    QList<WorkJob> workJobs(qint64 chatId) const;
    bool turnRunning(qint64 chatId) const;

    // A live "typing" frame (the dispatch checked its origin). Mistyped keys throw TypeError.
    void onTyping(const QJsonObject &frame);
    void _personTyping(qint64 chatId, const QString &action);
    // A message from the other side ends the chat's indication at once.
    void _typingEnded(qint64 chatId);
    // Runs the 1 s sweep while some chat shows typing and the home socket exists; stops it else.
    void _scheduleTypingSweep();

    // ---- The account's own activity ----
    // Announces an activity ("typing", "record_voice", "upload_photo" ... or "cancel") in a person
    // chat, within the limits above.
    void noteTyping(qint64 chatId, const QString &action);
    // Starts an activity that is offered again every second until the returned function is
    // called (a second call does nothing). Outside person chats it does nothing.
    std::function<void()> personActivity(qint64 chatId, const QString &action);
    // A sent message ends what the other side shows of the typing before it: forgetting the chat's
    // last announcement and frame lets the next keystroke announce typing again at once.
    void forgetNotice(qint64 chatId);

signals:
    // A bot's work in the chat (its status line, live jobs, whether its turn runs) changed.
    void workChanged(qint64 chatId);

private:
    QDateTime _now() const;
    void _sweep();

    // The other side's indications, kept for the state object's life: they expire by themselves.
    QHash<qint64, QDateTime> _typingUntil;
    QHash<qint64, QString> _typingKind;
    // The session's part: a bot's work, which the next session never shows.
    struct Fields;
    Fields &_s();
    const Fields &_s() const;

    // What this device announced.
    QHash<qint64, QDateTime> _announcedAt;
    QHash<qint64, QString> _announcedAction;
    QHash<qint64, QDateTime> _lastFrame;
    // The running activities of each chat, oldest first, and the timer that repeats the newest.
    using Activities = QList<std::pair<quint64, QString>>;
    QHash<qint64, std::shared_ptr<Activities>> _activities;
    std::map<qint64, std::unique_ptr<Timer>> _activityTimers;
    quint64 _activityTokens = 0;
};

} // namespace doz
