#pragma once

// One row of a home chat list: who the chat is with, what happened last (typing, a live group
// call, a draft, the last message with its sender), when, the delivery ticks, the unread count and
// the pin, mute and stranger marks; a tap opens the chat and a secondary click opens its menu (pin,
// mute, read all, folders). Painted into the list (a VisibleListView row), never a widget of its own.
//
// Stable keys: the row is "chat-" + the username ("chat-" alone for Saved, "chat-#" + the id for
// any other chat without a username) or "chat-group-" + the group id; its parts ("unread-",
// "pinned-", "muted-", "draft-" + the same suffix, "stranger-label-" + the chat id) are found with
// partRect.

#include "home/ui/tile_seams.h"
#include "models/chat_summary.h"
#include "search/fold.h"
#include "widgets/visible_list.h"

#include <QColor>
#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QPair>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QFont;
class QPainter;
class QTextLayout;

namespace doz {

class AppState;
struct DozPalette;
class MenuController;
class MenuGuard;

// The tile menus of one list, one per (tag, chat id), made on first use and watched by the guard
// until the list goes.
class TileMenus : public QObject {
    Q_OBJECT
public:
    TileMenus(MenuGuard *guard, QWidget *anchor, QObject *parent = nullptr);
    ~TileMenus() override;
    MenuController *menuFor(const QString &tag, qint64 chatId);
    MenuController *find(const QString &tag, qint64 chatId) const;
    MenuGuard *guard() const;
    QWidget *anchor() const;

private:
    QPointer<MenuGuard> _guard;
    QPointer<QWidget> _anchor;
    QHash<QPair<QString, qint64>, MenuController *> _menus;
};

// What the list hands its tiles.
struct ChatTileContext {
    AppState *state = nullptr;
    MenuGuard *guard = nullptr;
    TileMenus *menus = nullptr;
    std::optional<qint64> wideChat; // the chat open in the wide pane
    bool queryEmpty = true;
    TileSource *source = &TileSource::quiet();
};

class ChatTile : public VisibleRow {
public:
    static constexpr int kHeight = 72;
    static constexpr int kAvatar = 44;

    ChatTile(const ChatTileContext *context, ChatSummary summary, QString tag, QStringList highlightWords = {});
    ~ChatTile() override;

    // The list rebuilt: a new summary (or the same) and the state read again.
    void setSummary(ChatSummary summary);
    const ChatSummary &summary() const { return _summary; }
    qint64 chatId() const { return _summary.chat.id; }
    QString key() const override; // the chat id, by which the list finds the row again
    // The stable key of the tile ("chat-alice", "chat-group-7", "chat-" for Saved).
    QString name() const;
    QString keySuffix() const;

    // What the tile shows now.
    struct Look {
        bool saved = false;
        qint64 unread = 0;
        bool pinned = false;
        QString muteMode;
        bool mutedNow = false;
        bool liveCall = false;
        bool typing = false;
        bool stranger = false;
        QString title;
        QString subtitle;       // without the draft prefix
        QString subtitlePrefix; // "Bản nháp: " for a draft, else ""
        QString subtitleKind;   // "typing", "call", "draft", "start", "mine", "sender", "preview"
        QString date;           // "" without a last message
        bool dateAccent = false;
        std::optional<TileTicks> ticks;
        bool badge = false;
        bool badgeMuted = false;
        bool pinMark = false;
        bool operator==(const Look &) const = default;
    };
    const Look &look() const { return _look; }
    // Where a part is drawn in row coordinates; empty when the part is not shown.
    QRectF partRect(const QString &key) const;
    QStringList parts() const { return _parts.keys(); }
    bool hasMenu() const { return !_look.saved; }
    MenuController *menu() const;
    // Opens the menu with its point in row coordinates (filled from the state now).
    void openMenu(QPoint at);
    // The tap's effect: closes an open menu only, else opens the chat.
    void tap();
    bool listensToTyping() const { return _typing.isListening(); }

    // The fill of the row of the chat open in the wide pane.
    static QColor selectionFill(const DozPalette &palette);
    void paint(QPainter &painter, int width) override;
    void release(QMouseEvent *event) override;
    void contextMenu(QContextMenuEvent *event) override;
    QString toolTipAt(QPoint point) const override;
    bool focusable() const override { return true; }
    void activate() override { tap(); }

protected:
    int layoutFor(int width) override;
    void activeChanged() override;

private:
    void gather();
    void subtitleFor();
    void fillMenu(MenuController *controller);
    void syncTyping();
    QColor accent() const;

    struct TextLine {
        std::shared_ptr<QTextLayout> layout;
        QPointF at;
        void set(const QString &text, const QFont &font, const QRectF &box, const HighlightRanges &lit = {},
                 const QColor &litBack = {});
        void draw(QPainter &painter, const QColor &colour) const;
    };

    const ChatTileContext *_context;
    ChatSummary _summary;
    QString _tag;
    QStringList _words;
    Look _look;
    QHash<QString, QRectF> _parts;
    QRectF _titleBox;
    QRectF _subtitleBox;
    QRectF _callBox;
    // laid out once per layout of the row
    TextLine _titleLine;
    TextLine _strangerLine;
    TextLine _prefixLine;
    TextLine _subtitleLine;
    TextLine _dateLine;
    QMetaObject::Connection _personTyping;
    TileTypingLabel _typing;
};

// Where a list of chat tiles reads its summaries, at every layout pass.
class ChatTileSource {
public:
    virtual ~ChatTileSource() = default;
    virtual int count() const = 0;
    virtual const ChatSummary &at(int index) const = 0;
    virtual std::optional<int> indexOf(qint64 chatId) const = 0;
};

// The rows of a list of chat tiles: rows keyed by chat id, so that a chat that moves keeps its tile.
std::unique_ptr<VisibleRowSource> chatTileRows(const ChatTileContext *context, std::unique_ptr<ChatTileSource> source,
                                               QString tag);

} // namespace doz
