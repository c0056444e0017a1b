/*
 * Takes a forward from the choice of a target to the last copied file. After the picker, the
 * confirmation dialog works on an operation registered with the app state, so a dialog closed and
 * opened again for the same account, target and messages joins the running request or retries with
 * the same client id. The request runs detached and hands its outcome to whoever waits on it. When
 * the reply says files are still being copied, a watch on the live events follows them and offers
 * a retry for those that fail. Widgets and state can go away during an await, so they are held
 * weakly and checked afterwards.
 */
#include "forward/ui/forwarding.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "forward/ui/forward_picker.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/live_events.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>

namespace doz {

namespace {

// The 48 are the card's two side margins of 24, which leaves 420 for the content, the same as the
// widest error text.
constexpr int kDialogWidth = 420 + 48;
constexpr int kErrorWidth = 420;

// Tells dialogs apart when several have confirmed one operation. A number is used because a new
// dialog may get the address of a deleted one. The counter has no lock and relies on dialogs being
// made on the UI thread.
quint64 nextDialogSerial()
{
    static quint64 serial = 0;
    return ++serial;
}

// The Saved chat is addressed by the user's own id; with nobody signed in no target counts as
// saved.
bool isSavedTarget(const AppState &state, qint64 target)
{
    return state.user() && state.user()->id == target;
}

QString unexpected()
{
    return doz::tr("Có lỗi ngoài dự kiến, anh/chị thử lại.");
}

// The dialog's text for a failed confirmation.
QString errorText(const std::exception_ptr &failure)
{
    // Rethrowing is the way to sort a stored exception by type. The pointer must not be null, and
    // the last handler keeps other types from escaping.
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &error) {
        // Status and code must both fit; a 404 with another code shows the exception's own
        // message.
        if (error.status == 404 && error.code == QLatin1String("message_gone"))
            return doz::tr("Tin gốc không còn");
        return error.message;
    } catch (...) {
        return unexpected();
    }
}

// Runs one request and hands its outcome to everyone waiting on the operation.
QCoro::Task<> drive(std::shared_ptr<SharedOutcome<ForwardDone>> outcome, QPointer<AppState> state, qint64 target,
                    QList<ChatMessage> messages, std::optional<QString> clientId)
{
    // The outcome has to be settled on this path too, or those waiting on it would not be resumed.
    if (!state) {
        outcome->fail(std::make_exception_ptr(ApiException(0, unexpected())));
        co_return;
    }
    try {
        auto run = forwarding::_run(*state, target, std::move(messages), std::move(clientId));
        ForwardDone done = co_await std::move(run);
        outcome->succeed(std::move(done));
    } catch (...) {
        // A failure is passed on, not thrown from here: this task runs detached, and the waiters
        // are the ones who can show it.
        outcome->fail(std::current_exception());
    }
}

// One watch over the files a forward still copies. It lives as a child of the state object, so it
// ends with it at the latest; stopping removes both subscriptions and the timer.
class CopyWatch : public QObject {
public:
    CopyWatch(QPointer<QWidget> overlay, AppState &state, qint64 target, const QList<ChatMessage> &messages,
              const ForwardDone &done)
        : QObject(&state), _overlay(std::move(overlay)), _state(&state), _target(target),
          _sourceChat(messages.isEmpty() ? 0 : messages.first().botId), _saved(isSavedTarget(state, target)),
          _account(state.user() ? state.user()->id : 0), _clientId(done.clientId),
          _failed(std::make_shared<QList<ChatMessage>>())
    {
        setObjectName(QStringLiteral("forward-copy-watch"));
        // Keyed by message id, so a message given twice is waited for once.
        for (const ChatMessage &message : messages)
            _pending.insert(message.id, message);
        // Strikes off the source of a copy that belongs to this forward; other messages of the
        // target chat yield no source and change nothing.
        const auto arrived = [this](const ChatMessage &copy) {
            if (const auto source = forwarding::_sourceOf(copy, _target, _sourceChat, _clientId, _saved))
                _pending.remove(*source);
        };
        for (const ChatMessage &copy : done.reply.messages)
            arrived(copy);
        // A copy may have reached the chat before this watch existed, and no later event would
        // report it. With three sources, two in the reply and one in this window leave nothing to
        // wait for.
        for (const ChatMessage &copy : state.chatsState().window(target))
            arrived(copy);
    }

