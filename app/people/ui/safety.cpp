/*
 * Runs the dialogs and requests for reporting, blocking and account deletion as coroutines. Each
 * dialog flow opens a card that covers the window, then sleeps in closedWith until the card emits
 * finished. The card's main button starts a second, detached coroutine that sends the request;
 * success ends in finish(true), while a failure is shown in the card, which stays open for another
 * try. These coroutines can outlive both the dialog and the calling widget, so they hold them
 * through QPointer and check again after each wait. Blocking uses a plain confirmation instead of
 * a card and reports its result by toast.
 */
#include "people/ui/safety.h"

#include "api/api.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "api/api_exception.h"
#include "state/state.h"
#include "state/accounts_state.h"
#include "state/blocks_state.h"
#include "widgets/controls/answer.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/text_fields.h"
#include "widgets/page_kit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <coroutine>
#include <memory>

namespace doz {

namespace {

// The key becomes the object name, so each button can be found by a fixed name whatever the
// display language.
DozButton *quietButton(const QString &text, const QString &key, QWidget *parent)
{
    auto *button = new DozButton(DozButton::Kind::text, text, parent);
    button->setObjectName(key);
    button->setMinimumHeight(40);
    return button;
}

// A flow waiting for its dialog. `atClose` runs at the moment of closing, while the dialog still
// exists.
QCoro::Task<bool> closedWith(SafetyDialog *dialog, std::function<void()> atClose = {})
{
    // The first function connects the dialog's finished signal to the waiting coroutine; the
    // second runs with the result at closing. The dialog pointer is not used after the wait,
    // because by then the dialog may already be deleted.
    auto closed = awaitAnswer(
        [dialog](std::function<void(bool)> give) { QObject::connect(dialog, &SafetyDialog::finished, give); },
        [atClose](bool result) {
            // A false result can come from the base destructor, when the derived part of the
            // dialog is already destroyed. Skipping atClose then keeps it from calling into that
            // part; true comes only through finish, with the dialog whole.
            if (atClose && result)
                atClose();
        });
    const bool result = co_await closed;
    co_return result;
}

} // namespace

// A filled button that shows a small turning ring instead of its label while busy.
class RingButton : public DozButton {
public:
    RingButton(const QString &text, QWidget *parent) : DozButton(DozButton::Kind::filled, text, parent) {}
};

// The id is what ReportDialog keeps as its reason and passes on with the report, and it also forms
// the object name, such as "reason-spam". The text is for display and is looked up again on each
// call, so ids must stay fixed while texts may change.
QList<std::pair<QString, QString>> reportReasons()
{
    return {
        {QStringLiteral("spam"), doz::tr("Thư rác hoặc lừa đảo")},
        {QStringLiteral("abuse"), doz::tr("Quấy rối hoặc lăng mạ")},
        {QStringLiteral("sexual"), doz::tr("Nội dung khiêu dâm")},
        {QStringLiteral("violence"), doz::tr("Bạo lực hoặc đe doạ")},
        {QStringLiteral("illegal"), doz::tr("Vi phạm pháp luật")},
        {QStringLiteral("avatar"), doz::tr("Ảnh đại diện không phù hợp")},
        {QStringLiteral("other"), doz::tr("Lý do khác")},
    };
}

// ---------------------------------------------------------------------------------- the card

SafetyDialog::SafetyDialog(QWidget *window, const QString &key, int width)
    : QWidget(window), _width(width), _previousFocus(QApplication::focusWidget())
{
    setObjectName(key);
    // Neither Tab nor a click gives the dialog itself the focus, but an explicit setFocus still
    // works. ReportDialog relies on that to receive Escape before a field is chosen.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    _card = new DialogCard(this);
    _card->setObjectName(key + QStringLiteral("-card"));
    auto *outer = new QVBoxLayout(_card);
    // Inside the rounded border, so that nothing paints over the corners.
    outer->setContentsMargins(1, 1, 1, 1);
    // The scroll area takes over when the content is taller than the window allows. Sideways
    // scrolling is off, since the content is resized to the card's width.
    _scroll = new QScrollArea(_card);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _content = new QWidget;
    _scroll->setWidget(_content);
    // setWidget fills the content's background again: the card shows through everything.
    _scroll->setAutoFillBackground(false);
    _scroll->viewport()->setAutoFillBackground(false);
    _content->setAutoFillBackground(false);
    outer->addWidget(_scroll);
    // The dialog is a child widget outside any layout, so it does not follow the window's size by
    // itself; eventFilter catches the window's resize and calls place.
    window->installEventFilter(this);
    pushPopup(this);
}

// Covers both ends: normal deletion after finish, where _closed is already set and nothing is
// emitted, and destruction together with the window. In the second case finished(false) wakes the
// waiting flow, which would otherwise stay suspended.
SafetyDialog::~SafetyDialog()
{
    removePopup(this);
    if (!_closed) {
        // The window went away with the dialog open.
        _closed = true;
        emit finished(false);
    }
}

// Covers the window and centres the card with at least 16 pixels free on each side. With a width
// of 420 in a window of 400 by 600, the card is min(420, 368) = 368 wide at x = 16. Content
// wanting 700 needs 702 with the border, is cut to 568 at y = 16, and may scroll. The content must
// already have its layout, which is why derived constructors install it first.
void SafetyDialog::place()
{
    QWidget *window = parentWidget();
    if (!window)
        return;
    setGeometry(window->rect());
    const int width = std::max(1, std::min(_width, window->width() - 32));
    // Wrapped labels grow taller as the card narrows, so the height is asked for at the chosen
    // width; the plain size hint serves layouts without that dependency.
    const int wanted = _content->layout()->hasHeightForWidth() ? _content->layout()->totalHeightForWidth(width)
                                                               : _content->sizeHint().height();
    // The extra 2 is the one-pixel margin above and below the scroll area.
    const int height = std::max(1, std::min(wanted + 2, window->height() - 32));
    _scroll->setVerticalScrollBarPolicy(wanted + 2 > height ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    _card->setGeometry((window->width() - width) / 2, (window->height() - height) / 2, width, height);
}

// The polite way to close: it respects dismissible(), which a derived dialog can use to refuse.
// The dialogs' own buttons call finish directly and therefore check their busy flag themselves.
void SafetyDialog::dismiss()
{
    if (_closed || !dismissible())
        return;
    finish(false);
}

// The first call wins and later ones do nothing, so finished is sent once. The flag is set before
// anything else, so code reached from hide, the focus change or the signal already sees closed()
// as true.
void SafetyDialog::finish(bool result)
{
    if (_closed)
        return;
    _closed = true;
    removePopup(this);
    hide();
    // The widget that had the focus before the dialog opened may have been deleted meanwhile; the
    // QPointer is then null and the focus is left alone.
    if (_previousFocus)
        _previousFocus->setFocus(Qt::PopupFocusReason);
    // Deletion waits for the event loop, so listeners to the signal below can still read the
    // dialog, as reportFlow does for its tick box.
    deleteLater();
    emit finished(result);
}

void SafetyDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        // Accepted even when dismiss refuses, so that Escape does not travel on to the window
        // beneath.
        event->accept();
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SafetyDialog::mousePressEvent(QMouseEvent *event)
{
    // Taking every press that reaches the dialog keeps clicks off the page below. The card is a
    // direct child, so its geometry and the event position share the same coordinates.
    event->accept();
    if (!_card->geometry().contains(event->position().toPoint()))
        dismiss();
}

void SafetyDialog::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintScrim(p, rect(), this);
}

// Qt passes a Tab press in a child up through its parents to here. The stops are gathered afresh
// each time, because buttons are enabled and disabled as the dialog works.
bool SafetyDialog::focusNextPrevChild(bool next)
{
    QList<QWidget *> stops;
    for (QWidget *widget : _content->findChildren<QWidget *>())
        if (widget->isVisibleTo(this) && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus))
            stops.append(widget);
    // Returning true with nowhere to go still counts as handled, which keeps the focus from
    // leaving for the page below.
    if (stops.isEmpty())
        return true;
    const int at = int(stops.indexOf(QApplication::focusWidget()));
    const int count = int(stops.size());
    // An index of -1 means the focus is on none of the stops: Tab then starts at the first and
    // Shift+Tab at the last. Otherwise it wraps; with 4 stops, back from 0 gives (0 - 1 + 4) % 4 =
    // 3, and forward from 3 gives 8 % 4 = 0.
    const int to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : -1) + count) % count;
    stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    _scroll->ensureWidgetVisible(stops[to]);
    return true;
}

