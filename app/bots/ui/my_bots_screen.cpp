/*
 * Keeps the screen in step with two members: _bots, the last list that loaded, and _loadError, the
 * text of the last failure. _load fills them and _rebuild turns them into a spinner, a message or
 * a column of cards that share one BotFit. Creating, renaming, replacing a token and deleting are
 * coroutines that wait for a dialog, send a request and then lead back to _load, _say or a token
 * dialog. The screen can be closed during such a wait, so they hold a QPointer that tells whether
 * it still exists. The create button and the notice sit outside the layouts and are placed by
 * hand, the notice relative to the button.
 */
#include "bots/ui/my_bots_screen.h"

#include "api/api.h"
#include "api/api_endpoints.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar_editor.h"
#include "base/detach.h"
#include "bots/ui/bot_dialogs.h"
#include "bots/ui/bot_look.h"
#include "bots/ui/bot_row.h"
#include "widgets/page_kit.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "state/bots_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/state.h"
#include "widgets/display_settings.h"
#include "widgets/focus_keeper.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/motion.h"
#include "widgets/copy_chip.h"
#include "widgets/panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

// The spinner of the first load: a three-quarter ring.
class LoadRing : public QWidget {
public:
    explicit LoadRing(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("mybots-loading"));
        setFixedSize(40, 40);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(DozPalette::of(this).teal), 3, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock. The ring
        // starts at the top (90) and the negative span runs 270 degrees clockwise, which leaves
        // the upper left quarter open. The 6 px inset leaves room for the 3 px pen.
        p.drawArc(QRectF(6, 6, 28, 28), 90 * 16, -270 * 16);
    }
};

// The notice floats as a card of its own over the list's free room at the bottom: showing it never
// moves the cards under the pointer.
class NoticeBanner : public QWidget {
public:
    explicit NoticeBanner(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(palette.line), 1.0));
        p.setBrush(QColor::fromRgba(palette.panelHigh));
        // A 1 px line is centred on its path, so the half-pixel inset keeps the whole border
        // inside the widget instead of cutting its outer half.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
    // A click on the notice stays on it.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
};

QLabel *screenText(const QString &key, double pixels, QWidget *parent, int weight = QFont::Normal)
{
    auto *label = new QLabel(parent);
    label->setObjectName(key);
    // Error texts from the server and notices holding a bot's name are shown through this label.
    // Plain text makes any markup in them appear as typed characters.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(botFont(label->font(), pixels, weight));
    return label;
}

void inkOf(QLabel *label, QRgb colour)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(colour));
    label->setPalette(palette);
}

} // namespace

// ---- Fitting ---------------------------------------------------------------------------------

double BotFit::chipText(const QString &text, const QFont &chipFont)
{
    // A short text such as "ID 7" therefore counts as wide as the copied label, and a row judged
    // to fit on one line still fits with either text in its chip.
    return std::max(copyChipTextWidth(text, chipFont), copyChipTextWidth(doz::tr("Đã sao chép"), chipFont));
}

BotFit BotFit::of(double width, const QList<BotInfo> &bots, double textScale, const QFont &chipFont)
{
    BotFit fit;
    const bool large = largeText(textScale);
    // What is left for a card's text after the side margins, the inner padding and, at normal text
    // size, the avatar column. A 400 px list leaves 400 - 32 - 20 - 52 = 296.
    const double room = width - 32 - 20 - (large ? 0 : 52);
    // Inline actions take 144 px and must leave at least 100 for the name. At normal text size the
    // switch lies at a width of 348: 348 - 104 - 144 is exactly 100 and stays inline, while 347
    // goes to the menu. Large text uses the menu at any width.
    fit.actionsInMenu = large || room - 144 < 100;
    fit.avatarShown = !large;
    for (const BotInfo &bot : bots) {
        // The measured text stops at 19 characters, the @ included, so a longer username cannot
        // widen the chip any further.
        const QString at = (QStringLiteral("@") + bot.username).left(19);
        const QString id = QStringLiteral("ID ") + QString::number(bot.id);
        // One bot whose two chips and the 6 px gap exceed the room stacks the chips of all cards,
        // so the list stays uniform. With 256 px of room, texts of 90 and 100 px need 124 + 6 +
        // 134 = 264 and are stacked.
        if (_chip(at, chipFont) + 6 + _chip(id, chipFont) > room) {
            fit.chipsStacked = true;
            break;
        }
    }
    return fit;
}

