/*
 * Shows a chat's pinned messages as cards loaded page by page, with a filter for those the bot
 * remembers, and lets the user jump to a pin, unpin it or switch remembering. Loads and actions
 * write the panel's fields and then call _rebuild, which brings the header, content and footer in
 * line with them. Starting a first page raises _loadGeneration, and an answer that comes back
 * under an older generation is dropped. The coroutines check a QPointer after waiting, before they
 * touch the panel again. Scrolling near the end, or a page too short to scroll, fetches the next
 * page.
 */
#include "widgets/pins_panel.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "base/detach.h"
#include "conversation/ui/bubble_icons.h"
#include "l10n/l10n.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/session_data.h"
#include "state/state.h"
#include "ui/colors.h"
#include "ui/frame_clock.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/flow_layout.h"
#include "widgets/pin_menu.h"
#include "widgets/pin_text.h"
#include "widgets/remember_meter.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QIcon>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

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
        // The 28 px are 14 left and 14 right of the words; an icon adds 16 px and a 4 px gap.
        // Words 60 px wide with an icon ask for 60 + 28 + 20 = 108 px. paintEvent then starts them
        // at 34 and keeps 12 px free at the right, which leaves 62 px for the 60.
        return {QFontMetrics(font()).horizontalAdvance(text()) + 28 + (_icon ? 20 : 0), 32};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor fill = QColor::fromRgba(palette.teal);
        // The fill is fully transparent while unchecked, so the outline is all that shows of the
        // pill.
        fill.setAlphaF(isChecked() ? 0.16f : 0.0f);
        p.setBrush(fill);
        p.setPen(QPen(isChecked() ? QColor::fromRgba(palette.teal) : QColor::fromRgba(palette.line), 1));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        double x = 14;
        if (_icon) {
            paintBubbleIcon(p, QStringLiteral("brain"), QRectF(x, (height() - 16) / 2.0, 16, 16), remember());
            x += 20;
        }
        p.setPen(QColor::fromRgba(isChecked() ? palette.tealText : palette.text));
        p.setFont(font());
        p.drawText(QRectF(x, 0, width() - x - 12, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        if (hasFocus())
            paintFocusRing(p, r, r.height() / 2, palette);
    }

private:
    bool _icon;
};

// The remember switch's track and knob.
class Switch : public QAbstractButton {
public:
    explicit Switch(QWidget *parent) : QAbstractButton(parent)
    {
        setCheckable(true);
        setFixedSize(36, 20);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus); // the area around it is the one control
    }
    // A click asks for the change; the shown state stays the item's until the list reloads.
    void nextCheckState() override {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(isEnabled() ? 1.0 : 0.5);
        p.setPen(Qt::NoPen);
        p.setBrush(isChecked() ? remember() : QColor::fromRgba(palette.line));
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        p.setBrush(QColor(Qt::white));
        // The knob is 20 - 4 = 16 px wide. Off, it starts at 2; on, at 36 - 20 + 2 = 18 and ends
        // at 34, so the gap to the track's edge is 2 px in both states.
        const double x = isChecked() ? width() - height() + 2 : 2;
        p.drawEllipse(QRectF(x, 2, height() - 4, height() - 4));
    }
};

// The tap area of the remember switch: one toggle labelled "Bot nhớ".
class SwitchArea : public QAbstractButton {
public:
    explicit SwitchArea(QWidget *parent) : QAbstractButton(parent)
    {
        setCheckable(true);
        setMinimumHeight(48);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(doz::tr("Bot nhớ"));
    }
    // The base class would flip the checked state before clicked is emitted. Left empty, the area
    // goes on showing the value set by _rememberSwitch, and accessibility tools read that value
    // too.
    void nextCheckState() override {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (hasFocus()) {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            paintFocusRing(p, QRectF(rect()).adjusted(1, 1, -1, -1), 10, DozPalette::of(this));
        }
    }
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
        // A 24 px icon centred in the 64 px circle: (64 - 24) / 2 = 20.
        paintBubbleIcon(p, _name, QRectF(20, 20, 24, 24), ink);
    }

