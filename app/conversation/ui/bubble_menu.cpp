/*
 * Decides which menu entries a bubble's row allows, shows them at the tap and carries out the one
 * chosen. bubbleMenuEntries gathers the bubble's inputs into a MenuSubject and menuEntries turns
 * that into an ordered list. Bubble::_menu makes an action of each entry; a click only records the
 * entry's value and closes the menu. The closing then queues a call that hands the value to
 * _runChoice, and _choice finds its branch by comparing strings. An entry's value therefore has to
 * be spelled the same where it is listed and where it is run. Listeners drop the menu without a
 * choice when its messages or chat go away.
 */
#include "conversation/ui/bubble_menu.h"

#include "api/api.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "people/ui/safety.h"
#include "conversation/ui/bubble.h"
#include "conversation/ui/bubble_icons.h"
#include "conversation/ui/bubble_parts.h"
#include "state/blocks_state.h"
#include "state/chat_gone.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "files/ui/download_actions.h"
#include "files/ui/message_share.h"
#include "pins/ui/pin_menu.h"
#include "conversation/ui/secondary_tap.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QWidgetAction>

#include <algorithm>
#include <memory>

namespace doz {
namespace {

// One unsent message is enough to withhold the entries that need the whole row sent, such as save,
// pin and edit.
bool anyPending(const QList<ChatMessage> &messages)
{
    return std::any_of(messages.cbegin(), messages.cend(), [](const ChatMessage &m) { return m.pending; });
}

// Only a sent message whose file still exists counts, so a row with no such file gets no download
// or share entries.
bool menuLiveFile(const ChatMessage &m)
{
    return !m.pending && m.file && !m.file->gone;
}

// The row's only message when it is a voice message.
const ChatMessage *voiceMessage(const QList<ChatMessage> &messages)
{
    // A voice message that shares its row with others gives null, so the transcript entries, which
    // act on one message, are not offered there.
    if (messages.size() == 1 && messages.first().file && messages.first().file->isVoice())
        return &messages.first();
    return nullptr;
}

// Reads voice.file unchecked, so pass only a message that voiceMessage returned. The result is
// empty without voice data, and a transcript of blanks counts as empty too.
QString transcriptText(const ChatMessage &voice)
{
    return voice.file->voice ? voice.file->voice->transcript.text.trimmed() : QString();
}

// The delete entry's row, keyed "bubble-recall": clicking it triggers its action.
class RecallRow : public QWidget {
public:
    RecallRow(QAction *action, const BubbleMenuEntry &entry) : _action(action)
    {
        setObjectName(QStringLiteral("bubble-recall"));
        setMinimumHeight(48);
        setMouseTracking(true);
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(12, 0, 16, 0);
        layout->setSpacing(12);
        auto *icon = new QLabel;
        // Without a colour of its own the icon takes the palette's text colour, as the label
        // beside it does by default.
        icon->setPixmap(bubbleIcon(entry.icon, entry.colour.value_or(palette().color(QPalette::Text))).pixmap(20, 20));
        auto *text = new QLabel(entry.text);
        if (entry.colour) {
            QPalette p = text->palette();
            p.setColor(QPalette::WindowText, *entry.colour);
            text->setPalette(p);
        }
        layout->addWidget(icon);
        layout->addWidget(text, 1);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // A press that is dragged off the row and let go outside does nothing, which leaves the
        // user a way out of deleting. The guarded pointer covers an action that is already gone.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _action)
            _action->trigger();
    }

private:
    QPointer<QAction> _action;
};

} // namespace

// The tests run from the narrowest case to the widest: another chat's message is refused, an
// unsent voice message follows its outbox entry, anything else unsent or outside a group is
// allowed, and only then do the group's rules on writer and role apply.
bool canDeleteMessage(const AppState &state, const std::optional<BotInfo> &partner, qint64 chatId, const ChatMessage &m)
{
    if (m.botId != chatId)
        return false;
    // While a voice message is unsent, only its outbox entry knows whether it can still be
    // discarded. With no outbox or no entry the answer is no.
    if (m.pending && m.file && m.file->isVoice()) {
        const auto &outbox = bubbleParts().voiceOutbox;
        const auto entry = outbox ? outbox(m) : std::optional<VoiceOutbox>();
        return entry && entry->canDiscard;
    }
    if (!isGroupChat(chatId) || m.pending)
        return true;
    // In a group an own message without a writer counts as the user's; with one, the writer's id
    // must match the signed-in user.
    if (!m.fromBot) {
        const auto &user = state.user();
        return !m.from || (user && m.from->id == user->id);
    }
    // Unknown partner data leaves the role empty, which matches neither name, so others' messages
    // cannot be deleted until the role is known.
    const QString role = partner ? partner->myRole : QString();
    return role == QLatin1String("owner") || role == QLatin1String("admin");
}

// Turns the bubble's callbacks into yes or no facts, so that menuEntries needs no Bubble: an entry
// such as save is offered only when the screen has set its callback.
QList<BubbleMenuEntry> bubbleMenuEntries(const Bubble &bubble, const QString &copyText)
{
    const BubbleInputs &in = bubble.inputs();
    MenuSubject subject;
    subject.state = in.state;
    subject.messages = bubble.messages();
    if (subject.messages.isEmpty())
        return {};
    subject.partner = bubble.partner();
    subject.select = bool(in.onSelect);
    subject.seenBy = bubbleParts().canShowSeenBy && bubbleParts().canShowSeenBy(bubble.chatId());
    subject.reply = bubble._canReply();
    subject.remove = bubble._canDelete();
    subject.save = bool(in.onSave);
    subject.edit = bool(in.onEdit);
    subject.canPin = in.canPin;
    subject.pinned = in.pinned;
    // Passed on only when the screen can change it; otherwise the field keeps the value
    // MenuSubject starts with.
    if (in.onRemember)
        subject.remembered = in.remembered;
    return menuEntries(subject, copyText);
}

// The order of the appends is the order in the menu. Without a state or messages the list is
// empty, and the code below relies on both being there.
QList<BubbleMenuEntry> menuEntries(const MenuSubject &in, const QString &copyText)
{
    const BubbleParts &parts = bubbleParts();
    QList<BubbleMenuEntry> entries;
    if (!in.state || in.messages.isEmpty())
        return entries;
    AppState &state = *in.state;
    const QList<ChatMessage> &messages = in.messages;
    const ChatMessage &first = messages.first();
    const qint64 chat = first.botId;
    const bool pending = anyPending(messages);
    const bool own = !first.fromBot;
    const auto &partner = in.partner;
    // Either source is enough to treat the chat as one with a person, which leaves out the share
    // entries and the correction of a transcript.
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
    if (parts.speakTarget && parts.speakTarget(messages)) {
        BubbleMenuEntry speak{QStringLiteral("speak"), doz::tr("Đọc to"), QStringLiteral("speaker")};
        speak.colour = QColor::fromRgba(palette.tealText);
        entries.append(speak);
    }
    if (in.save && !state.chatsState().isSaved(chat) && !pending)
        entries.append({QStringLiteral("save"), doz::tr("Lưu vào Tin nhắn lưu trữ"), QStringLiteral("save")});
    if (!copyText.isEmpty())
        entries.append({QStringLiteral("copy"), doz::tr("Sao chép"), QStringLiteral("copy")});
    // Copying the words needs a transcript with status "ok" and some text; correcting them needs
    // only an own, sent voice message in a chat with a bot outside groups.
    if (const ChatMessage *voice = voiceMessage(messages)) {
        const bool ok = voice->file->voice && voice->file->voice->transcript.status == QLatin1String("ok");
        if (ok && !transcriptText(*voice).isEmpty())
            entries.append({QStringLiteral("copy-words"), doz::tr("Chép chữ"), QStringLiteral("copy-all")});
        if (!voice->fromBot && !pending && !isGroupChat(chat) && !personChat)
            entries.append({QStringLiteral("edit-words"), doz::tr("Sửa chữ"), QStringLiteral("edit-note")});
    }
    if (in.canPin && !pending)
        entries.append(pinMenuItems(in.pinned, in.remembered));
    // Editing works on exactly one message with text, so an own album of two pictures with a
    // caption gets no such entry.
    if (own && !pending && in.edit && !copyText.isEmpty() && messages.size() == 1)
        entries.append({QStringLiteral("edit"), doz::tr("Sửa"), QStringLiteral("edit")});
    if (in.remove) {
        BubbleMenuEntry remove{QStringLiteral("delete"), doz::tr("Xoá"), QStringLiteral("delete")};
        remove.colour = rose;
        entries.append(remove);
    }
    if (first.fromBot) {
        BubbleMenuEntry report{QStringLiteral("report"), doz::tr("Báo cáo"), QStringLiteral("report")};
        report.colour = rose;
        entries.append(report);
    }
    return entries;
}

// ---- The wrapper ----

void Bubble::_withMenu()
{
    // Can run again for the same bubble: the listener and the two hover flags make sure nothing is
    // attached to the frame twice.
    QWidget *framed = this->framed();
    if (!_listener) {
        framed->setObjectName(QStringLiteral("bubble-mine"));
        // Observes right clicks only: the content keeps every other gesture.
        _listener = new SecondaryTapListener(framed, [this](const SecondaryTap &tap) {
            // Both the check and the text are taken at the moment of the tap, so the menu fits the
            // messages the bubble holds by then.
            if (hasMenu())
                _menu(tap.globalPosition.toPoint(), joinedText());
        });
    }
    if (_messages.isEmpty())
        return;
    const BubbleParts &parts = bubbleParts();
    // The hover buttons join the bubble once, when the row first allows them.
    if (!_speakHover && parts.speakHover && parts.speakTarget && lastSegment()) {
        // The flag is set only when a target was found, so a row that has none yet is tried again
        // on the next call. A target that is a voice reply gets no button.
        if (const auto target = parts.speakTarget(_messages); target && !target->voiceReply) {
            _speakHover = true;
            parts.speakHover(framed, *target);
        }
    }
    // The button answers to the first message at the time of the click, not to the one shown when
    // it was attached.
    if (!_replyHover && parts.replyHover && _canReply()) {
        _replyHover = true;
        QPointer<Bubble> self(this);
        parts.replyHover(framed, own(), [self] {
            if (self && self->_inputs.onReply && !self->_messages.isEmpty())
                self->_inputs.onReply(self->_messages.first());
        });
    }
}

// Null before the first menu and again once it has closed; _menu uses this to refuse a second menu
// over an open one.
QMenu *Bubble::openMenu() const
{
    return _menuController && _menuController->isOpen() ? _menuController->menu() : nullptr;
}

// ---- The menu ----

void Bubble::_menu(QPoint globalPosition, const QString &copyText)
{
    if (_messages.isEmpty() || openMenu())
        return;
    // A segment copies the whole message, never its piece.
    const QString copied = _inputs.segmentCount > 1 ? joinedText() : copyText;
    // The ids and the chat are copied because the bubble may be given other messages while its
    // menu is open.
    QSet<qint64> ids;
    for (const ChatMessage &m : _messages)
        ids.insert(m.id);
    const qint64 chat = chatId();

    auto *controller = new MenuController(this);
    _menuController = controller;
    QMenu *menu = controller->menu();
    menu->setObjectName(QStringLiteral("bubble-menu"));
    // What the action handlers, the listeners and the closing handler share. It is held by a
    // shared pointer because they all run after _menu has returned.
    struct Open {
        bool open = true;
        bool dismissed = false;
        std::optional<QString> choice;
    };
    auto open = std::make_shared<Open>();

    for (const BubbleMenuEntry &entry : bubbleMenuEntries(*this, copied)) {
        QAction *action = nullptr;
        if (entry.value == QLatin1String("delete")) {
            // A plain action cannot colour its text, so the delete entry brings its own row
            // widget, which the widget action then owns.
            auto *row = new QWidgetAction(menu);
            row->setDefaultWidget(new RecallRow(row, entry));
            action = row;
        } else {
            action = new QAction(menu);
        }
        action->setText(entry.text);
        action->setObjectName(entry.key());
        action->setIcon(bubbleIcon(entry.icon, entry.colour.value_or(menu->palette().color(QPalette::Text))));
        action->setEnabled(entry.enabled);
        if (entry.checked) {
            action->setCheckable(true);
            action->setChecked(*entry.checked);
        }
        const QString value = entry.value;
        connect(action, &QAction::triggered, menu, [menu, open, value] {
            if (open->dismissed)
                return;
            // A click does not run the entry here; it leaves the value for the call that closing
            // the menu queues.
            open->choice = value;
            menu->close();
        });
        menu->addAction(action);
    }

    // Closes without a choice when the row's messages or its chat go away meanwhile.
    auto *listeners = new QObject(menu);
    ChatsState &chats = _inputs.state->chatsState();
    // open goes false before the menu closes, so a further change signal during the closing does
    // nothing, and a choice already recorded is dropped.
    const auto dismiss = [menu, open] {
        open->open = false;
        open->dismissed = true;
        open->choice.reset();
        menu->close();
    };
    connect(&chats.deletedMessages, &ValueSignal::changed, listeners, [&chats, open, ids, chat, dismiss] {
        const auto &notice = chats.deletedMessages.value();
        if (!open->open || !notice || notice->chatId != chat)
            return;
        // One message gone is enough. For a row of 48 and 51, a notice with upTo 50 closes the
        // menu because of 48.
        const bool hit = std::any_of(ids.cbegin(), ids.cend(), [&](qint64 id) {
            return notice->ids.contains(id) || (notice->upTo && id <= *notice->upTo);
        });
        if (hit)
            dismiss();
    });
    connect(&chats.goneChats, &ValueSignal::changed, listeners, [&chats, open, chat, dismiss] {
        const auto &gone = chats.goneChats.value();
        if (open->open && gone && gone->id == chat)
            dismiss();
    });

    QPointer<Bubble> self(this);
    connect(controller, &MenuController::closed, this, [self, controller, listeners, open, copied] {
        open->open = false;
        // The deletions and departures matter only while the menu is open, so watching ends here,
        // before the queued call runs.
        delete listeners;
        // The choice is run after the menu's own handling of the click has ended.
        QMetaObject::invokeMethod(
            controller,
            [self, controller, open, copied] {
                // Comes before the checks so that the controller goes whether or not a choice is
                // run.
                controller->deleteLater();
                if (!self || open->dismissed || !open->choice)
                    return;
                self->_runChoice(*open->choice, copied);
            },
            Qt::QueuedConnection);
    });
    // The offset counts from the bubble's bottom left corner: a tap 10 px below the top of a
    // bubble 50 px high gives y = -40.
    controller->attach(this, mapFromGlobal(globalPosition) - QPoint(0, height()));
    controller->open();
}

void Bubble::_runChoice(const QString &value, const QString &copyText)
{
    detach(_choice(value, copyText), "bubble menu choice");
}

// The strings are taken by value because they must live in the coroutine across its awaits. Each
// value has one branch, and one that matches none ends without effect.
QCoro::Task<> Bubble::_choice(QString value, QString copied)
{
    QPointer<Bubble> self(this);
    const BubbleParts &parts = bubbleParts();
    // A copy, since the bubble can change its messages or be destroyed while the coroutine waits.
    const QList<ChatMessage> messages = _messages;
    if (messages.isEmpty())
        co_return;
    const ChatMessage first = messages.first();
    if (value == QLatin1String("select")) {
        if (_inputs.onSelect)
            _inputs.onSelect();
        co_return;
    }
    if (value == QLatin1String("seen")) {
        if (parts.showSeenBy)
            co_await parts.showSeenBy(this, chatId(), messages.last().id);
        co_return;
    }
    // Sees each value except "select" and "seen" before the branches below; true means the choice
    // is dealt with.
    if (parts.handleDownloadChoice) {
        const bool took = co_await parts.handleDownloadChoice(this, messages, value);
        if (took)
            co_return;
    }
    // The wait above may have outlived the bubble, and from here on its inputs are read.
    if (!self)
        co_return;
    if (value == QLatin1String("reply")) {
        if (_inputs.onReply)
            _inputs.onReply(first);
    } else if (value == QLatin1String("save")) {
        if (_inputs.onSave)
            co_await _inputs.onSave();
    } else if (value == QLatin1String("copy")) {
        doz::copyText(copied);
        if (self)
            toast(self, doz::tr("Đã sao chép tin nhắn"));
    } else if (value == QLatin1String("edit")) {
        if (_inputs.onEdit)
            _inputs.onEdit(first);
    } else if (value == QLatin1String("speak")) {
        // The entry carried only its value, so the target is looked up again, and speaking is held
        // back when refusedWhileRecording says so.
        const auto target = parts.speakTarget ? parts.speakTarget(messages) : std::optional<ChatMessage>();
        const bool refused = parts.refusedWhileRecording && parts.refusedWhileRecording(this);
        if (target && !refused && parts.speak)
            parts.speak(*target);
    } else if (value == QLatin1String("copy-words")) {
        // The pointer leads into the local copy of the messages, so it stays valid throughout this
        // branch.
        if (const ChatMessage *voice = voiceMessage(messages)) {
            doz::copyText(transcriptText(*voice));
            if (self)
                toast(self, doz::tr("Đã chép chữ"));
        }
    } else if (value == QLatin1String("edit-words")) {
        // Chat 7 and message 42 give "7:42".
        if (parts.openTranscriptEditor)
            parts.openTranscriptEditor(QStringLiteral("%1:%2").arg(first.botId).arg(first.id));
    } else if (value == QLatin1String("pin")) {
        if (_inputs.onPin)
            _inputs.onPin();
    } else if (value == QLatin1String("unpin")) {
        if (_inputs.onUnpin)
            _inputs.onUnpin();
    } else if (value == QLatin1String("remember")) {
        // Flips the state as it is now, which may differ from the one the menu showed when it
        // opened.
        if (_inputs.onRemember)
            _inputs.onRemember(!_inputs.remembered);
    } else if (value == QLatin1String("delete")) {
        if (_inputs.onDelete)
            _inputs.onDelete();
    } else if (value == QLatin1String("report")) {
        const auto chat = partner();
        std::optional<qint64> block;
        QString name;
        // Whom the report may block: the writer when the message names one, the chat itself
        // outside groups, and nobody for a group message without a writer, where accountId becomes
        // 0.
        if (first.from) {
            block = first.from->id;
            name = first.from->name;
        } else if (!isGroupChat(first.botId)) {
            block = first.botId;
        }
        // Without a writer's name the report uses the name of the chat.
        if (name.isEmpty() && chat)
            name = chat->name();
        ReportIds ids;
        ids.accountId = block.value_or(0);
        ids.chatId = first.botId;
        ids.messageId = first.id;
        co_await reportFlow(this, *_inputs.state, block, name, doz::tr("Báo cáo tin nhắn"), ids);
    }
}

} // namespace doz
