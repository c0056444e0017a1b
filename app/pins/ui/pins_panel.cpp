/*
 * Lists one chat's pinned messages as painted cards, loads them page by page and lets the reader
 * go to one, unpin it or, in a bot chat, switch whether the bot remembers it. _first replaces the
 * held items, _more appends to them, _took stores the counts, and _rebuild derives header, chips,
 * content and footer from that state. The load generation marks which request is still wanted:
 * _reload, _pick and _toggle raise it, and an answer carrying an older one is dropped. Cards keep
 * the rectangles found by layoutFor for both painting and hit tests, and hand their taps back to
 * the panel.
 */
#include "pins/ui/pins_panel.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar_paint.h"
#include "base/detach.h"
#include "widgets/bubble_icons.h"
#include "l10n/l10n.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/colors.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "pins/ui/pin_menu.h"
#include "pins/ui/pin_text.h"
#include "pins/ui/remember_meter.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QIcon>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace doz {

namespace {

// Sets font and role on a PinText in one step; with lines left at 0 the text wraps without a
// limit.
PinText *text(const QString &words, double pixels, PaletteRole role, QWidget *parent, int weight = QFont::Normal,
              int lines = 0)
{
    auto *label = new PinText(words, lines, parent);
    label->setFont(pinFont(label->font(), pixels, weight));
    label->setRole(role);
    return label;
}

// A small accent dot, the loading mark.
class Dot : public QWidget {
public:
    explicit Dot(QWidget *parent) : QWidget(parent) { setMinimumSize(24, 24); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(DozPalette::of(this).teal));
        // At the minimum size of 24 by 24 the circle spans 8 to 16 on both axes; in a larger
        // widget it stays centred.
        p.drawEllipse(QRectF(width() / 2.0 - 4, height() / 2.0 - 4, 8, 8));
    }
};

// A filter chip: a pill, filled with the accent tint while selected.
class Chip : public QAbstractButton {
public:
    Chip(const QString &words, bool withIcon, QWidget *parent) : QAbstractButton(parent), _icon(withIcon)
    {
        setText(words);
        setAccessibleName(words);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFont(pinFont(font(), 13, QFont::DemiBold));
    }
    QSize sizeHint() const override
    {
        // The 28 covers the side padding and the 20 is a 16 pixel icon with a gap of 4, the same
        // 20 that paintEvent moves x by. Words 50 wide give 78, or 98 with the icon.
        return {QFontMetrics(font()).horizontalAdvance(text()) + 28 + (_icon ? 20 : 0), 32};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The half pixel inset puts the middle of the one pixel outline on pixel centres, so it is
        // neither blurred nor cut at the widget's edge.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor fill = QColor::fromRgba(palette.teal);
        fill.setAlphaF(isChecked() ? 0.16f : 0.0f);
        p.setBrush(fill);
        p.setPen(QPen(isChecked() ? QColor::fromRgba(palette.teal) : QColor::fromRgba(palette.line), 1));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        double x = 14;
        if (_icon) {
            paintBubbleIcon(p, QStringLiteral("brain"), QRectF(x, (height() - 16) / 2.0, 16, 16), remember());
            x += 20;
        }
        // The words change to the accent's text colour together with the outline and the tint, so
        // the selected state doesn't rest on the faint fill alone.
        p.setPen(QColor::fromRgba(isChecked() ? palette.tealText : palette.text));
        p.setFont(font());
        p.drawText(QRectF(x, 0, width() - x - 12, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        if (hasFocus())
            paintFocusRing(p, r, r.height() / 2, palette);
    }

private:
    bool _icon;
};

// The round badge of the empty states.
class Badge : public QWidget {
public:
    Badge(const QString &name, QWidget *parent) : QWidget(parent), _name(name) { setFixedSize(64, 64); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(palette.panelHigh));
        p.drawEllipse(QRectF(rect()));
        const QColor ink = _name == QLatin1String("brain") ? remember() : QColor::fromRgba(palette.muted);
        // A 24 pixel icon in the 64 pixel disc leaves (64 - 24) / 2 = 20 on each side.
        paintBubbleIcon(p, _name, QRectF(20, 20, 24, 24), ink);
    }

private:
    QString _name;
};

DozButton *action(const QString &words, const QString &iconName, PaletteRole ink, QWidget *parent)
{
    auto *button = new DozButton(DozButton::Kind::text, words, parent);
    button->setInk(ink);
    button->setPixelSize(13);
    // Without an icon name the button keeps its words alone.
    if (!iconName.isEmpty()) {
        const auto *palette = &DozPalette::current();
        button->setIcon(bubbleIcon(iconName, QColor::fromRgba(palette->*ink)));
        button->setIconSize(QSize(16, 16));
    }
    return button;
}

QString pinTime(const QDateTime &at)
{
    // Shown in the reader's time zone and without a year, as in "05/03 14:07".
    return at.toLocalTime().toString(QStringLiteral("dd/MM HH:mm"));
}

// Room under the last card.
constexpr int kListBottom = 12;

// Follows the pointer over the list's viewport for the cards' hover look.
class HoverFilter : public QObject {
public:
    // The viewport is the filter's parent, so the filter is destroyed along with the widget it
    // watches.
    HoverFilter(QWidget *viewport, std::function<void(QPoint)> moved) : QObject(viewport), _moved(std::move(moved))
    {
        viewport->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MouseMove)
            _moved(static_cast<QMouseEvent *>(event)->position().toPoint());
        else if (event->type() == QEvent::Leave)
            _moved(QPoint(-1, -1));
        // The event is only observed; returning true would keep the viewport from receiving its
        // own mouse moves.
        return false;
    }

private:
    std::function<void(QPoint)> _moved;
};

// The list's end while the server holds more pins: the loading dot, or "Thử lại" after a failed page.
class MoreRow : public VisibleRow {
public:
    MoreRow(PinsPanel *panel, bool failed) : _panel(panel), _failed(failed) {}
    QString key() const override
    {
        // The two states have different keys, so the list can tell the retry row from the loading
        // one.
        return _failed ? QStringLiteral("pins-more-retry") : QStringLiteral("pins-more-loading");
    }
    void paint(QPainter &painter, int width) override
    {
        const DozPalette &palette = DozPalette::current();
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        if (_failed) {
            painter.setFont(pinFont(QFont(), 14, QFont::DemiBold));
            painter.setPen(QColor::fromRgba(palette.tealText));
            painter.drawText(QRectF(0, 0, width, height()), Qt::AlignCenter, doz::tr("Thử lại"));
        } else {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor::fromRgba(palette.teal));
            painter.drawEllipse(QRectF(width / 2.0 - 4, height() / 2.0 - 4, 8, 8));
        }
        painter.restore();
    }
    void release(QMouseEvent *event) override
    {
        // The loading form ignores taps, since its page comes without the reader's help; a tap
        // counts only after a failure.
        if (!_failed || event->button() != Qt::LeftButton || !_panel)
            return;
        // Queued: the list is rebuilt at once, and this row with it.
        QPointer<PinsPanel> panel = _panel;
        // The panel is the call's context object, so Qt drops the queued call if the panel is
        // destroyed before it runs.
        QMetaObject::invokeMethod(
            panel, [panel] { panel->_more(); }, Qt::QueuedConnection);
    }
    bool focusable() const override { return _failed; }
    void activate() override
    {
        if (_panel)
            _panel->_more();
    }

