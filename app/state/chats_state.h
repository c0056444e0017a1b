#pragma once

// The chats concern: the chat list in server order, the loaded message window of each chat, and
// the read marks and unread counts.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QObject>

#include "models/json_read.h"
#include "people/chat_bots.h"
#include "state/chat_gone.h"
#include "state/delete_outcome.h"
#include "pins/pins.h"
#include "api/api_endpoints.h"
#include "state/concern.h"
#include "state/seam_recorder.h"
#include "state/state.h"
#include "store/store_batch.h"
#include "api/difference.h"
#include "api/sync_mark.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

struct BotInfo;
struct ChatFile;
struct ChatList;
struct ChatMessage;
struct ChatSummary;
struct ReadState;
struct SavedInfo;

// What changed in a chat's loaded messages: the ids added or updated in place, the ids that left,
// or the window put in place as a whole (no ids).
struct MessageChange {
    enum class Kind { added, updated, removed, replaced };
    Kind kind = Kind::replaced;
    QList<qint64> ids;
};

// The jump to make when a chat's history opens, and when it was recorded (engine clock, ms).
struct JumpOnOpen {
    qint64 chat = 0;
    qint64 message = 0;
    qint64 atMs = 0;
    bool operator==(const JumpOnOpen &) const = default;
};

class ChatsState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit ChatsState(AppState &app);

    const QList<ChatSummary> &chats() const;
    void setChats(QList<ChatSummary> chats); // the caller notifies
    // The loaded window of a chat (empty when none is loaded), read in place: a reader that keeps
    // it copies the list (which shares its data), one that iterates it never copies a message.
    const QList<ChatMessage> &window(qint64 chatId) const;
    bool hasWindow(qint64 chatId) const;
    // The chats with a loaded window.
    QList<qint64> windowChats() const;
    // A page of the chat's history (from the device store or the server) has set the window's extent.
    bool windowLoaded(qint64 chatId) const;
    // The window reaches the chat's first message.
    bool isAtStart(qint64 chatId) const;
    // The window shows older history; newer messages lie beyond it.
    bool hasNewer(qint64 chatId) const;
    // The chat's first newest page failed and nothing is loaded.
    bool historyFailed(qint64 chatId) const;
    // The chat's last older page failed for want of a connection.
    bool olderOffline(qint64 chatId) const;
    // Changes whenever the chat's window is replaced as a whole; 0 while none is loaded.
    quint64 windowId(qint64 chatId) const;
    // Shows messages the device holds (the store, a saved snapshot) as the chat's window.
    void putWindow(qint64 chatId, QList<ChatMessage> messages, bool atStart);
    qint64 unread(qint64 chatId) const;
    // The unread count of every chat counted so far.
    const QHash<qint64, qint64> &unreadCounts() const;
    qint64 readId(qint64 chatId) const;
    // The other side's read mark (for a group: some member's).
    qint64 peerReadId(qint64 chatId) const;
    // The sum of the unread counts of all chats.
    qint64 totalUnread() const;
    // Tells the listeners the sum of the unread counts, clamped to an int.
    void _tellUnreadTotal();
    // The chat is the signed-in account's own Saved chat.
    bool isSaved(qint64 chatId) const;

    // The book of chat partners this session knows: bots, groups and persons.
    const ChatBots &bots() const;
    // Enters a chat partner found or loaded into the book (a person also counts as a person chat).
    void learnPartner(const BotInfo &partner);
    // A person's new record replaces the book's entry and the chat row's partner.
    void _personChanged(const BotInfo &person);
    // A group's new record replaces the book's entry and its row (a new group gets one on top).
    void _groupChanged(const BotInfo &group);
    // The account left a group: its row, window, unread count and book entry go.
    void _groupDropped(qint64 chatId);
    // The account no longer belongs to the group (here: this device left or deleted it): the
    // stored copy, the row and the window go, and the user is told unless this device did it.
    void _groupGone(qint64 chatId, const QString &reason, bool here);
    // The account blocked these senders: their bot chats go, and their messages leave the windows
    // of every chat but person chats.
    void _dropBlocked(const QSet<qint64> &blocked);
    // The book binds to the client's set of person chats, which empties with the session's book.
    void _bindBook();
    void _emptyBook();

    // Asks for a refresh of every chat list; the asks of one event-loop turn make one refresh.
    void _refreshChatsSoon();
    int listRefreshes = 0; // refreshes asked through _refreshChatsSoon (tests, diagnostics)

    // Read marks: marks only grow, the unread count follows the latest state. Does not notify.
    void _sawReads(qint64 chatId, const ReadState &read);
    // Tells the chat's server that the account read up to upTo: one request per chat at a time,
    // nothing for the Saved chat, no unread messages or a mark already there. The answer only
    // raises the marks; incoming messages that arrived meanwhile count as unread again. Never
    // fails; notifies when a request ends.
    QCoro::Task<> markRead(qint64 chatId, qint64 upTo);
    bool readInFlight(qint64 chatId) const;
    // The correction for messages that arrived during a read request counts at most this many.
    static constexpr int kArrivedCountCap = 100;
    // A live edit or removal of a chat takes the next chat change number.
    void _chatEdited(qint64 chatId);
    void _chatRemoved(qint64 chatId);
    std::optional<qint64> editedAt(qint64 chatId) const;
    std::optional<qint64> removedAt(qint64 chatId) const;

    // The one merge of a message into its chat's window (or its held newer messages), the device
    // store and the chat row. src: the origin that delivered it, recorded for the store.
    void _upsert(const ChatMessage &message, bool isEdit = false, std::optional<QString> src = std::nullopt);
    // Updates the chat row, or the Saved summary, for a merged message and tells summaryChanged.
    void _summarise(const ChatMessage &message, bool moveToTop);
    // The server's copy of a message the user sent (a text, file, album member, voice message,
    // forward or copy to the Saved chat), recorded for the device store under home: the origin that
    // made it. Every send delivers through here, so the store never misses a sent message.
    void _sent(const ChatMessage &message, const QString &home);
    // The chat's summary changed for the device store.
    void _summaryChanged(qint64 chatId);
    // The message, unless it is known deleted; then the window's last message that is not.
    std::optional<ChatMessage> _withoutRecalled(qint64 chatId, const std::optional<ChatMessage> &message) const;
    // The highest confirmed message id known of a chat; 0 when none.
    qint64 _newestKnown(qint64 chatId) const;
    // The Saved chat's summary, its change count and the id it counts up to.
    const std::optional<SavedInfo> &saved() const;
    qint64 savedGeneration() const;
    qint64 savedCountedUpTo() const;
    // The server's Saved summary arrived; it counts the messages up to its newest one.
    void _tookSaved(const std::optional<SavedInfo> &info);
    // Saved messages changed: a Saved summary on its way may not count them.
    void _savedChanged();

    // The chat change counter: every live change of a chat takes its next value, so that a fetch
    // that started earlier leaves the chat alone. Lives as long as the state object.
    qint64 _chatChanges = 0;

    // ---- Chat lists of every origin and the catch-up difference ----
    // (chats_state_lists.cpp, chats_state_difference.cpp, chats_state_seams.cpp)

    // Fetches the chat list of every origin (only: of the own origin "" or of one node origin)
    // with each origin's mark, merges the answers with the local changes made meanwhile, orders
    // the list newest first and records it. A failed origin keeps its rows and is retried by its
    // sync as job "chats". fence: the origin's stored chats are dropped with the new mark first.
    QCoro::Task<> refreshChats(std::optional<QString> only = std::nullopt, bool fence = false);
    // The same, reloading the windows of previousWindows (chat -> home) whose home moved.
    QCoro::Task<> _refreshChatsFrom(std::optional<QString> only, bool fence, QHash<qint64, QString> previousWindows);
    // Refetches one origin after its sync was reset or cannot give differences; fails with
    // "Chat list unavailable" when the list could not be fetched.
    QCoro::Task<> _fetchAgainOld(QString origin);
    static bool _sameMark(const std::optional<SyncMark> &mark, const std::optional<store::StoreMark> &stored);
    // A chat whose held window can no longer be trusted: loaded again while it is open, else
    // dropped with its pins.
    QCoro::Task<> _reloadOrDropWindow(qint64 chatId);
    // Applies one difference page of an origin; only chats the origin owns are touched.
    QCoro::Task<> _applyDifference(QString origin, Difference page);
    // Deleted messages of one chat (src: the origin that reported them). Nothing for no ids.
    void _applyDeleted(qint64 chatId, const QList<qint64> &ids, std::optional<QString> src = std::nullopt);
    // Reports a chat that is no longer available. Nothing is shown when the user caused it: here,
    // a leave or delete of this device awaited it (the id leaves the leaving set), or the chat is
    // a blocked account's.
    void _tellLeft(qint64 chatId, const QString &reason = QString(), bool here = false);
    // Publishes a gone notice: kept per chat and told on goneChats, also for the same chat again.
    void _tellGone(ChatGone gone);
    // The chats whose leave or delete was started on this device, so that the server's report of
    // their removal is the user's own. Lives as long as the state object; a change of the chat
    // (_chatEdited) takes its id out.
    const QSet<qint64> &leaving() const { return _leaving; }
    void _startLeaving(qint64 chatId) { _leaving.insert(chatId); }
    void _stopLeaving(qint64 chatId) { _leaving.remove(chatId); }
    // The record of a chat reported gone in this session; keeping one without publishing it, and
    // forgetting it (the chat is back).
    std::optional<ChatGone> goneRecord(qint64 chatId) const;
    void keepGoneRecord(const ChatGone &gone);
    void forgetGoneRecord(qint64 chatId);
    // The origin's last chat list fetch failed.
    bool listFailed(const QString &origin) const;
    // The chat was opened in this session (a refresh reloads its window).
    void markOpened(qint64 chatId);
    // The server clears the chat's history up to upTo in the background (none: no longer), and
    // this device cleared it up to upTo.
    void notePendingClear(qint64 chatId, std::optional<qint64> upTo);
    void noteClearedUpTo(qint64 chatId, qint64 upTo);
    // Message changes that come from other parts. The staged copy of a send that is dropped leaves
    // the window (or the Saved chat's held messages) and the chat row; false when none was shown.
    bool _dropStaged(const ChatMessage &message);
    // Files the server no longer has are marked gone in every window; returns the files marked.
    QList<ChatFile> _markFilesGone(const QSet<QString> &fileIds);
    // Messages whose time ran out leave the chat's window.
    void _removeVanished(qint64 chatId, const QSet<qint64> &messageIds);
    // A voice message was listened to; false when no loaded copy changed.
    bool _markListened(qint64 chatId, qint64 messageId);
    // The account's reaction on a message; false when the window does not show the message.
    bool _setReaction(qint64 chatId, qint64 messageId, const QString &reaction);
    // The window holds the server's copy of the message, or it waits among the held newer ones.
    bool _holdsConfirmed(const ChatMessage &message) const;
    // A held newer message of the chat (a detached window keeps live messages out of sight).
    bool _holdsNewer(qint64 chatId, qint64 messageId) const;
    // Read receipts went off: the other side's marks of groups are no longer known.
    void _forgetGroupPeerReads();
    // Removes one deleted message from the window, the held messages and the row.
    void _deleteMessage(qint64 chatId, qint64 messageId, std::optional<QString> src);
    // Finishes a history clearing on this device up to a message id.
    void _clearChatLocal(qint64 chatId, qint64 upTo, std::optional<Timestamp> clearedAt = std::nullopt);
    // ---- The history window of each chat (chats_state_history.cpp) ----

    // Opens or refreshes a chat's window: a held, current window costs nothing; a chat never
    // loaded shows its stored messages first; the server's newest page replaces them. A failed
    // server page is thrown unless the session ended meanwhile.
    QCoro::Task<> openChat(qint64 chatId, bool reload = false);
    // The page before the window's first message: the store first, then the chat's home.
    QCoro::Task<> loadOlder(qint64 chatId);
    // Runs loadOlder again for every chat whose older page failed offline.
    void _retryOlder();
    // The messages after the last confirmed one of a detached window.
    QCoro::Task<> loadNewer(qint64 chatId);
    // Replaces the window by one around a message; false when the message does not exist.
    QCoro::Task<bool> openAround(qint64 chatId, qint64 messageId);
    // Shows the window opened around a message; hasOlder and hasNewer say whether history lies
    // beyond either end. A window that reaches the newest message takes the live messages kept out
    // of sight that arrived after since (every one for a window from the device store). Notifies.
    void _showAround(qint64 chatId, const QList<ChatMessage> &messages, bool hasOlder, bool hasNewer, qint64 since = 0,
                     bool fromStore = false);
    // Keeps the newest `keep` messages. Does not notify.
    void trimHistory(qint64 chatId, int keep = 120);
    // Keeps the oldest `keep` confirmed messages and the staged ones while the reader is far back
    // in the history: the window then stops short of the newest message, which newer pages bring
    // back. Does not notify.
    void trimNewest(qint64 chatId, int keep);
    // Reopens every failed chat whose home is that origin ("" for the own one).
    void _retryFailedHistory(const QString &home);
    // Forgets the chat's window flags and pins and bumps its counters; the messages stay.
    void _forgetPinsAndWindow(qint64 chatId);
    // The same, and the messages go too: the chat counts as never loaded.
    void _dropWindow(qint64 chatId);

    // Conversation screens of a chat: each registers a probe that says whether it is seen.
    std::function<void()> chatOnScreen(qint64 chatId, std::function<bool()> probe);
    bool isViewing(qint64 chatId) const;
    bool hasOpenChat(qint64 chatId) const;

    // Hand-over of a jump (and of a search hit's words) to the screen that opens the chat.
    JumpOnOpen jumpWhenOpened(qint64 chatId, qint64 messageId);
    void openAtMessage(qint64 chatId, qint64 messageId, const QStringList &highlight = {});
    // The recorded jump's message when it is for this chat and at most 10 s old; always cleared.
    std::optional<qint64> takeJump(qint64 chatId);
    // The open request's jump when it is for this chat (another chat's stays).
    std::optional<qint64> takePendingJump(qint64 chatId);
    // The search hit's words when they are for this chat; always cleared.
    QStringList takeOpenHighlight(qint64 chatId);
    void dropJump(qint64 chatId);
    // A recorded jump waits for its chat's screen.
    bool jumpWaiting() const;

    // Per-chat request counters: a newer request of the chat makes older answers apply nothing.
    static int _ask(QHash<qint64, int> &counters, qint64 chatId);
    void _unask(qint64 chatId, int value);
    // The page with the chat's kept-out live messages that arrived after `since` and are newer
    // than the page (every newer one for a window filled from the device store).
    QList<ChatMessage> _withKeptOut(qint64 chatId, const QList<ChatMessage> &page, qint64 since,
                                    bool fromStore = false);
    bool isDeleted(qint64 chatId, qint64 messageId) const;
    // Forgets which of a chat's messages were deleted, for a chat whose window is loaded afresh.
    void _forgetDeletedIn(qint64 chatId);
    // Counters and screens live as long as the state object: sign-out bumps the counters so
    // that answers given to the ended session are dropped.
    // Request numbers: the newest load of a chat wins over an older one still on its way (an
    // answer of an ended session already fails its session guard).
    QHash<qint64, int> historyAsks;
    QHash<qint64, int> windowEpochs;
    QHash<qint64, int> pinAsks; // every pin load and "pins" event takes the chat's next number
    QHash<qint64, QList<std::pair<quint64, std::function<bool()>>>> onScreenProbes;
    quint64 _probeSerial = 0;

    // ---- Pinned messages (chats_state_pins.cpp) ----
    // Loads the chat's pin bar under the chat's next pin number; an answer whose number is no
    // longer current applies nothing (a plan it brings may still be taken). Never fails.
    QCoro::Task<> loadPinBar(qint64 chatId);
    // The server has no pins for the chat (its pin bar answered 404).
    bool pinsHidden(qint64 chatId) const;
    // The chat's pins as last loaded or pushed; none before the first.
    std::optional<PinSnapshot> pinSnapshot(qint64 chatId) const;
    // The chat's last pin-bar load failed (other than 404).
    bool pinBarFailed(qint64 chatId) const;
    // The outcomes of a pin load or push: the chat's pins as given (no longer failed or hidden),
    // the server has no pins for the chat, the load failed. None notifies.
    void putPins(qint64 chatId, PinSnapshot snapshot);
    void hidePins(qint64 chatId);
    void notePinBarFailed(qint64 chatId);
    // The pin operations; a server failure is thrown. Each accepted change reloads the pin bar.
    QCoro::Task<> pinMessage(qint64 chatId, qint64 messageId, std::optional<bool> remember = std::nullopt);
    QCoro::Task<> unpinMessage(qint64 chatId, qint64 messageId);
    QCoro::Task<qint64> unpinAll(qint64 chatId);
    QCoro::Task<PinPage> pinPage(qint64 chatId, qint64 offset, bool rememberOnly);
    // The plan that came with a pin bar, and a chat whose pin bar is gone: for the plans' state.
    void _planFromBar(qint64 chatId, const PinBarData &bar);
    void _dropPlan(qint64 chatId);
    bool _hasPlan(qint64 chatId) const;
    bool _hasPinSnapshot(qint64 chatId) const;
    bool _pinsHidden(qint64 chatId) const { return pinsHidden(chatId); }
    QHash<qint64, int> planAsks; // bumped when the chat's state is forgotten

    // ---- Deleting messages and clearing history (chats_state_deletion.cpp) ----
    // While set, AppState's change signal is held: a batch of changes ends in one signal of its own.
    bool signalsHeld = false;
    // Deletes messages for both sides (forBoth, person chats) or for this account. Server failures
    // become outcomes; only a failure to discard a staged message is thrown.
    QCoro::Task<DeleteOutcome> deleteMessages(qint64 chatId, QList<ChatMessage> messages, bool forBoth);
    // Clears the chat's history up to its newest known message.
    QCoro::Task<DeleteOutcome> clearHistory(qint64 chatId, bool forBoth);
    bool canDeleteMessage(qint64 chatId, const ChatMessage &message) const;
    // Why the messages cannot be deleted; none when they can.
    std::optional<QString> deleteBlockedReason(qint64 chatId, const QList<ChatMessage> &messages) const;
    // Chats whose clearing the server runs in the background, and the mark it reaches.
    QSet<qint64> clearsRunning() const;
    std::optional<qint64> pendingClearUpTo(qint64 chatId) const;
    qint64 clearedUpTo(qint64 chatId) const;
    // Stops what uses deleted messages: playback, a transcript being edited, waiting transcripts.
    void _dropInUse(qint64 chatId, const QSet<qint64> &ids);
    // Whether a staged voice message may still be dropped (not while it is being sent); the voice
    // concern answers it.
    std::function<bool(const ChatMessage &)> canDiscardVoice;

    // Steps handed to other concerns (the people's refresh, the sends' staged messages); each is
    // told to the seam recorder (tests, diagnostics), as are the opens.
    void _refreshPerson(qint64 chatId);
    // Staged messages of the chat that the send registries hold (texts, files, voice).
    QList<ChatMessage> _stagedSends(qint64 chatId) const;
    void setSeamRecorder(SeamRecorder *recorder) { _seams = recorder; }
    // The last chat reported gone and the last deleted messages: the conversation listens.
    ValueNotifier<std::optional<ChatGone>> goneChats;
    ValueNotifier<std::optional<DeletedMessages>> deletedMessages;
    // Refresh runs started, and the newest one that applied its answers (live as long as the state).
    int _refreshRuns = 0;
    int _newestAppliedRun = 0;

