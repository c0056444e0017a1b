/*
 * Runs the bot form and the token dialogs as cards on a DialogRoute, where a coroutine awaits the
 * result the route is popped with. A BotDialogDismiss guard refuses pops from outside and turns
 * them into a signal: the form connects it to its own close path, while a token route leaves it
 * unconnected, so nothing happens. Card sizes come from centredDialog, and a change of content is
 * followed by relayoutRoute so that the rectangle is worked out anew. In the form, _busy and
 * _closing keep sending and leaving apart. The dialogs' own coroutines check a QPointer after a
 * co_await before they touch members, because the dialog may be gone by then.
 */
#include "bots/ui/bot_dialogs.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "bots/ui/bot_look.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "widgets/colors.h"
#include "widgets/back_claim.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/text_fields.h"
#include "widgets/rune_limit.h"
#include "widgets/page_kit.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextOption>
#include <QFontMetrics>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace doz {

namespace {

// Serves both as the card's side margin and as the amount centredDialog adds on each side, so
// innerWidth means the width of the content: 400 inside gives a card of 400 + 2 * 24 = 448.
constexpr int kDialogPadding = 24;

// Works out the card's centred rectangle from the width of its content. In a window 1000 wide, an
// innerWidth of 400 gets its full 448 at x = 276; in one 400 wide the card is capped at 368, with
// 16 left on either side. The floor of 160 wins over that margin in a tiny window: at 150 wide the
// card stays 160 and x becomes -5.
QRect centredDialog(const QWidget *dialog, int innerWidth, const QSize &window)
{
    const int outer = std::min(innerWidth + 2 * kDialogPadding, std::max(160, window.width() - 32));
    const QLayout *layout = dialog->layout();
    // Wrapped labels make the height depend on the width, so the layout is asked for its height at
    // the final outer width. The sizeHint serves only when there is no such dependence or no
    // layout.
    int height = layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(outer)
                                                       : dialog->sizeHint().height();
    // The same cap for the height, with 24 free above and below: a window 600 high allows at most
    // 552.
    height = std::min(height, std::max(160, window.height() - 48));
    return {(window.width() - outer) / 2, (window.height() - height) / 2, outer, height};
}

// Has the route place the card again after its content changed. Does nothing when the content is
// on no route, as when the form's constructor calls _apply.
void relayoutRoute(QWidget *content)
{
    if (DialogRoute *route = DialogRoute::of(content))
        route->relayout();
}

// The token on the clipboard, marked as a secret so that clipboard managers keep no history of it.
void copySecret(const QString &text)
{
    // The clipboard takes ownership of the QMimeData, so it is not deleted here. Text and hint
    // must go in one object, since a second setMimeData would replace the first.
    auto *data = new QMimeData;
    data->setText(text);
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

// One copyable value of the token dialog: its label, the value in a framed box, and a copy button.
QWidget *copyable(QWidget *dialog, const QString &toastText, const QString &buttonKey, const QString &buttonLabel,
                  const QString &label, const QString &value, const QString &valueKey, bool secret)
{
    // Object names are derived from valueKey: "bot-token" gives bot-token-label, bot-token-box and
    // bot-token for the text itself. Two blocks in one dialog therefore need different keys.
    auto *block = new QWidget(dialog);
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(pageLabel(label,
                                {.type = {.pixels = 13, .scaled = true},
                                 .role = &DozPalette::muted,
                                 .wrap = true,
                                 .key = valueKey + QStringLiteral("-label")},
                                block));
    auto *box = new PaletteBox(&DozPalette::panelHigh, &DozPalette::line, 10, block);
    box->setObjectName(valueKey + QStringLiteral("-box"));
    auto *boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(12, 12, 12, 12);
    // Read-only text that wraps anywhere: a token has no blanks to break at, and stays selectable whole.
    auto *shown = new QPlainTextEdit(value, box);
    shown->setObjectName(valueKey);
    shown->setReadOnly(true);
    shown->setFrameShape(QFrame::NoFrame);
    shown->setWordWrapMode(QTextOption::WrapAnywhere);
    shown->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    shown->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Both fills are off so that the panel colour of the box shows behind the text.
    shown->viewport()->setAutoFillBackground(false);
    shown->setAutoFillBackground(false);
    followInk(shown, [] { return rgba(DozPalette::current().text); });
    shown->document()->setDocumentMargin(0);
    QFont mono(QStringLiteral("DejaVuSansMono"));
    mono.setPixelSize(14);
    shown->setFont(mono);
    const int lineHeight = QFontMetrics(mono).lineSpacing();
    // With both scroll bars off the field must be tall enough for the value, so its line count is
    // estimated from the digit width. The 24 is the box's margin of 12 on both sides. At 8 pixels
    // a digit, 416 / 8 = 52 fit on a line, and a value of 100 characters takes (100 + 51) / 52 = 2
    // lines. The inner max prevents a division by zero, the outer one keeps perLine at 1 or more,
    // as it is a divisor too.
    const int perLine = std::max(1, (440 - 24) / std::max(1, QFontMetrics(mono).horizontalAdvance(QLatin1Char('0'))));
    const int lines = int((value.size() + perLine - 1) / perLine);
    // An empty value gives 0 lines and still gets the height of one.
    shown->setFixedHeight(std::max(1, lines) * lineHeight + 4);
    boxRow->addWidget(shown, 1);
    column->addWidget(box);
    auto *copy = new DozButton(DozButton::Kind::text, buttonLabel, block);
    copy->setObjectName(buttonKey);
    copy->setIconMaker([](const QColor &colour) {
        QPixmap picture(36, 36);
        picture.fill(Qt::transparent);
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        paintBotIcon(p, QStringLiteral("copy"), QRectF(0, 0, 36, 36), colour);
        return QIcon(picture);
    });
    // The closure holds its own copy of the value, so the button copies the full text whatever is
    // selected in the field. With block as the context object, the connection ends when the block
    // is destroyed.
    QObject::connect(copy, &QAbstractButton::clicked, block, [block, value, toastText, secret] {
        if (secret)
            copySecret(value);
        else
            copyText(value);
        toast(block, toastText, ToastKind::success);
    });
    column->addWidget(copy, 0, Qt::AlignRight);
    return block;
}

} // namespace

QString unexpectedFailureText()
{
    return doz::tr("Có lỗi ngoài dự kiến, anh/chị thử lại.");
}

// ---- Dismiss wrapper -------------------------------------------------------------------------

BotDialogDismiss::BotDialogDismiss(DialogRoute *route) : QObject(route->content()), _route(route)
{
    // Owned by the content, which the route deletes while it is still whole, so that this guard
    // leaves the route's list before the list goes.
    route->addPopGuard(this);
    // Installed on the application because keys and presses go to whichever child has the focus or
    // lies under the pointer, not to the route itself. The filter therefore sees events of the
    // whole program, and eventFilter has to narrow them down. Qt drops the filter when this object
    // is destroyed.
    qApp->installEventFilter(this);
}

BotDialogDismiss::~BotDialogDismiss()
{
    // A null _route means that the route is already gone, and its guard list with it.
    if (_route)
        _route->removePopGuard(this);
}

void BotDialogDismiss::popInvoked(bool didPop)
{
    // canPop answers false, so a pop that consults the guards is refused and arrives here with
    // didPop false. A true didPop reports a route that has closed, which leaves nothing to ask.
    if (!didPop && _route && _route->isVisible())
        emit dismissAsked();
}

bool BotDialogDismiss::_inside(QObject *watched) const
{
    // The receiver may be a QWindow or some other plain QObject; the cast gives null for those and
    // they count as outside. The route is compared separately because isAncestorOf is false for
    // the widget itself.
    auto *widget = qobject_cast<QWidget *>(watched);
    return widget && _route && (widget == _route || _route->isAncestorOf(widget));
}

bool BotDialogDismiss::eventFilter(QObject *watched, QEvent *event)
{
    // Only the topmost popup reacts. While the discard question lies above the form, an Escape
    // meant for it must not make the form underneath ask as well.
    if (!_route || !_route->isOpen() || topPopup() != _route.data())
        return false;
    if (event->type() == QEvent::KeyPress && _inside(watched)) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Only a bare Escape counts; with Shift or another modifier the key goes on to its
        // receiver. Returning true swallows the key, so the text field does not act on it too.
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            emit dismissAsked();
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonPress && _inside(watched)) {
        auto *press = static_cast<QMouseEvent *>(event);
        // The button is tested first, so that claimOverlayMouseBack is called for back presses
        // only. When the claim fails, the press goes on to its receiver.
        if (press->button() == Qt::BackButton && claimOverlayMouseBack(*press)) {
            emit dismissAsked();
            return true;
        }
    }
    return false;
}

