#pragma once

// Parts a message bubble borrows from other screens, set once at start (install…Parts). A part
// left unset leaves its messages as plain bubbles.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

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
};

BubbleParts &bubbleParts();

} // namespace doz