// ---- Screen ----------------------------------------------------------------------------------

MyBotsScreen::MyBotsScreen(AppState &state, bool inPanel, QWidget *parent)
    : QWidget(parent), _state(state), _inPanel(inPanel)
{
    setObjectName(QStringLiteral("mybots-screen"));
    _guard = new MenuGuard(this);
    // Taken from a temporary chip, so that BotFit measures with the font the chips really draw in.
    _chipFont = CopyChipView({}).textFont();
    const DozPalette &palette = DozPalette::of(this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("mybots-header"));
    header->setFixedHeight(56);
    auto *headerRow = new QHBoxLayout(header);
    // In a panel no back button stands before the title, so the left margin itself sets the title
    // in.
    headerRow->setContentsMargins(inPanel ? 20 : 8, 0, 8, 0);
    if (!inPanel) {
        auto *back = new HeaderButton(HeaderButton::Glyph::back, doz::tr("Quay lại"), header);
        back->setObjectName(QStringLiteral("mybots-back"));
        connect(back, &HeaderButton::clicked, this, _guard->unlessOpen([this] { closeOwnRoute(this); }));
        headerRow->addWidget(back);
    }
    auto *title = screenText(QStringLiteral("mybots-title"), 18, header, QFont::Bold);
    title->setText(doz::tr("Bot của tôi"));
    inkOf(title, palette.text);
    headerRow->addWidget(title, 1);
    if (inPanel) {
        auto *close = new HeaderButton(HeaderButton::Glyph::close, doz::tr("Đóng"), header);
        close->setObjectName(QStringLiteral("mybots-close"));
        connect(close, &HeaderButton::clicked, this, _guard->unlessOpen([this] { closeOwnRoute(this); }));
        headerRow->addWidget(close);
    }
    column->addWidget(header);

    _noticeBar = new NoticeBanner(this);
    _noticeBar->setObjectName(QStringLiteral("mybots-notice"));
    auto *noticeRow = new QHBoxLayout(_noticeBar);
    noticeRow->setContentsMargins(14, 6, 14, 6);
    noticeRow->setSpacing(8);
    _noticeIcon = new BotIconView(QStringLiteral("check-circle"), QColor::fromRgba(palette.teal), 18, _noticeBar);
    _noticeIcon->setObjectName(QStringLiteral("mybots-notice-icon"));
    noticeRow->addWidget(_noticeIcon);
    _noticeText = screenText(QStringLiteral("mybots-notice-text"), 14, _noticeBar);
    inkOf(_noticeText, palette.text);
    noticeRow->addWidget(_noticeText, 1);
    _noticeBar->hide();
    _noticeMotion = new Motion(kNoticeMotionMs, this);
    // The motion's value is the only thing that shows, sizes or hides the banner; _placeNotice
    // reads it again at each change.
    connect(_noticeMotion, &Motion::changed, this, [this](double) { _placeNotice(); });

    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("mybots-scroll"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // Made without a parent, because setWidget below takes ownership of it.
    auto *page = new QWidget;
    page->setAutoFillBackground(false);
    auto *pageRow = new QHBoxLayout(page);
    pageRow->setContentsMargins(0, 0, 0, 0);
    // The two side stretches centre the body once it reaches its maximum width: in a 1020 px
    // viewport 300 px are left over, 150 on each side. The factor of 100 gives the body nearly all
    // the width before that point.
    pageRow->addStretch(1);
    _body = new QWidget(page);
    _body->setObjectName(QStringLiteral("mybots-body"));
    _body->setMaximumWidth(kMaxBodyWidth);
    _body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    pageRow->addWidget(_body, 100);
    pageRow->addStretch(1);
    _bodyColumn = new QVBoxLayout(_body);
    _bodyColumn->setContentsMargins(16, 16, 16, 100); // the floating button covers no row
    _bodyColumn->setSpacing(0);
    _message = screenText(QStringLiteral("mybots-message"), 14.5, _body);
    _message->setAlignment(Qt::AlignHCenter);
    _bodyColumn->addWidget(_message);
    _spinner = new LoadRing(_body);
    _bodyColumn->addWidget(_spinner, 0, Qt::AlignHCenter);
    _list = new QWidget(_body);
    _list->setObjectName(QStringLiteral("mybots-list"));
    _listColumn = new QVBoxLayout(_list);
    _listColumn->setContentsMargins(0, 0, 0, 0);
    _listColumn->setSpacing(10);
    _bodyColumn->addWidget(_list);
    // Takes the spare height, so that a short list or a message stays at the top.
    _bodyColumn->addStretch(1);
    // Comes after the page has its layout; Qt does not show a scroll area's widget whose layout is
    // added later.
    _scroll->setWidget(page);
    column->addWidget(_scroll, 1);

    // Belongs to no layout, so it floats over the list; _placeCreate gives it its geometry at each
    // resize.
    _createButton = new DozButton(DozButton::Kind::filled, QStringLiteral("+  ") + doz::tr("Tạo bot"), this);
    _createButton->setObjectName(QStringLiteral("create-bot"));
    _createButton->setFill(&DozPalette::brand);
    connect(_createButton, &QAbstractButton::clicked, this,
            _guard->unlessOpen([this] { detach(_create(), "create bot"); }));
    _guard->keepsRoute(this);
    _guard->escapeCloses(this);
    // Neither a list nor an error exists yet, so this first pass shows the spinner until the load
    // below ends.
    _rebuild();
    detach(_load(), "my bots load");
}

MyBotsScreen::~MyBotsScreen()
{
    _noticeTimer.cancel();
}

std::optional<qint64> MyBotsScreen::_ownerId() const
{
    const std::optional<Account> &user = _state.user();
    return user ? std::optional<qint64>(user->id) : std::nullopt;
}

void MyBotsScreen::_unlessMenu(const std::function<void()> &action)
{
    // A guard that has not settled counts like an open menu. The click is then spent on closing,
    // and the action is dropped, not kept for later.
    if (_guard->menuOpen() || !_guard->settled()) {
        _guard->closeAll();
        return;
    }
    action();
}

// Request failures end up as text in _loadError and are not thrown on, so callers can await this
// without a try of their own and cannot tell from it whether the reload worked.
QCoro::Task<> MyBotsScreen::_load()
{
    QPointer<MyBotsScreen> self(this);
    Api *api = _state.api;
    std::optional<QList<BotInfo>> loaded;
    std::optional<QString> failed;
    try {
        auto asking = api->myBots();
        loaded = co_await std::move(asking);
    } catch (const ApiException &error) {
        failed = error.message;
    } catch (...) {
        // A reply the client cannot read must not leave the spinner for ever.
        failed = unexpectedFailureText();
    }
    // The screen may have been destroyed while the request ran; no member may be touched before
    // this check.
    if (!self)
        co_return;
    if (loaded) {
        _bots = std::move(loaded);
        _loadError.reset();
    } else {
        // _bots keeps the previous list, but _rebuild puts the error first, so the message stands
        // in place of the cards until a later load succeeds.
        _loadError = failed;
    }
    _rebuild();
}

// Shows exactly one of three things: the message for an error or an empty list, the spinner while
// nothing has arrived, or the cards. An error wins even when an older list is held.
void MyBotsScreen::_rebuild()
{
    const DozPalette &palette = DozPalette::of(this);
    const bool error = _loadError.has_value();
    const bool waiting = !error && !_bots;
    const bool empty = !error && _bots && _bots->isEmpty();
    _spinner->setVisible(waiting);
    if (error) {
        _message->setText(*_loadError);
        inkOf(_message, palette.danger);
    } else if (empty) {
        _message->setText(
            doz::tr("Anh/chị chưa có bot nào.\nTạo bot để lấy token, rồi dùng token đó khi thêm bot trên CMS."));
        inkOf(_message, palette.muted);
    }
    _message->setVisible(error || empty);
    const bool listed = !error && _bots && !_bots->isEmpty();
    _list->setVisible(listed);
    // The existing rows stay in _rows under the hidden list; the next pass with bots reuses or
    // removes them.
    if (!listed)
        return;
    // Before the first layout the viewport can have no width yet, so the screen's own width stands
    // in. The cap matches the body's maximum.
    const int width = std::min(kMaxBodyWidth,
                               _scroll->viewport()->width() > 0 ? _scroll->viewport()->width() : this->width());
    _fit = BotFit::of(width, *_bots, textScale(), _chipFont);
    QHash<qint64, BotRow *> kept;
    for (int i = 0; i < _bots->size(); ++i) {
        const BotInfo &bot = _bots->at(i);
        // Taking the row out of _rows marks it as still wanted: what remains there after the loop
        // belongs to bots no longer in the list. A reused row keeps its widget, and with it the
        // keyboard focus.
        BotRow *row = _rows.take(bot.id);
        if (row)
            row->update(bot, _fit);
        else
            row = new BotRow(this, bot, _fit, _list);
        // Inserting a widget that is already in the layout moves it. With cards A, B, C and a new
        // order C, A, the first step gives C, A, B, the second leaves that as it is, and B is
        // removed below.
        _listColumn->insertWidget(i, row);
        row->show();
        kept.insert(bot.id, row);
    }
    for (BotRow *gone : std::as_const(_rows)) {
        _listColumn->removeWidget(gone);
        gone->hide();
        // The card disappears at once, but its deletion waits for the event loop, so an event
        // still being handled in it can finish.
        gone->deleteLater();
    }
    _rows = kept;
}

void MyBotsScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _placeCreate();
    if (_bots && !_bots->isEmpty() && !_loadError) {
        const int width = std::min(kMaxBodyWidth, _scroll->viewport()->width());
        // Rows are updated only when the fit changes. Going from 340 to 350 px at normal text size
        // moves the actions out of the menu and rebuilds; going from 400 to 420 usually changes
        // nothing.
        if (BotFit::of(width, *_bots, textScale(), _chipFont) != _fit)
            _rebuild();
    }
}