protected:
    // The retry form is taller because it is a target for a tap, while the loading dot is only
    // looked at.
    int layoutFor(int) override { return _failed ? 44 : 24; }

private:
    QPointer<PinsPanel> _panel;
    bool _failed;
};

} // namespace

PinsPanel::PinsPanel(AppState &state, qint64 chatId, PanelForm form, QWidget *parent, const PinVoiceLabels *labels)
    : QWidget(parent), _state(state), _labels(labels ? *labels : PinVoiceLabels::plain()), _chatId(chatId), _form(form)
{
    setObjectName(QStringLiteral("pins-panel"));
    setProperty("form", int(form));
    setAutoFillBackground(true);
    // The chrome comes first: the scroll bar connections below and _rebuild use the widgets it
    // creates.
    _buildChrome();
    // Records what is known already, so a later change signal with the same snapshot rebuilds the
    // view but doesn't load the first page again.
    _lastSnapshot = _snapshot();
    connect(_list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _nearEnd(); });
    // The range changes without any scrolling when the window or the rows change size, and that
    // too can bring the end of the list near.
    connect(_list->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { _nearEnd(); });
    const auto ownChat = [this](qint64 chatId) {
        if (chatId == _chatId)
            _changed();
    };
    connect(&_state.chatsState(), &ChatsState::pinsChanged, this, ownChat);
    connect(&_state.chatsState(), &ChatsState::summaryChanged, this, ownChat);
    // Set before _first is called, because a QCoro task runs at once up to its first suspension.
    // If the answer were ready immediately, _first would clear the flag, and setting it afterwards
    // would leave it on and block _nearEnd.
    _loading = true;
    ++_loadGeneration;
    detach(_first(_loadGeneration), "pins panel: first page");
    _rebuild();
}

PinsPanel::~PinsPanel() = default;

// ------------------------------------------------------------------------------------- derived

std::optional<BotInfo> PinsPanel::_chat() const
{
    // The saved messages chat is held by the chat list state, so it is looked up there before the
    // bots map. A chat found in neither place gives none, which the callers must handle.
    if (_state.chatList().isSaved(_chatId))
        return _state.chatList().savedChat();
    const auto &bots = _state.chatsState().bots();
    if (const auto found = bots.constFind(_chatId); found != bots.cend())
        return *found;
    return std::nullopt;
}

bool PinsPanel::_isBot() const
{
    const std::optional<BotInfo> chat = _chat();
    // A chat that isn't known yet doesn't count as a bot, so the chips and remember switches
    // appear only once its details are there. The api is asked too when it exists, since either
    // source may mark the chat as a person.
    return chat && !chat->isGroup && !chat->isPerson && !(_state.api && _state.api->isPerson(_chatId))
           && !_state.chatList().isSaved(_chatId);
}

bool PinsPanel::_canManage() const
{
    const std::optional<BotInfo> chat = _chat();
    // Only a group restricts managing. An unknown chat counts as manageable, so a direct chat
    // doesn't lose its unpin buttons while its details are missing.
    return !chat || !chat->isGroup || chat->managesGroup();
}

// The number of pins regardless of the filter. With 12 pins of which 3 are remembered, _endCount
// is 3 under the remember filter, so the 12 must come from the snapshot or, without one, from the
// last unfiltered page.
qint64 PinsPanel::_all() const
{
    const std::optional<SnapshotKey> snapshot = _snapshot();
    if (_rememberOnly)
        return snapshot ? snapshot->total : _allTotal;
    // Without the filter the loaded count wins over the snapshot, so a pin removed locally is
    // reflected at once. Before the first page the snapshot fills in, and 0 if there is none.
    if (_loaded)
        return _endCount;
    return snapshot ? snapshot->total : 0;
}

qint64 PinsPanel::_rememberedCount() const
{
    // The page's own figure is used once there is one; until then the chip can already show the
    // snapshot's count.
    if (_loaded)
        return _rememberCount;
    const std::optional<SnapshotKey> snapshot = _snapshot();
    return snapshot ? snapshot->rememberCount : 0;
}

std::optional<PinsPanel::SnapshotKey> PinsPanel::_snapshot() const
{
    const std::optional<PinSnapshot> held = _state.chatsState().pinSnapshot(_chatId);
    if (!held)
        return std::nullopt;
    // Only the fields that tell one state of the pins from another are kept. _changed compares
    // them to decide whether the list must be fetched again.
    return SnapshotKey{held->total, held->etag, held->rememberCount, held->rememberChars};
}

PinsPanel::Pinner PinsPanel::_pinner(const PinListItem &item) const
{
    const std::optional<BotInfo> chat = _chat();
    // A direct chat has just two sides, so the bot flag decides: the partner's name and avatar, or
    // the signed in user's. If the user isn't loaded, a plain "Bạn" with id 0 stands in.
    if (!chat || !chat->isGroup) {
        if (item.pinnedByBot)
            return {_chatId, chat ? chat->name() : QString(), chat ? chat->avatar : QString()};
        if (const auto &user = _state.user())
            return {user->id, user->name, user->avatar};
        return {0, doz::tr("Bạn"), QString()};
    }
    // A group looks the id up among its members. Someone who isn't listed, or a pin without an id
    // (read as 0), gets the general member label, so the card still has a name to show.
    const qint64 by = item.pinnedById.value_or(0);
    for (const Member &member : chat->members) {
        if (member.id == by)
            return {member.id, member.name, member.avatar};
    }
    return {by, doz::tr("Thành viên nhóm"), QString()};
}

// Turns a failed request into the words of a toast. An empty pointer, an error of another type or
// a code not listed here leaves the general "try again" text.
QString PinsPanel::_refusal(std::exception_ptr error) const
{
    QString code;
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const ApiException &e) {
        code = e.code;
    } catch (...) {
    }
    if (code == QLatin1String("remember_limit"))
        return doz::tr("Đã đủ 10 tin bot nhớ. Bỏ nhớ bớt một tin trong “Tất cả tin ghim” rồi thử lại.");
    if (code == QLatin1String("remember_chars")) {
        // With a limit of 4,000 and 3,900 used this gives 100; with 4,100 used the difference is
        // -100 and is raised to 0. The inner max keeps the upper bound from falling below the
        // lower one, for which std::clamp has no defined result.
        const qint64 left = std::clamp<qint64>(_maxChars - _rememberChars, 0, std::max<qint64>(0, _maxChars));
        return doz::trf("Tin này làm tổng vượt 4.000 chữ (còn {n} chữ).", {{QStringLiteral("n"), groupedNumber(left)}});
    }
    if (code == QLatin1String("remember_no_text"))
        return doz::tr("Tin không có chữ nên bot không nhớ được.");
    return doz::tr("Không đổi được — thử lại");
}

QString PinsPanel::title() const
{
    return _title ? _title->text() : QString();
}

// --------------------------------------------------------------------------------------- pages

