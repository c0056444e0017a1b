#pragma once

// What the rows of a conversation do for a tapped @mention (the chat itself: nothing; a known
// chat: open it; else look the name up as a bot, then as a group) and for the remember toggle of
// a pinned message. The look-ups and the pin dialog belong to other parts of the app; they come
// in as seams and fail the way those parts fail (an ApiException with the server's status).

#include "models/chat_message.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;

class RowMentions {
public:
    struct Seams {
        // The bot, person or account with that username: its chat id.
        std::function<QCoro::Task<qint64>(QString username)> findBot;
        // The public group with that username, previewed and joined to the known chats: its chat id,
        // or none when the preview yields no chat.
        std::function<QCoro::Task<std::optional<qint64>>(QString username)> findGroup;
        // Pins the message anew with the remember flag.
        std::function<QCoro::Task<>(qint64 messageId, bool remember)> pinMessage;
        // The pin dialog in its editing form for the message; its remember action calls the given
        // function with the chosen value. True when the user confirmed.
        std::function<QCoro::Task<bool>(ChatMessage message, QString chatName, QString author,
                                        std::function<QCoro::Task<>(bool)> remember)>
            pinDialog;
    };

    // screen: where toasts show and whose lifetime the look-ups follow; openChat: the screen's
    // way of opening another chat.
    RowMentions(AppState &state, qint64 chatId, QWidget *screen, std::function<void(qint64)> openChat,
                Seams seams = {});

    void _openMention(const QString &username);
    QCoro::Task<> _lookUp(QString username);
    QCoro::Task<> _remember(ChatMessage message, bool on);
    bool mentionLookup() const { return _mentionLookup; }
    Seams &seams() { return _seams; }

private:
    QCoro::Task<> _runLookUp(QString username);

    AppState &_state;
    const qint64 _chatId;
    QPointer<QWidget> _screen;
    std::function<void(qint64)> _openChat;
    Seams _seams;
    bool _mentionLookup = false;
    std::shared_ptr<int> _life = std::make_shared<int>(0);
};

} // namespace doz
