#pragma once

// The text side of painted message rows: the sender's colour, the corners where the pieces of a
// long text meet, the quote, the Saved-from line, the meta line (reaction, pin, time, edit mark,
// ticks, the pending clock and the error mark), the row after a failed send ("Gửi lại", "Xoá"),
// the bot's buttons under a row, and the text selection that stands over a row's text only while
// the user selects in it. MessageElement lays these out and MessageElement's painter draws them;
// nothing here owns a widget except the selection.
//
// The code lives in message_row_text.cpp.

// Qt first: moc reads this header.
#include <QWidget>

#include "appearance/doz_palette.h"
#include "messages/ui/joined_bubble.h"
#include "messages/ui/message_row_painter.h"
#include "messages/ui/rich_text.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "search/fold.h"

#include <QColor>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTextLayout>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QPainter;

namespace doz {

class AppState;

// The colour of a sender's name: the same name has the same colour in every chat.
QColor rowNameColour(const QString &name, Brightness brightness);
// The corner radii of a row: 16 outside, 0 where the pieces of a long text meet, 4 at the writer's
// bottom corner.
CornerRadii rowCorners(bool own, bool firstPiece, bool lastPiece);

// ---- The pieces of a long text ----

// The piece of a shown text one row of a long message draws: a piece that starts or ends inside a
// fenced code block gets the fence lines that make it a whole block; join: a paragraph gap goes
// above it (the previous piece ended with a blank line and no fence was added).
struct RowPiece {
    bool join = false;
    QString piece;
    bool operator==(const RowPiece &) const = default;
};
RowPiece rowPiece(const ChatMessage &message, int segment, int segmentCount, const QString &shown);

// ---- Marks in the text ----

// The formats of the marks: bold weight, the code font (inline on a faint panel, given a palette),
// larger bold headings.
QList<QTextLayout::FormatRange> rowMarkFormats(const QList<RichMark> &marks, const DozPalette *palette = nullptr);

// Whether a row made for was shows the same as one made for now: a piece of a long message
// leaves out what only the last piece shows (reaction, edit mark, buttons), and no row shows the
// edit date.
bool rowShowsSame(const MessageRow &was, const MessageRow &now);

// The formats of the find bar's words: bold, and with a palette its lit look.
QList<QTextLayout::FormatRange> rowLitFormats(const HighlightRanges &lit, bool current,
                                              const DozPalette *palette = nullptr);

// ---- The quote ----

struct RowQuote {
    QString name;      // empty: no name line
    QString text;      // the quoted message as the quote reads it
    bool gone = false; // deleted or hidden: muted and italic when deleted
    bool deleted = false;
    std::optional<QColor> accent; // the writer's colour in groups; none: the palette's teal
    bool thumb = false;           // the quoted message has a picture: a 32 px thumbnail on the right
};
inline constexpr int kRowQuoteThumb = 32;
// The quote's height and natural width.
int rowQuoteHeight();
int rowQuoteWidth(const RowQuote &quote);
// Paints the quote into box; thumb is the quoted picture once it arrived (null: its frame).
void paintRowQuote(QPainter &painter, const QRect &box, const RowQuote &quote, const QImage &thumb,
                   const DozPalette &palette);

// ---- The forwarded line: the arrow and "Chuyển tiếp từ …" ----

QSize rowForwardSize(const QString &text);
void paintRowForward(QPainter &painter, const QRect &box, const QString &text, const QColor &colour);
// The via line above the first piece of a long message.
QSize rowViaSize(const QString &via);

// ---- The Saved-from line ----

int rowSavedFromHeight();
int rowSavedFromWidth(const SavedFrom &from);
void paintRowSavedFrom(QPainter &painter, const QRect &box, const SavedFrom &from, const DozPalette &palette);

// ---- The meta line ----

struct RowMeta {
    QString text;     // "qua …", "đã sửa" and the time, joined by " · "
    QString reaction; // empty: none
    bool pinned = false;
    bool remembered = false;  // the bot remembers the pin
    bool pending = false;     // the clock in place of the time
    bool failed = false;      // the error mark in place of the time
    std::optional<int> share; // the percentage of a file on its way
    bool ticks = false;       // an own row that was sent
    bool read = false;
    bool saved = false;     // the Saved chat
    bool person = false;    // a person chat
    bool groupSeen = false; // a group whose members' reads are shown
    bool linked = false;    // the share-link mark: a file of the row has a running link
    bool operator==(const RowMeta &) const = default;
};
int rowMetaWidth(const RowMeta &meta);
int rowMetaHeight(const RowMeta &meta);
// Paints the line right-aligned in box.
void paintRowMeta(QPainter &painter, const QRect &box, const RowMeta &meta, bool mine, const DozPalette &palette);
// The link mark's box when the line painted in box shows it; empty otherwise.
QRect rowMetaLinkRect(const QRect &box, const RowMeta &meta);
// What the line reads: "👍 pin remembered đã sửa · 09:15 ticks read person".
QString rowMetaLook(const RowMeta &meta);
// The ticks' colour: the accent once read (teal in person and group chats), else muted.
QColor rowTicksColour(const RowMeta &meta, const DozPalette &palette);

// ---- The row after a failed send ----

struct RowFailedBoxes {
    QRect problem;
    QRect retry;
    QRect discard;
};
int rowFailedHeight(const QString &problem, int width);
int rowFailedWidth(const QString &problem);
RowFailedBoxes rowFailedBoxes(const QRect &box, const QString &problem);
void paintRowFailed(QPainter &painter, const QRect &box, const QString &problem, const DozPalette &palette);

// ---- The bot's buttons ----

// The callback data that makes a button pick an option locally.
inline constexpr QLatin1StringView kRowChoicePrefix{"clpick:"};
bool rowButtonPicks(const ChatButton &button);
// Whether any button of the message picks an option locally.
bool rowHasChoices(const ChatMessage &message);
// The button lines shown under a message: none once the user answered after a choice, no empty
// lines.
QList<QList<ChatButton>> rowButtonLines(const ChatMessage &last, bool answeredAfter);
// Whether the last message's options show as cards: they can be drawn and, once later messages
// came after a message with option buttons, only when a pick is known.
bool rowChoiceCards(const ChatMessage &last, bool laterMessages, const std::optional<int> &replyPick);
// The button lines without the buttons that answer an option (the cards stand for them).
QList<QList<ChatButton>> rowButtonsBesideCards(const QList<QList<ChatButton>> &lines, const ChoiceInfo &choice);
// Only http and https addresses open from a button.
bool rowButtonLinkOpens(const QString &address);
// A button's natural width and height (the picked one is bold).
QSize rowButtonSize(const QString &text, bool picked);
inline constexpr int kRowButtonGap = 6;
inline constexpr int kRowButtonsMin = 220;
void paintRowButton(QPainter &painter, const QRect &box, const QString &text, bool picked, const DozPalette &palette);
// The button an answer card of the message runs: its button, or one made from the option; none
// once an option was picked.
std::optional<ChatButton> rowAnswerButton(const ChatMessage &last, int index);
// Presses a button of the message last (a bot's): a link button opens its address (asking first
// when it hides characters), any other is pressed on the bot after the user's consent; a refusal
// shows as a warning over context.
QCoro::Task<> pressRowButton(QPointer<QWidget> context, QPointer<AppState> state, ChatMessage last, ChatButton button);

// ---- What a row's text side derives from the chat ----

struct ElementFacts;
struct MessageRow;
class RowActions;
// What the rows' text side reads of their chat, once per build of the rows.
struct RowTextChat {
    qint64 id = 0;
    std::optional<BotInfo> partner; // the chat's other side, when known
    bool saved = false;             // the Saved chat
    bool groupSeen = false;         // a group whose members' reads are shown
};
RowTextChat rowTextChat(const AppState &state, qint64 chatId);
// Fills the facts of the meta line, the failed send, the quote and the bot's answers of a row.
// lastOwnId: the chat's newest own message that was sent (0: none).
void addRowTextFacts(ElementFacts &facts, AppState &state, const RowTextChat &chat, const MessageRow &row,
                     RowActions *actions, qint64 lastOwnId);
// What of those facts changes a row's height.
QString rowTextStamp(const ElementFacts &facts);

// ---- Text selection ----

// One line of a row's text: its wrapping width (code lines do not wrap), where it stands in the
// text's box and the band of the box it takes.
struct RowTextLine {
    qreal width = 0;
    QPointF position;
    qreal top = 0;
    qreal bottom = 0;
};
// A code block's panel as painted: its box, the view its lines show in, its header (the label, or
// "mã", and the copy mark, "Chép" or "Đã chép") and, when its code is wider than its view, the
// sideways bar at its scroll.
struct RowCodePanel {
    QRect panel;
    QRect view;    // where its lines show
    QString label; // empty: "mã"
    bool copied = false;
    int natural = 0; // the width of its longest line
    int scroll = 0;
};
// The row's text laid out as the row paints it.
struct RowTextShape {
    QString text;
    int width = 0;                           // the wrapping width
    QRect box;                               // the text's box in the row
    bool quiet = false;                      // a bot's notice: 13 px, lines of 1.35
    QList<QTextLayout::FormatRange> formats; // its marks
    QList<RowTextLine> lines;                // empty: every line wraps at width, one body line high
    QList<RowCodePanel> code;                // the code blocks' panels, in the box
};
inline constexpr qreal kRowTextLine = 15 * 1.42;
QFont rowTextFont(bool quiet = false);
// Lays text out in the rows' font and line height at width (or as lines says); answers the height.
int layRowText(QTextLayout &layout, int width, bool quiet = false, const QList<RowTextLine> &lines = {});
// Draws laid-out text: prose in text, the code of the views (in origin's coordinates) in code and
// cut to them.
void drawRowText(QPainter &painter, const QTextLayout &layout, QPointF origin, const QList<QRect> &codeViews,
                 const QColor &text, const QColor &code, const QList<QTextLayout::FormatRange> &selections = {});
// Paints a panel (coordinates of the painter).
void paintRowCodePanel(QPainter &painter, const RowCodePanel &panel, const DozPalette &palette);
// The copy mark's box in a panel (caption "Chép" or "Đã chép").
QRect rowCodeCopyRect(const QRect &panel, bool copied);
// The sideways bar's track under a view, and its thumb at a scroll.
QRect rowCodeBarRect(const QRect &view);
QRect rowCodeThumbRect(const RowCodePanel &panel);

// A selectable copy of one row's text standing over it while the user selects: the words under
// the drag (or the word under a double click) are highlighted and Ctrl+C copies them. It paints
// the bubble's fill under the same text, so the row looks as before.
class RowTextSelection : public QWidget {
    Q_OBJECT
public:
    RowTextSelection(const QString &rowKey, const RowTextShape &shape, QColor fill, QColor text, QWidget *parent);
    ~RowTextSelection() override;
    const QString &rowKey() const { return _key; }
    QString selectedText() const;
    // Selects from the anchor to the cursor (positions in the selection's coordinates).
    void selectBetween(QPoint anchor, QPoint cursor);
    void selectWordAt(QPoint point);
    void copy() const;

signals:
    // The selection ended: the widget is about to go.
    void ended();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    int _cursorAt(QPoint point) const;
    void _end();