QCoro::Task<> PinsPanel::_first(int generation)
{
    // The panel can be destroyed while the request runs. What the request needs is copied into the
    // coroutine's frame, and after the await members are reached only through self, once it has
    // been checked.
    QPointer<PinsPanel> self(this);
    AppState &state = _state;
    const qint64 chat = _chatId;
    // The filter is sent only for a bot chat, as remembering has no meaning in the others.
    const bool rememberOnly = _rememberOnly && _isBot();
    std::optional<PinPage> page;
    try {
        auto request = state.chatsState().pinPage(chat, 0, rememberOnly);
        PinPage answer = co_await std::move(request);
        page = std::move(answer);
    } catch (...) {
    }
    // A filter change or a newer reload has raised the generation meanwhile; its own request will
    // fill the list, so this answer, or this failure, is dropped without touching the flags.
    if (!self || self->_loadGeneration != generation)
        co_return;
    if (page) {
        // The first page replaces the held items, pages appended earlier included; _nearEnd asks
        // for those again when the list needs them.
        self->_items = page->pins;
        self->_took(*page);
        self->_loaded = true;
        self->_loading = false;
        self->_rebuild();
        self->_checkAfterFrame();
    } else {
        // The items stay, so after a failed reload the old cards remain visible. _rebuild shows
        // the error page only when there are none.
        self->_failed = true;
        self->_loading = false;
        self->_rebuild();
    }
}

// Appends the page that follows the held items. It uses the current generation without raising it,
// so a reload started meanwhile makes this page obsolete, while this page can't cancel a reload.
void PinsPanel::_more()
{
    const int generation = _loadGeneration;
    // Set before _rebuild, because new rows can change the scroll range and call _nearEnd, which
    // would otherwise ask for the same page a second time.
    _loading = true;
    _moreFailed = false;
    _rebuild();
    QPointer<PinsPanel> self(this);
    AppState &state = _state;
    const qint64 chat = _chatId;
    // The held items double as the page position: with 30 cards held, the next page is asked from
    // offset 30.
    const qint64 offset = _items.size();
    const bool rememberOnly = _rememberOnly && _isBot();
    // The lambda captures nothing and takes its values as parameters. A coroutine copies its
    // parameters into its frame, whereas captures live in the lambda object, which is gone after
    // this statement while the request still runs.
    detach(
        [](QPointer<PinsPanel> self, AppState &state, qint64 chat, qint64 offset, bool rememberOnly,
           int generation) -> QCoro::Task<> {
            std::optional<PinPage> page;
            try {
                auto request = state.chatsState().pinPage(chat, offset, rememberOnly);
                PinPage answer = co_await std::move(request);
                page = std::move(answer);
            } catch (...) {
            }
            if (!self || self->_loadGeneration != generation)
                co_return;
            self->_loading = false;
            if (!page) {
                // This stops _nearEnd from repeating the failed request on each scroll; the retry
                // row, a reload or a filter change clears it.
                self->_moreFailed = true;
                self->_rebuild();
                co_return;
            }
            // Offsets shift when the pins change between two pages. If one is added ahead of the
            // offset, the next page begins with a message that is held already, and without this
            // check it would get two cards.
            QSet<qint64> held;
            for (const PinListItem &item : std::as_const(self->_items))
                held.insert(item.message.id);
            for (const PinListItem &item : std::as_const(page->pins)) {
                if (!held.contains(item.message.id)) {
                    // Adding the id here also filters a message that appears twice within the page
                    // itself.
                    held.insert(item.message.id);
                    self->_items.append(item);
                }
            }
            self->_took(*page);
            self->_rebuild();
            self->_checkAfterFrame();
        }(self, state, chat, offset, rememberOnly, generation),
        "pins panel: next page");
}

void PinsPanel::_took(const PinPage &page)
{
    // _endCount is what the held items are measured against, so it must count the same set as the
    // filter: 3 remembered pins end the filtered list at 3 even when the chat has 12 pins.
    _endCount = _rememberOnly ? page.rememberCount : page.total;
    // Left alone under the filter, where _all falls back on the last unfiltered total.
    if (!_rememberOnly)
        _allTotal = page.total;
    _rememberCount = page.rememberCount;
    _rememberChars = page.rememberChars;
    _maxCount = page.maxRememberCount;
    _maxChars = page.maxRememberChars;
}

// A page too short to fill the viewport gives the reader nothing to scroll, so no scroll signal
// would ask for the next one. The check runs after a frame instead, and does nothing if the panel
// is gone by then.
void PinsPanel::_checkAfterFrame()
{
    QPointer<PinsPanel> self(this);
    FrameClock::instance().afterFrame(this, [self] {
        if (self)
            self->_nearEnd();
    });
}

void PinsPanel::_nearEnd()
{
    // One request at a time, and none after a failure, before the first page or once the held
    // items reach the end count. isVisibleTo asks whether the list is the page shown in the stack,
    // whatever the panel's own visibility.
    if (!_list || !_list->isVisibleTo(this) || _loading || _moreFailed || !_loaded || _items.size() >= _endCount)
        return;
    const QScrollBar *bar = _list->verticalScrollBar();
    // With a maximum of 1,000 and a value of 700 the distance is 300. A list that fits its
    // viewport has no range, so its distance is 0 and the next page is asked for straight away.
    const int distance = std::max(0, bar->maximum() - bar->value());
    if (distance <= kNearEnd)
        _more();
}

// Fetches the first page again while _items and _loaded stay as they are, so the cards remain on
// screen until the answer replaces them.
void PinsPanel::_reload()
{
    _loading = true;
    _failed = false;
    _moreFailed = false;
    // Raised before _first receives it, so the new request is the one that matches while requests
    // still running no longer do.
    ++_loadGeneration;
    detach(_first(_loadGeneration), "pins panel: reload");
    _rebuild();
}

void PinsPanel::_changed()
{
    const std::optional<SnapshotKey> snapshot = _snapshot();
    // A missing snapshot is no reason to fetch. An equal one means that something else about the
    // chat changed, such as its name or the right to manage, and redrawing from the held state is
    // enough.
    if (snapshot && snapshot != _lastSnapshot) {
        // Stored before the reload starts, so a second signal with the same snapshot doesn't start
        // another.
        _lastSnapshot = snapshot;
        _reload();
        return;
    }
    _rebuild();
}

void PinsPanel::_pick(bool rememberOnly)
{
    if (rememberOnly == _rememberOnly)
        return;
    _rememberOnly = rememberOnly;
    // Unlike a reload, the old cards go at once, since they belong to the other filter. With
    // _loaded cleared too, _rebuild shows the loading dot rather than an empty list.
    _items.clear();
    _loaded = false;
    _failed = false;
    _moreFailed = false;
    _loading = true;
    ++_loadGeneration;
    detach(_first(_loadGeneration), "pins panel: filter");
    _rebuild();
}

// ------------------------------------------------------------------------------------- actions

