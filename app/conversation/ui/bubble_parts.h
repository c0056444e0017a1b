#pragma once

// The views and answers a message bubble borrows from features that own them: the quote, pictures,
// videos, voice, call and room lines, plan cards, link albums, the small marks of the meta row, the
// hover buttons, and the state each of them keeps (outgoing files, the voice outbox, share links,
// read-aloud, seen-by lists, downloads). Each feature fills its entries once at start-up; an entry
// left empty switches its part off in every bubble, so a bubble never shows a half-made view.

#include "api/api_reply.h"
#include "files/incoming_file.h"
#include "files/picture_cache.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "models/room_block.h"
#include "search/ui/highlight_span.h"

#include <QColor>
#include <QList>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QWidget;

namespace doz {

// What a reply quote is drawn from.
struct QuoteView {
    ReplyRef reply;
    QString name;                 // the author label
    std::optional<QColor> accent; // none: the quote's own colour
    std::optional<QUrl> thumb;
    HeaderList headers;
    std::optional<PictureProvider> picture; // the thumbnail with the client that fetches it
    std::function<void()> onTap;            // null: not tappable
    int width = 0;
};

// What the voice view of one message is drawn from.
struct VoiceView {
    ChatMessage message;
    bool own = false;
    int width = 0;
    QWidget *metaRow = nullptr; // given to the view, which owns it from then on; null: none
    std::function<void(QWidget *context, QPoint globalPosition)> menu;
    std::optional<FindHighlight> highlight;
};

// The voice outbox's entry of a pending voice message.
struct VoiceOutbox {
    bool sending = false;
    bool retryActive = false;
    bool canDiscard = false;
};

// Whether the account may share links to its files.
struct ShareState {
    bool enabled = false;
    bool banned = false;
};

// What the delivery ticks of an own row show.
struct TicksView {
    bool read = false;
    bool saved = false;
    bool person = false;
    bool groupRead = false;
    int size = 15;
};

struct BubbleParts {
    // ---- Views; each answers a new widget (owned by the caller) ----
    std::function<QWidget *(const QuoteView &)> replyQuote;
    std::function<QWidget *(const SavedFrom &, std::function<void()> onTap)> savedFromLine;
    // One picture, or an album for two or more, already behind the stranger gate.
    std::function<QWidget *(const QList<ChatFile> &files, int width)> pictures;
    std::function<QWidget *(const ChatFile &file, int width, const QString &sizeLabel)> video;
    // The stranger gate around a view of files (a video); child makes the view once they may show.
    std::function<QWidget *(const QList<ChatFile> &files, int width, std::function<QWidget *()> child)> strangerGate;
    std::function<QWidget *(const VoiceView &)> voice;
    std::function<QWidget *(const ChatMessage &, std::function<void()> callBack, QColor colour)> callLine;
    std::function<QWidget *(const QString &text, std::function<void()> join)> roomLine;
    // Takes over body (the text part) when it is given one.
    std::function<QWidget *(const ChatMessage &, std::function<void()> onOpenPlan, QWidget *body)> planCard;
    std::function<QWidget *(const QStringList &links, int width)> linkAlbum;
    std::function<QWidget *(bool remembered)> pinMark;
    std::function<QWidget *(const TicksView &)> sentTicks;
    std::function<QWidget *(const ChatMessage &, bool voiceReply)> speakerSlot;
    std::function<QWidget *(std::function<void()> onTap, QColor colour)> shareMark;
    // The download mark of a file row, following every download of the file.
    std::function<QWidget *(const ChatFile &file, QColor colour)> downloadRing;
    // Hover buttons beside the framed bubble; the bubble owns what they add to it.
    std::function<void(QWidget *bubble, bool mine, std::function<void()> onReply)> replyHover;
    std::function<void(QWidget *bubble, const ChatMessage &target)> speakHover;

    // ---- Answers ----
    std::function<QStringList(const QString &text)> imageLinks;
    std::function<std::optional<double>(const ChatMessage &)> fileSendProgress;
    std::function<IncomingFileRef(const ChatMessage &)> waitingFile;
    std::function<std::optional<VoiceOutbox>(const ChatMessage &)> voiceOutbox;
    std::function<std::optional<ChatMessage>(const QList<ChatMessage> &)> speakTarget;
    std::function<std::optional<ChatMessage>(const QList<ChatMessage> &)> sharedMessage;
    std::function<ShareState()> shares;
    std::function<bool(qint64 chatId)> canShowSeenBy;
    // Set while group rooms are possible (the room-call controller).
    std::function<std::optional<RoomBlock>(qint64 chatId)> roomOfChat;
    std::function<void(qint64 chatId)> startOrJoin;
    // Set while calls are possible (the call controller).
    std::function<void(QWidget *context, const BotInfo &partner)> placeCall;

    // ---- Actions ----
    // Runs "download", "download-all", "share" and "share-album"; true when it took the value.
    std::function<QCoro::Task<bool>(QWidget *context, QList<ChatMessage> messages, QString value)> handleDownloadChoice;
    std::function<QCoro::Task<>(QWidget *context, qint64 chatId, qint64 messageId)> showSeenBy;
    std::function<void(QWidget *context, const QList<ChatMessage> &, bool existingOnly)> showMessageShare;
    std::function<void(QWidget *context, const ChatFile &)> openFile;
    // Shows the recording notice and answers true while a recording runs.
    std::function<bool(QWidget *context)> refusedWhileRecording;
    std::function<void(const ChatMessage &)> speak;
    std::function<void(const QString &editKey)> openTranscriptEditor;
    // Removes a pending voice message; answers the undo, or null when it could not be discarded.
    std::function<std::function<void()>(const ChatMessage &)> discardVoice;
};

// The process-wide entries every bubble reads at build time.
BubbleParts &bubbleParts();

} // namespace doz
