#pragma once

// The message rows as painted elements: one MessageElement per row on screen, made when the list
// builds the row, laid out once per width and dropped with the row. No row owns a widget, so a
// chat of any length costs the list only the rows it shows. A tap on a row reaches whoever
// listens to tapped() with what lay under the pointer, and a left tap does what the part offers:
// a quote jumps, a mention or command goes to the screen, a link, picture or file opens, a bot
// button is pressed; while the screen selects, a tap anywhere on the row selects it instead.
//
// The code lives in message_row_elements.cpp; what the chat screen's rows add around the
// elements (start rows, the writer's avatar, the "needs update" hint, the selection column, the
// shrinking parts of vanishing messages, the typing row) lives in message_row_screen.cpp.

#include "messages/ui/bubble_menu.h"
#include "messages/ui/message_row_actions.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_media.h"
#include "messages/ui/message_row_painter.h"
#include "messages/ui/typing.h"
#include "messages/ui/message_row_text.h"
#include "messages/ui/row_part.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>
#include <utility>

namespace doz {

class AppState;
class ChoicePanel;

class ElementRowPainter : public QObject,
                          public MessageRowPainter,
                          public RowElementHost,
                          private RowTextSelector::Finder {
    Q_OBJECT
public:
    // viewport: where the list paints; the rows' pictures load and repaint it while it lives (none:
    // pictures stay placeholders).
    ElementRowPainter(AppState &state, qint64 chatId, QWidget *viewport = nullptr, QObject *parent = nullptr);
    ~ElementRowPainter() override;
    // What the screen offers the rows' taps (none: taps are only reported).
    void setActions(std::shared_ptr<RowActions> actions) { _actions = std::move(actions); }
    // What other features add to the rows, asked in order (message_row_parts.cpp).
    void setRowParts(QList<const RowPart *> parts) { _rowParts = std::move(parts); }
    const QList<const RowPart *> &rowParts() const { return _rowParts; }

    void rowsChanged(const QList<MessageRow> &rows, const RowLookups &lookups) override;
    void released(const QString &key) override;
    QString measureStamp(const MessageRow &row) const override;
    int heightOf(const MessageRow &row, int width) const override;
    void paint(QPainter &painter, const QRect &rect, const MessageRow &row, const RowPaint &paint) const override;
    bool tap(const MessageRow &row, QPoint point, Qt::MouseButton button) override;
    // A held press on a row's bubble opens its menu (not while the screen selects).
    bool hold(const MessageRow &row, QPoint point) override;

    // The element of a row the list holds; null when the row is not built.
    const MessageElement *elementOf(const QString &key) const;
    int elementCount() const { return int(_elements.size()); }
    // The menu of a row the list holds (what a right click or long press offers); empty when the
    // row is not built.
    QList<BubbleMenuEntry> menuOf(const QString &key) const;
    // Runs the menu entry value (from menuOf) on the row with this key.
    QCoro::Task<> choose(QString key, QString value);
    // The selection over a row's text while the user selects; null otherwise.
    RowTextSelection *textSelection() const;
    // What a row derives from the chat besides its messages.
    ElementFacts factsOf(const MessageRow &row) const;
    // The rows' media: downloads, held pictures, the video player over a row.
    RowMedia &media() const { return *_media; }
    // The answer cards of a bot message ("choice-" and its id) while its row is built; null otherwise.
    ChoicePanel *choicePanelOf(const QString &key) const;
    // The element a part added to a built row at slot for the message; null otherwise.
    RowElement *rowElementOf(RowPart::Slot slot, qint64 messageId) const;
    // The line a part draws in place of the row's bubble; null when the row is an ordinary one.
    RowElement *lineOf(const MessageRow &row) const;

    // Where the elements live (message_row_parts.cpp).
    void elementChanged(const RowElement &element, const QRect &dirty, bool reshaped) override;
    QWidget *viewport() const override { return _viewport.data(); }

    // ---- The screen's parts of the rows (message_row_screen.cpp) ----
    static constexpr int kSelectionColumn = 34;
    static constexpr int kSelectionWashOut = 12;
    static constexpr int kSelectMark = 22;
    int typingHeight() const override;
    QString typingStamp() const override;
    void paintTyping(QPainter &painter, const QRect &rect, const RowPaint &paint) const override;
    // The typing bubble while the list shows its row; null otherwise.
    TypingBubble *typingBubble() const { return _typing; }
    // How the row shows while the screen selects; none otherwise (and for start rows).
    std::optional<RowActions::SelectionLook> selectionOf(const MessageRow &row) const;
    // Whether the row shows the "needs update" hint under it.
    bool showsHint(const MessageRow &row) const;
    // The element of a message that vanishes while the rest of its row stays; null when none.
    const MessageElement *vanishingElementOf(const QString &rowKey, qint64 id) const;

signals:
    // A row was tapped: what lay under the pointer, with the mouse button.
    void tapped(const QString &rowKey, const doz::RowHit &hit, Qt::MouseButton button);

protected:
    // Follows the pointer over the viewport for the albums (message_row_album.cpp).
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The pointer moved to a point of the viewport (none: it left the viewport or a button is held).
    void _pointerAt(std::optional<QPoint> point);
    MessageElement &_element(const MessageRow &row) const;
    void _load(MessageElement &element, const QString &key, qreal ratio) const;
    // Whether the screen selects and took the tap on the row.
    bool _selectTap(const MessageRow &row);
    // Shows the row's menu at the pointer; a chosen entry runs through choose().
    void _openMenu(const QString &key);
    // Does what a left tap on the part offers.
    void _act(const MessageElement &element, const RowHit &hit);
    // The row's text under a point of the viewport, for a selection over it.
    std::optional<RowTextSelector::Found> textAt(QPoint point) const override;
    // Code blocks: a wheel turned sideways (or with Shift) over a code block whose lines run past
    // its view scrolls them, and so does a drag of its bar; true when the event was taken.
    bool _codeEvent(QEvent *event);
    // The row painted under a point of the viewport and the point in it; none when no row is there.
    std::optional<std::pair<QString, QPoint>> _paintedRowAt(QPoint point) const;
    void _scrollCode(const QString &key, int block, int scroll);
    // A copy mark reads "Đã chép" for two seconds after each press; the first reset ends it.
    void _copyCode(const QString &key, int block, const QString &code);
    // Puts what the painter keeps of a row's code blocks on a new element of it.
    void _restoreCode(MessageElement &element, const QString &key) const;
    // Answer cards (message_row_text.cpp): the panel of a built row's last message, kept across
    // rebuilds of the row; its change redraws the row and lays it out again when its shape changed.
    void _placeChoices(MessageElement &element, const MessageRow &row, const ElementFacts &facts) const;
    // Forgets the answer cards of an element that is gone.
    void _dropChoicePanel(const MessageElement &element);
    void _choiceChanged(const QString &rowKey);
    // The elements the parts add to a built row (message_row_parts.cpp), kept across rebuilds of the
    // row like the answer cards; a new build (fresh) hands them the row's messages again.
    void _placeParts(MessageElement &element, const MessageRow &row, bool fresh) const;
    QString _partsStamp(const MessageRow &row) const;
    // The row is painted at box (viewport coordinates): its elements follow.
    void _placedParts(const MessageElement &element, const QRect &box, bool selecting) const;
    // The elements of a row that went.
    void _dropParts(const QString &rowKey);
    // A line row: its line painted at rect, what lies under a point of it, a tap on it.
    void _paintLine(QPainter &painter, const QRect &rect, RowElement &line, const QString &rowKey,
                    const RowPaint &paint) const;
    std::optional<RowHit> _lineHit(const MessageRow &row, RowElement &line, QPoint inRow) const;
    bool _tapLine(const MessageRow &row, RowElement &line, QPoint inRow, Qt::MouseButton button);
    // A press, drag or release over an element, or a tooltip asked of it; true when it took it.
    bool _pointerOnParts(QEvent *event);
    // Whether a point of the row lies on an element's own part (its hold is no menu).
    bool _onPart(const MessageElement &element, QPoint inRow) const;
    // Turns a card's index into a pick: staged in the composer, else pressed.
    void _pickChoice(const QString &rowKey, int index);
    // Opens the explanation of the percentages beside a row's source line.
    void _explainChoices(const QString &rowKey);
    void _hoverChoices(const MessageElement *element, QPoint inRow);
    // Loads the thumbnail of a row's quote (message_row_text.cpp).
    void _loadQuoteThumb(MessageElement &element, const QString &key, qreal ratio) const;
    // Where rows were last painted in the viewport, by key.
    mutable QHash<QString, QRect> _paintedAt;
    // What the rows' code blocks keep across new elements, by row key and block: the scroll, and
    // whether "Đã chép" shows.
    QHash<std::pair<QString, int>, int> _codeScrolls;
    QSet<std::pair<QString, int>> _codeCopied;
    struct CodeDrag {
        QString key;
        int block = 0;
        int fromX = 0;
        int fromScroll = 0;
    };
    std::optional<CodeDrag> _codeDrag;

    // ---- The screen's parts of the rows (message_row_screen.cpp) ----
    // What a row shows around its element, once per measure or paint.
    struct Around {
        bool start = false;
        RowElement *line = nullptr; // a part's line in place of the bubble
        bool hint = false;
        int inset = 0; // the selection column
        std::optional<RowActions::SelectionLook> selection;
        QList<std::pair<qint64, double>> vanishing; // messages that shrink away below the others
    };
    Around _aroundOf(const MessageRow &row) const;
    // The row without its vanishing messages (the row itself when none vanish).
    static MessageRow _staying(const MessageRow &row, const Around &around);
    MessageElement &_vanishingElement(const MessageRow &row, qint64 id) const;
    int _startHeight(const MessageRow &row, int width) const;
    void _paintStart(QPainter &painter, const QRect &rect, const MessageRow &row, const RowPaint &paint) const;
    int _rowHeight(const MessageRow &row, int width) const;
    void _paintRow(QPainter &painter, const QRect &rect, const MessageRow &row, const RowPaint &paint) const;
    void _paintSelection(QPainter &painter, const QRect &rect, const RowActions::SelectionLook &look,
                         const DozPalette &palette) const;
    void _noteRows();
    TypingBubble::Inputs _typingInputs() const;
    QWidget *_typingRow() const;

    AppState &_state;
    const qint64 _chatId;
    QPointer<QWidget> _viewport;
    std::shared_ptr<RowActions> _actions;
    QList<MessageRow> _rows;
    const RowLookups *_lookups = nullptr;
    bool _group = false;
    qint64 _peerRead = 0;
    // Text side: the newest own sent message, and the selection over a row's text.
    qint64 _lastOwnId = 0;
    RowTextChat _textChat;
    RowTextSelector *_selector = nullptr;
    // Elements by row key, made on first use; an element whose row or facts changed is made again.
    mutable QHash<QString, std::shared_ptr<MessageElement>> _elements;
    mutable QHash<QString, std::shared_ptr<ChoicePanel>> _choicePanels; // by "choice-" and the message id
    QList<const RowPart *> _rowParts;
    struct KeptElement {
        std::shared_ptr<RowElement> element;
        QString rowKey;
        QRect placed; // on the viewport, as last painted
    };
    // By slot, part and message id: "<slot>:<part>:<id>".
    mutable QHash<QString, KeptElement> _kept;
    // The lines of one-message rows by row key, with what of the message they were asked for; a
    // row the parts drew no line for keeps a null one until the next build of the rows.
    struct LineElement {
        qint64 id = 0;
        QString text;
        std::optional<QString> room;
        std::shared_ptr<RowElement> element;
        QRect placed; // on the viewport, as last painted
    };
    mutable QHash<QString, LineElement> _lines;
    struct Grab {
        std::weak_ptr<RowElement> element;
        QPoint origin; // the element's top left on the viewport
    };
    std::optional<Grab> _grab;
    ChoicePanel *_hoveredChoices = nullptr;
    bool _lineHovered = false; // the pointer is over a line row (its cursor is the line's)
    // Elements of rows the list let go of in this frame: a list that is placed around a new row
    // drops every row and builds most of them again at once, and those keep their drawn pictures.
    // They go once the frame is over.
    mutable QHash<QString, std::shared_ptr<MessageElement>> _letGo;
    bool _letGoQueued = false;
    // ---- The screen's parts of the rows ----
    bool _needsUpdate = false;
    // Start rows drawn once per look: row key -> (what it was drawn with, the picture).
    mutable QHash<QString, std::pair<size_t, QImage>> _starts;
    // Vanishing messages' own elements by row key and message id.
    mutable QHash<std::pair<QString, qint64>, std::shared_ptr<MessageElement>> _vanishingParts;
    mutable QPointer<QWidget> _typingHost;
    mutable QPointer<TypingBubble> _typing;
    RowMedia *_media; // a child of the painter
};

} // namespace doz
