/*
 * Turns the state of one message row into the ordered list of actions its menu shows. The main
 * pass takes the caller's permission flags, then narrows them by what the messages themselves say:
 * pending or sent, own or received, with a live file, with a transcript. Entries are appended in
 * display order, so moving a block moves the entry on screen. Nothing is executed here; each entry
 * carries an id, a label and an icon name, and some also a colour or a check mark. The rule for
 * deleting one message stands apart from this pass, which only reads a ready-made remove flag.
 */
#include "messages/ui/bubble_menu.h"

#include "api/api.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "widgets/colors.h"
#include "people/ui/safety.h"
#include "widgets/bubble_icons.h"
#include "state/blocks_state.h"
#include "state/chat_gone.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "files/ui/download_actions.h"
#include "share/ui/message_share.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <algorithm>
#include <memory>

namespace doz {
namespace {

bool anyPending(const QList<ChatMessage> &messages)
{
    // One unsent message is enough to make the whole row count as pending, which hides seen, save,
    // pin, edit and transcript correction for its sent neighbours too. An empty list is not
    // pending.
    return std::any_of(messages.cbegin(), messages.cend(), [](const ChatMessage &m) { return m.pending; });
}

bool menuLiveFile(const ChatMessage &m)
{
    // The order of the tests matters: file is checked for null before gone is read through it.
    return !m.pending && m.file && !m.file->gone;
}

// The row's only message when it is a voice message.
const ChatMessage *voiceMessage(const QList<ChatMessage> &messages)
{
    // A voice message that shares its row with another one yields null, so the row gets no
    // transcript entries. The returned pointer points into the caller's list and must not outlive
    // it.
    if (messages.size() == 1 && messages.first().file && messages.first().file->isVoice())
        return &messages.first();
    return nullptr;
}

QString transcriptText(const ChatMessage &voice)
{
    // The caller must pass a message whose file is set, as voiceMessage ensures; only the inner
    // voice data may be absent. Trimming makes a transcript of blanks count as empty.
    return voice.file->voice ? voice.file->voice->transcript.text.trimmed() : QString();
}

} // namespace

bool canDeleteMessage(const AppState &state, const std::optional<BotInfo> &partner, qint64 chatId, const ChatMessage &m)
{
    // A message from another chat is refused first, whatever the user's role.
    if (m.botId != chatId)
        return false;
    if (m.pending && m.file && m.file->isVoice())
        return false; // a voice clip on its way is not taken back from the menu
    // Outside groups the sender does not matter, so the other side's messages pass as well. In a
    // group a pending message passes before any sender or role test.
    if (!isGroupChat(chatId) || m.pending)
        return true;
    if (!m.fromBot) {
        const auto &user = state.user();
        // A message without sender details is taken as the user's own. When a sender is given but
        // no user is loaded, the answer is no.
        return !m.from || (user && m.from->id == user->id);
    }
    // Someone else's group message needs the owner or admin role. An unknown partner leaves the
    // role empty, which matches neither and refuses.
    const QString role = partner ? partner->myRole : QString();
    return role == QLatin1String("owner") || role == QLatin1String("admin");
}

QList<BubbleMenuEntry> menuEntries(const MenuSubject &in, const QString &copyText)
{
    QList<BubbleMenuEntry> entries;
    // This check has to stay ahead of first(), which must not be called on an empty list.
    if (!in.state || in.messages.isEmpty())
        return entries;
    AppState &state = *in.state;
    const QList<ChatMessage> &messages = in.messages;
    const ChatMessage &first = messages.first();
    const qint64 chat = first.botId;
    const bool pending = anyPending(messages);
    // Ownership and chat are read from the first message alone, so a row is expected to hold
    // messages of one chat and one side.
    const bool own = !first.fromBot;
    const auto &partner = in.partner;
    // Either source is enough to treat the chat as one with a person; such chats lose the share
    // entries and transcript correction.
    const bool personChat = (partner && partner->isPerson) || state.api->isPerson(chat);
    const DozPalette &palette = DozPalette::current();
    const QColor rose = QColor::fromRgba(palette.rose);

    if (in.select)
        entries.append({QStringLiteral("select"), doz::tr("Chọn"), QStringLiteral("select")});
    if (in.reply)
        entries.append({QStringLiteral("reply"), doz::tr("Trả lời"), QStringLiteral("reply")});
    if (isGroupChat(chat) && own && !pending && in.seenBy)
        entries.append({QStringLiteral("seen"), doz::tr("Đã xem bởi"), QStringLiteral("seen")});

    // Files: download, the share entries, download all.
    if (std::any_of(messages.cbegin(), messages.cend(), menuLiveFile))
        entries.append(
            downloadMenuItems(messages, personChat ? QList<BubbleMenuEntry>() : shareMenuItems(state, messages)));
    entries.append(in.fromParts);
    if (in.save && !state.chatsState().isSaved(chat) && !pending)
        entries.append({QStringLiteral("save"), doz::tr("Lưu vào Tin nhắn lưu trữ"), QStringLiteral("save")});
    if (!copyText.isEmpty())
        entries.append({QStringLiteral("copy"), doz::tr("Sao chép"), QStringLiteral("copy")});
    if (const ChatMessage *voice = voiceMessage(messages)) {
        // A transcript with any other status is not offered for copying, even if it already holds
        // some text.
        const bool ok = voice->file->voice && voice->file->voice->transcript.status == QLatin1String("ok");
        if (ok && !transcriptText(*voice).isEmpty())
            entries.append({QStringLiteral("copy-words"), doz::tr("Chép chữ"), QStringLiteral("copy-all")});
        // One's own transcript is corrected in place, in bot chats only.
        if (own && !pending && !isGroupChat(chat) && !personChat)
            entries.append({QStringLiteral("edit-words"), doz::tr("Sửa chữ"), QStringLiteral("edit-note")});
    }
    if (in.canPin && !pending)
        entries.append(pinMenuItems(in.pinned, in.remembered));
    // Editing needs one sent message of the user's own with text to copy. A row of two messages
    // gets no edit entry even when in.edit is set.
    if (own && !pending && in.edit && !copyText.isEmpty() && messages.size() == 1)
        entries.append({QStringLiteral("edit"), doz::tr("Sửa"), QStringLiteral("edit")});
    if (in.remove) {
        BubbleMenuEntry remove{QStringLiteral("delete"), doz::tr("Xoá"), QStringLiteral("delete")};
        remove.colour = rose;
        entries.append(remove);
    }
    // Reporting depends only on the first message being received; no flag of the subject switches
    // it off.
    if (first.fromBot) {
        BubbleMenuEntry report{QStringLiteral("report"), doz::tr("Báo cáo"), QStringLiteral("report")};
        report.colour = rose;
        entries.append(report);
    }
    return entries;
}

// ---- The wrapper ----

QList<BubbleMenuEntry> pinMenuItems(bool pinned, std::optional<bool> remembered)
{
    // The remembered value is ignored for an unpinned message.
    if (!pinned)
        return {{QStringLiteral("pin"), doz::tr("Ghim"), QStringLiteral("pin")}};
    QList<BubbleMenuEntry> entries{{QStringLiteral("unpin"), doz::tr("Bỏ ghim"), QStringLiteral("unpin")}};
    // This tests whether a value is present, not whether it is true. A pinned message with
    // remembered = false gets two entries, unpin and an unchecked remember; with no value it gets
    // unpin alone.
    if (remembered) {
        BubbleMenuEntry remember{QStringLiteral("remember"), doz::tr("Bot luôn nhớ"), QStringLiteral("brain")};
        remember.checked = *remembered;
        remember.colour = doz::remember();
        entries.append(remember);
    }
    return entries;
}

} // namespace doz
