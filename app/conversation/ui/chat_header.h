#pragma once

// The parts of the conversation's top bar: the line under the title (reconnecting, presence,
// typing, a running voice chat, members, username), the presence line of a person, the online dot
// on the avatar, the chat menu and the voice chat button. The screen places them and decides which
// show; they read the app state and follow the notifiers that concern them alone, so that a
// presence or typing change does not rebuild the screen.

#include "widgets/chat_side_panel.h"
#include "parts/ui/conversation_parts.h"
#include "models/chat_summary.h"
#include "widgets/controls/buttons.h"

#include <QPushButton>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QMenu;
class QStackedLayout;

namespace doz {

class AppState;

// What the plan panel asks of the conversation that opened it; it lives as long as the panel.
class PlanPanelHost {
public:
    virtual ~PlanPanelHost() = default;
    virtual void closePanel() = 0;
    // Puts a question about an item of the plan into the composer.
    virtual void askAbout(const QString &text) = 0;
};

// The conversation's own pages where no feature adds one: the partner's info (a stand-in for a
// group's, the person's profile, the bot's page) and the plain plan panel. The conversation is open
// when a profile is shown from it, so the profile's message action only closes it.
QWidget *ownInfoPage(AppState &state, qint64 chatId, const BotInfo &partner, bool inPanel);
QWidget *plainPlanPanel(AppState &state, qint64 chatId, PanelForm form, PlanPanelHost &host);

// The typing label of a chat at a pixel size ("working" for a bot at work; person for a person's
// own wording), in the palette's teal across theme switches.
QWidget *headerTypingLabel(const QString &kind, double pixelSize, bool working, bool person);

// A person record made of what the chat row knows, every flag off, for a partner without one.
PersonInfo minimalPerson(const BotInfo &partner);

// The presence or typing line of a person chat (keys "person-status" and "person-typing"), rebuilt
// on the app state's typing notifier alone; its builds are counted.
class PersonLine : public QWidget {
    Q_OBJECT
public:
    PersonLine(AppState &state, qint64 chatId, double fontSize = 12.5, bool plain = false, QWidget *parent = nullptr);

    void setPerson(const std::optional<PersonInfo> &person);
    int builds() const { return _builds; }

private:
    void _build();

    AppState &_state;
    const qint64 _chatId;
    const double _fontSize;
    const bool _plain;
    std::optional<PersonInfo> _person;
    QLabel *_status;
    QWidget *_typing = nullptr;
    QString _typingKind;
    QStackedLayout *_stack;
    int _builds = 0;
};

// The line under the title, first fitting wins: reconnecting (not embedded), the person line, the
// typing label, a voice chat running here, the members of a group, "@" and the username. The
// Saved chat always reads "Chỉ mình anh/chị thấy". Rebuilt with the screen and on the reconnecting
// notifier alone.
class HeaderSubtitle : public QWidget {
    Q_OBJECT
public:
    HeaderSubtitle(AppState &state, qint64 chatId, const ConversationParts &parts = ConversationParts::none(),
                   QWidget *parent = nullptr);

    struct Inputs {
        bool embedded = false;
        bool saved = false;
        std::optional<BotInfo> partner;
        bool typingRow = false;
    };
    void setInputs(Inputs inputs);
    PersonLine *personLine() const { return _personLine; }
    // Nothing to show.
    bool blank() const { return _blank; }

private:
    void _build();

    AppState &_state;
    const qint64 _chatId;
    const ConversationParts &_parts;
    Inputs _inputs;
    QStackedLayout *_stack;
    QLabel *_text;
    QLabel *_voiceChat;
    PersonLine *_personLine;
    QWidget *_typing = nullptr;
    QString _typingShown;
    bool _blank = true;
};

// The avatar with the online dot ("person-online": round(size × 0.28), teal with a 2 px border in
// the panel colour, at the bottom right) while the person is online; avatar alone otherwise.
class OnlineMark : public QWidget {
    Q_OBJECT
public:
    OnlineMark(QWidget *avatar, double size, bool online, QWidget *parent = nullptr);
    static int dotDiameter(double size);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *_avatar;
    QWidget *_dot = nullptr;
};

// A header icon button: the search, more or call icon in a palette colour.
DozButton *headerIconButton(const QString &icon, PaletteRole ink, const QString &tooltip, const QString &key,
                            QWidget *parent = nullptr);
// The header's line icons by name: "search", "more", "call", "pin", "delete".
QIcon headerIcon(const QString &name, const QColor &colour);

// A menu entry 48 px high, its key the object name of both the action and its row; choosing it
// triggers the action. Without padding the row has no side room of its own.
QAction *addHeaderMenuRow(QMenu *menu, const QString &key, const QString &icon, const QString &text,
                          const QString &value, bool padded = true);

// The chat's "more" button ("chat-menu", "Tuỳ chọn"); its menu is filled each time it opens.
class ChatMenuButton : public DozButton {
    Q_OBJECT
public:
    ChatMenuButton(AppState &state, qint64 chatId, const ConversationParts &parts = ConversationParts::none(),
                   std::optional<PaletteRole> iconColour = std::nullopt, bool below = false, QWidget *parent = nullptr);

    QMenu *menu() const { return _menu; }
    // Fills the menu and shows it.
    void openMenu();
    // What choosing an entry's value does: "voice-chat" starts it, "clear" asks to clear. The
    // features' own rows do what they bound.
    void choose(const QString &value);

private:
    void _fill();

    AppState &_state;
    const qint64 _chatId;
    const ConversationParts &_parts;
    const bool _below;
    QMenu *_menu;
};

// The voice chat button ("voice-chat-open"): the call icon in tealText on panelHigh, on teal at
// 16 % while a voice chat runs in this chat; pressing it starts one.
class VoiceChatOpenButton : public QPushButton {
    Q_OBJECT
public:
    VoiceChatOpenButton(AppState &state, qint64 chatId, const VoiceChatPart *voiceChat, QWidget *parent = nullptr);
    bool runningHere() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppState &_state;
    const qint64 _chatId;
    const VoiceChatPart *_voiceChat;
};

} // namespace doz
