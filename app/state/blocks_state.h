#pragma once

// The blocks concern: the account's block list on the server, and reports to the moderators.

#include "state/concern.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

namespace doz {

struct BlocksFields;
struct Member;

// The named values of a report; 0 when not given.
struct ReportIds {
    qint64 accountId = 0;
    qint64 chatId = 0;
    qint64 messageId = 0;
};

class BlocksState : public StateConcern {
    // The concerns reach each other's private parts; screens and other features do not.
    friend class AppState;
    friend class SessionState;
    friend class AccountsState;
    friend class StoreBinding;
    friend class PrefsState;
    friend class HomeState;
    friend class OriginsState;
    friend class ChatsState;

public:
    explicit BlocksState(AppState &app) : StateConcern(app) {}

    const QList<Member> &blocked() const;
    bool isBlocked(qint64 accountId) const;
    // The server's block list after the change replaces ours; a change of an ended session does nothing.
    QCoro::Task<> block(qint64 accountId);
    QCoro::Task<> unblock(qint64 accountId);
    QCoro::Task<> report(ReportIds ids, QString note, QString reason);

private:
    BlocksFields &_s();
    const BlocksFields &_s() const;
    QCoro::Task<> _apply(QCoro::Task<QList<Member>> change);
};

} // namespace doz