    QString _key;
    QTextLayout _layout;
    QList<RowTextLine> _lines;
    QList<RowCodePanel> _code;
    QColor _fill;
    QColor _text;
    qreal _line = kRowTextLine;
    int _anchor = 0;
    int _cursor = 0;
    bool _dragging = false;
    bool _ending = false;
};

// Watches the list's viewport: a drag that starts on a row's text, or a double click on it, puts
// a RowTextSelection over that row; it goes when the selection ends or the row leaves.
class RowTextSelector : public QObject {
    Q_OBJECT
public:
    // shapeOf: the text of a row key and where the row was last painted in the viewport; none
    // when the point is not on a row's text.
    struct Found {
        QString key;
        RowTextShape shape; // box: in the viewport
        bool mine = false;
    };
    // Where the selector looks for the text under a point of the viewport.
    class Finder {
    public:
        virtual ~Finder() = default;
        virtual std::optional<Found> textAt(QPoint point) const = 0;
    };
    // finder outlives the selector.
    RowTextSelector(QWidget *viewport, const Finder *finder, QObject *parent = nullptr);
    ~RowTextSelector() override;

    // The selection while there is one.
    RowTextSelection *selection() const { return _selection; }
    // The row was painted at this box of the viewport: the selection over it follows.
    void painted(const QString &key, const QRect &rowBox, const QRect &textBox);
    // The row left the list.
    void released(const QString &key);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    RowTextSelection *_open(const Found &found);

    QPointer<QWidget> _viewport;
    const Finder *_finder;
    QPointer<RowTextSelection> _selection;
    std::optional<std::pair<Found, QPoint>> _press;
};

} // namespace doz