bool SafetyDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

// --------------------------------------------------------------------------------- reporting

ReportDialog::ReportDialog(QWidget *window, AppState &state, std::optional<qint64> blockTarget, const QString &name,
                           const QString &title, ReportIds ids)
    : SafetyDialog(window, QStringLiteral("report-dialog"), 420), _state(state), _blockTarget(blockTarget), _ids(ids)
{
    auto *column = new QVBoxLayout(content());
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(10);

    auto *heading = pageLabel(title, {.type = TypeScale::pageTitle, .wrap = true}, content());
    heading->setObjectName(QStringLiteral("report-title"));
    column->addWidget(heading);
    column->addWidget(pageLabel(
        doz::tr("Quản trị viên được báo ngay và xử lý trong vòng 24 giờ. Người bị báo cáo không biết ai đã báo."),
        {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true}, content()));

    // The group is exclusive, so one reason at most is chosen. None is at the start, which leaves
    // _reason empty and the send button disabled.
    auto *reasons = new QButtonGroup(this);
    for (const auto &[id, text] : reportReasons()) {
        auto *choice = new RadioRow(text, content());
        choice->setObjectName(QStringLiteral("reason-") + id);
        choice->setMinimumHeight(32);
        reasons->addButton(choice);
        // Changing the choice also fires toggled(false) on the old button, which is ignored. The
        // id is copied into the lambda because the list being looped over is gone once the loop
        // ends.
        connect(choice, &QRadioButton::toggled, this, [this, id = id](bool on) {
            if (on) {
                _reason = id;
                refresh();
            }
        });
        column->addWidget(choice);
    }

    _note = new AppTextField({.fieldKey = QStringLiteral("report-note"),
                              .decoration = {.hint = doz::tr("Ghi chú thêm (không bắt buộc)")},
                              .maxLines = 3,
                              .minLines = 1,
                              .maxLength = 500},
                             content());
    column->addWidget(_note);
    _counter = pageLabel(QString(), {.type = {11}, .role = &DozPalette::muted, .wrap = true}, content());
    _counter->setObjectName(QStringLiteral("report-note-counter"));
    _counter->setAlignment(Qt::AlignRight);
    column->addWidget(_counter);
    connect(_note, &AppTextField::textChanged, this, [this] { refresh(); });

    // The tick box exists only when there is an account to block and it is not blocked yet;
    // otherwise _block stays null, which blockTicked reads as unticked.
    if (_blockTarget && !_state.blocks().isBlocked(*_blockTarget)) {
        _block = new TickBox(doz::trf("Chặn luôn {name}", {{QStringLiteral("name"), name}}), content());
        _block->setObjectName(QStringLiteral("report-block"));
        _block->setMinimumHeight(32);
        column->addWidget(_block);
    }

    _errorLabel = pageLabel(QString(), {.type = TypeScale::detail, .role = &DozPalette::rose, .wrap = true}, content());
    _errorLabel->setObjectName(QStringLiteral("report-error"));
    column->addWidget(_errorLabel);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    _cancel = quietButton(doz::tr("Huỷ"), QStringLiteral("report-cancel"), content());
    // Once a report is being sent, this button no longer closes the dialog.
    connect(_cancel, &QPushButton::clicked, this, [this] {
        if (!_sending)
            finish(false);
    });
    _sendButton = new DozButton(DozButton::Kind::filled, doz::tr("Gửi báo cáo"), content());
    _sendButton->setObjectName(QStringLiteral("report-send"));
    _sendButton->setFill(&DozPalette::rose);
    connect(_sendButton, &QPushButton::clicked, this, &ReportDialog::send);
    actions->addWidget(_cancel);
    actions->addWidget(_sendButton);
    column->addSpacing(6);
    column->addLayout(actions);

    // Must follow the creation of every widget, since refresh touches the counter, the error label
    // and both buttons. It also hides the empty error label before the dialog first appears.
    refresh();
    place();
    show();
    raise();
    // The focus goes to the dialog rather than a field, so Escape works at once and the first Tab
    // lands on the first stop.
    setFocus(Qt::PopupFocusReason);
}

