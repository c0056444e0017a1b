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
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;

class RowMentions {
public:
    // The look-ups and the pin dialog. The defaults have none of them: each fails.
    class Seams {
    public:
        virtual ~Seams();
        // The bot, person or account with that username: its chat id.
        virtual QCoro::Task<qint64> findBot(QString username);
        // The public group with that username, previewed and joined to the known chats: its chat id,
        // or none when the preview yields no chat.
        virtual QCoro::Task<std::optional<qint64>> findGroup(QString username);
        // Pins the message anew with the remember flag.
        virtual QCoro::Task<> pinMessage(qint64 messageId, bool remember);
        // The pin dialog in its editing form for the message; its remember action calls the given
        // function with the chosen value. True when the user confirmed.
        virtual QCoro::Task<bool> pinDialog(ChatMessage message, QString chatName, QString author,
                                            std::function<QCoro::Task<>(bool)> remember);
    };

    // screen: where toasts show and whose lifetime the look-ups follow; openChat: the screen's
    // way of opening another chat.
    RowMentions(AppState &state, qint64 chatId, QWidget *screen, std::function<void(qint64)> openChat,
                std::shared_ptr<Seams> seams = nullptr);

    void _openMention(const QString &username);
    QCoro::Task<> _lookUp(QString username);
    QCoro::Task<> _remember(ChatMessage message, bool on);
    bool mentionLookup() const { return _mentionLookup; }
    Seams &seams() { return *_seams; }

private:
    QCoro::Task<> _runLookUp(QString username);

    AppState &_state;
    const qint64 _chatId;
    QPointer<QWidget> _screen;
    std::function<void(qint64)> _openChat;
    std::shared_ptr<Seams> _seams;
    bool _mentionLookup = false;
    std::shared_ptr<int> _life = std::make_shared<int>(0);
};

} // namespace doz