QCoro::Task<> PinsPanel::_toggle(PinListItem item)
{
    const qint64 id = item.message.id;
    // One change per message at a time: a second tap would carry the same old state and ask for
    // the same value again.
    if (_togglingIds.contains(id))
        co_return;
    _togglingIds.insert(id);
    _rebuild();
    // Compared after the request, to see whether a change signal has already led to a reload.
    const int generation = _loadGeneration;
    QPointer<PinsPanel> self(this);
    AppState &state = _state;
    const qint64 chat = _chatId;
    std::exception_ptr error;
    try {
        auto request = state.chatsState().pinMessage(chat, id, !item.remember);
        co_await std::move(request);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        toast(self, self->_refusal(error), ToastKind::refusal);
    } else if (self->_loadGeneration == generation) {
        // No reload started meanwhile: this one's first page comes before the switch is free again.
        self->_lastSnapshot = self->_snapshot();
        self->_loading = true;
        self->_failed = false;
        self->_moreFailed = false;
        // The same steps as _reload, except that the page is awaited here. The id stays in
        // _togglingIds meanwhile, so the card doesn't offer the switch with its old state.
        const int reload = ++self->_loadGeneration;
        self->_rebuild();
        auto first = self->_first(reload);
        co_await std::move(first);
        if (!self)
            co_return;
    }
    // Reached after a refusal, after the awaited page and when another reload is already under
    // way; leaving the id in the set would ignore later taps on this message.
    self->_togglingIds.remove(id);
    self->_rebuild();
}

QCoro::Task<> PinsPanel::_unpin(PinListItem item)
{
    const qint64 id = item.message.id;
    // A double click must not send a second DELETE whose failure would report a pin that is gone.
    if (_unpinningIds.contains(id))
        co_return;
    _unpinningIds.insert(id);
    QPointer<PinsPanel> self(this);
    AppState &state = _state;
    const qint64 chat = _chatId;
    bool failed = false;
    try {
        auto request = state.chatsState().unpinMessage(chat, id);
        co_await std::move(request);
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    // Cleared before the outcome is looked at, so after a failure the reader can try again.
    self->_unpinningIds.remove(id);
    if (failed) {
        toast(self, doz::tr("Không bỏ ghim được — thử lại"), ToastKind::refusal);
        co_return;
    }
    const qsizetype removed = self->_items.removeIf([id](const PinListItem &held) { return held.message.id == id; });
    // A reload that finished during the request may have dropped the item and brought new counts.
    // Only a card really removed here lowers them, so 12 becomes 11 and not 10; the floor of 0
    // covers counts that are already empty.
    if (removed > 0) {
        self->_endCount = std::max<qint64>(0, self->_endCount - 1);
        self->_allTotal = std::max<qint64>(0, self->_allTotal - 1);
    }
    self->_rebuild();
}

// Asks first, then removes the pins of the whole chat. The number in the question comes from _all,
// so with the remember filter on it still counts the pins that are not listed.
QCoro::Task<> PinsPanel::_unpinAll()
{
    QPointer<PinsPanel> self(this);
    const qint64 n = _all();
    QString body = doz::tr("Tin vẫn còn trong chat, chỉ không còn trên thanh ghim.");
    if (_isBot())
        body += QLatin1Char(' ') + doz::tr("Tin bot luôn nhớ cũng bị bỏ.");
    auto asking = confirmInApp(this, doz::trf("Bỏ ghim {n} tin?", {{QStringLiteral("n"), n}}), body,
                               doz::tr("Bỏ ghim tất cả"), {.danger = true});
    const bool sure = co_await std::move(asking);
    // The question stays open for as long as the reader likes, and the panel may be closed in the
    // meantime.
    if (!sure || !self)
        co_return;
    AppState &state = _state;
    const qint64 chat = _chatId;
    bool failed = false;
    try {
        auto request = state.chatsState().unpinAll(chat);
        co_await std::move(request);
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    if (failed) {
        toast(self, doz::tr("Không bỏ ghim được — thử lại"), ToastKind::refusal);
        co_return;
    }
    // The view is emptied directly, without waiting for a new page; with the end count at 0 as
    // well, no loading row is left and _nearEnd asks for nothing.
    self->_items.clear();
    self->_endCount = 0;
    self->_allTotal = 0;
    self->_rebuild();
}

void PinsPanel::_go(qint64 messageId)
{
    QPointer<PinsPanel> self(this);
    // The side form stays open next to the conversation, while the others cover it and are taken
    // off first. Taking one off may destroy the panel, so the signal is sent only if self is still
    // there.
    if (_form != PanelForm::side)
        popChatPanel(this);
    if (self)
        emit goRequested(messageId);
}

void PinsPanel::_close()
{
    // A side panel can't remove itself and asks its owner to; the other forms leave the panel
    // stack on their own.
    if (_form == PanelForm::side) {
        emit closeRequested();
    } else {
        popChatPanel(this);
    }
}

// ------------------------------------------------------------------------------------------ view

void PinsPanel::_buildChrome()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *top = new QWidget(this);
    auto *topColumn = new QVBoxLayout(top);
    topColumn->setContentsMargins(16, _form == PanelForm::sheet ? 8 : 12, 8, 8);
    topColumn->setSpacing(8);
    if (_form == PanelForm::sheet) {
        auto *handle = new QWidget(top);
        handle->setObjectName(QStringLiteral("pins-panel-handle"));
        handle->setFixedSize(40, 4);
        handle->setAutoFillBackground(true);
        QPalette handlePalette = handle->palette();
        handlePalette.setColor(QPalette::Window, line());
        handle->setPalette(handlePalette);
        topColumn->addWidget(handle, 0, Qt::AlignHCenter);
    }
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    if (_form == PanelForm::fullScreen) {
        auto *back = new DozButton(DozButton::Kind::icon, QString(), top);
        back->setObjectName(QStringLiteral("pins-panel-back"));
        back->setInk(&DozPalette::text);
        back->setIconMaker([](const QColor &ink) {
            QPixmap picture(48, 48);
            // A 48 pixel picture at ratio 2 is 24 units wide for the painter, so the arrow is
            // drawn in coordinates from 0 to 24 and stays sharp on dense screens.
            picture.setDevicePixelRatio(2);
            picture.fill(Qt::transparent);
            QPainter p(&picture);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPolyline(QPolygonF({QPointF(12, 5), QPointF(5, 12), QPointF(12, 19)}));
            p.drawLine(QPointF(5, 12), QPointF(19, 12));
            return QIcon(picture);
        });
        back->setToolTip(doz::tr("Quay lại"));
        back->setAccessibleName(doz::tr("Quay lại"));
        connect(back, &QPushButton::clicked, this, [this] { _close(); });
        row->addWidget(back);
        auto *titles = new QVBoxLayout;
        titles->setSpacing(0);
        _title = new QLabel(doz::tr("Tin đã ghim"), top);
        _title->setFont(pinFont(_title->font(), 17, QFont::Bold));
        followPaletteRole(_title, &DozPalette::text);
        titles->addWidget(_title);
        const std::optional<BotInfo> chat = _chat();
        if (chat && !chat->name().isEmpty()) {
            // The saved messages chat gets its translated name here instead of the one it carries.
            auto *second = new QLabel(_state.chatList().isSaved(_chatId) ? doz::tr("Tin nhắn lưu trữ") : chat->name(),
                                      top);
            second->setObjectName(QStringLiteral("pins-panel-subtitle"));
            second->setFont(pinFont(second->font(), 12.5));
            followPaletteRole(second, &DozPalette::muted);
            titles->addWidget(second);
        }
        row->addLayout(titles, 1);
    } else {
        _title = new QLabel(top);
        _title->setObjectName(QStringLiteral("pins-panel-title"));
        _title->setFont(pinFont(_title->font(), 16, QFont::Bold));
        _title->setTextFormat(Qt::PlainText);
        _title->setMinimumWidth(40);
        // The title's own width is ignored and only the minimum of 40 counts, so a long text is
        // cut instead of pushing the close button out of a narrow panel.
        _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        followPaletteRole(_title, &DozPalette::text);
        row->addWidget(_title, 1);
        auto *close = new DozButton(DozButton::Kind::icon, QString(), top);
        close->setObjectName(QStringLiteral("pins-panel-close"));
        close->setInk(&DozPalette::text);
        close->setIconMaker([](const QColor &ink) {
            QPixmap picture(48, 48);
            picture.setDevicePixelRatio(2);
            picture.fill(Qt::transparent);
            QPainter p(&picture);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(7, 7), QPointF(17, 17));
            p.drawLine(QPointF(17, 7), QPointF(7, 17));
            return QIcon(picture);
        });
        close->setToolTip(doz::tr("Đóng"));
        close->setAccessibleName(doz::tr("Đóng"));
        connect(close, &QPushButton::clicked, this, [this] { _close(); });
        row->addWidget(close);
    }
    topColumn->addLayout(row);

    _chips = new QWidget(top);
    auto *chipRow = new QHBoxLayout(_chips);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(8);
    auto *all = new Chip(QString(), false, _chips);
    all->setObjectName(QStringLiteral("pins-chip-all"));
    connect(all, &QAbstractButton::clicked, this, [this] { _pick(false); });
    auto *remembered = new Chip(QString(), true, _chips);
    remembered->setObjectName(QStringLiteral("pins-chip-remember"));
    connect(remembered, &QAbstractButton::clicked, this, [this] { _pick(true); });
    chipRow->addWidget(all);
    chipRow->addWidget(remembered);
    chipRow->addStretch(1);
    topColumn->addWidget(_chips);
    column->addWidget(top);

    _content = new QStackedWidget(this);
    // Failed with nothing held.
    _error = new QWidget(_content);
    auto *errorColumn = new QVBoxLayout(_error);
    errorColumn->addStretch(1);
    auto *errorText = text(doz::tr("Không tải được tin ghim."), 14, &DozPalette::muted, _error);
    errorText->setObjectName(QStringLiteral("pins-error"));
    errorColumn->addWidget(errorText, 0, Qt::AlignHCenter);
    auto *retry = new DozButton(DozButton::Kind::text, doz::tr("Thử lại"), _error);
    retry->setObjectName(QStringLiteral("pins-retry"));
    connect(retry, &QPushButton::clicked, this, [this] { _reload(); });
    errorColumn->addWidget(retry, 0, Qt::AlignHCenter);
    errorColumn->addStretch(1);
    _content->addWidget(_error);
    // Loading.
    _loadingDot = new Dot(_content);
    _loadingDot->setObjectName(QStringLiteral("pins-loading"));
    _content->addWidget(_loadingDot);
    // Empty.
    _empty = new QWidget(_content);
    _content->addWidget(_empty);
    // The list: one scroll area painting a card row per pin.
    _list = new VisibleListView({}, kListBottom, _content);
    _list->setObjectName(QStringLiteral("pins-list"));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->viewport()->setAutoFillBackground(false);
    // Without tracking, Qt reports mouse moves only while a button is held, and the cards would
    // get no hover look.
    _list->viewport()->setMouseTracking(true);
    _hoverFilter = new HoverFilter(_list->viewport(), [this](QPoint at) { _hover(at); });
    _content->addWidget(_list);
    column->addWidget(_content, 1);

    _footer = new QWidget(this);
    _footer->setObjectName(QStringLiteral("pins-footer"));
    // Installed here and kept for the panel's life; _rebuild casts the footer's layout back to
    // this type and only replaces the widgets in it.
    new QVBoxLayout(_footer);
    column->addWidget(_footer);
}