    // Must directly follow construction, with no return to the event loop between, or a copy
    // arriving then would be missed. False means nothing is pending and nothing was connected, so
    // the caller deletes the watch.
    bool start()
    {
        if (_pending.isEmpty())
            return false;
        connect(&_state->live(), &LiveEvents::newMessages, this, [this](const ChatMessage &m) { onMessage(m); });
        connect(&_state->live(), &LiveEvents::copyFailed, this, [this](const CopyFailed &f) { onFailed(f); });
        // Ends the watch even if some sources are never reported as copied or failed.
        _timer.start(kCopyWatchMs, [this] { stop(); });
        return true;
    }

    bool stopped() const { return _stopped; }

private:
    void onMessage(const ChatMessage &copy)
    {
        const auto source = forwarding::_sourceOf(copy, _target, _sourceChat, _clientId, _saved);
        // remove() is true only for a source still pending, so a copy reported twice is harmless,
        // and the watch stops when the last source goes.
        if (source && _pending.remove(*source) && _pending.isEmpty())
            stop();
    }

    void onFailed(const CopyFailed &failure)
    {
        // A failure that names no source chat is accepted on its target alone; the source id then
        // decides below.
        if (failure.botId != _target || (failure.sourceChat && *failure.sourceChat != _sourceChat))
            return;
        const auto found = _pending.constFind(failure.sourceId);
        if (found == _pending.cend())
            return;
        // Copied out first, because erasing the entry destroys the message the iterator refers to.
        const ChatMessage message = *found;
        _pending.erase(found);
        // Without a window to show the notice in, or after a change of account, the remaining
        // copies are of no interest. _state is tested before sameAccount(), which dereferences it.
        if (!_overlay || !_state || !sameAccount()) {
            stop();
            return;
        }
        // Notices of this watch share one list, so a retry also takes the failures that came after
        // its own notice appeared.
        _failed->append(message);
        if (_pending.isEmpty())
            stop();
        // The button can be pressed after the watch is deleted, so the action captures these
        // copies and not the watch itself.
        const QPointer<QWidget> overlay = _overlay;
        const QPointer<AppState> state = _state;
        const qint64 target = _target;
        const qint64 account = _account;
        const auto failed = _failed;
        TopNotice::showOn(overlay, doz::tr("Chưa chép được tệp — thử lại"),
                          {.action = doz::tr("Thử lại"),
                           .onAction =
                               [overlay, state, target, account, failed] {
                                   // Taking the list empties it for the other notices. If files 5
                                   // and 7 fail, the first button pressed sends both again, and
                                   // the other notice's button finds nothing and returns.
                                   QList<ChatMessage> again = sortedForForward(std::exchange(*failed, {}));
                                   if (again.isEmpty() || !state || !state->user() || state->user()->id != account)
                                       return;
                                   detach(forwarding::_again(overlay, state, target, std::move(again)),
                                          "forward copies again");
                               },
                           .shownForMs = kCopyFailedNoticeMs,
                           .kind = ToastKind::refusal});
    }

    bool sameAccount() const { return _state->user() && _state->user()->id == _account; }

    void stop()
    {
        if (_stopped)
            return;
        // Set at once because deletion comes later: until then runningCopyWatches() must not count
        // this watch, and a second stop() must do nothing.
        _stopped = true;
        _timer.cancel();
        if (_state)
            disconnect(&_state->live(), nullptr, this, nullptr);
        // stop() is called from the watch's own slots and timer callback, so the object must
        // outlive the current call.
        deleteLater();
    }

