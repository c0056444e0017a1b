#pragma once

// From a message's files to share links: the share entries of a bubble's menu, the picker of the
// file to share when a group holds several, the album a file belongs to, the link that already
// exists for a file, the share-link sheet, the jump from a link to the message that holds its
// file, and the fixed texts of share failures.
//
// The live share-link state is the state object's shares(); the share-link sheet is the share
// feature's own (share/ui/share_link_sheet).

#include "parts/ui/bubble_menu_entry.h"
#include "models/chat_file.h"
#include "models/chat_message.h"
#include "share/share_models.h"
#include "state/state_guard.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>

#include <exception>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

class QWidget;

namespace doz {

class Api;
class AppState;

// What the hand-off reads of the state object's live share-link state.
struct ShareLinksView {
    std::optional<qint64> owner; // the account the state belongs to
    bool banFlag = false;
    QSet<QPair<qint64, QString>> sharedFiles; // (chat id, file id) shared through a live link
};

// Who a flow runs for: the session of the account signed in when it started.
struct ShareIdentity {
    SessionGuard session;
    static ShareIdentity of(AppState &state);
};

struct ShareSheetRequest {
    bool album = false;
    std::optional<ShareLink> link;
    ChatFile file;
    int albumCount = 0;
    qint64 albumBytes = 0;
    std::optional<ChatMessage> albumMessage;
    ShareIdentity identity; // the account and session the sheet was asked for
};

// The sheet's open-chat action: jumps to the link's message while the request still applies.
void openSheetChat(QWidget *context, AppState &state, const ShareSheetRequest &request);

// What the hand-off uses of the share links' part. The flows below take the plain one, which reads
// the state's share links and opens the real sheet, unless a test hands them its own.
class ShareLinksPart {
public:
    virtual ~ShareLinksPart() = default;
    // The live share-link state; by default what the state object's shares() knows.
    virtual ShareLinksView linksState(AppState &state) const;
    // Shows the share-link sheet and completes when it closes.
    virtual QCoro::Task<> showShareLinkSheet(QWidget *context, AppState &state, ShareSheetRequest request) const;

    static const ShareLinksPart &plain();
};

// The account's share links are on (its features say "share_links": true).
bool sharesEnabled(AppState &state);
// Sharing is on, the live state is the signed-in account's and it carries the ban.
bool sharesBanned(AppState &state, const ShareLinksPart &part = ShareLinksPart::plain());

// Messages that are confirmed, have a file that is not gone and whose id is not empty.
QList<ChatMessage> _shareableMessages(const QList<ChatMessage> &messages);

// "share" and, when a shareable message has an album id, "share-album"; none in person chats,
// without sharing or without a shareable message. A banned account's entries are disabled.
QList<BubbleMenuEntry> shareMenuItems(AppState &state, const QList<ChatMessage> &messages,
                                      const ShareLinksPart &part = ShareLinksPart::plain());

// The first shareable message whose file the account already shares, or none.
std::optional<ChatMessage> sharedMessage(AppState &state, const QList<ChatMessage> &messages,
                                         const ShareLinksPart &part = ShareLinksPart::plain());

// Runs "share" and "share-album" and answers true; any other value is left to the menu (false).
// Sharing goes through the share links' part (none: the plain one), which outlives the flow.
QCoro::Task<bool> handleShareChoice(QPointer<QWidget> context, QPointer<AppState> state, QList<ChatMessage> messages,
                                    QString value, const ShareLinksPart *shares = nullptr);

// The share flow of a bubble: pick the file (when several and neither album nor existingOnly),
// find the existing link with existingOnly, open the sheet.
// The part outlives the flow.
QCoro::Task<> showMessageShare(QPointer<QWidget> context, QPointer<AppState> state, QList<ChatMessage> messages,
                               bool album = false, bool existingOnly = false,
                               const ShareLinksPart *part = &ShareLinksPart::plain());

// Opens the chat at the message that holds the link's file.
QCoro::Task<> openShareChat(QPointer<QWidget> context, QPointer<AppState> state, bool album,
                            std::optional<ShareLink> link, ChatFile file);

// The fixed text of a share failure.
QString _shareWarningText(const std::exception_ptr &error);
// Shows it as a warning toast.
void _shareWarning(QWidget *context, const std::exception_ptr &error);

// The flow still applies: its context is alive, the identity unchanged, sharing on, and the
// context's route is the current one.
bool _shareCurrent(const QPointer<QWidget> &context, const QPointer<AppState> &state, const ShareIdentity &identity);

// The file picker of a group, a menu in the middle of the window: one entry per message
// ("share-file-<id>", numbered from 1); the chosen message's id, none when dismissed.
QCoro::Task<std::optional<qint64>> _pickShareFile(QPointer<QWidget> context, QList<ChatMessage> messages);

} // namespace doz