bool ReportDialog::blockTicked() const
{
    return _block && _block->isChecked();
}

// Brings the widgets in line with _reason, _sending and _error; whoever changes one of these calls
// it afterwards.
void ReportDialog::refresh()
{
    // Counts QString's UTF-16 units, so an emoji outside the basic plane adds 2.
    _counter->setText(QStringLiteral("%1/500").arg(_note->text().size()));
    _errorLabel->setText(_error.value_or(QString()));
    _errorLabel->setVisible(_error.has_value());
    _cancel->setEnabled(!_sending);
    _sendButton->setEnabled(_reason.has_value() && !_sending);
    // Showing or hiding the error text changes the height the content wants, so the card is
    // measured and centred again.
    place();
}

void ReportDialog::send()
{
    // Checked here as well as through the button's enabled state, so a second call during a
    // request starts nothing.
    if (!_reason || _sending)
        return;
    detach(_send(QPointer<ReportDialog>(this)), "report send");
}

// Static, with the dialog held by QPointer, because the window may be destroyed while a request is
// under way. All that the requests need is copied before the first wait.
QCoro::Task<> ReportDialog::_send(QPointer<ReportDialog> self)
{
    AppState &state = self->_state;
    self->_sending = true;
    self->_error.reset();
    self->refresh();
    const QString note = self->_note->text().trimmed();
    const QString reason = *self->_reason;
    const ReportIds ids = self->_ids;
    // Holds the account only when the box is ticked at the moment of sending; an empty value skips
    // the block request.
    const std::optional<qint64> target = self->blockTicked() ? self->_blockTarget : std::nullopt;
    std::optional<QString> failure;
    try {
        auto sent = state.blocks().report(ids, note, reason);
        // The block follows only a report that went through: an exception from the report jumps
        // straight to the handlers.
        co_await sent;
        if (target) {
            auto blocked = state.blocks().block(*target);
            co_await blocked;
        }
    } catch (const ApiException &error) {
        failure = error.message;
    } catch (...) {
        failure = doz::tr("Có lỗi ngoài dự kiến, anh/chị thử lại.");
    }
    // Both tests are needed: after finish the dialog still exists until the event loop deletes it,
    // so the pointer can be set on a closed dialog. Escape can close this dialog during the
    // request, and the outcome is then dropped.
    if (!self || self->closed())
        co_return;
    if (failure) {
        // Clearing the flag enables the buttons again; the chosen reason and the note are still
        // there for another try.
        self->_sending = false;
        self->_error = failure;
        self->refresh();
        co_return;
    }
    self->finish(true);
}

