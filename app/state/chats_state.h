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
struct SavedInfo;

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
    // The other side's read mark (for a group: some member's).
    qint64 peerReadId(qint64 chatId) const;
    // The sum of the unread counts of all chats.
    qint64 totalUnread() const;
    // The chat is the signed-in account's own Saved chat.
    bool isSaved(qint64 chatId) const;

    // Fetches the home origin's chat list, or with only a node origin that origin's; a failure is
    // retried by the origin's sync as job "chats".
    QCoro::Task<> refreshChats(std::optional<QString> only = std::nullopt);
    // Asks for a refresh of every chat list; the asks of one event-loop turn make one refresh.
    void _refreshChatsSoon();
    int listRefreshes = 0; // refreshes asked through _refreshChatsSoon (tests, diagnostics)

    // Read marks: marks only grow, the unread count follows the latest state. Does not notify.
    void _sawReads(qint64 chatId, const ReadState &read);
    // A live edit or removal of a chat takes the next chat change number.
    void _chatEdited(qint64 chatId);
    void _chatRemoved(qint64 chatId);
    std::optional<qint64> editedAt(qint64 chatId) const;
    std::optional<qint64> removedAt(qint64 chatId) const;

    // The one merge of a message into its chat's window (or its held newer messages), the device
    // store and the chat row. src: the origin that delivered it, recorded for the store.
    void _upsert(const ChatMessage &message, bool isEdit = false, std::optional<QString> src = std::nullopt);
    // Updates the chat row, or the Saved summary, for a merged message and notifies.
    void _summarise(const ChatMessage &message, bool moveToTop);
    // The server's copy of a message the user sent.
    void _sent(const ChatMessage &message, std::optional<QString> src = std::nullopt);
    // The chat's summary changed for the device store.
    void _summaryChanged(qint64 chatId);
    // The message, unless it is kept out; then the window's last message that is not.
    std::optional<ChatMessage> _withoutRecalled(qint64 chatId, const std::optional<ChatMessage> &message) const;
    // The highest confirmed message id known of a chat; 0 when none.
    qint64 _newestKnown(qint64 chatId) const;
    // The Saved chat's summary, its change count and the id it counts up to.
    const std::optional<SavedInfo> &saved() const;
    qint64 savedGeneration() const;

    // The chat change counter: every live change of a chat takes its next value, so that a fetch
    // that started earlier leaves the chat alone. Lives as long as the state object.
    qint64 _chatChanges = 0;

private:
    ChatsFields &_s();
    const ChatsFields &_s() const;
    QCoro::Task<> _refreshNode(QString origin);
    // The staged copy of a pending text restored at start-up (pending sends arrive with sending).
    bool _restoredStaged(const ChatMessage &message) const;
};

} // namespace doz