    QPointer<QWidget> _overlay;
    QPointer<AppState> _state;
    qint64 _target;
    qint64 _sourceChat;
    bool _saved;
    // The account that started the forward; failures are not reported, nor retries sent, under
    // another one.
    qint64 _account;
    std::optional<QString> _clientId;
    // Sources neither copied nor failed so far; the watch ends when this is empty.
    QHash<qint64, ChatMessage> _pending;
    std::shared_ptr<QList<ChatMessage>> _failed;
    Timer _timer;
    bool _stopped = false;
};

} // namespace

// ---- The flow ------------------------------------------------------------------------------------

QCoro::Task<> forwardMessages(QWidget *context, AppState &state, QList<ChatMessage> messages,
                              std::function<void()> done)
{
    // The source chat is read from the first message below, so the list must not be empty.
    if (messages.isEmpty())
        co_return;
    QPointer<QWidget> view(context);
    QPointer<AppState> s(&state);
    const QList<ChatMessage> sorted = sortedForForward(std::move(messages));
    const qint64 source = sorted.first().botId;
    const bool fromSaved = isSavedTarget(state, source) || state.chatList().isSaved(source);
    // Saved messages are not offered the Saved chat again, and neither is a selection above the
    // limit; exactly kMaxSavedForward messages still are.
    const bool offerSaved = !fromSaved && sorted.size() <= kMaxSavedForward;
    auto pick = pickForwardTarget(context, state, offerSaved);
    const std::optional<qint64> target = co_await std::move(pick);
    // The picker stays open as long as the user likes, so the view and the state may be gone even
    // when a target was picked.
    if (!target || !view || !s)
        co_return;
    auto confirm = ForwardConfirm::ask(view, *s, *target, sorted);
    const std::optional<ForwardDone> result = co_await std::move(confirm);
    if (!result || !view || !s)
        co_return;
    // The window is taken before done() runs, since that callback may close the view the forward
    // came from while the notice still needs a place.
    const QPointer<QWidget> overlay = view->window();
    if (done)
        done();
    forwarding::_told(overlay, *s, *target, sorted, *result);
}

// ---- The confirmation dialog ---------------------------------------------------------------------

