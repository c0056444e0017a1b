#pragma once

// The bots concern: bots as chat partners. Looking a bot up by user name, what renaming or
// deleting one of the account's own bots means on this device, pressing a bot message's inline
// button, and loading the records (with their commands) of a group's bot members once.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include "state/concern.h"
#include "state/seam_recorder.h"

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

struct BotInfo;
struct ChatButton;
struct ChatMessage;

class BotsState : public QObject, public StateConcern {
    Q_OBJECT
public:
    // Failed member look-ups are asked again after this long (or when the group opens).
    static constexpr qint64 kMemberRetryMs = 30'000;

    explicit BotsState(AppState &app) : StateConcern(app) {}

    // Looks the bot up on the own origin and keeps the record in the book. Failures reach the
    // caller.
    QCoro::Task<BotInfo> findBot(QString username);
    // One of the account's bots has a new record: the book takes it, the chat lists are fetched
    // again (not awaited, failures ignored), and the listeners hear of it.
    void botRenamed(const BotInfo &bot);
    // One of the account's bots was deleted: every trace of its chat on this device goes, the open
    // conversation gets a gone notice without text, and the unread title follows.
    void botDeleted(qint64 chatId);
    // Presses an inline button through the chat's home origin; nothing without callback data. A
    // 403 "consent_required" makes the chat ask for consent again; every failure reaches the caller.
    QCoro::Task<> press(ChatMessage message, ChatButton button);
    // Looks up the group's bot members the book does not know: a member answered 404 is never
    // asked again, one that failed otherwise is asked again after 30 s or when the group opens.
    // Never fails; notifies once when at least one was found.
    QCoro::Task<> loadMemberCommands(qint64 groupChatId, bool opening);

    // Per member id: the time of its last failed look-up, or none while it is being looked up or
    // after a 404. Kept for the life of the state, across sign-outs.
    const QHash<qint64, std::optional<QDateTime>> &_memberLookups() const { return _lookups; }

    // Hears the steps asked of other parts (the voice queue's dropChat, the held clip).
    void setSeamRecorder(SeamRecorder *recorder) { _seams = recorder; }

signals:
    // A chat's bot refused a press for want of consent: the accounts, above the bots, ask again there.
    void consentRefused(qint64 chatId);

private:
    bool _due(qint64 memberId, bool opening) const;

    QHash<qint64, std::optional<QDateTime>> _lookups;
    SeamRecorder *_seams = nullptr;
};

} // namespace doz
