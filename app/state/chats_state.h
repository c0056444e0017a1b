#pragma once

// The chats concern: the chat list in server order, the loaded message window of each chat, and
// the read marks and unread counts.

#include "state/concern.h"

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

struct ChatMessage;
struct ChatSummary;
struct ChatsFields;
struct ReadState;

class ChatsState : public StateConcern {
    // The concerns reach each other's private parts; screens and other features do not.
    friend class AppState;
    friend class SessionState;
    friend class AccountsState;
    friend class StoreBinding;
    friend class PrefsState;
    friend class HomeState;
    friend class OriginsState;
    friend class BlocksState;

public:
    explicit ChatsState(AppState &app) : StateConcern(app) {}

    const QList<ChatSummary> &chats() const;
    void setChats(QList<ChatSummary> chats); // the caller notifies
    // The loaded window of a chat (empty when none is loaded).
    QList<ChatMessage> window(qint64 chatId) const;
    bool hasWindow(qint64 chatId) const;
    qint64 unread(qint64 chatId) const;
    qint64 readId(qint64 chatId) const;

    // Fetches the home origin's chat list, or with only a node origin that origin's; a failure is
    // retried by the origin's sync as job "chats".
    QCoro::Task<> refreshChats(std::optional<QString> only = std::nullopt);
    void _sawReads(qint64 chatId, const ReadState &read);

    // The chat change counter: every live change of a chat takes its next value, so that a fetch
    // that started earlier leaves the chat alone. Lives as long as the state object.
    qint64 _chatChanges = 0;

private:
    ChatsFields &_s();
    const ChatsFields &_s() const;
    QCoro::Task<> _refreshNode(QString origin);
};

} // namespace doz
