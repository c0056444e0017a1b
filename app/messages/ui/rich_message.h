#pragma once

// The text of one message (or one segment of a long one) as it reads in a bubble: fenced code
// blocks with a copy button, headings, inline code, bold, links and, when the conversation gives
// MessageTokens, tappable @mentions and /commands. Links that may not be what they seem ask
// before opening. Right-clicks on plain text open the message's menu, on a link or token their own.
//
// Each paragraph is built as a tree of inline spans, lit by the find bar, and written into a
// QTextDocument. A link or token run carries its span key ("<n> <text>", n counting earlier spans
// of the same text) as its anchor; taps are looked up by that key, so a span keeps its tap
// handler across rebuilds and a press in progress keeps its span even when its number changed.

#include "search/fold.h"
#include "search/ui/highlight_span.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QRegularExpression;
class QTextDocument;
class QVBoxLayout;

namespace doz {

class RichMessage;

// What makes mentions and commands tappable; built by the conversation for each row.
struct MessageTokens {
    // Opens the chat of a user or bot, given the name without "@".
    std::function<void(const QString &name)> openMention;
    // The text to send for a command (name without "/", bot name or none); none leaves it plain.
    std::function<std::optional<QString>(const QString &command, const std::optional<QString> &bot)> commandFor;
    // Sends a text into the open chat as the user's message.
    std::function<void(const QString &text)> send;
};

// The inline pattern in force: with tokens, marks and @mentions and /commands; without, marks only.
const QRegularExpression &messageMarks(bool tokens);

// The address with every hidden, direction-changing or right-to-left character percent-encoded
// (its UTF-8 bytes); everything else, "%" included, unchanged.
QString shownAddress(const QString &address);
// A link's label or address without the scheme and one trailing "/": a label that is its own
// address has the address's bare form.
QString linkBareForm(const QString &text);
// Whether the text holds a mark that turns the direction of what follows: a link in such a text may
// not read the way it goes, so opening any of its links asks first.
bool changesDirection(const QString &text);

// Asks "Mở liên kết này?" with the address as shown (and why it may not be what it seems), then
// opens the real address when the user agrees. directed: the text around the link changes direction.
QCoro::Task<> openLinkAsked(QPointer<QWidget> context, QString address, bool directed = false);

// The link menu at a screen position: "Sao chép liên kết" and "Mở liên kết".
void showLinkMenu(QWidget *context, QPoint globalPosition, const QString &address, std::function<void()> open);

// The id of the last press that a link or token of any message took.
quint64 lastSpanPointer();

// The monospace family of code: the shipped DejaVu Sans Mono, loaded on first use.
QString codeFontFamily();

// One tap handler of a link or token run, kept across rebuilds under its span key.
struct SpanTap {
    std::function<void()> onTap;
    std::function<void(QPoint globalPosition)> onSecondaryTap;
    // The press it is tracking, if any.
    std::optional<quint64> pointer;
    QPoint pressAt;
    Qt::MouseButton button = Qt::NoButton;
    bool disposed = false;
    void dispose();
};
using SpanTapRef = std::shared_ptr<SpanTap>;

// One paragraph: the paragraph's document painted as read-only text that the mouse can select.
class RichParagraph : public QWidget {
    Q_OBJECT
public:
    explicit RichParagraph(RichMessage *owner);

    void setContent(std::unique_ptr<QTextDocument> document, bool directed);
    QTextDocument *document() const { return _document; }
    bool directed() const { return _directed; }
    // Plain runs drawn non-selectable with no menu and no taps (the conversation's selection mode).
    void setPlain(bool plain);
    bool plain() const { return _plain; }
    // Whether the message menu listens to right-clicks here.
    void setMenu(std::function<void(QWidget *, QPoint)> menu);

    // The span key of the run at a point of the widget, or empty.
    QString spanAt(QPoint position) const;
    // The document position at a point, and the rectangle of the character at a position.
    int positionAt(QPoint position) const;
    QRect characterRect(int position) const;
    // The selected text and its range (anchor, cursor).
    QString selectedText() const;
    bool hasSelection() const { return _anchor != _cursor; }
    void selectAll();
    void clearSelection();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    qreal textWidth(int width) const;
    void layOut(int width) const;

    RichMessage *_owner;
    QTextDocument *_document = nullptr; // a child of this widget
    mutable int _natural = -1;          // the width of the longest line, once measured
    bool _directed = false;
    bool _plain = false;
    int _anchor = 0;
    int _cursor = 0;
    bool _dragging = false;
    std::function<void(QWidget *, QPoint)> _menu;
    class SecondaryTapListener *_listener = nullptr;
    std::weak_ptr<SpanTap> _pressed;
};

class RichMessage : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        QString text;
        QColor color;
        QColor linkColor;
        std::optional<QColor> tokenColor;
        // Opens the message's menu at a screen position.
        std::function<void(QWidget *context, QPoint globalPosition)> menu;
        std::optional<MessageTokens> tokens;
        std::optional<FindHighlight> highlight;
        // The conversation's selection mode; none: the text never follows one.
        std::optional<bool> selecting;
    };

    explicit RichMessage(Inputs inputs, QWidget *parent = nullptr);
    ~RichMessage() override;

    // New inputs: the blocks are built again; widgets of the same kind at the same place stay.
    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return _inputs; }
    // Follows the selection mode without building anew.
    void setSelecting(bool selecting);

    // The blocks in order: RichParagraph or a code block (object name "code-block").
    QList<QWidget *> blocks() const;
    // The tap handler now on screen under a span key, or null.
    SpanTapRef tapFor(const QString &key) const { return _current.value(key); }
    QColor tokenColor() const { return _inputs.tokenColor.value_or(_inputs.linkColor); }

    // Opens an address, asking first when it (or its paragraph) may not be what it seems.
    void openAddress(const QString &address, bool ask, bool directed);

private:
    struct Block {
        bool code = false;
        QString text; // paragraph text, or the code
        QString label;
    };
    void rebuild();
    QList<Block> _blocks(const QString &text) const;
    QList<SpanRef> _paragraph(const QString &text, bool &directed);
    QList<SpanRef> _lines(const QString &text, const QTextCharFormat &base);
    QList<SpanRef> _inline(const QString &text, const QTextCharFormat &style);
    SpanRef _link(const QString &key, const QString &address, const QList<std::pair<QString, bool>> &pieces, bool ask,
                  const QTextCharFormat &style);
    SpanRef _token(const QString &text, std::function<void()> action, bool mention, const QTextCharFormat &style);
    QList<SpanRef> _isolated(SpanRef run, const QTextCharFormat &style) const;
    SpanTapRef _tap(const QString &text, QString &key);
    void _tokenMenu(QPoint globalPosition, const QString &text, bool mention, std::function<void()> action);
    void _copy(const QString &text);
    std::unique_ptr<QTextDocument> document(const QList<SpanRef> &spans, const QTextCharFormat &base) const;

    Inputs _inputs;
    QVBoxLayout *_layout;
    QList<QWidget *> _blockWidgets;
    QHash<QString, SpanTapRef> _current;
    QHash<QString, SpanTapRef> _next;
    QHash<QString, int> _occurrences;
    QHash<QString, QString> _inGesture;
    int _budget = 0;
    bool _directed = false;
    std::shared_ptr<const MessageTokens> _tokens;
    QTextCharFormat _codeFormat;
};

} // namespace doz