// Strings and ids are taken by value, so the suspended coroutine owns them. Without a context
// there is no window to cover, and the flow ends without a notice.
QCoro::Task<> reportFlow(QWidget *context, AppState &state, std::optional<qint64> blockTarget, QString name,
                         QString title, ReportIds ids)
{
    QPointer<QWidget> caller(context);
    QWidget *window = context ? context->window() : nullptr;
    if (!window)
        co_return;
    auto *dialog = new ReportDialog(window, state, blockTarget, name, title, ids);
    // The tick is copied out while the dialog is closing, since the dialog may be gone when the
    // flow resumes. Sharing the value lets the callback write it and the notice below read it.
    auto ticked = std::make_shared<bool>(false);
    auto wait = closedWith(dialog, [dialog, ticked] { *ticked = dialog->blockTicked(); });
    const bool sent = co_await wait;
    if (!sent || !caller)
        co_return;
    toast(caller,
          *ticked ? doz::tr("Đã gửi báo cáo và chặn. Quản trị viên sẽ xem xét trong 24 giờ.")
                  : doz::tr("Đã gửi báo cáo. Quản trị viên sẽ xem xét trong 24 giờ."),
          ToastKind::success);
}

// ---------------------------------------------------------------------------------- blocking

QCoro::Task<> toggleBlock(QWidget *context, AppState &state, qint64 accountId, bool isBot, QString name, bool person)
{
    // Guards the notices only: the block or unblock request runs to its end even if the calling
    // widget disappears.
    QPointer<QWidget> caller(context);
    const TrValues values{{QStringLiteral("name"), name}};
    // The direction comes from the block list at the time of the call, so callers need not say
    // which one they want. Unblocking ends in this branch, without a question.
    if (state.blocks().isBlocked(accountId)) {
        try {
            auto task = state.blocks().unblock(accountId);
            co_await task;
        } catch (const ApiException &error) {
            if (caller)
                toast(caller, error.message, ToastKind::refusal);
            co_return;
        }
        if (caller)
            toast(caller, doz::trf("Đã bỏ chặn {name}", values), ToastKind::success);
        co_return;
    }
    // The person flag is tested first and wins over isBot. With both false the text speaks of a
    // fellow group member, whose messages in the group get hidden.
    QString text;
    if (person)
        text = doz::tr("Người này sẽ không nhắn tin, không thấy lần truy cập và ảnh đại diện của anh/chị nữa. Họ không "
                       "được báo là bị chặn. Bỏ chặn bất cứ lúc nào trong Cài đặt → Đã chặn.");
    else if (isBot)
        text = doz::tr("Bot này sẽ không gửi được tin cho anh/chị nữa và cuộc trò chuyện được ẩn. Bỏ chặn bất cứ lúc "
                       "nào trong Cài đặt → Đã chặn.");
    else
        text = doz::tr("Tin của người này trong nhóm sẽ bị ẩn với anh/chị, và họ không thêm được anh/chị vào nhóm. Bỏ "
                       "chặn bất cứ lúc nào trong Cài đặt → Đã chặn.");
    auto ask = confirmInApp(context, doz::trf("Chặn {name}?", values), text, doz::tr("Chặn"), {.danger = true});
    const bool sure = co_await ask;
    if (!sure)
        co_return;
    // Reached only after a yes. An ApiException becomes a refusal notice; other exceptions pass to
    // whoever awaits this flow.
    try {
        auto task = state.blocks().block(accountId);
        co_await task;
    } catch (const ApiException &error) {
        if (caller)
            toast(caller, error.message, ToastKind::refusal);
        co_return;
    }
    if (caller)
        toast(caller, doz::trf("Đã chặn {name}", values), ToastKind::success);
}