void MyBotsScreen::_placeCreate()
{
    const QSize hint = _createButton->sizeHint();
    // Keeps 20 px to the right and bottom edges: a 120 by 40 button on a 600 by 800 screen lands
    // at 460, 740.
    _createButton->setGeometry(width() - hint.width() - 20, height() - hint.height() - 20, hint.width(), hint.height());
    _createButton->raise();
    // The notice takes its width and bottom edge from the button's geometry, so it has to follow
    // after the button has moved.
    _placeNotice();
}

void MyBotsScreen::_keepFocusOn(qint64 botId)
{
    // The dialog's opener may be gone (its card was rebuilt): the keys go to that bot's card.
    if (holdsFocus(this))
        return;
    if (BotRow *row = _rows.value(botId))
        row->setFocus(Qt::OtherFocusReason);
}

void MyBotsScreen::_placeNotice()
{
    const double shown = easeOutCubic(_noticeMotion->value());
    _noticeBar->setVisible(shown > 0);
    if (shown <= 0)
        return;
    // Beside the floating button, over the room the list keeps free for it: no card moves or hides.
    const QRect create = _createButton->geometry();
    // Leaves 20 px at the left and 12 before the button, but never goes under 120 px. With the
    // button at x 460 the notice is 428 wide.
    const int width = std::max(120, create.left() - 12 - 20);
    // The text wraps, so the full height depends on the width just chosen.
    const int full = _noticeBar->layout()->totalHeightForWidth(width);
    const int height = std::max(1, int(std::lround(full * shown)));
    // The lower edge stays level with the button's and the banner grows upwards. With that edge at
    // 780 and a full height of 44, half shown means 22 px from y 758, and fully shown 44 px from y
    // 736.
    _noticeBar->setGeometry(20, create.bottom() + 1 - height, width, height);
    _noticeBar->raise();
}