// Brings the whole view in line with the current state. It can be called at any time after
// _buildChrome and as often as needed: the empty page, the footer and the cards each compare a key
// first and are left alone when nothing they show has changed.
void PinsPanel::_rebuild()
{
    const bool bot = _isBot();
    const bool manage = _canManage();
    QPalette own = palette();
    own.setColor(QPalette::Window, QColor::fromRgba(DozPalette::of(this).panel));
    setPalette(own);

    // Header and chips.
    if (_form != PanelForm::fullScreen)
        _title->setText(doz::trf("Tin đã ghim · {n}", {{QStringLiteral("n"), _all()}}));
    // The chips disappear on the error page, where there is no list to filter, but stay on an
    // empty list, so the reader can leave a filter that matches nothing.
    const bool chips = bot && !(_failed && _items.isEmpty());
    _chips->setVisible(chips);
    if (chips) {
        auto *all = _chips->findChild<QAbstractButton *>(QStringLiteral("pins-chip-all"));
        auto *remembered = _chips->findChild<QAbstractButton *>(QStringLiteral("pins-chip-remember"));
        all->setText(doz::trf("Tất cả {n}", {{QStringLiteral("n"), _all()}}));
        all->setAccessibleName(all->text());
        all->setChecked(!_rememberOnly);
        remembered->setText(doz::trf("Bot luôn nhớ {n}", {{QStringLiteral("n"), _rememberedCount()}}));
        remembered->setAccessibleName(remembered->text());
        remembered->setChecked(_rememberOnly);
        all->updateGeometry();
        remembered->updateGeometry();
    }

    // Content.
    if (_failed && _items.isEmpty()) {
        _content->setCurrentWidget(_error);
    } else if (!_loaded) {
        _content->setCurrentWidget(_loadingDot);
    } else if (_items.isEmpty()) {
        const QString key = _rememberOnly ? QStringLiteral("remember") : QStringLiteral("all");
        // The page is built again only when the filter changed since the last time, because the
        // two versions differ in badge and words.
        if (_empty->property("key").toString() != key) {
            // Direct children only: deleting one deletes its own children, so a deeper search
            // would return widgets that are already gone.
            qDeleteAll(_empty->findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
            // The old layout must go before the new one, as a widget that still has a layout
            // doesn't accept another.
            delete _empty->layout();
            auto *emptyColumn = new QVBoxLayout(_empty);
            emptyColumn->setContentsMargins(24, 24, 24, 24);
            emptyColumn->setSpacing(10);
            emptyColumn->addStretch(1);
            auto *badge = new Badge(_rememberOnly ? QStringLiteral("brain") : QStringLiteral("pin"), _empty);
            badge->setObjectName(QStringLiteral("pins-empty-badge"));
            emptyColumn->addWidget(badge, 0, Qt::AlignHCenter);
            auto *words = text(_rememberOnly ? doz::tr("Chưa có tin nào bot luôn nhớ") : doz::tr("Chưa có tin ghim"),
                               15, &DozPalette::text, _empty, QFont::DemiBold);
            words->setObjectName(QStringLiteral("pins-empty-text"));
            emptyColumn->addWidget(words, 0, Qt::AlignHCenter);
            if (!_rememberOnly) {
                auto *hint = text(doz::tr("Giữ tay (điện thoại) / Chuột phải (máy tính) vào một tin rồi chọn “Ghim”."),
                                  13, &DozPalette::muted, _empty);
                hint->setObjectName(QStringLiteral("pins-empty-hint"));
                emptyColumn->addWidget(hint);
            }
            emptyColumn->addStretch(1);
            _empty->setProperty("key", key);
        }
        _content->setCurrentWidget(_empty);
    } else {
        _content->setCurrentWidget(_list);
        _fillCards();
    }

    // Footer.
    const bool footer = _loaded && (bot ? (!_items.isEmpty() || _rememberOnly) : (manage && !_items.isEmpty()));
    // Joins what the footer shows into one string. Anything added to the footer that depends on
    // state has to be added here as well, or an equal key would leave the old widgets in place. On
    // the first call no key is stored, so the footer is built and its visibility set.
    const QString footerKey = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8")
                                  .arg(footer)
                                  .arg(bot)
                                  .arg(manage && _all() > 0)
                                  .arg(_rememberCount)
                                  .arg(_rememberChars)
                                  .arg(_maxCount)
                                  .arg(_maxChars)
                                  .arg(appLanguage());
    if (_footer->property("key").toString() != footerKey) {
        _footer->setProperty("key", footerKey);
        qDeleteAll(_footer->findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
        auto *footerColumn = static_cast<QVBoxLayout *>(_footer->layout());
        footerColumn->setContentsMargins(16, 10, 12, 12);
        footerColumn->setSpacing(8);
        if (footer) {
            auto *line = new QWidget(_footer);
            auto *lineRow = new QHBoxLayout(line);
            lineRow->setContentsMargins(0, 0, 0, 0);
            lineRow->setSpacing(6);
            if (bot) {
                auto *remembered = new QWidget(line);
                remembered->setObjectName(QStringLiteral("pins-remember-footer"));
                auto *rememberColumn = new QVBoxLayout(remembered);
                rememberColumn->setContentsMargins(0, 0, 0, 0);
                rememberColumn->setSpacing(6);
                auto *words = new QHBoxLayout;
                words->setSpacing(4);
                words->addWidget(pinIcon(QStringLiteral("brain"), remember(), 16, remembered));
                auto *lead = text(doz::tr("Bot luôn nhớ") + QStringLiteral(": "), 12.5, &DozPalette::muted, remembered);
                words->addWidget(lead);
                // Only going past a limit turns the figures red: 10 of 10 keeps the normal colour,
                // 11 of 10 doesn't. Either limit is enough.
                const bool over = _rememberCount > _maxCount || _rememberChars > _maxChars;
                auto *figures = text(
                    doz::trf("{c}/10 tin · {t}/4.000 chữ", {{QStringLiteral("c"), groupedNumber(_rememberCount)},
                                                            {QStringLiteral("t"), groupedNumber(_rememberChars)}}),
                    12.5, over ? &DozPalette::danger : &DozPalette::text, remembered, QFont::Bold, 1);
                figures->setObjectName(QStringLiteral("pins-remember-figures"));
                words->addWidget(figures, 1);
                rememberColumn->addLayout(words);
                rememberColumn->addWidget(new RememberMeter({.usedCount = _rememberCount,
                                                             .usedChars = _rememberChars,
                                                             .maxCount = _maxCount,
                                                             .maxChars = _maxChars,
                                                             .showLabels = false},
                                                            remembered));
                lineRow->addWidget(remembered, 1);
            } else {
                lineRow->addStretch(1);
            }
            // Tests the total rather than the listed cards, so the button also remains under a
            // filter that shows none of the pins.
            if (manage && _all() > 0) {
                auto *unpinAll = action(doz::tr("Bỏ ghim tất cả"), QStringLiteral("unpin"), &DozPalette::danger, line);
                unpinAll->setObjectName(QStringLiteral("pins-unpin-all"));
                connect(unpinAll, &QPushButton::clicked, this, [this] { detach(_unpinAll(), "unpin all"); });
                lineRow->addWidget(unpinAll, 0, Qt::AlignBottom);
            }
            footerColumn->addWidget(line);
        }
        _footer->setVisible(footer);
    }
}

void PinsPanel::_fillCards()
{
    const bool bot = _isBot();
    const bool manage = _canManage();
    // Collects what decides the rows' content. For a bot chat with one remembered pin, id 42,
    // pinned by the bot with id 7, it reads "1|1|0|0|42:1:0:7:Bot".
    QStringList key{QString::number(bot), QString::number(manage), QString::number(_items.size() < _endCount),
                    QString::number(_moreFailed)};
    for (const PinListItem &item : std::as_const(_items)) {
        const Pinner who = _pinner(item);
        key << QStringLiteral("%1:%2:%3:%4:%5")
                   .arg(item.message.id)
                   .arg(item.remember)
                   .arg(_togglingIds.contains(item.message.id))
                   .arg(who.id)
                   .arg(who.name);
    }
    const QString joined = key.join(QLatin1Char('|'));
    // New rows would lose the hover and pressed parts that the cards hold, so signals that change
    // nothing visible stop here.
    if (joined == _cardsKey)
        return;
    _cardsKey = joined;
    std::vector<std::unique_ptr<VisibleRow>> rows;
    // One place more than the cards, for the loading or retry row at the end.
    rows.reserve(size_t(_items.size()) + 1);
    for (const PinListItem &item : std::as_const(_items)) {
        rows.push_back(
            std::make_unique<PinCardRow>(this, PinCardRow::Look{.item = item,
                                                                .who = _pinner(item),
                                                                .bot = bot,
                                                                .manage = manage,
                                                                .toggling = _togglingIds.contains(item.message.id)}));
    }
    if (_items.size() < _endCount)
        rows.push_back(std::make_unique<MoreRow>(this, _moreFailed));
    _list->setRows(std::move(rows));
}

PinCardRow *PinsPanel::cardRow(qint64 messageId) const
{
    _list->relayout();
    // The cast gives null when no row has this key or the row found is of another kind.
    return dynamic_cast<PinCardRow *>(_list->rowByKey(QString::number(messageId)));
}

// Tells which end row the list shows, by the same test on the counts that _fillCards uses.
// "loading" also covers the time when the next page hasn't been asked for yet.
PinsPanel::More PinsPanel::more() const
{
    if (_items.size() >= _endCount || !_loaded)
        return More::none;
    return _moreFailed ? More::retry : More::loading;
}

void PinsPanel::_hover(QPoint viewportPoint)
{
    // Each live card is told, not just the one under the pointer: the others receive an empty
    // part, and that removes the underline from the card the pointer came from.
    for (VisibleRow *row : _list->liveRows()) {
        auto *card = dynamic_cast<PinCardRow *>(row);
        if (!card)
            continue;
        const QRect box = _list->rowRect(card);
        // partAt works in the card's own coordinates, so the row's corner is taken off first.
        const QString part = box.contains(viewportPoint) ? card->partAt(viewportPoint - box.topLeft()) : QString();
        card->setHovered(part);
        if (box.contains(viewportPoint))
            _list->viewport()->setCursor(part.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    }
}

// ------------------------------------------------------------------------------------ pin card

namespace {

// Measures in pixels shared by layoutFor and the size helper below. The action row is 48 high with
// a switch and 36 without one.
constexpr int kCardPadLeft = 12;
constexpr int kCardPadTop = 10;
constexpr int kCardPadRight = 8;
constexpr int kCardPadBottom = 4;
constexpr int kCardSpacing = 6;
constexpr int kActionHeight = 36;
constexpr int kSwitchAreaHeight = 48;
constexpr QSize kSwitchSize(36, 20);

double textWidth(const QFont &font, const QString &text)
{
    return QFontMetricsF(font).horizontalAdvance(text);
}

// An action's box: icon, gap and words with the button's padding.
QSizeF actionSize(const QFont &font, const QString &words)
{
    // Padding, icon, gap, words and padding: words 60 wide give 8 + 16 + 6 + 60 + 8 = 98. The
    // drawing in paint uses the same offsets, so the two must change together.
    return {8 + 16 + 6 + textWidth(font, words) + 8, double(kActionHeight)};
}

} // namespace

PinCardRow::PinCardRow(PinsPanel *panel, Look look) : _panel(panel), _look(std::move(look)) {}

void PinCardRow::setHovered(const QString &part)
{
    // The pointer handler calls this on each mouse move; returning early saves a repaint while the
    // pointer stays on the same part.
    if (part == _hovered)
        return;
    _hovered = part;
    update();
}

// Finds a rectangle for each part at this width and returns the row's height. paint, partRect and
// partAt only read the results, so a part that isn't placed here is neither drawn nor tapped.
int PinCardRow::layoutFor(int width)
{
    const QFont base;
    _nameFont = pinFont(base, 13, QFont::Bold);
    _whenFont = pinFont(base, 12);
    _markFont = pinFont(base, 11.5, QFont::Bold);
    _quoteFont = pinFont(base, 14);
    _actionFont = pinFont(base, 13);
    _switchFont = pinFont(base, 12.5, QFont::DemiBold);
    // Rectangles from an earlier layout would otherwise remain for parts that aren't placed this
    // time.
    _parts.clear();

    const double cardLeft = PinCardRow::kSideInset;
    // The floor of 40 keeps the widths computed from it from turning negative in a very narrow
    // list.
    const double cardWidth = std::max(40.0, width - 2.0 * PinCardRow::kSideInset);
    const double left = cardLeft + kCardPadLeft;
    const double right = cardLeft + cardWidth - kCardPadRight;
    // Half the gap goes above the card and half below, so two neighbours end up a whole kGap
    // apart.
    const double top = kGap / 2.0;
    double y = top + kCardPadTop;

    // Who pinned it and when, flowing to a second line when the card is narrow.
    _avatar = QRectF(left, y, PinsPanel::kAvatarSize, PinsPanel::kAvatarSize);
    const double whoLeft = left + PinsPanel::kAvatarSize + 8;
    const double whoWidth = std::max(1.0, right - whoLeft);
    const QFontMetricsF nameMetrics(_nameFont);
    const QFontMetricsF whenMetrics(_whenFont);
    const QFontMetricsF markMetrics(_markFont);
    _name = nameMetrics.elidedText(_look.who.name, Qt::ElideRight, whoWidth);
    _when = doz::trf("ghim · {t}", {{QStringLiteral("t"), pinTime(_look.item.pinnedAt)}});
    const double lineHeight = std::max(nameMetrics.height(), whenMetrics.height());
    double x = whoLeft;
    double lineTop = y;
    // Puts a part after the previous one, or on a new line if it would cross the right edge. With
    // 200 available, a name of 150 leaves x at 156; a time of 80 would end at 236, so it moves
    // down. The first part on a line stays there however wide it is, cut to the space.
    const auto place = [&](const QString &part, double w, double h) {
        if (x > whoLeft && x + w > whoLeft + whoWidth) {
            x = whoLeft;
            lineTop += lineHeight + 2;
        }
        w = std::min(w, whoWidth);
        _parts.insert(part, QRectF(x, lineTop + (lineHeight - h) / 2, w, h));
        x += w + 6;
    };
    place(_part("pins-name-"), textWidth(_nameFont, _name), nameMetrics.height());
    place(_part("pins-when-"), textWidth(_whenFont, _when), whenMetrics.height());
    // Icon, gap and words: the 14 + 3 here is the 17 by which paint shifts the words.
    if (_look.bot && _look.item.remember)
        place(_part("pins-mark-"), 14 + 3 + textWidth(_markFont, doz::tr("Bot nhớ")),
              std::max(14.0, markMetrics.height()));
    // The quote starts below whichever is taller, the avatar or the lines of text beside it.
    y = std::max(lineTop + lineHeight, y + PinsPanel::kAvatarSize) + kCardSpacing;

    // Three lines of the quote at a line height of 1.35.
    const double step = QFontMetricsF(_quoteFont).height() * 1.35;
    _quote = pinTextLines(pinQuote(_look.item.message, _panel->labels()), _quoteFont, int(right - left), 3);
    // An empty quote still takes one line. With a font height of 20 the step is 27, so three lines
    // need 81.
    const double quoteHeight = std::ceil(std::max<qsizetype>(1, _quote.size()) * step);
    _parts.insert(_part("pins-quote-"), QRectF(left, y, right - left, quoteHeight));
    y += quoteHeight + kCardSpacing;

    // The actions.
    const double rowHeight = _look.bot ? kSwitchAreaHeight : kActionHeight;
    // Starts 8 to the left so that the button's inner padding puts its icon in line with the
    // quote's left edge.
    double ax = left - 8;
    const QSizeF go = actionSize(_actionFont, doz::tr("Đi tới tin"));
    _parts.insert(_part("pins-go-"), QRectF(QPointF(ax, y + (rowHeight - go.height()) / 2), go));
    ax += go.width() + 4;
    if (_look.manage) {
        const QSizeF unpin = actionSize(_actionFont, doz::tr("Bỏ ghim"));
        _parts.insert(_part("pins-unpin-"), QRectF(QPointF(ax, y + (rowHeight - unpin.height()) / 2), unpin));
    }
    if (_look.bot) {
        const double areaWidth = 8 + textWidth(_switchFont, doz::tr("Bot nhớ")) + 8 + kSwitchSize.width() + 6;
        // Aligned to the right edge and taller than the switch, so a tap on the words or just
        // beside the track counts too. Words 50 wide give 8 + 50 + 8 + 36 + 6 = 108.
        const QRectF area(right - areaWidth, y, areaWidth, kSwitchAreaHeight);
        _parts.insert(_part("pins-remember-area-"), area);
        _parts.insert(_part("pins-switch-"), QRectF(QPointF(area.right() - 6 - kSwitchSize.width(),
                                                            area.center().y() - kSwitchSize.height() / 2.0),
                                                    QSizeF(kSwitchSize)));
    }
    y += rowHeight + kCardPadBottom;
    _card = QRectF(cardLeft, top, cardWidth, y - top);
    return int(std::ceil(y + kGap / 2.0));
}

QRectF PinCardRow::partRect(const QString &part) const
{
    // A part that wasn't placed gives an empty rectangle, which paint takes as the sign to skip
    // it.
    return _parts.value(part);
}

QString PinCardRow::partAt(QPointF point) const
{
    // The switch lies inside its area: the area answers for both.
    for (const char *prefix : {"pins-go-", "pins-unpin-", "pins-remember-area-"}) {
        const QString part = _part(prefix);
        // An unplaced part has an empty rectangle that contains no point, so a card without the
        // right to manage can't answer with its unpin button.
        if (_parts.value(part).contains(point))
            return part;
    }
    return {};
}

void PinCardRow::paint(QPainter &painter, int)
{
    const DozPalette &palette = DozPalette::current();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgba(palette.line), 1));
    painter.setBrush(QColor::fromRgba(palette.panelHigh));
    painter.drawRoundedRect(_card.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);

    paintAvatar(painter, _avatar, {.id = _look.who.id, .name = _look.who.name, .key = _look.who.avatar});

    const auto text = [&](const QString &part, const QFont &font, const QColor &colour, const QString &words) {
        const QRectF box = partRect(part);
        if (box.isEmpty())
            return;
        painter.setFont(font);
        painter.setPen(colour);
        // The half pixel of slack keeps rounding from putting an ellipsis on words whose box was
        // measured to fit them exactly.
        painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         QFontMetricsF(font).elidedText(words, Qt::ElideRight, box.width() + 0.5));
    };
    text(_part("pins-name-"), _nameFont, QColor::fromRgba(palette.text), _name);
    text(_part("pins-when-"), _whenFont, QColor::fromRgba(palette.muted), _when);
    if (const QRectF mark = partRect(_part("pins-mark-")); !mark.isEmpty()) {
        paintBubbleIcon(painter, QStringLiteral("brain"), QRectF(mark.left(), mark.center().y() - 7, 14, 14),
                        remember());
        painter.setFont(_markFont);
        painter.setPen(remember());
        painter.drawText(mark.adjusted(17, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, doz::tr("Bot nhớ"));
    }

    // The quote.
    const QRectF quote = partRect(_part("pins-quote-"));
    // Must be the step that layoutFor used, or the lines would leave the box reserved for them.
    // For a height of 20 the step is 27 and the lead 3.5.
    const double step = QFontMetricsF(_quoteFont).height() * 1.35;
    const double lead = (step - QFontMetricsF(_quoteFont).height()) / 2;
    painter.setFont(_quoteFont);
    painter.setPen(QColor::fromRgba(palette.text));
    double y = quote.top();
    for (const QString &line : _quote) {
        painter.drawText(QRectF(quote.left(), y + lead, quote.width(), QFontMetricsF(_quoteFont).height()),
                         Qt::AlignLeft | Qt::AlignVCenter, line);
        y += step;
    }

    // The actions: icon and words, underlined under the pointer.
    const auto action = [&](const QString &part, const QString &icon, const QColor &ink, const QString &words) {
        const QRectF box = partRect(part);
        if (box.isEmpty())
            return;
        paintBubbleIcon(painter, icon, QRectF(box.left() + 8, box.center().y() - 8, 16, 16), ink);
        QFont font = _actionFont;
        // The font is copied first, so the underline doesn't stay in _actionFont for the next
        // action.
        font.setUnderline(_hovered == part);
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(box.adjusted(8 + 16 + 6, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, words);
    };
    action(_part("pins-go-"), QStringLiteral("forward"), QColor::fromRgba(palette.tealText), doz::tr("Đi tới tin"));
    action(_part("pins-unpin-"), QStringLiteral("unpin"), QColor::fromRgba(palette.muted), doz::tr("Bỏ ghim"));

    // The remember switch and its words.
    if (const QRectF area = partRect(_part("pins-remember-area-")); !area.isEmpty()) {
        // Words and switch fade together while the switch can't be used; the opacity is put back
        // below, before the hover tint is drawn.
        painter.setOpacity(switchEnabled() ? 1.0 : 0.5);
        painter.setFont(_switchFont);
        painter.setPen(QColor::fromRgba(palette.muted));
        painter.drawText(area.adjusted(8, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, doz::tr("Bot nhớ"));
        const QRectF track = partRect(_part("pins-switch-"));
        const bool on = _look.item.remember;
        painter.setPen(Qt::NoPen);
        painter.setBrush(on ? remember() : QColor::fromRgba(palette.line));
        painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
        painter.setBrush(QColor(Qt::white));
        const double knob = track.height() - 4;
        // In the 36 by 20 track the knob is 16 wide with a margin of 2: it starts 2 from the left
        // edge when off and 18 from it when on.
        painter.drawEllipse(QRectF(on ? track.right() - 2 - knob : track.left() + 2, track.top() + 2, knob, knob));
        painter.setOpacity(1.0);
        if (_hovered == _part("pins-remember-area-") && switchEnabled()) {
            QColor tint = QColor::fromRgba(palette.text);
            tint.setAlphaF(0.06f);
            painter.setBrush(tint);
            painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), 10, 10);
        }
    }
    painter.restore();
}

void PinCardRow::press(QMouseEvent *event)
{
    // Another mouse button clears the remembered part, so its release can't complete a tap begun
    // with the left one.
    _pressed = event->button() == Qt::LeftButton ? partAt(event->position()) : QString();
}

void PinCardRow::release(QMouseEvent *event)
{
    // Emptied on each release, whatever follows. The action runs only if the pointer is still on
    // the part it went down on, so the reader can cancel by sliding off.
    const QString pressed = std::exchange(_pressed, QString());
    if (event->button() != Qt::LeftButton || pressed.isEmpty() || partAt(event->position()) != pressed)
        return;
    _run(pressed);
}

QString PinCardRow::toolTipAt(QPoint point) const
{
    return partAt(point) == _part("pins-remember-area-") ? doz::tr("Bot nhớ") : QString();
}

void PinCardRow::activate()
{
    // Without a pointer to choose a part, activating the card does the one thing each card offers:
    // going to the message.
    _run(_part("pins-go-"));
}

void PinCardRow::_run(const QString &part)
{
    if (!_panel)
        return;
    // A copy, because the steps below can outlive this row: the queued calls run after it may have
    // been replaced.
    const PinListItem item = _look.item;
    if (part == _part("pins-go-")) {
        // Called directly, unlike the two changes below, and followed by a return, as _go may
        // close the panel and the row with it.
        _panel->_go(item.message.id);
        return;
    }
    // Queued: the change rebuilds the list, this row among them.
    QPointer<PinsPanel> panel = _panel;
    if (part == _part("pins-unpin-")) {
        QMetaObject::invokeMethod(
            panel, [panel, item] { detach(panel->_unpin(item), "unpin"); }, Qt::QueuedConnection);
    } else if (part == _part("pins-remember-area-") && switchEnabled()) {
        // The item carries the state that was on the card when it was tapped, and _toggle asks for
        // the opposite of it.
        QMetaObject::invokeMethod(
            panel, [panel, item] { detach(panel->_toggle(item), "remember switch"); }, Qt::QueuedConnection);
    }
}

} // namespace doz
