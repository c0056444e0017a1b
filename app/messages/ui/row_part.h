#pragma once

// What a feature adds to the painted message rows: a RowPart, registered once in the
// ConversationParts the screen is handed, makes a RowElement for the rows it concerns (a voice
// message's player in the bubble, a plan's card in place of the text, a read-aloud button at the
// start of the footer). An element owns no widget of its own while it only shows: it lays out at a
// width, paints, answers what lies under a point and takes taps and drags; it tells its host when
// it changed. The row painter keeps an element for as long as its row stays built, so what the user
// did in it (an unfolded text, a drag) outlives rebuilds of the row.
//
//   class VoiceRows : public RowPart {
//       std::unique_ptr<RowElement> element(Slot slot, const RowPartContext &context,
//                                           const ChatMessage &message) const override;
//   };
//   parts.rows.append(&voiceRows);

#include "models/chat_message.h"
#include "search/fold.h"

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>

class QPainter;
class QWidget;

namespace doz {

class AppState;
class RowActions;
class RowElement;
struct BubbleMenuEntry;
struct DozPalette;
struct MessageRow;

// The row painter an element lives in.
class RowElementHost {
public:
    virtual ~RowElementHost();
    // The element's face changed within dirty (the element's coordinates); reshaped: its size may
    // have changed too, so its row is laid out and measured again.
    virtual void elementChanged(const RowElement &element, const QRect &dirty, bool reshaped) = 0;
    // The widget the rows paint on: notices go there, and a widget that lies over a row while it is
    // used (a text field) is its child. Null where the rows are painted headless.
    virtual QWidget *viewport() const = 0;
};

// What an element is made from, and built again from when its row is built again.
struct RowPartContext {
    AppState *state = nullptr;
    qint64 chatId = 0;
    const RowActions *actions = nullptr; // what the screen offers the row (none: nothing)
    RowElementHost *host = nullptr;
    const MessageRow *row = nullptr;
    bool mine = false;                      // the row is the user's own
    std::optional<FindHighlight> highlight; // the find's words lit in the row
};

class RowElement {
public:
    virtual ~RowElement();
    // Lays the element out at most width wide and answers its size; an empty size takes no room (a
    // card that does not apply leaves the text in its place).
    virtual QSize layout(int width) = 0;
    // Paints the laid-out element with its top left at `at`.
    virtual void paint(QPainter &painter, QPoint at, const DozPalette &palette) = 0;
    // The key of the part under a point of the element ("" beside its parts), and a part's box.
    virtual QString partAt(QPoint point) const = 0;
    virtual QRect rectOf(const QString &key) const;
    // A press released over the element without moving: true when it took it.
    virtual bool tap(QPoint point, Qt::MouseButton button);
    // A left press: true when the element takes it, with the moves and the release that follow.
    virtual bool press(QPoint point);
    virtual void drag(QPoint point);
    virtual void release(QPoint point);
    // The tooltip of the part under a point ("" none).
    virtual QString tip(QPoint point) const;
    // What the element shows, on one line ("voice 0:07 play unheard").
    virtual QString look() const = 0;
    // Changes whenever the element's size may change.
    virtual QString stamp() const = 0;
    // The row was built again (a transcript arrived, the find's words changed).
    virtual void rebuilt(const RowPartContext &context, const ChatMessage &message);
    // The element is painted at box in the viewport's coordinates (selecting: the screen selects
    // rows, taps go to them); a widget over it follows.
    virtual void placed(const QRect &box, bool selecting);
};

class RowPart {
public:
    // Where an element stands in the bubble.
    enum class Slot {
        voice,  // one per voice or audio message, in the bubble's media column
        card,   // in place of the text of the row's last message
        footer, // at the start of the meta line of a message's last piece
        line,   // in place of the whole bubble of a row that is one message (a record of the service)
    };
    virtual ~RowPart();
    // The element this part adds at slot for the message (the row's last for card and footer);
    // null when it adds none.
    virtual std::unique_ptr<RowElement> element(Slot slot, const RowPartContext &context,
                                                const ChatMessage &message) const;
    // Entries the part adds to a row's menu, and running one of them (false: not the part's).
    virtual QList<BubbleMenuEntry> menuEntries(AppState &state, const QList<ChatMessage> &messages) const;
    virtual bool choose(QWidget *context, AppState &state, const QList<ChatMessage> &messages,
                        const QString &value) const;
    // The message a button beside the hovered bubble is for (none: no button), and that button.
    virtual std::optional<ChatMessage> hoverTarget(AppState &state, const MessageRow &row) const;
    virtual QWidget *hoverButton(AppState &state, const ChatMessage &target, const QString &key, QWidget *parent) const;
};

} // namespace doz
