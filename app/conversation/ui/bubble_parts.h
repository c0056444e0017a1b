#pragma once

// The now-playing bar a conversation borrows from the voice screens, set once at start. Left unset,
// the conversation shows no such bar.

#include <QtGlobal>

#include <functional>

class QWidget;

namespace doz {

class AppState;

struct BubbleParts {
    // The now-playing bar atop the conversation; open asks for a played message of a chat.
    std::function<QWidget *(AppState &state, std::function<void(qint64 chatId, qint64 messageId)> open)> nowPlayingBar;
};

BubbleParts &bubbleParts();

} // namespace doz