void MyBotsScreen::_say(const QString &text, ToastKind kind)
{
    // A refusal does not wear the check.
    const DozPalette &palette = DozPalette::of(this);
    if (kind == ToastKind::refusal)
        _noticeIcon->setIcon(QStringLiteral("error"), QColor::fromRgba(palette.rose));
    else
        _noticeIcon->setIcon(QStringLiteral("check-circle"), QColor::fromRgba(palette.teal));
    Announcer::current().announce(this, text, layoutDirection());
    // Stops the previous notice's countdown, which would otherwise hide the new text early. A
    // notice that follows another after 2000 ms still gets its full 2600.
    _noticeTimer.cancel();
    _notice = text;
    _noticeText->setText(text);
    _showNotice(true);
    QPointer<MyBotsScreen> self(this);
    _noticeTimer.start(kNoticeMs, [self] {
        if (!self)
            return;
        // Only the stored notice is cleared; the label keeps its text so that the banner does not
        // go blank while it slides away.
        self->_notice.reset();
        self->_showNotice(false);
    });
}

void MyBotsScreen::_showNotice(bool shown)
{
    if (reducedMotion()) {
        // With reduced motion the value jumps straight to its end, so the banner appears or
        // disappears in one step.
        _noticeMotion->setValue(shown ? 1 : 0);
        return;
    }
    _noticeMotion->animateTo(shown ? 1.0 : 0.0, kNoticeMotionMs);
}

