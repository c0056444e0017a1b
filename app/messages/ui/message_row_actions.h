#pragma once

// What the conversation screen offers its message rows: replies, jumps, selection, tokens, bot
// answers, pins. Both row painters call it; the screen implements what it offers. The defaults live in
// message_row_painter.cpp.

#include "messages/ui/message_row_painter.h"
#include "models/chat_message.h"
#include "models/message_refs.h"
#include "pins/pins.h"
#include "models/plan.h"
#include "search/fold.h"

#include <QList>
#include <QPoint>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

// The row actions the conversation screen offers its rows. An action the screen does not offer
// (offers() false) is left out of the row; the defaults offer nothing.
class RowActions {
public:
    enum class Action {
        reply,
        edit,
        jumpTo,
        select,
        selectionRow,
        remove,
        save,
        tokens, // mentions and commands in the text
        lightFor,
        picked,
        choose,
        openJob,
        openSource,
        pins,
        remember,
        callBack, // a call record's line calls the chat's person
    };
    virtual ~RowActions();
    virtual bool offers(Action action) const;

    virtual void reply(const ChatMessage &message);
    virtual void edit(const ChatMessage &message);
    virtual void jumpTo(qint64 id);
    // Enters selection with the unit's ids, the first message and the segment.
    virtual void select(const QList<qint64> &unit, qint64 first, int seg);
    virtual void remove(const QList<ChatMessage> &unit);
    virtual QCoro::Task<> save(QList<ChatMessage> unit);
    // How a row (never a start row) shows while the screen selects: its check mark is filled when
    // its first message is selected, and a wash lies behind it while any of its unit is. None
    // while the screen is not selecting. The stamp (the mode) joins what a row's height follows.
    struct SelectionLook {
        bool checked = false;
        bool washed = false;
        double slide = 1; // the check column's slide-in, 0 (hidden left) to 1 (in place)
    };
    virtual std::optional<SelectionLook> selectionLook(qint64 first, const QList<qint64> &unit) const;
    virtual QString selectionStamp() const;
    // A tap on a painted row while the screen selects: toggles the row's unit (shift: the range
    // from the anchor) and answers true; false when the screen is not selecting.
    virtual bool tapWhileSelecting(qint64 first, int seg, const QList<qint64> &unit, bool shift);
    // The message tokens: opening a mention, the text a /command sends, and sending it.
    virtual void mention(const QString &username);
    virtual std::optional<QString> commandFor(const ChatMessage &message, const QString &command,
                                              const std::optional<QString> &bot);
    virtual void send(const QString &text);
    // The find highlight of a row's messages, if any.
    virtual std::optional<FindHighlight> lightFor(const QList<ChatMessage> &messages) const;
    // Answer options: the picked option's callback data of a message, and picking one.
    virtual std::optional<QString> picked(qint64 messageId) const;
    virtual void choose(const ChatMessage &message, const ChatButton &button);
    // A tapped job of the typing bubble; anchor: where its detail stands (global), none centres it.
    virtual void openJob(const WorkJob &job, std::optional<QPoint> anchor);
    // The Saved-from line: opens the message's source.
    virtual void openSource(const SavedFrom &from);
    // Pins: whether the chat offers pinning, a row's pinned entry, the pin flows, and whether the
    // bot's remembering applies (not in Saved, person or group chats).
    virtual bool canPin() const;
    virtual std::optional<PinEntry> pinnedIn(const QList<ChatMessage> &messages) const;
    virtual void pin(const ChatMessage &message);
    virtual void unpin(qint64 id);
    virtual bool rememberApplies() const;
    virtual void remember(const ChatMessage &pinned, bool on);
    // The live plan card: whether bot messages naming a plan show it (bot chats only), and
    // opening the plan board from it.
    virtual bool opensPlan() const;
    virtual void openPlan();
    // A call record's line: calls the chat's person back.
    virtual void callBack(const ChatMessage &message);
};

} // namespace doz
