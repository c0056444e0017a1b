#pragma once

// One row of a conversation drawn as a bubble: a single message, the messages of one album, or one
// segment of a long text. It stands on its sender's side with the sender name, quote, forwarded and
// saved lines, files, pictures, videos, voice, the text, a link album, the meta row (time, edit
// mark, ticks, pin, reaction, upload percentage) and, after a failed send, "Gửi lại" and "Xoá".
// A right-click opens the menu of what the row allows.
//
// The bubble keeps its inputs and nothing else: rebuild() derives every list and text again from
// the row's messages and the app state, without waiting for anything, and keeps the child views
// whose inputs did not change. The message list hosts one bubble per row on screen.

// Qt first: moc parses the standard library's concepts only after Qt's own.
#include <QWidget>

#include "appearance/doz_palette.h"
#include "conversation/ui/pictures.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "search/fold.h"
#include "storage/storage_format.h"
#include "conversation/ui/joined_bubble.h"
#include "conversation/ui/rich_message.h"

#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QMenu;
class QVBoxLayout;
class QHBoxLayout;

namespace doz {

class AppState;
class BubbleFrame;
struct ChoiceDisplay;
class MenuController;
class SecondaryTapListener;

// The widths of everything inside a bubble for a window of logical width w.
struct BubbleWidths {
    int maxBubble = 0; // 0.86 w in 260..760
    int content = 0;   // maxBubble - 24 in 200..420: pictures, videos, previews, link albums
    int voice = 0;     // content, at most 300
    int quote = 0;     // maxBubble - 24, at most 220
    bool operator==(const BubbleWidths &) const = default;
};
BubbleWidths bubbleWidths(qreal windowWidth);

// The colour of a sender's name: the same name has the same colour in every chat.
QColor senderColor(const QString &name, Brightness brightness);
QColor senderColor(const QString &name);

// The corner radii of a row: 16 outside, 0 where segments meet, 4 at the sender's bottom corner.
CornerRadii bubbleRadii(bool own, bool firstSegment, bool lastSegment);

struct BubbleInputs {
    AppState *state = nullptr;
    QList<ChatMessage> group;
    int segment = 0;
    int segmentCount = 1;
    bool read = false;
    std::optional<QString> senderName;
    std::optional<FindHighlight> highlight;
    std::optional<MessageTokens> tokens;
    // The conversation's selection mode; none: the text never follows one.
    std::optional<bool> selectionMode;
    bool pinned = false;
    bool remembered = false;
    bool canPin = false;
    bool answeredAfter = false;
    QList<ChatMessage> laterMessages;
    std::optional<QDateTime> firstSeen;
    std::optional<QString> chosenData;
    std::function<void()> onSelect;
    std::function<void(const ChatMessage &)> onReply;
    std::function<void(const ChatMessage &)> onEdit;
    std::function<void()> onDelete;
    std::function<QCoro::Task<>()> onSave;
    std::function<void()> onPin;
    std::function<void()> onUnpin;
    std::function<void(bool)> onRemember;
    std::function<void(qint64)> onQuoteTap;
    std::function<void(const SavedFrom &)> onOpenSource;
    std::function<void()> onOpenPlan;
    std::function<void(const ChatMessage &, const ChatButton &)> onChoose;
    // The strength of the row's flash after a jump (0: none).
    qreal flash = 0;
    // The window width the widths follow; none: the bubble's own window.
    std::optional<qreal> windowWidth;
};

class Bubble : public QWidget {
    Q_OBJECT
public:
    explicit Bubble(BubbleInputs inputs, QWidget *parent = nullptr);
    ~Bubble() override;

    const BubbleInputs &inputs() const { return _inputs; }
    // New inputs, then a rebuild.
    void setInputs(BubbleInputs inputs);
    // Reads the app state again; children whose inputs did not change stay.
    void rebuild();
    void setFlash(qreal strength);

    // ---- What the row derives ----
    // The group, or for a segment the current copy of the long message.
    const QList<ChatMessage> &messages() const { return _messages; }
    bool own() const;
    qint64 chatId() const;
    bool firstSegment() const { return _inputs.segment == 0; }
    bool lastSegment() const { return _inputs.segment == _inputs.segmentCount - 1; }
    bool single() const { return _inputs.segmentCount == 1; }
    BubbleWidths widths() const;
    // The texts of every message, joined by line feeds (a segment: the whole message).
    QString joinedText() const;
    QList<ChatFile> pictureList() const;
    QList<ChatFile> videoList() const;
    QList<ChatMessage> voiceList() const;
    QList<ChatFile> otherFiles() const;
    QList<ChatFile> goneFiles() const;
    std::optional<QString> sendProblem() const;
    bool hasMenu() const;
    bool _canReply() const;
    bool _canDelete() const;
    CornerRadii radii() const { return bubbleRadii(own(), firstSegment(), lastSegment()); }
    std::optional<BotInfo> partner() const;

    // The framed bubble ("bubble-mine") and the children of its column, in order.
    QWidget *framed() const;
    QList<QWidget *> column() const;

    // ---- The menu ----
    // Shows the menu at a screen position and runs the choice.
    void _menu(QPoint globalPosition, const QString &copyText);
    // The menu while it is shown, else null.
    QMenu *openMenu() const;

    // The menu's hover buttons and right-click listener around the framed bubble.
    void _withMenu();

    // ---- A bot's buttons under the last segment (bubble_buttons.cpp) ----
    // Any button of the message picks an option locally ("clpick:").
    static bool _isChoice(const ChatMessage &message);
    ChoiceDisplay _choiceDisplay() const;
    QWidget *_inlineButton(const ChatButton &button);
    // Opens the link, hands a pick to the composer, or presses the button on the bot after the
    // user's consent; a refusal by the server shows as a warning while the bubble is there.
    static QCoro::Task<> _activate(QPointer<Bubble> self, ChatButton button);
    // Runs the answer card at that index: its button, or one made from the option.
    void _tapCard(int index);
    QWidget *_choicesKeepKeyboard(QWidget *view) const;
    // The button rows under the frame; none when none are shown.
    QWidget *buttonRows() const { return _below.widget; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    struct Part {
        QString fingerprint;
        QPointer<QWidget> widget;
    };
    void _derive();
    void _place();
    // The child under key: kept when its fingerprint is the same, else made anew.
    QWidget *_part(const QString &key, const QString &fingerprint, const std::function<QWidget *()> &make);
    QWidget *_textPart(QString &fingerprint, QString &key);
    QWidget *_metaRow();
    QWidget *_failedRow(const QString &problem);
    QString _segmentText(bool &spacer) const;
    QWidget *_buttonRows(const QList<QList<ChatButton>> &rows);
    void _buttonsBelow();
    QColor _textColour() const;
    QColor _secondaryColour() const;
    void _runChoice(const QString &value, const QString &copyText);
    QCoro::Task<> _choice(QString value, QString copyText);

    BubbleInputs _inputs;
    QList<ChatMessage> _messages;
    QHBoxLayout *_row = nullptr;
    BubbleFrame *_frame = nullptr;
    QVBoxLayout *_columnLayout = nullptr;
    QHash<QString, Part> _parts;
    QList<QWidget *> _order;
    QPointer<QWidget> _room; // the room line that takes the whole row's place
    Part _below;             // the bot's button rows under the frame
    SecondaryTapListener *_listener = nullptr;
    QPointer<MenuController> _menuController;
    QString _announced;
    bool _replyHover = false;
    bool _speakHover = false;
    int _lastWidth = -1;
};

} // namespace doz