void MyBotsScreen::_openChat(const BotInfo &bot)
{
    ChatsState &chats = _state.chatsState();
    // A bot the chat state does not know yet is handed over first, before home is asked to open a
    // chat by its id alone.
    if (!chats.bots().contains(bot.id))
        chats.learnPartner(bot);
    if (_inPanel)
        closeOwnRoute(this);
    _state.home().requestOpen(bot.id);
}

void MyBotsScreen::_avatar(const BotInfo &bot)
{
    detach(openAvatarEditor(this, _state, bot.id, bot.name(), bot.username, bot.avatar, bot.id), "bot avatar");
}

QCoro::Task<> MyBotsScreen::_create()
{
    QPointer<MyBotsScreen> self(this);
    Api *api = _state.api;
    // Shared between this coroutine and the dialog's submit function, which writes the server's
    // answer into it. It stays empty if the request throws, and the check after the dialog relies
    // on that.
    auto made = std::make_shared<std::optional<CreatedBot>>();
    auto asking = BotFormDialog::open(this, {.title = doz::tr("Tạo bot mới"),
                                             .rename = false,
                                             .initialName = QString(),
                                             .submit = [api, made](QString username, QString name) -> QCoro::Task<> {
                                                 auto creating = api->createBot(username, name);
                                                 *made = co_await std::move(creating);
                                             }});
    const bool submitted = co_await std::move(asking);
    if (!submitted || !*made || !self)
        co_return;
    // Not awaited, so the token dialog opens without waiting for the list to reload.
    detach(_load(), "my bots reload");
    const CreatedBot created = **made;
    made->reset(); // the token stays with its dialog only
    auto showing = _showToken(created.bot, created.token);
    co_await std::move(showing);
}

// The bot and the token are taken by value: a coroutine goes on after its caller has returned, and
// a reference could then point to something gone.
QCoro::Task<> MyBotsScreen::_showToken(BotInfo bot, QString token)
{
    auto showing = showTokenRoute(this, tokenDialog(bot, token, true, _ownerId()));
    co_await std::move(showing);
}

