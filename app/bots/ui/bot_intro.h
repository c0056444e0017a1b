#pragma once

// The card that introduces a bot at the start of its empty chat: picture, name, username, the
// description (six lines, then "Xem thêm"), the commands (four, then "+{n} lệnh khác"), the start
// button and what the bot receives. The conversation screen supplies the actions and keys the card
// by the bot's id; the two expansion flags live as long as the card.
//
//   auto *card = new BotIntroCard(bot);
//   card->onStart = [=] { send("/start"); };
//   card->onCommand = [=](const QString &command) { fill(command); };

#include "models/chat_summary.h"

#include <QAbstractButton>
#include <QScrollArea>

class QVBoxLayout;

namespace doz {

class LinesText;
class Motion;

// The start button: "Bắt đầu" and an arrow, a progress ring in place of the arrow while busy.
class BotStartButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit BotStartButton(QWidget *parent = nullptr);
    void setBusy(bool busy);
    bool busy() const { return _busy; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    bool _busy = false;
    bool _hovered = false;
};

class BotIntroCard : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 420;
    static constexpr int kDescriptionLines = 6;
    static constexpr int kFirstCommands = 4;
    static constexpr qint64 kGrowMs = 180;

    explicit BotIntroCard(BotInfo bot, QWidget *parent = nullptr);

    const BotInfo &bot() const { return _bot; }
    // The same bot with newer details; the expansion flags stay.
    void setBot(const BotInfo &bot);
    void setBusy(bool busy);
    bool busy() const { return _busy; }
    bool allCommands() const { return _allCommands; }
    bool fullDescription() const { return _fullDescription; }

    // The width of the command name column for a list of this width.
    int nameColumn(int listWidth) const;

signals:
    // The start button, while not busy.
    void startAsked();
    void commandPicked(const QString &command);
    void pictureTapped();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _build();
    QWidget *_picture();
    QWidget *_description();
    QWidget *_commands();
    QWidget *_startButton();
    QWidget *_trust();
    void _placeCard();
    void _updateDescriptionMore();

    BotInfo _bot;
    bool _busy = false;
    bool _allCommands = false;
    bool _fullDescription = false;
    QWidget *_page = nullptr;
    QWidget *_card = nullptr;
    QVBoxLayout *_column = nullptr;
    LinesText *_descriptionText = nullptr;
    QWidget *_descriptionMore = nullptr;
    QWidget *_commandList = nullptr;
    BotStartButton *_start = nullptr;
    Motion *_grow;
    int _grownFrom = -1;
};

} // namespace doz