private:
    QString _name;
};

// A card of one pin on the raised surface.
class Card : public QWidget {
public:
    explicit Card(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(DozPalette::of(this).line), 1));
        p.setBrush(QColor::fromRgba(DozPalette::of(this).panelHigh));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    }
};

DozButton *action(const QString &words, const QString &iconName, PaletteRole ink, QWidget *parent)
{
    auto *button = new DozButton(DozButton::Kind::text, words, parent);
    button->setInk(ink);
    button->setPixelSize(13);
    if (!iconName.isEmpty()) {
        const auto *palette = &DozPalette::current();
        // ink is a pointer to a member of the palette, so palette->*ink reads that role's colour
        // from the palette in force.
        button->setIcon(bubbleIcon(iconName, QColor::fromRgba(palette->*ink)));
        button->setIconSize(QSize(16, 16));
    }
    return button;
}

// Day, month and time in the reader's time zone, without the year, as in "05/03 14:07". An invalid
// time gives an empty string.
QString pinTime(const QDateTime &at)
{
    return at.toLocalTime().toString(QStringLiteral("dd/MM HH:mm"));
}

} // namespace

PinsPanel::PinsPanel(AppState &state, qint64 chatId, PanelForm form, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId), _form(form)
{
    setObjectName(QStringLiteral("pins-panel"));
    setProperty("form", int(form));
    setAutoFillBackground(true);
    _buildChrome();
    // Taken before AppState::changed is connected, so that _changed has something to compare with
    // and does not reload for a snapshot that was already there.
    _lastSnapshot = _snapshot();
    connect(_list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _nearEnd(); });
    // The range changes when cards are added or the panel is resized, often without the value
    // moving. Without this connection a list that has become too short to scroll would have no
    // event left to fetch its next page.
    connect(_list->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { _nearEnd(); });
    connect(&_state, &AppState::changed, this, &PinsPanel::_changed);
    // QCoro tasks start running at once, so _first runs up to its first wait inside the call
    // below. The loading flag and the new generation have to be in place before it, or an answer
    // that is ready immediately would be overwritten or taken for a stale one. _reload, _pick and
    // _toggle keep the same order.
    _loading = true;
    ++_loadGeneration;
    detach(_first(_loadGeneration), "pins panel: first page");
    _rebuild();
}

PinsPanel::~PinsPanel() = default;

// ------------------------------------------------------------------------------------- derived

std::optional<BotInfo> PinsPanel::_chat() const
{
    // The saved chat is asked for first, as it comes from the chat list and not from the bots
    // table. No value means the id is unknown here, and callers read that differently: _isBot then
    // says no, while _canManage says yes.
    if (_state.chatList().isSaved(_chatId))
        return _state.chatList().savedChat();
    const auto &bots = _state.sessionData().chats.bots;
    if (const auto found = bots.constFind(_chatId); found != bots.cend())
        return *found;
    return std::nullopt;
}

// A chat counts as a bot's when it is known, carries neither the group nor the person flag, is not
// a person to the api, and is not the saved chat. The filter chips, the remember marks and
// switches, and the remember figures in the footer all hang on this answer.
bool PinsPanel::_isBot() const
{
    const std::optional<BotInfo> chat = _chat();
    return chat && !chat->isGroup && !chat->isPerson && !(_state.api && _state.api->isPerson(_chatId))
           && !_state.chatList().isSaved(_chatId);
}

// The answer is no in one case: a known group whose managesGroup() is false. Unpin buttons follow
// this, while the remember switch follows _isBot.
bool PinsPanel::_canManage() const
{
    const std::optional<BotInfo> chat = _chat();
    return !chat || !chat->isGroup || chat->managesGroup();
}

// The number of all pins, whichever filter is on. Under the remember filter _endCount counts
// remembered pins, so the snapshot's total is used, or else the last total seen without the
// filter. With 12 pins of which 3 are remembered, the filtered list ends at 3 while this still
// gives 12. Without the filter _endCount is the total, once a page has been loaded.
qint64 PinsPanel::_all() const
{
    const std::optional<SnapshotKey> snapshot = _snapshot();
    if (_rememberOnly)
        return snapshot ? snapshot->total : _allTotal;
    if (_loaded)
        return _endCount;
    return snapshot ? snapshot->total : 0;
}