QCoro::Task<> MyBotsScreen::_rename(BotInfo bot)
{
    QPointer<MyBotsScreen> self(this);
    Api *api = _state.api;
    auto renamed = std::make_shared<std::optional<BotInfo>>();
    const qint64 id = bot.id;
    auto asking = BotFormDialog::open(this, {.title = doz::trf("Đổi tên @{u}", {{"u", bot.username}}),
                                             .rename = true,
                                             .initialName = bot.name(),
                                             .submit = [api, renamed, id](QString, QString name) -> QCoro::Task<> {
                                                 // The form's username is ignored here; a rename
                                                 // sends only the id and the new name.
                                                 auto renaming = api->renameBot(id, name);
                                                 *renamed = co_await std::move(renaming);
                                             }});
    const bool submitted = co_await std::move(asking);
    if (self)
        _keepFocusOn(id);
    if (!submitted || !*renamed || !self)
        co_return;
    // Tells the shared bot state first, so the new name reaches it even if the reload that follows
    // fails.
    _state.botsState().botRenamed(**renamed);
    auto loading = _load();
    co_await std::move(loading);
    if (!self)
        co_return;
    _keepFocusOn(id);
    // Quotes the name the server returned, not the one typed in. It appears even after a failed
    // reload, because the rename itself succeeded.
    _say(doz::trf("Đã đổi tên thành \"{name}\".", {{"name", (*renamed)->name()}}), ToastKind::success);
}

QCoro::Task<> MyBotsScreen::_rotate(BotInfo bot)
{
    QPointer<MyBotsScreen> self(this);
    auto asking = confirmInApp(this, doz::trf("Đổi token @{u}?", {{"u", bot.username}}),
                               doz::tr("Token cũ ngừng hoạt động ngay. Bot đang chạy bằng token cũ sẽ mất kết nối cho "
                                       "tới khi anh/chị cập nhật token mới."),
                               doz::tr("Đổi token"), {.danger = true});
    if (!co_await std::move(asking) || !self)
        co_return;
    Api *api = _state.api;
    const qint64 id = bot.id;
    const std::optional<qint64> owner = _ownerId();
    // The dialog sends the request itself through the first function and builds the token view
    // from its answer with the second. Both capture copies and not the screen, so neither depends
    // on it while they run.
    auto *dialog = new RotatingTokenDialog(
        [api, id]() -> QCoro::Task<QString> {
            auto rotating = api->rotateToken(id);
            co_return co_await std::move(rotating);
        },
        [bot, owner](const QString &token) { return tokenDialog(bot, token, false, owner); });
    auto showing = showTokenRoute(this, dialog);
    const QVariant result = co_await std::move(showing);
    if (self && result.typeId() == QMetaType::QString)
        _say(result.toString(), ToastKind::refusal); // only a failed replacement answers a text
}

QCoro::Task<> MyBotsScreen::_delete(BotInfo bot)
{
    QPointer<MyBotsScreen> self(this);
    auto asking = confirmInApp(
        this, doz::trf("Xoá @{u}?", {{"u", bot.username}}),
        doz::tr("Xoá bot sẽ xoá luôn mọi cuộc trò chuyện và tệp của bot này. Không khôi phục được."),
        doz::tr("Xoá bot"), {.danger = true});
    if (!co_await std::move(asking))
        co_return;
    AppState *state = &_state;
    Api *api = _state.api;
    std::optional<QString> failed;
    try {
        auto deleting = api->deleteBot(bot.id);
        co_await std::move(deleting);
    } catch (const ApiException &error) {
        failed = error.message;
    } catch (...) {
        failed = unexpectedFailureText();
    }
    // On a refusal nothing local has changed yet, so the list stays as it is and only the reason
    // is shown.
    if (failed) {
        if (self)
            _say(*failed, ToastKind::refusal);
        co_return;
    }
    // Does not depend on the screen: the bot is gone on the server, so the shared state must learn
    // it even if the screen was closed during the request. That is why the state's pointer was
    // taken beforehand.
    state->botsState().botDeleted(bot.id);
    if (self) {
        auto loading = _load();
        co_await std::move(loading);
    }
    // The server removed the bot: a failed refresh after it is not the delete's failure.
    try {
        auto refreshing = state->chatsState().refreshChats();
        co_await std::move(refreshing);
    } catch (...) {
    }
}

} // namespace doz
