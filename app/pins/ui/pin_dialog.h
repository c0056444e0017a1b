#pragma once

// Asks before pinning one message and, in bot chats, offers to let the bot always remember it: a
// remembered pin is read by the bot at every turn as a standing instruction. The server keeps at
// most 10 remembered messages of 4,000 characters in all per chat; the dialog checks both before it
// sends, shows why the option is locked, and stays open when the server refuses the option for one
// of those reasons. Any other failure closes it and is raised again to the caller.
//
//   const bool pinned = co_await showPinDialog(this, {.botName = name, .message = m, .request = request, ...});

#include "models/chat_message.h"
#include "pins/pins.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QAbstractScrollArea;
class QLabel;

namespace doz {

class PinText;
class PinVoiceLabels;
class RememberMeter;

// The requests behind a pin dialog. They may outlive the dialog while one runs.
class PinRequest {
public:
    virtual ~PinRequest() = default;
    // Pins the message without the option.
    virtual QCoro::Task<> pin() = 0;
    // Pins the message with the option on or off; asked only where remembering applies.
    virtual QCoro::Task<> remember(bool on) = 0;
};

struct PinDialogInputs {
    QString botName; // the chat's bot or partner, "" when unknown
    bool isGroup = false;
    ChatMessage message;
    std::shared_ptr<PinRequest> request;    // none: the dialog sends nothing
    bool rememberApplies = false;           // the caller allows the option
    QString senderName;                     // above the quote; "" hides it
    std::optional<PinSnapshot> snapshot;    // none reads as the empty snapshot
    bool editing = false;                   // pinned already: the option is changed
    std::optional<QString> visibilityText;  // replaces the line on who sees the pin
    const PinVoiceLabels *labels = nullptr; // the quote's voice labels (none: no voice labels)
};

// Every code point is one the server counts as white space; true for the empty text.
bool blankForServer(const QString &text);

// True when the pin request went through; false when cancelled, dismissed or saved unticked while
// editing. A failure other than the three kept-open refusals is raised again.
QCoro::Task<bool> showPinDialog(QWidget *context, PinDialogInputs inputs);

// The dialog's card ("pin-dialog"), placed by showPinDialog in a dialog route.
class PinDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideFrom = 640;
    static constexpr int kNarrowWidth = 350;
    static constexpr int kWideWidth = 460;
    static constexpr qint64 kMaxCount = 10;
    static constexpr qint64 kMaxChars = 4000;

    // failure receives the error of a failed request that closes the dialog.
    PinDialog(PinDialogInputs inputs, std::shared_ptr<std::exception_ptr> failure, QWidget *parent = nullptr);
    ~PinDialog() override;

    bool canRemember() const;
    bool editing() const { return _inputs.editing; }
    bool busy() const { return _busy; }
    bool rememberChoice() const { return _remember; }
    const QString &refusal() const { return _refusal; }

    // Code points of the message's text.
    qint64 chars() const;
    // This message is listed as remembered already.
    bool already() const;
    // Remembered messages other than this one, and their characters.
    qint64 baseCount() const;
    qint64 baseChars() const;
    // Why the remember box is locked, "" when it is not.
    QString lockCode() const;
    QString lockText() const;
    bool ticked() const { return _remember && lockCode().isEmpty(); }

    // The box's tap, and the main button.
    void toggle();
    QCoro::Task<> pin();

    QWidget *rememberBox() const { return _box; }
    RememberMeter *meter() const { return _meter; }
    // The card's width and height for a window size.
    QRect placeIn(const QSize &window) const;

    // The remember box's view.
    class Box;

signals:
    void changed();

private:
    void _build();
    void _refresh();
    void _close(bool result);

    PinDialogInputs _inputs;
    PinSnapshot _snapshot;
    std::shared_ptr<std::exception_ptr> _failure;
    bool _busy = false;
    bool _remember;
    QString _refusal;

    QLabel *_title = nullptr;
    QWidget *_quote = nullptr;
    QAbstractScrollArea *_scroll = nullptr;
    QWidget *_body = nullptr;
    QWidget *_box = nullptr;
    PinText *_boxTitle = nullptr;
    QLabel *_lock = nullptr;
    RememberMeter *_meter = nullptr;
    QWidget *_cancel = nullptr;
    QWidget *_ok = nullptr;
};

} // namespace doz