// Before a page has arrived, and again after a filter change has cleared _loaded, the held
// snapshot fills in, so the chip has a figure while the request runs. With neither there is 0.
qint64 PinsPanel::_rememberedCount() const
{
    if (_loaded)
        return _rememberCount;
    const std::optional<SnapshotKey> snapshot = _snapshot();
    return snapshot ? snapshot->rememberCount : 0;
}

// Reduces the held snapshot to the fields that tell one state of the pins from the next. _changed
// compares two of these keys to decide whether the list has to be fetched again.
std::optional<PinsPanel::SnapshotKey> PinsPanel::_snapshot() const
{
    const std::optional<PinSnapshot> held = _state.chatsState().pinSnapshot(_chatId);
    if (!held)
        return std::nullopt;
    return SnapshotKey{held->total, held->etag, held->rememberCount, held->rememberChars};
}

// Outside a group a pin is the bot's or the user's own, told apart by pinnedByBot; with no user
// held, the name falls back to "Bạn" with id 0. In a group the id is looked up among the members.
// An id not found there keeps its number but gets a general name, and a missing id becomes 0
// first.
PinsPanel::Pinner PinsPanel::_pinner(const PinListItem &item) const
{
    const std::optional<BotInfo> chat = _chat();
    if (!chat || !chat->isGroup) {
        if (item.pinnedByBot)
            return {_chatId, chat ? chat->name() : QString(), chat ? chat->avatar : QString()};
        if (const auto &user = _state.user())
            return {user->id, user->name, user->avatar};
        return {0, doz::tr("Bạn"), QString()};
    }
    const qint64 by = item.pinnedById.value_or(0);
    for (const Member &member : chat->members) {
        if (member.id == by)
            return {member.id, member.name, member.avatar};
    }
    return {by, doz::tr("Thành viên nhóm"), QString()};
}

// Rethrows the stored exception so that its type can be examined, and takes the code from an
// ApiException. Other exceptions, a null pointer and unknown codes end in the general line at the
// bottom.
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
        // With a limit of 4,000 and 3,900 used, 100 are left; with 4,100 used the difference of
        // -100 is raised to 0. The inner max keeps the upper bound from falling below the lower
        // one, a case std::clamp does not allow.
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
    // The panel may be deleted while the request is under way. The locals hold what the request
    // needs, and self tells afterwards whether there is still a panel to write to.
    QPointer<PinsPanel> self(this);
    AppState &state = _state;
    const qint64 chat = _chatId;
    // The filter is passed on for bot chats alone; elsewhere the request asks for all pins.
    const bool rememberOnly = _rememberOnly && _isBot();
    std::optional<PinPage> page;
    try {
        auto request = state.chatsState().pinPage(chat, 0, rememberOnly);
        PinPage answer = co_await std::move(request);
        page = std::move(answer);
    } catch (...) {
    }
    // When the generation has moved on, a newer load owns _loading and the items. A stale answer
    // leaves without clearing the flag, or the newer load would look finished too early.
    if (!self || self->_loadGeneration != generation)
        co_return;
    if (page) {
        self->_items = page->pins;
        // The counts have to be taken over before _rebuild, which writes them into the title, the
        // chips and the footer and compares _endCount with the items held.
        self->_took(*page);
        self->_loaded = true;
        self->_loading = false;
        self->_rebuild();
        self->_checkAfterFrame();
    } else {
        // The items and _loaded stay as they are. After a failed reload of a filled list the old
        // cards remain on screen, and the error page appears only when no item is held.
        self->_failed = true;
        self->_loading = false;
        self->_rebuild();
    }
}

