#pragma once

// What a chat tile asks of parts that live elsewhere (typing and work state, live group rooms,
// voice labels, chat folders and the folder editor), gathered in one interface that the list
// implements over whatever serves each part, and the painted forms of the delivery ticks and the
// typing label that the tile draws inline.

#include "appearance/paced.h"

#include <QColor>
#include <QList>
#include <QRectF>
#include <QString>

#include <functional>
#include <optional>

class QPainter;

namespace doz {

struct BotInfo;
struct ChatMessage;

// One folder as the tile's menu lists it.
struct TileFolder {
    qint64 id = 0;
    QString title;
    QString emoji;       // "" shows the folder icon
    int chats = 0;       // how many chats the folder holds
    bool member = false; // the tile's chat is one of them
};

struct TileFolders {
    static constexpr int kMaxChats = 200;  // a folder holds at most this many chats
    static constexpr int kMaxFolders = 20; // an account has at most this many folders
};

// Each default is the quiet answer: nobody types, no live rooms, the plain voice label, no folders.
class TileSource {
public:
    virtual ~TileSource() = default;

    // Someone types (or a bot works) in the chat.
    virtual bool isTyping(qint64 chatId) const;
    // The typing kind ("typing", "recording", "uploading", ...) and whether the bot is working.
    virtual QString typingKind(qint64 chatId) const;
    virtual bool working(qint64 chatId) const;
    // A group whose room call is live.
    virtual bool liveCall(qint64 chatId) const;
    // The label of a voice or audio message; none for other messages.
    virtual std::optional<QString> voiceShort(const ChatMessage &message) const;

    // The account's folders in their order, each telling whether the chat is in it.
    virtual QList<TileFolder> folders(qint64 chatId) const;
    // Adds the chat to the folder (member true) or takes it out.
    virtual void setFolderMember(qint64 folderId, qint64 chatId, bool member);
    // Opens the folder editor for a new folder with the chat chosen.
    virtual void openFolderEditor(qint64 chatId);

    // A tap on a tile of the chat list, and on a search result (the query is not empty).
    virtual void open(const BotInfo &chat);
    virtual void openFound(const BotInfo &chat);

    // The source that gives every quiet answer.
    static TileSource &quiet();
};

// Delivery ticks of an own message, drawn inline: a double tick when read, else a single one.
struct TileTicks {
    bool read = false;
    bool saved = false;
    bool person = false;     // a person chat
    bool groupReads = false; // a group chat whose members' reads are known
    QString tooltip() const;
    bool operator==(const TileTicks &) const = default;
    static void paint(QPainter &painter, const QRectF &box, bool read, const QColor &colour);
};

// The one-line typing label with its three bouncing dots, drawn inline. The dots move on the
// shared typing loop while the label listens to it.
class TileTypingLabel {
public:
    static QString text(const QString &kind, bool working, bool person);
    // The shared loop of the dots and how many labels listen to it now.
    static PacedLoop &loop();
    static int listening();
    // Draws the text (and the dots for a non-person line) at the loop's phase into box.
    static void paint(QPainter &painter, const QRectF &box, const QString &text, bool dots, double pixelSize,
                      const QColor &colour);

    TileTypingLabel() = default;
    ~TileTypingLabel();
    TileTypingLabel(const TileTypingLabel &) = delete;
    TileTypingLabel &operator=(const TileTypingLabel &) = delete;
    // Starts or stops listening; onBeat runs at each beat that moves the dots.
    void listen(bool on, std::function<void()> onBeat);
    bool isListening() const { return _id != 0; }

private:
    PacedLoop::ListenerId _id = 0;
};

} // namespace doz
