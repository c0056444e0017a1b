#pragma once

// Forwarding selected messages: the target picker, the confirmation dialog behind which one
// idempotent operation runs (forward_ops.h), the notices that tell the result on the window, so
// that they outlive the panel, and the watch over the files the server copies afterwards.
//
// Keys of the dialog: "forward-confirm-dialog", "forward-confirm-title", "forward-error",
// "forward-cancel", "forward-confirm".

#include "state/forward_ops.h"
#include "models/chat_message.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;

namespace doz {

class AppState;
class DozButton;

// At most this many messages go into the Saved chat in one forward.
constexpr int kMaxSavedForward = 20;
// A copy watch gives up after this long.
constexpr qint64 kCopyWatchMs = 1'800'000;
// How long the notice of a failed copy stays.
constexpr qint64 kCopyFailedNoticeMs = 8'000;

// The whole flow for the messages selected in context: the target, the confirmation, the request
// and the result. done runs once, only after a confirmed forward, before the result is told.
QCoro::Task<> forwardMessages(QWidget *context, AppState &state, QList<ChatMessage> messages,
                              std::function<void()> done);

// The confirmation dialog of one forward. It closes with the run's result after a success, with
// nothing when the user cancels; a failure keeps it open with the error and "Thử lại".
class ForwardConfirm : public QWidget {
    Q_OBJECT
public:
    ForwardConfirm(AppState &state, qint64 target, QList<ChatMessage> sorted, QWidget *parent = nullptr);
    ~ForwardConfirm() override;

    // Shows the dialog over the window of context; the result once it closed.
    static QCoro::Task<std::optional<ForwardDone>> ask(QWidget *context, AppState &state, qint64 target,
                                                       QList<ChatMessage> sorted);

    QString title() const;
    bool busy() const { return _busy; }
    const std::optional<QString> &error() const { return _error; }
    DozButton *confirmButton() const { return _confirm; }

    // A press of the confirm button.
    void _go();

private:
    // The operation of this forward, obtained at the first confirmation and kept after it.
    std::shared_ptr<ForwardOp> _operation();
    QString _opId() const;
    bool _saved() const;
    void refresh();
    void closeWith(const ForwardDone &done);
    static QCoro::Task<> _confirmRun(QPointer<ForwardConfirm> self, QPointer<AppState> state,
                                     std::shared_ptr<ForwardOp> op, QString opId, qint64 target,
                                     QList<ChatMessage> messages, QPointer<QWidget> overlay, quint64 serial);

    AppState &_state;
    qint64 _target;
    QList<ChatMessage> _messages;
    std::shared_ptr<ForwardOp> _op;
    quint64 _serial;
    bool _busy = false;
    bool _closed = false;
    std::optional<QString> _error;
    std::shared_ptr<std::optional<ForwardDone>> _result;
    QLabel *_title;
    QLabel *_errorLabel;
    DozButton *_cancel;
    DozButton *_confirm;
};

namespace forwarding {

// Tells the result on the overlay: a done or saved notice with "Mở", or the copying notice and a
// watch over the copies still to come.
void _told(QPointer<QWidget> overlay, AppState &state, qint64 target, QList<ChatMessage> messages,
           const ForwardDone &done);
// Watches the copies of files until they all arrived or failed, the account changed, or 30 minutes
// passed; a failure shows a notice whose "Thử lại" forwards the failed ones again.
void _watchCopies(QPointer<QWidget> overlay, AppState &state, qint64 target, QList<ChatMessage> messages,
                  const ForwardDone &done);
// Forwards failed copies again under a new client id, outside the map of operations.
QCoro::Task<> _again(QPointer<QWidget> overlay, QPointer<AppState> state, qint64 target, QList<ChatMessage> failed);
// The copy watches running now.
int runningCopyWatches(AppState &state);

} // namespace forwarding

} // namespace doz
