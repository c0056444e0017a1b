#pragma once

// The info page of a bot chat: the bot's picture (shown large on a tap), name, user name to copy
// and description, the usage card of its AI account, and the report and block actions. The bot is read from the book at
// every build; until the book knows it a progress ring shows.
//
//   co_await showPanel(this, [&](bool inPanel) { return new BotInfoScreen(state, chatId, inPanel); });

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QVBoxLayout;

namespace doz {

class AppState;
class BotUsageCard;

class BotInfoScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAvatar = 96;

    BotInfoScreen(AppState &state, qint64 chatId, bool inPanel = true, QWidget *parent = nullptr);

    qint64 chatId() const { return _chatId; }
    // Blocks or unblocks the bot; a block that went through closes the page (the chat goes).
    QCoro::Task<> toggleBlocked();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();

    AppState &_state;
    qint64 _chatId;
    bool _inPanel;
    QWidget *_back;
    QVBoxLayout *_body;
    QPointer<BotUsageCard> _usage;
};

} // namespace doz
