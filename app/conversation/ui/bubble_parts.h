#pragma once

// Parts a message bubble and its conversation borrow from other screens, set once at start
// (install…Parts). A part left unset leaves its messages as plain bubbles.

#include "search/fold.h"

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QPainter;
class QWidget;

namespace doz {

class AppState;
struct ChatMessage;

// A live card painted under a bot message. It keeps its own state and says when it changed.
class BubbleCard {
public:
    virtual ~BubbleCard();
    // Whether the card applies now (else the bubble shows alone).
    virtual bool shows() const = 0;
    // Lays the card out for a width; answers its size.
    virtual QSize layout(int maxWidth) = 0;
    virtual void paint(QPainter &painter, QPoint at) = 0;
    // The part of the card a tap on opens what the card stands for, in the card's coordinates.
    virtual QRect openRect() const = 0;
    // A stamp of what the card shows: a change lays the row out again.
    virtual QString stamp() const = 0;
    // Called when what the card shows changed.
    std::function<void()> onChanged;
};

struct BubbleParts {
    // The live plan card of a bot message naming a plan.
    std::function<std::unique_ptr<BubbleCard>(AppState &state, qint64 chatId, const QString &planId)> planCard;
    // The view of one voice or audio message ("voice-<chat>-<id>"), at most `width` wide.
    std::function<QWidget *(AppState &state, const ChatMessage &message, bool mine, int width, QWidget *parent)> voice;
    // The message behind such a view was built again (a transcript arrived, it was heard, …).
    std::function<void(QWidget *view, const ChatMessage &message)> voiceChanged;
    // The in-chat find's words to light in such a view (none: nothing lit).
    std::function<void(QWidget *view, const std::optional<FindHighlight> &highlight)> voiceLit;

    // Reading aloud. The message of a bubble to read (none: the bubble offers no reading).
    std::function<std::optional<ChatMessage>(AppState &state, const QList<ChatMessage> &messages)> speakTarget;
    // The footer row's read-aloud button ("speaker-<chat>-<id>"): always for a voice reply, else
    // only while the message's reading is active.
    std::function<QWidget *(AppState &state, const ChatMessage &message, bool always, QWidget *parent)> speakerSlot;
    // The bubble with the place beside it where the read-aloud button shows while the pointer is
    // over it; enabled only on the last piece of a long message that is no voice reply.
    std::function<QWidget *(AppState &state, std::optional<ChatMessage> message, QWidget *bubble, bool enabled,
                            QWidget *parent)>
        speakHover;
    // A read-aloud button of the given height, its face centred (the hover frame's), keyed.
    std::function<QWidget *(AppState &state, const ChatMessage &message, int height, const QString &key,
                            QWidget *parent)>
        speakerButton;
    // The menu's "Đọc to": starts the reading.
    std::function<void(AppState &state, const ChatMessage &message)> speak;
    // Asked before the menu's reading starts: true (with "Đang ghi âm" shown) while a recording runs.
    std::function<bool(QWidget *context, AppState &state)> refusedWhileRecording;
};

BubbleParts &bubbleParts();

} // namespace doz