QCoro::Task<QVariant> showTokenRoute(QWidget *context, QWidget *content)
{
    QPointer<QWidget> held(content);
    auto *route = new DialogRoute(context, content, [held](const QSize &window) {
        // A rotating dialog changes size when its token arrives, so it places itself. Other
        // content gets an inner width of 460, a card of 508, and content that is already deleted
        // gets an empty rectangle.
        if (auto *rotating = qobject_cast<RotatingTokenDialog *>(held.data()))
            return rotating->placeIn(window);
        return held ? centredDialog(held, 460, window) : QRect();
    });
    route->setObjectName(QStringLiteral("token-route"));
    new BotDialogDismiss(route); // nothing but the dialog's own button closes it
    auto closing = route->result();
    co_return co_await std::move(closing);
}

// ---- Bot form --------------------------------------------------------------------------------

QCoro::Task<bool> BotFormDialog::open(QWidget *context, BotFormOptions options)
{
    // Made without a parent: the route takes the dialog as its content and deletes it.
    auto *dialog = new BotFormDialog(std::move(options));
    QPointer<BotFormDialog> held(dialog);
    auto *route = new DialogRoute(context, dialog,
                                  [held](const QSize &window) { return held ? held->placeIn(window) : QRect(); });
    route->setObjectName(QStringLiteral("bot-form-route"));
    auto *dismiss = new BotDialogDismiss(route);
    // A refused pop, Escape and the mouse's back button thus take the same path as the cancel
    // button, including the question about unsaved changes.
    QObject::connect(dismiss, &BotDialogDismiss::dismissAsked, dialog, &BotFormDialog::_close);
    if (QWidget *editor = dialog->_name->editor())
        editor->setFocus(Qt::PopupFocusReason);
    auto closing = route->result();
    const QVariant result = co_await std::move(closing);
    // An invalid QVariant converts to false, so a route that ended without a value counts as
    // leaving without a submit.
    co_return result.toBool();
}

