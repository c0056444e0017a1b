#pragma once

// The groups concern: creating, joining, finding, reading and changing groups, managing their
// members, leaving and deleting them. Every request goes to the account's own origin; nothing of
// the state changes before the server agreed, and a refusal reaches the caller as the server's
// ApiException, which the screens show. A group chat's id is -(10^12 + the server's group id).

#include "state/concern.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

struct BotInfo;
struct GroupPreview;

class GroupsState : public StateConcern {
public:
    explicit GroupsState(AppState &app) : StateConcern(app) {}

    // A new group with the account as its owner: its chat goes first in the list (unless a live
    // event already put it there) with an empty history that counts as whole, so opening it asks
    // the server nothing. No leader sends no "leader_id".
    QCoro::Task<BotInfo> createGroup(QString title, std::optional<qint64> leaderId, QList<qint64> members);
    // Joins by invite code or public name (either may be empty): the chat goes first in the list
    // unless it is there already, and loads its history when opened.
    QCoro::Task<BotInfo> joinGroup(QString invite, QString username);
    // A group as it shows before joining.
    QCoro::Task<GroupPreview> findGroup(QString invite = {}, QString username = {});
    // The group as the server has it now: the book's entry and the chat row (keeping its last
    // message, reads, clearing and room); without a row only the book changes.
    QCoro::Task<> refreshGroup(qint64 chatId);
    // Changes the public flag and the public name; only what is given is sent.
    QCoro::Task<> updateGroup(qint64 chatId, std::optional<bool> isPublic = std::nullopt,
                              std::optional<QString> username = std::nullopt);
    // A new invite link; the book takes the answer.
    QCoro::Task<> rotateInvite(qint64 chatId);
    // Member changes. Once the server made one, the group is read again so that members and roles
    // are the server's; a failure of that read is only logged (the change was made) and left to
    // the next load.
    QCoro::Task<> addMember(qint64 chatId, qint64 accountId);
    QCoro::Task<> removeMember(qint64 chatId, qint64 accountId);
    QCoro::Task<> setRole(qint64 chatId, qint64 accountId, QString role);
    // Leaving and deleting: the chat goes as a removal caused here, which tells nothing, and the
    // server's own report of it that follows tells nothing either.
    QCoro::Task<> leaveGroup(qint64 chatId);
    QCoro::Task<> deleteGroup(qint64 chatId);

    // Runs a leave or delete request with the chat in the leaving set; a failure takes it out
    // again and passes on.
    QCoro::Task<> _leavingHere(qint64 chatId, std::function<QCoro::Task<>()> request);

private:
    // Create and join: the book, and a row on top when there is none.
    void _putGroup(const BotInfo &group);
    // Refresh and update: the book, and the row in place when there is one.
    void _replaceGroup(qint64 chatId, const BotInfo &group);
    QCoro::Task<> _refreshAfterChange(qint64 chatId);
    // The removal as the live event of it, caused here.
    void _removedHere(qint64 chatId, const QString &reason);
};

} // namespace doz