signals:
    // A chat's loaded messages changed: the open conversation updates the rows it names.
    void messagesChanged(qint64 chatId, const doz::MessageChange &change);
    // A chat's row in the chat list (or the Saved chat's summary) changed or moved.
    void summaryChanged(qint64 chatId);
    // A chat's read marks or unread count changed.
    void readsChanged(qint64 chatId);
    // The sum of the unread counts changed (or may have): the window's badge shows it.
    void unreadTotalChanged(int total);
    // A chat's pins changed, or their load failed.
    void pinsChanged(qint64 chatId);
    // The book's record of a chat partner (person, bot or group) was put or dropped.
    void partnerChanged(qint64 chatId);
    // A person chat's person is to be fetched again.
    void personRefreshAsked(qint64 chatId);
    // A deleted message of a chat on screen fades out before its window drops it.
    void messageVanishing(qint64 chatId, qint64 messageId);
    // A message left for good: no fade of it is waited for any more.
    void vanishingDropped(qint64 chatId, qint64 messageId);
    // Messages of a chat were deleted: whatever plays or edits them stops.
    void inUseDeleted(qint64 chatId, const QSet<qint64> &ids);
    // The user deleted a staged voice message: its clip leaves the voice queue, with no undo.
    void stagedVoiceDeleted(const doz::ChatMessage &message);
    // A bot's chat went with the bot: what waits to be sent to it (queued voice messages, a held
    // clip) goes too.
    void botChatDeleted(qint64 chatId);
    // The own origin's chat list came: the group call rooms take their blocks from it.
    void ownChatsTaken(const QList<doz::ChatSummary> &chats);