BotFormDialog::BotFormDialog(BotFormOptions options, QWidget *parent) : DialogCard(parent), _options(std::move(options))
{
    // From here on _options must be read, not options, which the initialiser list has moved from.
    setObjectName(_options.rename ? QStringLiteral("rename-bot-dialog") : QStringLiteral("new-bot-dialog"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kDialogPadding, kDialogPadding, kDialogPadding, 20);
    column->setSpacing(0);
    column->addWidget(pageLabel(_options.title,
                                {.type = {.pixels = 18, .weight = QFont::Bold, .scaled = true},
                                 .wrap = true,
                                 .key = QStringLiteral("bot-form-title")},
                                this));
    column->addSpacing(16);

    column->addWidget(pageLabel(doz::tr("Tên hiển thị"),
                                {.type = {.pixels = 13, .scaled = true},
                                 .role = &DozPalette::muted,
                                 .wrap = true,
                                 .key = QStringLiteral("bot-form-name-label")},
                                this));
    column->addSpacing(6);
    AppTextFieldSettings name;
    name.fieldKey = _options.rename ? QStringLiteral("rename-bot-name") : QStringLiteral("new-bot-name");
    name.initialText = _options.initialName;
    name.autofocus = true;
    if (_options.rename) {
        // One constant feeds both the formatter that limits the input and the counter, so the two
        // cannot disagree.
        name.inputFormatters = {RuneLimit(kRenameLimit)};
        name.counterLimit = kRenameLimit;
    } else {
        name.decoration.hint = QStringLiteral("Trợ lý bán hàng");
    }
    _name = new AppTextField(name, this);
    column->addWidget(_name);
    if (_options.rename) {
        column->addSpacing(4);
        column->addWidget(pageLabel(doz::tr("Username và token giữ nguyên, bot vẫn chạy."),
                                    {.type = {.pixels = 12, .scaled = true},
                                     .role = &DozPalette::muted,
                                     .wrap = true,
                                     .key = QStringLiteral("bot-form-name-help")},
                                    this));
        // Enter sends from the last field of the form. Here that is the name; in the create form
        // it is the username, and the name field there has no such connection.
        connect(_name, &AppTextField::submitted, this, [this] { detach(_submit(), "rename bot"); });
    }
    // In the rename form _username stays null, which _apply, _dirty and _submit test for.
    if (!_options.rename) {
        column->addSpacing(12);
        column->addWidget(pageLabel(QStringLiteral("Username"),
                                    {.type = {.pixels = 13, .scaled = true},
                                     .role = &DozPalette::muted,
                                     .wrap = true,
                                     .key = QStringLiteral("bot-form-username-label")},
                                    this));
        column->addSpacing(6);
        AppTextFieldSettings username;
        username.fieldKey = QStringLiteral("new-bot-username");
        username.decoration.hint = QStringLiteral("shop_helper_bot");
        username.autocorrect = false;
        username.suggestions = false;
        _username = new AppTextField(username, this);
        column->addWidget(_username);
        column->addSpacing(4);
        column->addWidget(pageLabel(doz::tr("Phải kết thúc bằng \"bot\""),
                                    {.type = {.pixels = 12, .scaled = true},
                                     .role = &DozPalette::muted,
                                     .wrap = true,
                                     .key = QStringLiteral("bot-form-username-help")},
                                    this));
        connect(_username, &AppTextField::submitted, this, [this] { detach(_submit(), "create bot"); });
    }
    _errorLabel = pageLabel(QString(),
                            {.type = {.pixels = 13, .scaled = true},
                             .role = &DozPalette::danger,
                             .wrap = true,
                             .key = QStringLiteral("bot-form-error")},
                            this);
    column->addSpacing(10);
    column->addWidget(_errorLabel);
    column->addSpacing(14);
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    _cancel = new DozButton(DozButton::Kind::text, doz::tr("Huỷ"), this);
    _cancel->setObjectName(QStringLiteral("bot-form-cancel"));
    connect(_cancel, &QAbstractButton::clicked, this, [this] { _close(); });
    actions->addWidget(_cancel);
    _save = new DozButton(DozButton::Kind::filled, _options.rename ? doz::tr("Lưu tên") : doz::tr("Tạo bot"), this);
    _save->setObjectName(_options.rename ? QStringLiteral("rename-bot-save") : QStringLiteral("new-bot-create"));
    connect(_save, &QAbstractButton::clicked, this, [this] { detach(_submit(), "bot form"); });
    actions->addWidget(_save);
    column->addLayout(actions);
    // Has to come last: _apply uses the error label and both buttons, whose pointers hold no value
    // until they are made above.
    _apply();
}

BotFormDialog::~BotFormDialog() = default;

QRect BotFormDialog::placeIn(const QSize &window) const
{
    return centredDialog(this, kWidth, window);
}

// Brings the widgets in line with _busy and _error, so it must be called after either changes. The
// relayout is needed because showing or hiding the error text changes the height of the card.
void BotFormDialog::_apply()
{
    _errorLabel->setText(_error.value_or(QString()));
    _errorLabel->setVisible(_error.has_value());
    _name->setEnabled(!_busy);
    if (_username)
        _username->setEnabled(!_busy);
    _cancel->setEnabled(!_busy);
    _save->setEnabled(!_busy);
    relayoutRoute(this);
}

bool BotFormDialog::_dirty() const
{
    // Compares the raw text, not the trimmed text that _submit sends: "Mai " against an initial
    // "Mai" counts as a change and leads to the discard question.
    return _name->text() != _options.initialName || (_username && !_username->text().isEmpty());
}

QCoro::Task<> BotFormDialog::_submit()
{
    // Enter and the save button both lead here, so _busy lets one send run at a time. _closing
    // holds a send off while the discard question is open.
    if (_busy || _closing)
        co_return;
    QPointer<BotFormDialog> self(this);
    const QString username = _username ? _username->text().trimmed() : QString();
    const QString name = _name->text().trimmed();
    _busy = true;
    _error.reset();
    _apply();
    // The catch blocks only note the text. It reaches the form after the self check, because a
    // failure may arrive when the dialog is already destroyed.
    std::optional<QString> failed;
    try {
        auto sending = _options.submit(username, name);
        co_await std::move(sending);
    } catch (const ApiException &error) {
        failed = error.message;
    } catch (...) {
        // A reply the client cannot read ends the wait like a refusal, with the general text.
        failed = unexpectedFailureText();
    }
    if (!self)
        co_return;
    // _busy stays set on success, so the form can be neither sent again nor closed through _close
    // while the route goes away.
    if (!failed) {
        _leave(true);
        co_return;
    }
    _busy = false;
    _error = failed;
    _apply();
}

void BotFormDialog::_close()
{
    DialogRoute *route = DialogRoute::of(this);
    // A running send cannot be abandoned from here, and a form with another popup above it ignores
    // the request.
    if (_busy || _closing || !route || topPopup() != route)
        return;
    _closing = true;
    // An untouched form leaves without a question. Otherwise _closing stays set until the question
    // is answered, which blocks _submit and a second question.
    if (!_dirty()) {
        _closing = false;
        _leave(false);
        return;
    }
    QPointer<BotFormDialog> self(this);
    // self is passed as a parameter, not captured: parameters are copied into the coroutine frame,
    // while captures live in the closure, a temporary that is destroyed at the end of this
    // statement, long before the answer comes.
    detach(
        [](QPointer<BotFormDialog> self) -> QCoro::Task<> {
            auto asking = confirmInApp(self, doz::tr("Bỏ thay đổi?"), doz::tr("Những gì vừa sửa sẽ không được lưu."),
                                       doz::tr("Bỏ"), {.cancel = doz::tr("Ở lại"), .danger = true});
            const bool leave = co_await std::move(asking);
            if (!self)
                co_return;
            // Cleared for either answer, so that a user who stays can send or close the form
            // again.
            self->_closing = false;
            if (leave)
                self->_leave(false);
        }(self),
        "bot form discard");
}

void BotFormDialog::_leave(bool submitted)
{
    // The bool travels as the route's result to open, which returns it to the caller.
    if (DialogRoute *route = DialogRoute::of(this))
        route->pop(submitted);
}

// ---- Token dialogs ---------------------------------------------------------------------------

QWidget *tokenDialog(const BotInfo &bot, const QString &token, bool created, std::optional<qint64> ownerId)
{
    // Has no parent yet. It goes either straight to showTokenRoute or, returned by a TokenView, to
    // RotatingTokenDialog, which adopts it.
    auto *dialog = new DialogCard;
    dialog->setObjectName(QStringLiteral("token-dialog"));
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(kDialogPadding, kDialogPadding, kDialogPadding, 20);
    column->setSpacing(0);
    const QString title = created ? doz::trf("Đã tạo @{u}", {{"u", bot.username}})
                                  : doz::trf("Token mới của @{u}", {{"u", bot.username}});
    column->addWidget(pageLabel(title,
                                {.type = {.pixels = 18, .weight = QFont::Bold, .scaled = true},
                                 .wrap = true,
                                 .key = QStringLiteral("token-title")},
                                dialog));
    column->addSpacing(14);
    column->addWidget(
        pageLabel(doz::tr("Token chỉ hiện một lần. Máy chủ không lưu bản gốc, nên mất thì phải đổi token mới."),
                  {.type = {.pixels = 13.5, .scaled = true},
                   .role = &DozPalette::amberText,
                   .wrap = true,
                   .key = QStringLiteral("token-warning")},
                  dialog));
    column->addSpacing(12);
    column->addWidget(copyable(dialog, doz::tr("Đã chép token"), QStringLiteral("copy-token"), doz::tr("Chép token"),
                               doz::tr("Token bot"), token, QStringLiteral("bot-token"), true));
    // The test is for presence, not for a value other than zero; without an owner id the whole
    // block is left out.
    if (ownerId) {
        column->addSpacing(8);
        column->addWidget(copyable(dialog, doz::tr("Đã chép ID DOZ Chat"), QStringLiteral("copy-owner-id"),
                                   doz::tr("Chép ID"), doz::tr("ID DOZ Chat của anh/chị (chủ bot)"),
                                   QString::number(*ownerId), QStringLiteral("owner-id"), false));
    }
    column->addSpacing(4);
    column->addWidget(pageLabel(doz::tr("Cách dùng: khi thêm bot trên CMS, chọn nền tảng DOZ Chat, dán token vào ô "
                                        "token và dán ID DOZ Chat này vào ô ID được phép."),
                                {.type = {.pixels = 13, .scaled = true},
                                 .role = &DozPalette::muted,
                                 .wrap = true,
                                 .key = QStringLiteral("token-how")},
                                dialog));
    column->addSpacing(16);
    auto *done = new DozButton(DozButton::Kind::filled, doz::tr("Tôi đã lưu"), dialog);
    done->setObjectName(QStringLiteral("token-done"));
    QObject::connect(done, &QAbstractButton::clicked, dialog, [dialog] {
        // The route is looked up at the click because the dialog is built before it is on one.
        if (DialogRoute *route = DialogRoute::of(dialog))
            route->pop();
    });
    column->addWidget(done, 0, Qt::AlignRight);
    return dialog;
}

RotatingTokenDialog::RotatingTokenDialog(Rotate rotate, TokenView view, QWidget *parent)
    : DialogCard(parent), _rotate(std::move(rotate)), _view(std::move(view))
{
    setObjectName(QStringLiteral("rotating-token-dialog"));
    _stack = new QStackedLayout(this);
    auto *waiting = new QWidget(this);
    waiting->setObjectName(QStringLiteral("token-waiting"));
    auto *column = new QVBoxLayout(waiting);
    column->setContentsMargins(kDialogPadding, kDialogPadding, kDialogPadding, kDialogPadding);
    column->addWidget(pageLabel(doz::tr("Đổi token"),
                                {.type = {.pixels = 18, .weight = QFont::Bold, .scaled = true},
                                 .wrap = true,
                                 .key = QStringLiteral("token-wait-title")},
                                waiting));
    column->addSpacing(12);
    column->addWidget(pageLabel(doz::tr("Đang đổi token…"),
                                {.type = {.pixels = 14, .scaled = true},
                                 .role = &DozPalette::muted,
                                 .wrap = true,
                                 .key = QStringLiteral("token-wait")},
                                waiting));
    _stack->addWidget(waiting);
    // The rotation starts once the dialog is on screen.
    QPointer<RotatingTokenDialog> self(this);
    // The zero delay lets the caller put the dialog on its route first. _load needs that route to
    // report a failure; started right here, a rotation that failed at once would find none and the
    // waiting page would stay.
    Clock::current().singleShot(0, this, [self] {
        if (self)
            detach(self->_load(), "rotate token");
    });
}

QRect RotatingTokenDialog::placeIn(const QSize &window) const
{
    const QWidget *shown = _stack->currentWidget();
    // Measures the page on show, since the stack's own size hint covers the largest of its pages.
    // The card is 448 wide while waiting and 508 once the token is there.
    return centredDialog(shown ? shown : this, _hasToken ? 460 : 400, window);
}

QCoro::Task<> RotatingTokenDialog::_load()
{
    QPointer<RotatingTokenDialog> self(this);
    std::optional<QString> token;
    std::optional<QString> failed;
    try {
        auto rotating = _rotate();
        token = co_await std::move(rotating);
    } catch (const ApiException &error) {
        failed = error.message;
    } catch (...) {
        failed = unexpectedFailureText();
    }
    if (!self)
        co_return;
    if (failed) {
        // The text becomes the result of showTokenRoute, whereas the done button of the token
        // dialog pops without a value.
        if (DialogRoute *route = DialogRoute::of(this))
            route->pop(*failed);
        co_return;
    }
    QWidget *view = _view(*token);
    view->setParent(this);
    _stack->addWidget(view);
    _stack->setCurrentWidget(view);
    // Must be set before the relayout, because placeIn reads it to choose the wider card.
    _hasToken = true;
    relayoutRoute(this);
}

} // namespace doz
