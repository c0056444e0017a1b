#pragma once

// The blocks concern: the account's block list as the server last gave it, what a change of the
// list means for the chats on this device (a blocked bot's chat goes, a blocked person's messages
// leave the groups, the stored copies follow), and reports to the moderators.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "state/concern.h"

#include <qcoro/qcorotask.h>

namespace doz {

struct Member;

// The named values of a report; 0 when not given.
struct ReportIds {
    qint64 accountId = 0;
    qint64 chatId = 0;
    qint64 messageId = 0;
};

class BlocksState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit BlocksState(AppState &app) : StateConcern(app) {}

    // The blocked persons and bots in the server's order; replaced only by a list from the server.
    const QList<Member> &blockList() const;
    bool isBlocked(qint64 accountId) const;
    // Fetches the list and puts it in place as it is (no clean-up); failures are ignored.
    QCoro::Task<> loadBlocks();
    // The server's list after the change goes through _sawBlocks; an answer that arrives in another
    // session does nothing. ApiExceptions reach the caller.
    QCoro::Task<> block(qint64 accountId);
    // After the unblock the chat lists are fetched again; a failure of that fetch is left to the
    // sync's own retries, since the unblock itself took place.
    QCoro::Task<> unblock(qint64 accountId);
    QCoro::Task<> report(ReportIds ids, QString note, QString reason);
    // Puts a list from the server in place as it is (no clean-up), as loadBlocks does with its
    // answer. Tells only the block list's own listeners.
    void putBlockList(QList<Member> blocks);
    // Applies a new list: blocked bots' chats leave the list, the unread counts and the store;
    // blocked senders' messages leave every open window but person chats'.
    void _sawBlocks(const QList<Member> &blocks);

signals:
    // The list of blocked persons and bots changed (the group call rooms silence the blocked
    // people of a room they are in).
    void blocksChanged();

private:
    // The session's part: the list as the server last gave it.
    struct Fields;
    Fields &_s();
    const Fields &_s() const;
    // Waits for a change's answer and applies it when the session is still the same; true then.
    QCoro::Task<bool> _apply(QCoro::Task<QList<Member>> change);
};

} // namespace doz