private:
    // The session's part for pins: the pins of each chat as the last pin load or "pins" event gave
    // them, the chats whose last pin load failed, and the chats whose server has no pins.
    struct PinFields {
        QHash<qint64, PinSnapshot> pinSnapshots;
        QSet<qint64> pinBarFailed;
        QSet<qint64> pinsHiddenChats;
    };
    PinFields &_pins();
    const PinFields &_pins() const;
    // The session's part for the chat lists of every origin and the catch-up: what the last list
    // of each origin brought, the chats opened and being cleared, and the chats reported gone.
    struct ListFields {
        std::map<QString, std::optional<SyncMark>> listMarks; // origin -> mark of its last chat list
        QSet<QString> failedLists;                            // origins whose last chat list fetch failed
        QSet<qint64> openedChats;
        QHash<qint64, qint64> pendingClears; // chat -> message id its accepted clearing reaches
        QHash<qint64, qint64> clearedUpTo;   // chat -> message id its history was cleared up to
        QHash<qint64, ChatGone> goneChats;
    };
    ListFields &_lists();
    const ListFields &_lists() const;

    SeamRecorder *_seams = nullptr;
    void _seam(const QString &step)
    {
        if (_seams)
            _seams->seam(step);
    }
    QSet<qint64> _leaving;
    quint64 _goneSerial = 0;
    // The session's part for the chat list, the windows and the read marks.
    struct Fields;
    Fields &_s();
    const Fields &_s() const;
    QCoro::Task<> _refreshChats(std::optional<QString> only, bool fence, const void *token,
                                std::shared_ptr<QSet<QString>> held, QHash<qint64, QString> previousWindows);
    QCoro::Task<std::optional<ChatList>> _fetchList(QString origin);
    void _sortChats();
    // The window becomes the list (a new identity) and its id.
    void _putWindow(qint64 chatId, QList<ChatMessage> window);
    // Starts the pin bar's load when the chat has no pins shown or hidden yet, or its plan is not
    // known yet.
    void _loadMissingPinBar(qint64 chatId);
    // A server within reach again loads the pin bars that failed for want of it: a socket of the
    // chats' home came up, or the network came back (every home then).
    void _followOriginsForPins();
    void _retryFailedPinBars(const std::optional<QString> &origin);
    // The window or the held newer messages already hold this very message.
    bool _holdsSame(const ChatMessage &message) const;
    // The staged copy of a pending text restored at start-up (pending sends arrive with sending).
    bool _restoredStaged(const ChatMessage &message) const;
};

} // namespace doz