ForwardConfirm::ForwardConfirm(AppState &state, qint64 target, QList<ChatMessage> sorted, QWidget *parent)
    : QWidget(parent), _state(state), _target(target), _messages(std::move(sorted)), _serial(nextDialogSerial()),
      _result(std::make_shared<std::optional<ForwardDone>>())
{
    setObjectName(QStringLiteral("forward-confirm-dialog"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new DialogCard(this);
    outer->addWidget(card);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(0);

    _title = new QLabel(title(), card);
    _title->setObjectName(QStringLiteral("forward-confirm-title"));
    // The title contains a chat's name; with QLabel's automatic format a name such as "<b>x</b>"
    // would be read as markup.
    _title->setTextFormat(Qt::PlainText);
    _title->setWordWrap(true);
    QFont titleFont = _title->font();
    titleFont.setPixelSize(18);
    titleFont.setWeight(QFont::Bold);
    _title->setFont(titleFont);
    followPaletteRole(_title, &DozPalette::text);
    column->addWidget(_title);

    _errorLabel = new QLabel(card);
    _errorLabel->setObjectName(QStringLiteral("forward-error"));
    _errorLabel->setTextFormat(Qt::PlainText);
    _errorLabel->setWordWrap(true);
    _errorLabel->setMaximumWidth(kErrorWidth);
    QFont errorFont = _errorLabel->font();
    errorFont.setPixelSize(14);
    _errorLabel->setFont(errorFont);
    followPaletteRole(_errorLabel, &DozPalette::danger);
    _errorLabel->setContentsMargins(0, 12, 0, 0);
    column->addWidget(_errorLabel);
    column->addSpacing(20);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    _cancel = new DozButton(DozButton::Kind::text, doz::tr("Huỷ"), card);
    _cancel->setObjectName(QStringLiteral("forward-cancel"));
    _confirm = new DozButton(DozButton::Kind::filled, QString(), card);
    _confirm->setObjectName(QStringLiteral("forward-confirm"));
    buttons->addWidget(_cancel);
    buttons->addWidget(_confirm);
    column->addLayout(buttons);

    // Pops without filling the result, so ask() returns nothing and no notice follows.
    connect(_cancel, &QAbstractButton::clicked, this, [this] {
        if (DialogRoute *route = DialogRoute::of(this))
            route->pop();
    });
    connect(_confirm, &QAbstractButton::clicked, this, [this] { _go(); });
    // Gives the confirm button its text and hides the empty error line, so it has to run after the
    // widgets are made.
    refresh();
}

ForwardConfirm::~ForwardConfirm()
{
    // A QPointer to the dialog may still be set while it is being destroyed; the flag already
    // marks it as closed.
    _closed = true;
}

// Waits for the route to end, then reads the result from a slot it shares with the dialog, which
// may be deleted by then. A dialog dismissed in any way before success leaves the slot empty.
QCoro::Task<std::optional<ForwardDone>> ForwardConfirm::ask(QWidget *context, AppState &state, qint64 target,
                                                            QList<ChatMessage> sorted)
{
    auto *dialog = new ForwardConfirm(state, target, std::move(sorted));
    const auto result = dialog->_result;
    auto *route = new DialogRoute(context, dialog, [dialog](const QSize &area) {
        // An area 1000 wide gives 468 at x = 266; one 400 wide gives 368 at x = 16. The lower
        // bound of 1 keeps the rectangle valid in a tiny area.
        const int w = std::max(1, std::min(kDialogWidth, area.width() - 32));
        // The title and error wrap, so the height has to be worked out for the width just chosen.
        const int wanted = dialog->layout()->hasHeightForWidth() ? dialog->layout()->totalHeightForWidth(w)
                                                                 : dialog->sizeHint().height();
        const int h = std::max(1, std::min(wanted, area.height() - 32));
        return QRect((area.width() - w) / 2, (area.height() - h) / 2, w, h);
    });
    QPointer<ForwardConfirm> self(dialog);
    // The dialog can outlive its route for a while; the flag stops a request that ends meanwhile
    // from updating it.
    connect(route, &DialogRoute::finished, dialog, [self] {
        if (self)
            self->_closed = true;
    });
    co_await route->result();
    co_return std::move(*result);
}

QString ForwardConfirm::title() const
{
    const QString n = QString::number(_messages.size());
    if (_saved())
        return doz::trf("Lưu {n} tin vào Tin nhắn lưu trữ?", {{QStringLiteral("n"), n}});
    const std::optional<BotInfo> record = _state.chatsState().bots().get(_target);
    const QString name = record ? record->name() : QString();
    // Decided by the id, not the record, so the wording is right even when the book has no record
    // and the name is empty.
    if (isGroupChat(_target))
        return doz::trf("Chuyển tiếp {n} tin tới nhóm {name}?",
                        {{QStringLiteral("n"), n}, {QStringLiteral("name"), name}});
    return doz::trf("Chuyển tiếp {n} tin tới {name}?", {{QStringLiteral("n"), n}, {QStringLiteral("name"), name}});
}

bool ForwardConfirm::_saved() const
{
    return isSavedTarget(_state, _target);
}

QString ForwardConfirm::_opId() const
{
    return operationId(_state.user() ? _state.user()->id : 0, _target, _messages);
}

std::shared_ptr<ForwardOp> ForwardConfirm::_operation()
{
    // Kept for the life of the dialog, so a retry here uses the same operation even if the
    // registry has dropped it since.
    if (_op)
        return _op;
    ForwardOps &ops = ForwardOps::of(_state);
    const QDateTime now = forwardNow(_state);
    // Pruning comes before the lookup, so an operation it drops is not picked up again.
    ops.prune(now);
    const QString id = _opId();
    _op = ops.find(id);
    if (!_op) {
        _op = std::make_shared<ForwardOp>();
        _op->clientId = operationKey(_state, _target, _messages);
        _op->createdAt = now;
        ops.insert(id, _op);
    }
    return _op;
}

// The one place where _busy and _error reach the widgets; call it after changing either. An error
// puts the retry text on the button, before the saved or plain wording is considered.
void ForwardConfirm::refresh()
{
    _errorLabel->setText(_error.value_or(QString()));
    _errorLabel->setVisible(_error.has_value());
    _confirm->setText(_error ? doz::tr("Thử lại") : _saved() ? doz::tr("Lưu vào Lưu trữ") : doz::tr("Chuyển tiếp"));
    _confirm->setBusy(_busy);
    _confirm->setEnabled(!_busy);
    if (DialogRoute *route = DialogRoute::of(this))
        route->relayout();
}

void ForwardConfirm::_go()
{
    if (_busy || _closed)
        return;
    const std::shared_ptr<ForwardOp> op = _operation();
    // Taken now because the dialog may be gone when the result has to be told.
    const QPointer<QWidget> overlay = window();
    _busy = true;
    _error.reset();
    // The latest confirmation takes over the telling. If dialog 3 starts the request and is
    // closed, and dialog 4 joins it and is closed too, only the run of dialog 4 shows the notice.
    op->owner = _serial;
    refresh();
    detach(_confirmRun(QPointer<ForwardConfirm>(this), QPointer<AppState>(&_state), op, _opId(), _target, _messages,
                       overlay, _serial),
           "forward confirm");
}

// Has its own copies of what it needs, because the request goes on when the dialog is closed. On
// success an open dialog closes with the result; a failure is shown only in an open dialog.
QCoro::Task<> ForwardConfirm::_confirmRun(QPointer<ForwardConfirm> self, QPointer<AppState> state,
                                          std::shared_ptr<ForwardOp> op, QString opId, qint64 target,
                                          QList<ChatMessage> messages, QPointer<QWidget> overlay, quint64 serial)
{
    // A request in flight is joined; otherwise this confirmation starts one.
    std::shared_ptr<SharedOutcome<ForwardDone>> running = op->running;
    // A settled outcome may still be stored here if its waiters have not resumed yet; it counts as
    // finished, so a new request starts.
    if (!running || running->done()) {
        running = std::make_shared<SharedOutcome<ForwardDone>>();
        // Stored before the request starts, so another confirmation of this operation finds it and
        // joins.
        op->running = running;
        detach(drive(running, state, target, messages, op->clientId), "forward run");
    }
    std::optional<ForwardDone> done;
    std::exception_ptr failure;
    try {
        done = co_await SharedOutcome<ForwardDone>::wait(running);
    } catch (...) {
        failure = std::current_exception();
    }
    // Another waiter may have resumed first and a retry may have stored a new outcome; clearing
    // that one would let a further confirmation send a second request beside it.
    if (op->running == running)
        op->running.reset();
    if (!state)
        co_return;
    if (failure) {
        // The operation stays, so that a retry or a later confirmation sends the same client id.
        if (!self || self->_closed)
            co_return;
        self->_busy = false;
        self->_error = errorText(failure);
        self->refresh();
        co_return;
    }
    // Success ends the operation, so a later forward of the same messages does not pick it up from
    // the registry.
    ForwardOps::of(*state).removeIf(opId, op);
    // The copy watch matches arriving copies by this id, so it travels with the result.
    done->clientId = op->clientId;
    if (self && !self->_closed) {
        // ask() then returns the result and forwardMessages tells it; telling it here as well
        // would show two notices.
        self->closeWith(*done);
        co_return;
    }
    // Closed during the request: the last dialog that started or joined it tells the result.
    if (op->owner == serial)
        forwarding::_told(overlay, *state, target, messages, *done);
}

void ForwardConfirm::closeWith(const ForwardDone &done)
{
    *_result = done;
    // The result is in the slot before the route is popped, because ask() reads it as soon as the
    // route ends.
    _busy = false;
    if (DialogRoute *route = DialogRoute::of(this))
        route->pop(QVariant(true));
}

// ---- Telling the result and watching the copies --------------------------------------------------

namespace forwarding {

void _told(QPointer<QWidget> overlay, AppState &state, qint64 target, QList<ChatMessage> messages,
           const ForwardDone &done)
{
    if (!overlay)
        return;
    // Checked before the copying count, since zero files being copied would otherwise read as
    // success.
    if (done.gone) {
        // Nothing was copied: the originals had been deleted.
        TopNotice::showOn(overlay, doz::tr("Tin gốc không còn"), {.kind = ToastKind::refusal});
        return;
    }
    if (done.reply.copying < 1) {
        const bool saved = isSavedTarget(state, target);
        const qint64 account = state.user() ? state.user()->id : 0;
        QPointer<AppState> s(&state);
        TopNotice::showOn(overlay, saved ? doz::tr("Đã lưu vào Tin nhắn lưu trữ") : doz::tr("Đã chuyển tiếp"),
                          {.action = doz::tr("Mở"),
                           .onAction =
                               [s, account, target] {
                                   // The notice may outlive the session, so the chat opens only if
                                   // the same account is still signed in.
                                   if (s && s->user() && s->user()->id == account)
                                       s->home().requestOpen(target);
                               },
                           .kind = ToastKind::success});
        return;
    }
    // Shown before the watch begins, because the overlay is moved into the watch and failure
    // notices should follow this one.
    TopNotice::showOn(overlay,
                      doz::trf("Đang chép {n} tệp…, tin sẽ hiện khi xong",
                               {{QStringLiteral("n"), QString::number(done.reply.copying)}}),
                      {.kind = ToastKind::notice});
    _watchCopies(std::move(overlay), state, target, std::move(messages), done);
}

void _watchCopies(QPointer<QWidget> overlay, AppState &state, qint64 target, QList<ChatMessage> messages,
                  const ForwardDone &done)
{
    auto *watch = new CopyWatch(std::move(overlay), state, target, messages, done);
    // A started watch belongs to the state and deletes itself when it stops; one with nothing to
    // wait for has no connections and can go at once.
    if (!watch->start())
        delete watch;
}

QCoro::Task<> _again(QPointer<QWidget> overlay, QPointer<AppState> state, qint64 target, QList<ChatMessage> failed)
{
    if (!state)
        co_return;
    // Made for the failed messages alone; the client id of the first forward is not used again.
    const std::optional<QString> clientId = operationKey(*state, target, failed);
    std::optional<QString> problem;
    std::optional<ForwardDone> done;
    try {
        // The list is passed as a copy because _told needs it after the request.
        auto run = _run(*state, target, failed, clientId);
        done = co_await std::move(run);
    } catch (const ApiException &error) {
        problem = error.message;
    } catch (...) {
        problem = unexpected();
    }
    if (!state)
        co_return;
    if (problem) {
        TopNotice::showOn(overlay, *problem, {.kind = ToastKind::refusal});
        co_return;
    }
    // Takes the same path as a first forward, so files still being copied get a new watch and can
    // be retried again.
    _told(overlay, *state, target, failed, *done);
}

int runningCopyWatches(AppState &state)
{
    int n = 0;
    for (QObject *child : state.children()) {
        // CopyWatch has no Q_OBJECT, so qobject_cast cannot find it. Stopped watches may remain
        // children until the event loop deletes them and are not counted.
        if (auto *watch = dynamic_cast<CopyWatch *>(child); watch && !watch->stopped())
            ++n;
    }
    return n;
}

} // namespace forwarding

} // namespace doz