// Fetches the page after the items held. It keeps the current generation instead of raising it,
// because it belongs to the same list: a reload or filter change that starts meanwhile raises the
// number and so makes this answer stale.
void PinsPanel::_more()
{
    const int generation = _loadGeneration;
    _loading = true;
    _moreFailed = false;
    _rebuild();
    QPointer<PinsPanel> self(this);
    AppState &state = _state;
    const qint64 chat = _chatId;
    // The number of items held is the offset: with 50 held, the request starts at 50.
    const qint64 offset = _items.size();
    const bool rememberOnly = _rememberOnly && _isBot();
    // The lambda captures nothing and gets all it needs as parameters. A coroutine copies its
    // by-value parameters into its own frame, whereas captures live in the lambda object, which is
    // gone at the end of this statement while the request still runs.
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
                // Stops _nearEnd from asking again at the next scroll movement. The retry button
                // that _fillCards puts under the cards calls _more, which clears the flag.
                self->_moreFailed = true;
                self->_rebuild();
                co_return;
            }
            // Pins can shift between two requests. If one is added ahead of 50 held items, the
            // page from offset 50 begins with the pin that was 50th before and is already held.
            // Matching ids are skipped, so a pin does not get two cards.
            QSet<qint64> held;
            for (const PinListItem &item : std::as_const(self->_items))
                held.insert(item.message.id);
            for (const PinListItem &item : std::as_const(page->pins)) {
                if (!held.contains(item.message.id)) {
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

// Takes over the figures of a page. _endCount is where paging ends for the filter in force: with
// 12 pins of which 3 are remembered, it becomes 12 without the filter and 3 with it. _allTotal is
// left alone under the filter, so it keeps the last total from the unfiltered list for _all to
// fall back on.
void PinsPanel::_took(const PinPage &page)
{
    _endCount = _rememberOnly ? page.rememberCount : page.total;
    if (!_rememberOnly)
        _allTotal = page.total;
    _rememberCount = page.rememberCount;
    _rememberChars = page.rememberChars;
    _maxCount = page.maxRememberCount;
    _maxChars = page.maxRememberChars;
}

// Right after _rebuild the scroll bar still has the range of the old cards, so the distance to the
// end would be measured wrongly. Waiting a frame gives the layout time to run first.
void PinsPanel::_checkAfterFrame()
{
    QPointer<PinsPanel> self(this);
    FrameClock::instance().afterFrame(this, [self] {
        if (self)
            self->_nearEnd();
    });
}

// Starts the next page once the bar is within kNearEnd of its maximum. When everything fits, the
// maximum and the value are both 0, so the distance is 0 and the next page is fetched as well.
// isVisibleTo(this) holds while the list is the stack's current page, even if the panel itself is
// hidden. _loading keeps a second request from starting beside the first, and reaching _endCount
// ends the paging.
void PinsPanel::_nearEnd()
{
    if (!_list || !_list->isVisibleTo(this) || _loading || _moreFailed || !_loaded || _items.size() >= _endCount)
        return;
    const QScrollBar *bar = _list->verticalScrollBar();
    const int distance = std::max(0, bar->maximum() - bar->value());
    if (distance <= kNearEnd)
        _more();
}

// Asks for the first page again but keeps the items and _loaded, so a list on screen stays until
// the answer replaces it. Raising the generation also drops a next page still under way. On
// success the list holds the first page again, however many pages were loaded before.
void PinsPanel::_reload()
{
    _loading = true;
    _failed = false;
    _moreFailed = false;
    ++_loadGeneration;
    detach(_first(_loadGeneration), "pins panel: reload");
    _rebuild();
}

// Called whenever the app state changes, for whatever reason. A request is made when the pins'
// snapshot differs from the last one seen; otherwise the view is just refreshed, since names or
// the language may have changed. When no snapshot is held, the last one seen is kept for the next
// comparison.
void PinsPanel::_changed()
{
    const std::optional<SnapshotKey> snapshot = _snapshot();
    if (snapshot && snapshot != _lastSnapshot) {
        _lastSnapshot = snapshot;
        _reload();
        return;
    }
    _rebuild();
}

// Unlike _reload this drops the items and _loaded, so the loading mark shows instead of rows that
// belong to the other filter. _rememberOnly has to be set before _first is called, which reads it
// as it starts.
void PinsPanel::_pick(bool rememberOnly)
{
    if (rememberOnly == _rememberOnly)
        return;
    _rememberOnly = rememberOnly;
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
    // item comes by value: the _rebuild below deletes the card the click came from, and a reload
    // replaces the list, while this copy lives in the coroutine's frame.
    const qint64 id = item.message.id;
    if (_togglingIds.contains(id))
        co_return;
    // The id is part of the key in _fillCards, so the _rebuild after this line makes the cards
    // anew with this pin's switch disabled. It also turns away a second click that arrives before
    // the answer.
    _togglingIds.insert(id);
    _rebuild();
    const int generation = _loadGeneration;
    QPointer<PinsPanel> self(this);
    AppState &state = _state;
    const qint64 chat = _chatId;
    std::exception_ptr error;
    try {
        // The change goes out as another pin call carrying the opposite of the remember value the
        // card shows.
        auto request = state.chatsState().pinMessage(chat, id, !item.remember);
        co_await std::move(request);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    // A refusal is told in a toast and the list stays. Otherwise, an unchanged generation means
    // that no load began during the wait, so one is started here, and the snapshot is noted first
    // so that _changed does not reload for the same change again. A changed generation means that
    // another load is already fetching the list.
    if (error) {
        toast(self, self->_refusal(error));
    } else if (self->_loadGeneration == generation) {
        // No reload started meanwhile: this one's first page comes before the switch is free again.
        self->_lastSnapshot = self->_snapshot();
        self->_loading = true;
        self->_failed = false;
        self->_moreFailed = false;
        const int reload = ++self->_loadGeneration;
        self->_rebuild();
        // Awaited instead of detached, so that the id stays in _togglingIds and the switch stays
        // disabled until the new page has come or failed. The panel may go during this wait as
        // well, hence the second check.
        auto first = self->_first(reload);
        co_await std::move(first);
        if (!self)
            co_return;
    }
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
    // Released before the failure check, so that the user can try again after a failed request.
    self->_unpinningIds.remove(id);
    if (failed) {
        toast(self, doz::tr("Không bỏ ghim được — thử lại"));
        co_return;
    }
    // A reload during the wait may already have taken the pin out and brought counts without it.
    // Lowering them only when the row was still held keeps the same pin from being subtracted
    // twice.
    const qsizetype removed = self->_items.removeIf([id](const PinListItem &held) { return held.message.id == id; });
    if (removed > 0) {
        self->_endCount = std::max<qint64>(0, self->_endCount - 1);
        self->_allTotal = std::max<qint64>(0, self->_allTotal - 1);
    }
    self->_rebuild();
}

QCoro::Task<> PinsPanel::_unpinAll()
{
    QPointer<PinsPanel> self(this);
    // The count is the one at the time of asking and serves the question alone. It is that of all
    // pins, also under the remember filter, as the request names the chat and no filter.
    const qint64 n = _all();
    QString body = doz::tr("Tin vẫn còn trong chat, chỉ không còn trên thanh ghim.");
    if (_isBot())
        body += QLatin1Char(' ') + doz::tr("Tin bot luôn nhớ cũng bị bỏ.");
    auto asking = confirmInApp(this, doz::trf("Bỏ ghim {n} tin?", {{QStringLiteral("n"), n}}), body,
                               doz::tr("Bỏ ghim tất cả"), {.danger = true});
    const bool sure = co_await std::move(asking);
    // The panel may be closed while the question is open, so self is tested before the panel's
    // members are read below.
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
        toast(self, doz::tr("Không bỏ ghim được — thử lại"));
        co_return;
    }
    // The list is emptied here without waiting for a reload. With _endCount at 0 as well, _nearEnd
    // sees nothing left to fetch and no further page is asked for.
    self->_items.clear();
    self->_endCount = 0;
    self->_allTotal = 0;
    self->_rebuild();
}

// The forms other than the side one close themselves before the jump. That may delete the panel,
// so self guards the emit.
void PinsPanel::_go(qint64 messageId)
{
    QPointer<PinsPanel> self(this);
    if (_form != PanelForm::side)
        popChatPanel(this);
    if (self)
        emit goRequested(messageId);
}

// In the side form the panel leaves its closing to whoever listens to closeRequested; in the other
// forms it pops itself.
void PinsPanel::_close()
{
    if (_form == PanelForm::side) {
        emit closeRequested();
    } else {
        popChatPanel(this);
    }
}

// ------------------------------------------------------------------------------------------ view

void PinsPanel::_buildChrome()
{
    // Makes the lasting parts once: the header, the chips, a stack with the error, loading, empty
    // and list pages, and the footer. _rebuild later writes the texts and picks the page, so it
    // must not run before this has finished.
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
            // 48 × 48 device pixels at a ratio of 2 give a drawing area of 24 × 24, which is what
            // the coordinates below refer to.
            QPixmap picture(48, 48);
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
        // This heading stays as it is; _rebuild writes the pin count into the title in the other
        // two forms.
        _title = new QLabel(doz::tr("Tin đã ghim"), top);
        _title->setFont(pinFont(_title->font(), 17, QFont::Bold));
        followPaletteRole(_title, &DozPalette::text);
        titles->addWidget(_title);
        const std::optional<BotInfo> chat = _chat();
        if (chat && !chat->name().isEmpty()) {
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
        // With an ignored size hint and a minimum of 40 px, a long title gives way in a narrow
        // panel instead of pushing the close button out. The stretch in the row hands it the space
        // that is left.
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
    // Both chips start without words. _rebuild finds them by object name and writes their counted
    // labels, so the names here and there have to match.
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
    // The list.
    _list = new QScrollArea(_content);
    _list->setObjectName(QStringLiteral("pins-list"));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setWidgetResizable(true);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Starts without a parent, since setWidget makes the scroll area its owner. Its layout is in
    // place before that call, as Qt asks of a scroll area's content.
    _cards = new QWidget;
    _cardColumn = new QVBoxLayout(_cards);
    _cardColumn->setContentsMargins(12, 4, 12, 12);
    _cardColumn->setSpacing(10);
    _list->setWidget(_cards);
    _content->addWidget(_list);
    column->addWidget(_content, 1);

    _footer = new QWidget(this);
    _footer->setObjectName(QStringLiteral("pins-footer"));
    // _rebuild casts the footer's layout back to QVBoxLayout without a check, so the type made
    // here has to stay the same.
    new QVBoxLayout(_footer);
    column->addWidget(_footer);
}

// Brings the view in line with the fields and may be called at any time after _buildChrome. Since
// it runs on each app state change, the empty page, the cards and the footer are made anew only
// when a key of what they show has changed.
void PinsPanel::_rebuild()
{
    const bool bot = _isBot();
    const bool manage = _canManage();
    // Auto-fill paints the Window colour, and this is where it becomes the palette's panel colour,
    // read afresh at each rebuild.
    QPalette own = palette();
    own.setColor(QPalette::Window, QColor::fromRgba(DozPalette::of(this).panel));
    setPalette(own);

    // Header and chips.
    if (_form != PanelForm::fullScreen)
        _title->setText(doz::trf("Tin đã ghim · {n}", {{QStringLiteral("n"), _all()}}));
    // The chips are hidden under the same condition that shows the error page below.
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
        // A chip's width follows its words, so the row is asked to measure it again: a count going
        // from 9 to 10 needs more room.
        all->updateGeometry();
        remembered->updateGeometry();
    }

    // Content.
    if (_failed && _items.isEmpty()) {
        _content->setCurrentWidget(_error);
    } else if (!_loaded) {
        // Reached before the first answer, after a filter change, and on a retry from the error
        // page. A reload of a list that was already loaded keeps its content on screen.
        _content->setCurrentWidget(_loadingDot);
    } else if (_items.isEmpty()) {
        const QString key = _rememberOnly ? QStringLiteral("remember") : QStringLiteral("all");
        // The filter alone decides what the empty page says, so it is kept until the filter's key
        // differs.
        if (_empty->property("key").toString() != key) {
            qDeleteAll(_empty->findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
            // A widget holds one layout at a time, and Qt refuses a second one, so the old one has
            // to go before the next is made. On the first run there is none, and deleting null
            // does nothing.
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
    // The footer of a bot chat also stays under the remember filter with no pins, so that the
    // figures remain in view; elsewhere it needs pins and the right to manage them. The key joins
    // everything the footer's content depends on, the language included, as its words are
    // translated when it is built. A value shown there but left out of the key would go stale.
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
        // Unlike on the empty page the layout is kept: deleting the children has already taken
        // their entries out of it.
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
                // Reaching a limit is not yet over it: with a limit of 10, a count of 10 stays in
                // the text colour and 11 turns to danger. Either figure is enough to colour both.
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
            // Uses the number of all pins, not that of the filter: with 12 pins and none
            // remembered, the filtered list is empty but the button still stands, as it unpins all
            // 12.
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
    // The key starts with what holds for all cards: bot chat, right to manage, more to come,
    // failed page. Five fields for each pin follow, so pin 42, remembered, not being switched and
    // pinned by id 7 named "A", adds "42:1:0:7:A". While the joined key stays the same the cards
    // are left alone, which spares rebuilding them on each state change.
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
    if (joined == _cardsKey)
        return;
    _cardsKey = joined;
    // takeAt hands the entry over, so both it and its widget have to be deleted here; for the
    // stretch, widget() is null. The deletion happens at once, which is why the retry button and
    // the remember switch reach their handlers through queued connections: a button must not be
    // destroyed inside its own click.
    while (QLayoutItem *item = _cardColumn->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const PinListItem &item : std::as_const(_items))
        _cardColumn->addWidget(_card(item));
    // Further pins exist than are held, so the column ends in a mark for the page to come or,
    // after a failed one, in a button to ask again.
    if (_items.size() < _endCount) {
        if (_moreFailed) {
            auto *retry = new DozButton(DozButton::Kind::text, doz::tr("Thử lại"), _cards);
            retry->setObjectName(QStringLiteral("pins-more-retry"));
            // Queued: the list is rebuilt at once, and the button goes with it.
            connect(
                retry, &QPushButton::clicked, this, [this] { _more(); }, Qt::QueuedConnection);
            _cardColumn->addWidget(retry, 0, Qt::AlignHCenter);
        } else {
            auto *dot = new Dot(_cards);
            dot->setObjectName(QStringLiteral("pins-more-loading"));
            _cardColumn->addWidget(dot);
        }
    }
    // Takes the spare height, so that a few cards stay at the top instead of spreading over the
    // view.
    _cardColumn->addStretch(1);
}

// Makes the card of one pin. Object names end in the message id, as in "pin-row-42", so the parts
// of a certain pin can be found. The card shows the item as it is now and is not updated later: a
// change that alters the key in _fillCards replaces it.
QWidget *PinsPanel::_card(const PinListItem &item)
{
    const qint64 id = item.message.id;
    const QString suffix = QString::number(id);
    const bool bot = _isBot();
    auto *card = new Card(_cards);
    card->setObjectName(QStringLiteral("pin-row-") + suffix);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(12, 10, 8, 4);
    column->setSpacing(6);

    auto *top = new QHBoxLayout;
    top->setSpacing(8);
    const Pinner who = _pinner(item);
    top->addWidget(new Avatar(who.id, who.name, who.avatar, kAvatarSize, false, true, card), 0, Qt::AlignTop);
    auto *group = new QWidget(card);
    group->setObjectName(QStringLiteral("pins-who-") + suffix);
    auto *flow = new FlowLayout(group, 6, 2);
    flow->setContentsMargins(0, 0, 0, 0);
    auto *name = text(who.name, 13, &DozPalette::text, group, QFont::Bold, 1);
    name->setObjectName(QStringLiteral("pins-name-") + suffix);
    flow->addWidget(name);
    auto *when = text(doz::trf("ghim · {t}", {{QStringLiteral("t"), pinTime(item.pinnedAt)}}), 12, &DozPalette::muted,
                      group, QFont::Normal, 1);
    when->setObjectName(QStringLiteral("pins-when-") + suffix);
    flow->addWidget(when);
    if (bot && item.remember) {
        auto *mark = new QWidget(group);
        mark->setObjectName(QStringLiteral("pins-mark-") + suffix);
        auto *markRow = new QHBoxLayout(mark);
        markRow->setContentsMargins(0, 0, 0, 0);
        markRow->setSpacing(3);
        markRow->addWidget(pinIcon(QStringLiteral("brain"), remember(), 14, mark));
        auto *words = new QLabel(doz::tr("Bot nhớ"), mark);
        words->setFont(pinFont(words->font(), 11.5, QFont::Bold));
        QPalette violet = words->palette();
        violet.setColor(QPalette::WindowText, remember());
        words->setPalette(violet);
        markRow->addWidget(words);
        flow->addWidget(mark);
    }
    top->addWidget(group, 1);
    column->addLayout(top);

    auto *quote = text(pinQuote(item.message), 14, &DozPalette::text, card, QFont::Normal, 3);
    quote->setObjectName(QStringLiteral("pins-quote-") + suffix);
    quote->setLineHeight(1.35);
    column->addWidget(quote);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    auto *go = action(doz::tr("Đi tới tin"), QStringLiteral("forward"), &DozPalette::tealText, card);
    go->setObjectName(QStringLiteral("pins-go-") + suffix);
    connect(go, &QPushButton::clicked, this, [this, id] { _go(id); });
    buttons->addWidget(go);
    if (_canManage()) {
        auto *unpin = action(doz::tr("Bỏ ghim"), QStringLiteral("unpin"), &DozPalette::muted, card);
        unpin->setObjectName(QStringLiteral("pins-unpin-") + suffix);
        // Captures a copy, since item refers into _items, which a reload or an unpin changes while
        // the card is still up.
        connect(unpin, &QPushButton::clicked, this, [this, item] { detach(_unpin(item), "unpin"); });
        buttons->addWidget(unpin);
    }
    buttons->addStretch(1);
    if (bot)
        buttons->addWidget(_rememberSwitch(item, card));
    column->addLayout(buttons);
    return card;
}

// The area and the switch in it show the same value and are disabled together while this pin's
// change is under way. Neither flips on a click; the new value appears when _fillCards makes the
// card again from the reloaded item.
QWidget *PinsPanel::_rememberSwitch(const PinListItem &item, QWidget *parent)
{
    const QString suffix = QString::number(item.message.id);
    const bool enabled = !_togglingIds.contains(item.message.id);
    auto *area = new SwitchArea(parent);
    area->setObjectName(QStringLiteral("pins-remember-area-") + suffix);
    area->setChecked(item.remember);
    area->setEnabled(enabled);
    auto *row = new QHBoxLayout(area);
    row->setContentsMargins(8, 0, 6, 0);
    row->setSpacing(8);
    auto *words = new QLabel(doz::tr("Bot nhớ"), area);
    words->setFont(pinFont(words->font(), 12.5, QFont::DemiBold));
    // Presses on the words count for the area under them.
    words->setAttribute(Qt::WA_TransparentForMouseEvents);
    followPaletteRole(words, &DozPalette::muted);
    row->addWidget(words);
    auto *toggle = new Switch(area);
    toggle->setObjectName(QStringLiteral("pins-switch-") + suffix);
    toggle->setChecked(item.remember);
    toggle->setEnabled(enabled);
    row->addWidget(toggle);
    // The area and the switch each run the change.
    const auto run = [this, item] { detach(_toggle(item), "remember switch"); };
    // Queued: the change rebuilds the cards, this switch's among them.
    connect(area, &QAbstractButton::clicked, this, run, Qt::QueuedConnection);
    // The switch accepts its own mouse presses, so a click on it does not reach the area as well,
    // and one click runs the change once.
    connect(toggle, &QAbstractButton::clicked, this, run, Qt::QueuedConnection);
    return area;
}

} // namespace doz