// ---------------------------------------------------------------------------------- deletion

DeleteAccountDialog::DeleteAccountDialog(QWidget *window, AppState &state)
    : SafetyDialog(window, QStringLiteral("delete-dialog"), 440), _state(state)
{
    // Empty when nobody is signed in; the lead text then shows a bare @.
    const QString username = _state.user() ? _state.user()->username : QString();
    auto *column = new QVBoxLayout(content());
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(10);

    auto *heading = pageLabel(doz::tr("Xoá tài khoản vĩnh viễn?"), {.type = TypeScale::pageTitle, .wrap = true},
                              content());
    heading->setObjectName(QStringLiteral("delete-title"));
    column->addWidget(heading);
    auto *lead = pageLabel(
        doz::trf("Tài khoản @{u} và mọi dữ liệu dưới đây bị xoá hẳn khỏi mọi máy chủ DOZ Chat, ngay lập tức:",
                 {{QStringLiteral("u"), username}}),
        {.wrap = true}, content());
    lead->setObjectName(QStringLiteral("delete-lead"));
    column->addWidget(lead);
    const QStringList bullets{
        doz::tr("Mọi tin nhắn anh/chị đã gửi và nhận, kể cả tin đã gửi vào nhóm, cùng ảnh, video và tệp."),
        doz::tr("Các bot anh/chị sở hữu, cùng toàn bộ tin nhắn, tệp và tin đang chờ của chúng."),
        doz::tr("Nhóm anh/chị làm chủ được chuyển cho quản trị viên (nếu không có thì thành viên) vào nhóm sớm nhất; "
                "nhóm không còn ai khác thì bị xoá cùng tin nhắn."),
        doz::tr("Nháp, cài đặt, danh sách chặn, báo cáo đã gửi và phiên đăng nhập trên mọi thiết bị."),
    };
    // Each bullet is its own row, so wrapped lines align with the text and not with the dot. The
    // dot is held at the top, with a small margin to lower it towards the first line.
    for (const QString &bullet : bullets) {
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        auto *dot = pageLabel(QStringLiteral("●"), {.type = {8}, .role = &DozPalette::muted, .wrap = true}, content());
        dot->setWordWrap(false);
        dot->setContentsMargins(0, 5, 0, 0);
        row->addWidget(dot, 0, Qt::AlignTop);
        row->addWidget(
            pageLabel(bullet, {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true}, content()), 1);
        column->addLayout(row);
    }
    auto *warning = pageLabel(
        doz::tr("Không hoàn tác được. Bản sao mà chương trình của chủ bot đã nhận trước đó nằm ngoài DOZ Chat."),
        {.type = {13, QFont::DemiBold}, .role = &DozPalette::rose, .wrap = true}, content());
    warning->setObjectName(QStringLiteral("delete-warning"));
    column->addWidget(warning);

    _password = new AppTextField({.fieldKey = QStringLiteral("delete-password"),
                                  .decoration = {.hint = doz::tr("Nhập lại mật khẩu để xác nhận")},
                                  .autofocus = true,
                                  .obscure = true,
                                  .maxLines = 1},
                                 content());
    connect(_password, &AppTextField::textChanged, this, [this] { refresh(); });
    column->addWidget(_password);

    _errorLabel = pageLabel(QString(), {.type = TypeScale::detail, .role = &DozPalette::rose, .wrap = true}, content());
    _errorLabel->setObjectName(QStringLiteral("delete-error"));
    column->addWidget(_errorLabel);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    _cancel = quietButton(doz::tr("Huỷ"), QStringLiteral("delete-cancel"), content());
    // Matches dismissible(): while the deletion runs, neither this button nor Escape nor a click
    // outside closes the dialog.
    connect(_cancel, &QPushButton::clicked, this, [this] {
        if (!_deleting)
            finish(false);
    });
    _confirm = new RingButton(doz::tr("Xoá vĩnh viễn"), content());
    _confirm->setObjectName(QStringLiteral("delete-confirm"));
    _confirm->setMinimumWidth(120);
    _confirm->setFill(&DozPalette::danger);
    connect(_confirm, &QPushButton::clicked, this, [this] {
        // An empty password or a deletion already running starts nothing, whatever way the click
        // arrived.
        if (_deleting || _password->text().isEmpty())
            return;
        detach(_delete(QPointer<DeleteAccountDialog>(this)), "account delete");
    });
    actions->addWidget(_cancel);
    actions->addWidget(_confirm);
    column->addSpacing(6);
    column->addLayout(actions);

    refresh();
    place();
    show();
    raise();
    // Puts the cursor in the field's inner editor, so the password can be typed straight away. It
    // comes after show, once the dialog is visible.
    if (QWidget *editor = _password->editor())
        editor->setFocus(Qt::PopupFocusReason);
}

// Also drives the busy look of the confirm button. The password is tested untrimmed, so one made
// only of spaces still enables it.
void DeleteAccountDialog::refresh()
{
    _errorLabel->setText(_error.value_or(QString()));
    _errorLabel->setVisible(_error.has_value());
    _cancel->setEnabled(!_deleting);
    _confirm->setEnabled(!_deleting && !_password->text().isEmpty());
    _confirm->setBusy(_deleting);
    place();
}

QCoro::Task<> DeleteAccountDialog::_delete(QPointer<DeleteAccountDialog> self)
{
    AppState &state = self->_state;
    // Set before the first wait, which makes dismissible() false from here until the answer
    // arrives.
    self->_deleting = true;
    self->_error.reset();
    self->refresh();
    const QString password = self->_password->text(); // as typed, never trimmed
    std::optional<QString> failure;
    try {
        auto task = state.accounts().deleteAccount(password);
        co_await task;
    } catch (const ApiException &error) {
        failure = error.message;
    } catch (...) {
        failure = doz::tr("Có lỗi ngoài dự kiến, anh/chị thử lại.");
    }
    // The user cannot close the dialog at this stage, but the window can still be destroyed under
    // it; its destructor has then already answered the flow with false.
    if (!self || self->closed())
        co_return;
    if (failure) {
        // The dialog can be dismissed again, and the typed password stays in the field for another
        // try.
        self->_deleting = false;
        self->_error = failure;
        self->refresh();
        co_return;
    }
    self->finish(true);
}

// Shows no notice of its own; the caller acts on the result. False covers a cancelled dialog, a
// missing context and a window destroyed before the dialog closed.
QCoro::Task<bool> deleteAccountFlow(QWidget *context, AppState &state)
{
    QWidget *window = context ? context->window() : nullptr;
    if (!window)
        co_return false;
    auto *dialog = new DeleteAccountDialog(window, state);
    auto wait = closedWith(dialog);
    const bool deleted = co_await wait;
    co_return deleted;
}

} // namespace doz
