/*
 * Shows the call history as a list that builds only the rows in view. _load and _loadMore fetch
 * pages into _calls and _rooms, and _rebuild turns those, the search text and the contacts into
 * the light lines of Rows. The list then asks Rows for a row, which _makeRow fills from its line.
 * Rows keeps indices into _calls, so a change of _calls must be followed by _rebuild before
 * control returns to the event loop. The coroutines hold a QPointer to the tab and test it after
 * each wait, because the tab may be gone by then.
 */
#include "calls/ui/calls_tab.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar_paint.h"
#include "base/detach.h"
#include "calls/call_line.h"
#include "calls/ui/call_icons.h"
#include "calls/ui/call_peer_card.h"
#include "calls/ui/place_call.h"
#include "engine/clock.h"
#include "home/home_tabs.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "parts/ui/home_parts.h"
#include "screens/new_message/new_message_screen.h"
#include "search/fold.h"
#include "search/short_date.h"
#include "state/calls_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/text_fields.h"
#include "widgets/display_settings.h"
#include "widgets/icons.h"
#include "widgets/page_kit.h"
#include "widgets/panel.h"
#include "widgets/visible_list.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace doz {

namespace {

// Peer, direction, outcome and video must all be equal. As this is plain equality, comparing with
// a run's first call gives the same answer as comparing with its latest one.
bool foldsWith(const CallLogEntry &first, const CallLogEntry &entry)
{
    return entry.peer.id == first.peer.id && entry.incoming == first.incoming && entry.outcome == first.outcome
           && entry.video == first.video;
}

} // namespace

bool CallGroup::accepts(const CallLogEntry &entry) const
{
    return foldsWith(first, entry);
}

// Folds only neighbours and keeps the input order. Two missed calls from A, one from B and another
// missed one from A give three groups of 2, 1 and 1 calls, not two groups. An empty list gives no
// groups.
QList<CallGroup> groupCalls(const QList<CallLogEntry> &calls)
{
    QList<CallGroup> groups;
    for (const CallLogEntry &entry : calls) {
        if (!groups.isEmpty() && groups.last().accepts(entry)) {
            groups.last().entries.append(entry);
            continue;
        }
        // The first call is stored twice, as the group's face and as a member of entries, so
        // entries.size() is the full number of calls.
        groups.append(CallGroup{entry, {entry}});
    }
    return groups;
}

namespace {

constexpr int kAvatar = 44;
// Both Rows::extent and PersonRow::layoutFor answer with this height. They must agree, or the
// position computed for an unbuilt row would differ from the one it takes once built.
constexpr int kRowHeight = 64;
constexpr int kSideMargin = 16;
constexpr int kMessageButton = 36;

QString peerName(const BotInfo &peer)
{
    // The deleted label replaces whatever name is still stored. Search uses this function too, so
    // such a peer is found by the label and not by the old name.
    if (peer.person && peer.person->deleted)
        return doz::tr("Tài khoản đã xoá");
    return peer.name();
}

// The round message button at a row's end.
QToolButton *messageButton(const QString &key, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(key);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedSize(kMessageButton, kMessageButton);
    button->setIconSize(QSize(20, 20));
    button->setIcon(iconOf(Icon::chatBubble, rgba(DozPalette::of(parent).tealText)));
    button->setToolTip(doz::tr("Nhắn tin"));
    button->setAccessibleName(doz::tr("Nhắn tin"));
    return button;
}

// One painted line of the list.
class LineRow : public VisibleRow {
public:
    // The key is the row's identity for the list, matched through Rows::lookup, and it stays fixed
    // for the row's whole life.
    explicit LineRow(QString key) : _key(std::move(key)) {}
    QString key() const override { return _key; }
    QString accessibleKey() const override { return _key; }

protected:
    QString _key;
};

// A call group, a room call or a contact: avatar, two lines, a message button at the end; the
// first two can be swiped away.
class PersonRow final : public LineRow {
public:
    // Everything the row paints, held as plain values, so a rebind can replace it whole without
    // touching the row's widgets.
    struct Look {
        QString key;      // the row's own ("call-…")
        QString swipeKey; // empty: not swipeable
        QString title;
        QString subtitle;
        std::optional<CallIcon> icon;
        AvatarSpec avatar;
        bool missed = false;
        bool selected = false;
        bool enabled = true;
        QString messageKey; // empty: no message button
    };
    // An action may be empty and is tested before it runs. A contact row has no swiped action, for
    // example, and a room row has no message action.
    struct Acts {
        std::function<void()> tap;
        std::function<void()> open; // secondary click
        std::function<void()> message;
        std::function<void()> swiped;
    };

    // The base is initialised before _look, so look is still intact when its key is read here. The
    // key must equal the line's key in Rows::byKey: calls and rooms carry that as swipeKey,
    // contacts as key.
    PersonRow(Look look, Acts acts)
        : LineRow(look.swipeKey.isEmpty() ? look.key : look.swipeKey), _look(std::move(look)), _acts(std::move(acts))
    {
    }
    // The button is a child of the viewport, not of the row, so the row has to delete it. If the
    // viewport went first, the QPointer is null and the delete does nothing.
    ~PersonRow() override { delete _button; }

    QString accessibleKey() const override { return _look.key; }
    QString accessibleLabel() const override { return _look.title + QStringLiteral(", ") + _look.subtitle; }
    bool focusable() const override { return _look.enabled; }
    void activate() override
    {
        if (_look.enabled && _acts.tap)
            _acts.tap();
    }
    const Look &look() const { return _look; }
    const Acts &acts() const { return _acts; }
    // The rows changed and this one stays: it shows what its line holds now.
    void rebind(const Look &look, const Acts &acts)
    {
        // The key in the base class does not change here, so a row may only be rebound to a line
        // with the same key.
        _look = look;
        _acts = acts;
        invalidate();
        update();
    }

    void paint(QPainter &p, int width) override
    {
        const DozPalette &palette = DozPalette::current();
        p.setRenderHint(QPainter::Antialiasing);
        // Painted before the translation below, so the danger colour stays in place while the
        // row's content slides over it.
        _swipe.paintBehind(p, width, height(), rgba(palette.danger));
        p.save();
        p.translate(_swipe.offset(), 0);
        // A dragged row needs a solid fill, or the danger colour painted behind it would show
        // through the text. A row at rest that is neither selected nor hovered gets no fill.
        if (_look.selected || _swipe.dragging())
            p.fillRect(QRect(0, 0, width, height()), rgba(_look.selected ? palette.selected : palette.ink));
        else if (_hover && _look.enabled)
            p.fillRect(QRect(0, 0, width, height()), rgba(palette.panelHigh));
        // Set after the fill, so only the avatar, icon and text of a disabled row are dimmed. The
        // restore at the end brings the opacity back.
        if (!_look.enabled)
            p.setOpacity(0.5);
        paintAvatar(p, QRectF(kSideMargin, (height() - kAvatar) / 2.0, kAvatar, kAvatar), _look.avatar);
        const int x = kSideMargin + kAvatar + 12;
        // In a row 400 wide the text starts at 16 + 44 + 12 = 72. With a message button it ends at
        // 400 - 16 - 44 = 340, without one at 384.
        const int right = width - kSideMargin - (_look.messageKey.isEmpty() ? 0 : kMessageButton + 8);
        QFont titleFont = typeFont(p.font(), {15, QFont::DemiBold});
        QFont subFont = typeFont(p.font(), TypeScale::detail);
        const QColor missed = rgba(palette.danger);
        const QColor secondary = rgba(palette.muted);
        p.setFont(titleFont);
        p.setPen(_look.missed ? missed : rgba(palette.text));
        const QFontMetrics tm(titleFont);
        // The title ends one pixel above the row's middle and the second line starts one pixel
        // below it, so the pair stays centred whatever the font heights.
        const int titleTop = height() / 2 - tm.height() - 1;
        p.drawText(QRect(x, titleTop, right - x, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   tm.elidedText(_look.title, Qt::ElideRight, right - x));
        int sx = x;
        const QFontMetrics sm(subFont);
        const int subTop = height() / 2 + 1;
        const QColor subColour = _look.missed ? missed : secondary;
        if (_look.icon) {
            paintCallIcon(p, *_look.icon, QRectF(sx, subTop + (sm.height() - 16) / 2.0, 16, 16), subColour);
            // 16 for the icon and 4 for the gap. The width left for the subtitle shrinks with it,
            // since it is measured from sx.
            sx += 20;
        }
        p.setFont(subFont);
        p.setPen(subColour);
        p.drawText(QRect(sx, subTop, right - sx, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   sm.elidedText(_look.subtitle, Qt::ElideRight, right - sx));
        p.restore();
    }
    void press(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && !_look.swipeKey.isEmpty())
            _swipe.press(event->position().toPoint());
    }
    bool move(QMouseEvent *event) override
    {
        // True tells the caller that the swipe took the movement. A row without a swipe key never
        // starts one.
        if (_look.swipeKey.isEmpty() || !_swipe.move(event->position().toPoint()))
            return false;
        // The button is a real widget and does not follow the painted offset, so it would stand
        // still while the row slides beneath it.
        if (_button)
            _button->hide();
        update();
        return true;
    }
    void release(QMouseEvent *event) override
    {
        // Read before release() is called, so that the choice between swipe and click rests on the
        // state during the gesture. The end of a drag never counts as a tap.
        const bool dragged = _swipe.dragging();
        if (dragged) {
            const bool away = _swipe.release(_width);
            update();
            // Nothing of the row may be used after swiped() has run, hence the else for the button
            // and the return that follows. A swipe that falls short brings the button back.
            if (away && _acts.swiped)
                _acts.swiped(); // may drop this row
            else if (_button)
                _button->show();
            return;
        }
        // The press reached the swipe as well, so it is ended here even though no drag came of it.
        // Only then does a left click on an enabled row count as a tap.
        _swipe.release(_width);
        if (event->button() == Qt::LeftButton && _look.enabled && _acts.tap)
            _acts.tap();
    }
    void contextMenu(QContextMenuEvent *) override
    {
        if (_acts.open)
            _acts.open();
    }
    void hoverChanged(bool on) override
    {
        _hover = on;
        update();
    }
    void placeWidgets(QWidget *viewport, const QRect &rect, bool onScreen) override
    {
        if (_look.messageKey.isEmpty())
            return;
        // The button is made the first time the row is on screen. Rows that are built but never
        // shown cost no widget.
        if (!_button && onScreen) {
            _button = messageButton(_look.messageKey, viewport);
            // The row owns the button: it outlives no row, and a rebound row's action runs.
            QObject::connect(_button, &QToolButton::clicked, _button, [this] {
                if (_acts.message)
                    _acts.message();
            });
        }
        if (!_button)
            return;
        // QRect::right() is left + width - 1, which the + 1 makes up for. In a row 400 wide at 0
        // the button starts at 399 - 16 - 36 + 1 = 348, eight pixels after the text area ends at
        // 340.
        _button->move(rect.right() - kSideMargin - kMessageButton + 1,
                      rect.top() + (rect.height() - kMessageButton) / 2);
        // Placement can also run in the middle of a swipe, and it must not bring back the button
        // that move() has hidden.
        _button->setVisible(onScreen && !_swipe.dragging());
    }

protected:
    int layoutFor(int width) override
    {
        // Kept for release(), which has no width of its own to hand to the swipe.
        _width = width;
        return kRowHeight;
    }

private:
    Look _look;
    Acts _acts;
    RowSwipe _swipe;
    QPointer<QToolButton> _button;
    bool _hover = false;
    int _width = 0;
};

// A centred note, a header or a spinner, with an optional button under it.
class NoteRow final : public LineRow {
public:
    enum class Kind { note, header, spinner };
    // The button appears only when buttonKey is given. The text may be empty, as in the row that
    // loads more, which is just a button.
    NoteRow(QString key, Kind kind, QString text, QString buttonKey = {}, QString buttonText = {},
            std::function<void()> pressed = {})
        : LineRow(std::move(key)), _kind(kind), _text(std::move(text)), _buttonKey(std::move(buttonKey)),
          _buttonText(std::move(buttonText)), _pressed(std::move(pressed))
    {
    }
    ~NoteRow() override { delete _button; }

    // A spinner is made with an empty text, so it needs a label of its own for assistive tools.
    QString accessibleLabel() const override { return _kind == Kind::spinner ? doz::tr("Đang tải…") : _text; }
    const QString &text() const { return _text; }

    void paint(QPainter &p, int width) override
    {
        const DozPalette &palette = DozPalette::current();
        p.setRenderHint(QPainter::Antialiasing);
        if (_kind == Kind::spinner) {
            p.setPen(QPen(rgba(palette.muted), 2.5, Qt::SolidLine, Qt::RoundCap));
            // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock. This
            // one starts at twelve and runs 270 degrees by way of nine and six, leaving the upper
            // right quarter open.
            p.drawArc(QRectF(width / 2.0 - 10, 14, 20, 20), 90 * 16, 270 * 16);
            return;
        }
        const QFont font = typeFont(p.font(), _kind == Kind::header ? TypeScale::caption : TypeScale::body);
        p.setFont(font);
        p.setPen(rgba(palette.muted));
        if (_kind == Kind::header) {
            p.drawText(QRect(kSideMargin, 14, width - 2 * kSideMargin, _textHeight), Qt::AlignLeft | Qt::AlignVCenter,
                       _text);
            return;
        }
        p.drawText(QRect(24, 16, width - 48, _textHeight), Qt::AlignHCenter | Qt::TextWordWrap, _text);
    }
    void placeWidgets(QWidget *viewport, const QRect &rect, bool onScreen) override
    {
        if (_buttonKey.isEmpty())
            return;
        if (!_button && onScreen) {
            _button = new QPushButton(_buttonText, viewport);
            _button->setObjectName(_buttonKey);
            _button->setCursor(Qt::PointingHandCursor);
            _button->setFlat(true);
            // The handler keeps its own copy of the action. That is enough here because a note is
            // made anew on a rebuild and never rebound, unlike PersonRow, whose handler reads the
            // row's current action.
            QObject::connect(_button, &QPushButton::clicked, _button, [pressed = _pressed] {
                if (pressed)
                    pressed();
            });
        }
        if (!_button)
            return;
        _button->adjustSize();
        // Placed up from the bottom edge, inside the room layoutFor adds for a button, so it does
        // not depend on how many lines the text wraps to.
        _button->move(rect.center().x() - _button->width() / 2, rect.bottom() - _button->height() - 8);
        _button->setVisible(onScreen);
    }

protected:
    int layoutFor(int width) override
    {
        // The height is fixed for a spinner and otherwise the sum of padding, wrapped text and
        // button room. A note with 20 pixels of text and a button takes 32 + 20 + 44 = 96, the
        // same button without text 76.
        if (_kind == Kind::spinner)
            return 48;
        const QFont font = typeFont(QFont(), _kind == Kind::header ? TypeScale::caption : TypeScale::body);
        const QFontMetrics fm(font);
        // Remembered for paint(), which draws into a box of this height. The measuring box is
        // 10000 high so that only the width limits the text, and at least 1 wide for a list that
        // has hardly any width yet.
        _textHeight =
            _text.isEmpty()
                ? 0
                : fm.boundingRect(QRect(0, 0, std::max(1, width - 48), 10000), Qt::TextWordWrap, _text).height();
        const int buttonRoom = _buttonKey.isEmpty() ? 0 : 44;
        return (_kind == Kind::header ? 20 : 32) + _textHeight + buttonRoom;
    }

private:
    Kind _kind;
    QString _text;
    QString _buttonKey;
    QString _buttonText;
    std::function<void()> _pressed;
    QPointer<QPushButton> _button;
    int _textHeight = 0;
};

} // namespace

// The lines of one build: made only for the lines that come into view.
class CallsTab::Rows final : public VisibleRowSource {
public:
    explicit Rows(CallsTab &tab) : _tab(tab) {}

    // What one line stands for.
    struct Line {
        enum class Kind { group, room, header, contact, spinner, failed, empty, more } kind;
        // What it points into depends on the kind: folds for a group, rooms for a room, contacts
        // for a contact. It is -1 for the notes, the header and the spinner, which need no data.
        int index = -1;
        // Used only to sort calls and rooms together. The lines added after that sort leave it
        // empty.
        QDateTime date;
        QString key;
    };
    std::vector<Line> lines;
    // The folded calls: each fold is a run of members (indices into the tab's calls).
    std::vector<int> members;
    // With members 0, 1, 3 the folds {0, 2} and {2, 1} stand for calls 0 and 1 in one row and call
    // 3 in another. The first number is a position in members, not in the calls.
    std::vector<std::pair<int, int>> folds; // first member, count
    // Copies the calls of one fold out of the list. The list passed in must be the one the last
    // _rebuild saw, because members holds bare indices into it. A fold has at least one member, so
    // the first read is valid.
    CallGroup group(const QList<CallLogEntry> &calls, int fold) const
    {
        const auto [first, count] = folds[size_t(fold)];
        CallGroup made{calls[members[size_t(first)]], {}};
        for (int i = first; i < first + count; ++i)
            made.entries.append(calls[members[size_t(i)]]);
        return made;
    }
    QList<RoomLogEntry> rooms;
    QList<PersonInfo> contacts;
    QString emptyNote;
    // Holds call, room and contact lines only. A key that is not found makes lookup answer that
    // the row cannot be kept.
    QHash<QString, int> byKey;

    int count() const override { return int(lines.size()); }
    std::unique_ptr<VisibleRow> build(int index) override { return _tab._makeRow(index); }
    void rebind(VisibleRow &row, int index) override { _tab._rebindRow(row, index); }
    // Call and contact rows are kept across rebuilds (their buttons with them); notes are made again.
    std::optional<int> lookup(const QString &key) const override
    {
        const auto found = byKey.constFind(key);
        return found == byKey.cend() ? std::nullopt : std::optional<int>(*found);
    }
    std::optional<int> extent(int index, int) const override
    {
        // Gives the height of a line without building its row. Notes answer nothing, because their
        // height depends on how their text wraps and has to be measured.
        const Line::Kind kind = lines[size_t(index)].kind;
        if (kind == Line::Kind::group || kind == Line::Kind::room || kind == Line::Kind::contact)
            return kRowHeight;
        return std::nullopt;
    }

private:
    CallsTab &_tab;
};

CallsTab::CallsTab(AppState &state, CallsTabHost &host, std::optional<qint64> selected, QWidget *parent)
    : QWidget(parent), _state(state), _host(host), _selected(selected), _seenTab(state.home().tab())
{
    setObjectName(QStringLiteral("calls-tab"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(0);

    auto *newCall = new QToolButton(this);
    newCall->setObjectName(QStringLiteral("calls-new"));
    newCall->setAutoRaise(true);
    newCall->setCursor(Qt::PointingHandCursor);
    newCall->setIcon(iconOf(Icon::phone, rgba(DozPalette::of(this).tealText)));
    newCall->setToolTip(doz::tr("Cuộc gọi mới"));
    newCall->setAccessibleName(doz::tr("Cuộc gọi mới"));
    // The coroutine runs on its own after the click. detach takes the task, since a signal handler
    // has nobody to wait for it.
    connect(newCall, &QToolButton::clicked, this, [this] { detach(_newCall(), "new call"); });
    auto *menuButton = new QToolButton(this);
    menuButton->setObjectName(QStringLiteral("calls-menu"));
    menuButton->setAutoRaise(true);
    menuButton->setCursor(Qt::PointingHandCursor);
    menuButton->setToolTip(doz::tr("Thêm"));
    menuButton->setAccessibleName(doz::tr("Thêm"));
    menuButton->setIcon(drawnIcon([colour = rgba(DozPalette::of(this).text)](QPainter &p, const QRectF &box) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        for (int i = 0; i < 3; ++i)
            p.drawEllipse(QPointF(box.center().x(), box.top() + 6 + i * 6), 1.8, 1.8);
    }));
    auto *menu = new QMenu(menuButton);
    _clearAllAction = menu->addAction(doz::tr("Xoá tất cả"));
    _clearAllAction->setObjectName(QStringLiteral("calls-clear-all"));
    connect(_clearAllAction, &QAction::triggered, this, [this] { detach(_clearAll(), "clear calls"); });
    // Opened by hand: a button's own menu would draw its arrow beside the dots.
    connect(menuButton, &QToolButton::clicked, menu,
            [menu, menuButton] { menu->popup(menuButton->mapToGlobal(QPoint(0, menuButton->height()))); });
    if (QWidget *bar = _host.appBar({newCall, menuButton})) {
        bar->setParent(this);
        column->addWidget(bar);
    }

    _search = addPageSearch(*column, QStringLiteral("calls-search"), doz::tr("Tìm cuộc gọi hoặc liên hệ"), this);
    connect(_search, &AppTextField::textChanged, this, [this](const QString &text) {
        // The list is filtered at once with what is already here. Contacts are asked for only once
        // there is something to search, and _askContacts rebuilds again when they arrive.
        _query = text.trimmed();
        _rebuild();
        if (!_query.isEmpty())
            detach(_askContacts(), "calls contacts");
    });

    auto rows = std::make_unique<Rows>(*this);
    // The list view takes ownership of the source in the next statement. This plain pointer is how
    // the tab goes on filling it, and it is valid as long as the list lives.
    _rows = rows.get();
    _list = new VisibleListView(std::move(rows), QString(), nullptr, safeAreaBottom() + 24, this);
    _list->setObjectName(QStringLiteral("calls-list"));
    // Lets eventFilter see the wheel events of the viewport, which are needed for the pull to
    // reload.
    _list->viewport()->installEventFilter(this);
    column->addWidget(_list, 1);
    connect(_list, &VisibleListView::scrolled, this, &CallsTab::_onScroll);

    // The starting values that _changed compares with. They are set before the signals are
    // connected, so the first signal is judged against the present state.
    _roomsOn = _roomsAvailable();
    _seenRevision = _state.calls().callLogVersion();
    connect(&_state.calls(), &CallsState::callsChanged, this, &CallsTab::_changed);
    connect(&_state.home(), &HomeState::selectionChanged, this, &CallsTab::_changed);
    _rebuild();
    detach(_load(), "calls");
    // If the tab is already the current one when it is built, _changed will see no switch to it,
    // so the calls are marked as seen from here.
    if (_state.home().tab() == HomeTab::calls)
        _markSeen();
}

CallsTab::~CallsTab() = default;

bool CallsTab::_roomsAvailable() const
{
    return _state.calls().roomCalls() != nullptr;
}

void CallsTab::setSelected(std::optional<qint64> selected)
{
    if (_selected == selected)
        return;
    // A full rebuild, because the highlight is part of each row's look and kept rows get it only
    // through rebind.
    _selected = selected;
    _rebuild();
}

QCoro::Task<> CallsTab::_load()
{
    const QPointer<CallsTab> self(this);
    // Every load takes a new number and drops its answer if a later load has started meanwhile.
    // _loadMore only reads the number, so a reload also voids an older page that is still on its
    // way.
    const int generation = ++_generation;
    // Noted before the request goes out. If the log changes while the answer is pending, the
    // versions differ and the next _changed loads again.
    _seenRevision = _state.calls().callLogVersion();
    // Takes the failure note away as soon as a retry starts, not only when its answer comes.
    if (_failed) {
        _failed = false;
        _rebuild();
    }
    Api *api = _state.api;
    try {
        auto load = api->callHistory(kPage);
        CallHistory page = co_await std::move(load);
        if (!self || _generation != generation)
            co_return;
        // The first page replaces the whole list, so older pages fetched by _loadMore are dropped
        // and have to be scrolled to again.
        _calls = page.calls;
        _rooms.clear();
        if (_roomsAvailable()) {
            QHash<QString, int> at;
            for (const RoomLogEntry &entry : std::as_const(page.rooms)) {
                // A room that comes more than once keeps its first place but shows its last entry.
                // Ids a, b, a give two rows, a and then b, with the data of the third entry in a.
                if (const auto found = at.constFind(entry.id); found != at.cend()) {
                    _rooms[*found] = entry; // the first place, the last entry
                    continue;
                }
                at.insert(entry.id, int(_rooms.size()));
                _rooms.append(entry);
            }
        }
        // A full page is taken to mean that more may follow. If the history ends exactly on a page
        // boundary, one more request returns nothing and clears the flag.
        _hasMore = page.calls.size() >= kPage;
        _loaded = true;
        _rebuild();
        // The page's calls are moved away here, so this has to stay after their size is read
        // above. _calls already has its own copy.
        _state.calls().setCallHistory(std::move(page.calls));
    } catch (const ApiException &) {
        if (!self || _generation != generation)
            co_return;
        // The calls from an earlier load stay in the list, and _rebuild puts the failure note with
        // its retry button below them.
        _loaded = true;
        _failed = true;
        _rebuild();
    }
}

QCoro::Task<> CallsTab::_loadMore()
{
    // Without a last call there is no point to continue from. The flag keeps scrolling and the
    // button from asking for the same page twice.
    if (_calls.isEmpty() || _loadingMore)
        co_return;
    const QPointer<CallsTab> self(this);
    _loadingMore = true;
    const int generation = _generation;
    const CallLogEntry &last = _calls.last();
    // The request takes whole seconds, so 1700000000900 milliseconds become 1700000000. The id
    // goes along because several calls can share one second. Both values are taken before the
    // wait, after which the reference to the last call may no longer be valid.
    const qint64 before = last.startedAt.toMSecsSinceEpoch() / 1000;
    const QString beforeId = last.id;
    Api *api = _state.api;
    try {
        auto load = api->callHistory(kPage, before, beforeId);
        CallHistory page = co_await std::move(load);
        if (!self)
            co_return;
        // Cleared before the generation is compared. Otherwise a page dropped because of a reload
        // would leave the flag set and block all further loading.
        _loadingMore = false;
        if (_generation != generation)
            co_return;
        // A page may overlap what is already listed. Calls with a known id are skipped, so no call
        // is counted twice in a fold and no two lines get the same key.
        QSet<QString> known;
        for (const CallLogEntry &entry : std::as_const(_calls))
            known.insert(entry.id);
        for (const CallLogEntry &entry : std::as_const(page.calls))
            if (!known.contains(entry.id)) {
                known.insert(entry.id);
                _calls.append(entry);
            }
        // Counts what was received, not what was added: a full page of nothing but known calls
        // still leaves more to ask for.
        _hasMore = page.calls.size() >= kPage;
        _rebuild();
        _state.calls().setCallHistory(_calls);
    } catch (const ApiException &) {
        if (self)
            _loadingMore = false;
    } catch (...) {
        // Any other failure also has to free the flag before it is passed on, or no further page
        // could be loaded.
        if (self)
            _loadingMore = false;
        throw;
    }
}

void CallsTab::_onScroll()
{
    if (!_hasMore || _loadingMore)
        return;
    // The pixels still hidden below the viewport. With 2000 of content, an offset of 1200 and a
    // viewport of 600 that is 200. The next page is asked for before the end is reached.
    const int below = _list->contentHeight() - _list->scrollOffset() - _list->viewport()->height();
    if (below < kMoreBefore)
        detach(_loadMore(), "more calls");
}

QCoro::Task<> CallsTab::_askContacts()
{
    if (_contactsAsked || !_state.user() || !_state.user()->features.peopleChat)
        co_return;
    const QPointer<CallsTab> self(this);
    // Set before the wait, so keystrokes during the request do not send another one. A failed
    // request clears it again, and the next change of a non-empty search text retries.
    _contactsAsked = true;
    Api *api = _state.api;
    try {
        auto ask = api->contacts();
        QList<PersonInfo> contacts = co_await std::move(ask);
        if (!self)
            co_return;
        _contacts = std::move(contacts);
        _rebuild();
    } catch (const ApiException &) {
        if (self)
            _contactsAsked = false;
    }
}

// Prepares the typed text once for all comparisons: lowered, and folded from the lowered form.
// Only the first @ is removed, so "@Lan" becomes "lan" and finds user names stored without the
// sign.
CallsTab::Query CallsTab::_queryForm() const
{
    Query query;
    query.lower = _query;
    if (const qsizetype at = query.lower.indexOf(u'@'); at >= 0)
        query.lower.remove(at, 1);
    query.lower = query.lower.toLower();
    query.folded = fold(query.lower).text.trimmed();
    return query;
}

bool CallsTab::_matches(const QString &name, const QString &username) const
{
    const Query query = _queryForm();
    // The form can be empty although something was typed, for instance a lone "@". Such a search
    // matches everybody.
    if (query.lower.isEmpty())
        return true;
    return name.toLower().contains(query.lower) || username.toLower().contains(query.lower)
           || (!query.folded.isEmpty() && fold(name).text.contains(query.folded));
}

bool CallsTab::_peerMatches(const BotInfo &peer, const Query &query)
{
    if (query.lower.isEmpty())
        return true;
    // A person's names are lowered and folded once while the section lives, not at every keystroke.
    const QString name = peerName(peer);
    // Creates an empty entry for a peer seen for the first time, which the test below then fills.
    // Entries are keyed by peer id and made again when the name or user name differs from the
    // stored one.
    PeerNames &names = _names[peer.id];
    if (names.name != name || names.username != peer.username || (names.lower.isEmpty() && !name.isEmpty()))
        names = PeerNames{name, peer.username, name.toLower(), peer.username.toLower(), {}};
    if (names.lower.contains(query.lower) || names.lowerUsername.contains(query.lower))
        return true;
    if (query.folded.isEmpty())
        return false;
    // Folded only when the plain comparisons have failed and a folded query exists, then kept with
    // the entry for later keystrokes.
    if (!names.folded)
        names.folded = fold(name).text;
    return names.folded->contains(query.folded);
}

std::optional<BotInfo> CallsTab::_roomPeer(const RoomLogEntry &room) const
{
    if (!room.groupId)
        return std::nullopt;
    // Group chats live in a negative id range below kGroupIdBase: a group g has the chat id -g -
    // kGroupIdBase. Any other lookup of the chat has to use the same mapping.
    const qint64 chatId = -*room.groupId - kGroupIdBase;
    if (std::optional<BotInfo> known = _state.chatsState().bots().get(chatId))
        return known;
    // The chat list is searched only when the chat is not among the known partners. If neither has
    // it, the room is shown without a partner and cannot be opened.
    for (const ChatSummary &row : _state.chatsState().chats())
        if (row.chat.id == chatId)
            return row.chat;
    return std::nullopt;
}

void CallsTab::_rebuild()
{
    ++_builds;
    Rows &rows = *_rows;
    rows.lines.clear();
    rows.rooms.clear();
    rows.contacts.clear();
    const bool searching = !_query.isEmpty();

    // The calls shown, folded as groupCalls folds them, kept as indices: nothing is copied per call.
    const Query query = _queryForm();
    rows.members.clear();
    rows.folds.clear();
    rows.members.reserve(size_t(_calls.size()));
    // Folding runs over the calls left after the filter. With calls from A, B and A, a search that
    // hides B turns the two calls of A into one row, provided they are otherwise alike.
    for (int i = 0; i < _calls.size(); ++i) {
        const CallLogEntry &entry = _calls[i];
        if (searching && !_peerMatches(entry.peer, query))
            continue;
        if (!rows.folds.empty()) {
            const CallLogEntry &first = _calls[rows.members[size_t(rows.folds.back().first)]];
            if (foldsWith(first, entry)) {
                rows.members.push_back(i);
                ++rows.folds.back().second;
                continue;
            }
        }
        // The position is taken before the call is pushed, so it is the index this call is about
        // to get in members.
        rows.folds.emplace_back(int(rows.members.size()), 1);
        rows.members.push_back(i);
    }
    using Kind = Rows::Line::Kind;
    rows.lines.reserve(rows.folds.size() + 8);
    for (int i = 0; i < int(rows.folds.size()); ++i) {
        const CallLogEntry &first = _calls[rows.members[size_t(rows.folds[size_t(i)].first)]];
        // The key comes from the fold's first call. When a newer call joins at the head, the key
        // changes and the row is built anew instead of being kept.
        rows.lines.push_back({Kind::group, i, first.startedAt, QStringLiteral("call-row-") + first.id});
    }
    if (_roomsAvailable() && !_rooms.isEmpty()) {
        for (const RoomLogEntry &room : std::as_const(_rooms)) {
            if (searching) {
                const std::optional<BotInfo> peer = _roomPeer(room);
                // The same choice of title as in _makeRow, so that the search finds a room by the
                // words its row shows.
                const QString title = !room.title.isEmpty() ? room.title
                                      : peer                ? peer->name()
                                                            : doz::tr("Cuộc gọi nhóm");
                if (!_matches(title, QString()))
                    continue;
            }
            rows.lines.push_back(
                {Kind::room, int(rows.rooms.size()), room.startedAt, QStringLiteral("room-call-row-") + room.id});
            rows.rooms.append(room);
        }
        // Newest first, and at equal times calls stay before rooms. Folds are sorted as a whole by
        // their first call: a fold of calls at 10:00 and 9:00 stands above a room call of 9:30 and
        // is not split by it.
        std::stable_sort(rows.lines.begin(), rows.lines.end(),
                         [](const Rows::Line &a, const Rows::Line &b) { return a.date > b.date; });
    }
    // Taken before contacts and notes are added, so it speaks of calls and rooms only.
    const bool anyRow = !rows.lines.empty();
    if (searching && _contacts) {
        // The user's own entry is left out of the contacts found. Without a signed-in user the id
        // is 0.
        const qint64 own = _state.user() ? _state.user()->id : 0;
        for (const PersonInfo &person : std::as_const(*_contacts))
            if (person.id != own
                && _matches(person.deleted ? doz::tr("Tài khoản đã xoá") : person._ownName(), person.username))
                rows.contacts.append(person);
    }
    if (!rows.contacts.isEmpty()) {
        rows.lines.push_back({Kind::header, -1, {}, QStringLiteral("calls-contacts-title")});
        for (int i = 0; i < rows.contacts.size(); ++i)
            rows.lines.push_back(
                {Kind::contact, i, {}, QStringLiteral("call-contact-") + QString::number(rows.contacts[i].id)});
    }
    // At most one of these three lines is added. While loading or after a failure the list does
    // not claim to be empty, and after a success it does so only if there are no contacts either.
    if (!_loaded)
        rows.lines.push_back({Kind::spinner, -1, {}, QStringLiteral("calls-loading")});
    else if (_failed)
        rows.lines.push_back({Kind::failed, -1, {}, QStringLiteral("calls-failed")});
    else if (!anyRow && rows.contacts.isEmpty()) {
        rows.emptyNote = searching ? doz::trf("Không có cuộc gọi hay liên hệ nào cho \"{q}\".",
                                              {{QStringLiteral("q"), _query}})
                                   : doz::tr("Chưa có cuộc gọi nào. Bấm nút gọi ở đầu chat với một người để bắt đầu.");
        rows.lines.push_back({Kind::empty, -1, {}, QStringLiteral("calls-empty")});
    }
    if (_hasMore && !searching && !_calls.isEmpty())
        rows.lines.push_back({Kind::more, -1, {}, QStringLiteral("calls-more-row")});
    // Filled last, since the sort and the added lines fix the final indices only now. Lines
    // without a kept row are left out.
    rows.byKey.clear();
    for (int i = 0; i < int(rows.lines.size()); ++i) {
        const Rows::Line::Kind kind = rows.lines[size_t(i)].kind;
        if (kind == Rows::Line::Kind::group || kind == Rows::Line::Kind::room || kind == Rows::Line::Kind::contact)
            rows.byKey.insert(rows.lines[size_t(i)].key, i);
    }
    _clearAllAction->setEnabled(!_calls.isEmpty() || !_rooms.isEmpty());
    // Comes after everything in Rows is filled, because the list goes back to it for counts,
    // heights and kept rows.
    _list->rowsChanged();
}

std::unique_ptr<VisibleRow> CallsTab::_makeRow(int index)
{
    using Kind = Rows::Line::Kind;
    // The actions below can run after the tab is gone, so each of them tests this pointer instead
    // of relying on the tab.
    const QPointer<CallsTab> self(this);
    Rows &rows = *_rows;
    const Rows::Line &line = rows.lines[size_t(index)];
    switch (line.kind) {
    case Kind::group: {
        // A copy of the calls, which the swipe action takes along. It deletes exactly the calls
        // the row showed, even if _calls has changed by then.
        const CallGroup group = rows.group(_calls, line.index);
        const CallLogEntry &e = group.first;
        const bool missed = callIsMissed(e.incoming, e.outcome);
        PersonRow::Look look;
        look.key = QStringLiteral("call-") + e.id;
        look.swipeKey = line.key;
        look.title = peerName(e.peer);
        // Three calls in a fold add " (3)" to the name, a single call adds nothing.
        if (group.entries.size() >= 2)
            look.title += QStringLiteral(" (%1)").arg(group.entries.size());
        look.subtitle = callOutcomeText(e.incoming, e.outcome) + QStringLiteral(" · ")
                        + shortDate(e.startedAt, Clock::current().now());
        // The length is shown only for answered calls of at least one second. A missed call, or
        // one that ended at once, stops after the date.
        if (e.outcome == QLatin1String("answered") && e.duration >= 1)
            look.subtitle += QStringLiteral(" · ") + callClock(double(e.duration));
        look.icon = callIcon(e.incoming, e.outcome);
        look.avatar = {.id = e.peer.id, .name = look.title, .key = e.peer.avatar};
        look.missed = missed;
        look.selected = _selected && *_selected == e.peer.id;
        look.messageKey = QStringLiteral("call-message-") + e.id;
        const BotInfo peer = e.peer;
        PersonRow::Acts acts;
        acts.tap = [self, peer] {
            if (self)
                self->_call(peer);
        };
        acts.open = [self, peer] {
            if (self)
                self->_openRow(peer);
        };
        acts.message = [self, peer] {
            if (self)
                self->_message(peer);
        };
        acts.swiped = [self, group] {
            // Later: the row that runs this goes with the rebuild.
            QTimer::singleShot(0, self, [self, group] {
                if (self)
                    detach(self->_delete(group), "delete calls");
            });
        };
        return std::make_unique<PersonRow>(std::move(look), std::move(acts));
    }
    case Kind::room: {
        const RoomLogEntry room = rows.rooms[line.index];
        const std::optional<BotInfo> partner = _roomPeer(room);
        const QString title = !room.title.isEmpty() ? room.title : partner ? partner->name() : doz::tr("Cuộc gọi nhóm");
        PersonRow::Look look;
        look.key = QStringLiteral("room-call-") + room.id;
        look.swipeKey = line.key;
        look.title = title;
        look.subtitle = (room.missed ? doz::tr("Cuộc gọi nhỡ") : doz::tr("Cuộc gọi nhóm")) + QStringLiteral(" · ")
                        + callClock(double(room.duration)) + QStringLiteral(" · ")
                        + (room.people == 1 ? doz::tr("1 người")
                                            : doz::trf("{n} người", {{QStringLiteral("n"), room.people}}));
        look.avatar = {.id = partner ? partner->id : 0,
                       .name = title,
                       .key = partner ? partner->avatar : QString(),
                       .group = true};
        look.missed = room.missed;
        // A room that belongs to no group has no chat to open, so its row is dimmed and ignores
        // taps, but it can still be swiped away.
        look.enabled = room.groupId.has_value();
        PersonRow::Acts acts;
        // A tap on a room row opens the group's chat and does not start a call. If the chat is
        // unknown, the row looks enabled but a tap does nothing.
        if (partner && room.groupId) {
            const BotInfo chat = *partner;
            acts.tap = [self, chat] {
                if (self)
                    self->_message(chat);
            };
        }
        const QString id = room.id;
        acts.swiped = [self, id] {
            QTimer::singleShot(0, self, [self, id] {
                if (self)
                    detach(self->_deleteRoom(id), "delete room call");
            });
        };
        return std::make_unique<PersonRow>(std::move(look), std::move(acts));
    }
    case Kind::contact: {
        const PersonInfo person = rows.contacts[line.index];
        // The partner already known to the chats is preferred. Only an unknown contact is turned
        // into one from its own data.
        const BotInfo partner = _state.chatsState().bots().get(person.id).value_or(
            BotInfo::fromPerson(person.toJson()));
        PersonRow::Look look;
        // There is no swipeKey, so the row cannot be swiped away, and this key also becomes the
        // row's identity for the list.
        look.key = line.key;
        look.title = person.shownName();
        look.subtitle = person.username.isEmpty() ? QString() : QStringLiteral("@") + person.username;
        look.avatar = {.id = person.id, .name = look.title, .key = person.avatar};
        look.selected = _selected && *_selected == person.id;
        look.messageKey = QStringLiteral("call-message-") + QString::number(person.id);
        PersonRow::Acts acts;
        acts.tap = [self, person] {
            if (self)
                self->_callPerson(person);
        };
        acts.open = [self, partner] {
            if (self)
                self->_openRow(partner);
        };
        acts.message = [self, partner] {
            if (self)
                self->_message(partner);
        };
        return std::make_unique<PersonRow>(std::move(look), std::move(acts));
    }
    case Kind::header:
        return std::make_unique<NoteRow>(line.key, NoteRow::Kind::header, doz::tr("Liên hệ").toUpper());
    case Kind::spinner:
        return std::make_unique<NoteRow>(line.key, NoteRow::Kind::spinner, QString());
    case Kind::failed:
        return std::make_unique<NoteRow>(line.key, NoteRow::Kind::note, doz::tr("Chưa tải được lịch sử cuộc gọi."),
                                         QStringLiteral("calls-retry"), doz::tr("Thử lại"), [self] {
                                             if (self)
                                                 detach(self->_load(), "calls retry");
                                         });
    case Kind::empty:
        return std::make_unique<NoteRow>(line.key, NoteRow::Kind::note, rows.emptyNote);
    case Kind::more:
        return std::make_unique<NoteRow>(line.key, NoteRow::Kind::note, QString(), QStringLiteral("calls-more"),
                                         doz::tr("Tải thêm"), [self] {
                                             if (self)
                                                 detach(self->_loadMore(), "more calls");
                                         });
    }
    return nullptr;
}

void CallsTab::_rebindRow(VisibleRow &row, int index)
{
    // Only person rows can be kept. lookup finds no other kind, and a row of another type is left
    // as it is.
    auto *kept = dynamic_cast<PersonRow *>(&row);
    if (!kept)
        return;
    // The content is worked out by building a second row and copying its look and actions, so
    // _makeRow stays the only place that decides them. The kept row holds on to its button.
    const std::unique_ptr<VisibleRow> fresh = _makeRow(index); // widgets come only once placed
    if (const auto *made = dynamic_cast<const PersonRow *>(fresh.get()))
        kept->rebind(made->look(), made->acts());
}

QStringList CallsTab::lineKeys() const
{
    QStringList keys;
    for (const Rows::Line &line : _rows->lines)
        keys.append(line.key);
    return keys;
}

BotInfo CallsTab::_learn(const BotInfo &partner)
{
    // Makes the partner known before a chat, call or card refers to it. An entry that is already
    // there is not overwritten, and the caller gets its own argument back in either case.
    if (!_state.chatsState().bots().contains(partner.id))
        _state.chatsState().learnPartner(partner);
    return partner;
}

void CallsTab::_call(const BotInfo &peer)
{
    const std::optional<BotInfo> known = _state.chatsState().bots().get(peer.id);
    // The person data of the known partner wins over the copy in the call log, which is the
    // fallback when the partner is unknown or has none.
    const std::optional<PersonInfo> person = known && known->person ? known->person : peer.person;
    placeCall(this, _state, peer, person);
}

void CallsTab::_callPerson(const PersonInfo &person)
{
    const BotInfo partner = _learn(
        _state.chatsState().bots().get(person.id).value_or(BotInfo::fromPerson(person.toJson())));
    placeCall(this, _state, partner, person);
}

void CallsTab::_openRow(const BotInfo &partner)
{
    _learn(partner);
    // With a pane for the peer the card opens there. Otherwise it comes up as a panel over the
    // tab.
    if (_host.peerPane()) {
        _host.showPeer(partner);
        return;
    }
    const QPointer<CallsTab> self(this);
    AppState *state = &_state;
    detach(showPanel(this,
                     [self, state, partner](bool) -> QWidget * {
                         auto *card = new CallPeerCard(*state, partner, {});
                         card->setMessageAction([self, card, partner] {
                             // The card closes itself first, then the chat opens. The tab is
                             // tested separately because it may be gone while the card is still
                             // up.
                             closeOwnRoute(card);
                             if (self)
                                 self->_message(partner);
                         });
                         return card;
                     }),
           "call peer card");
}

void CallsTab::_message(const BotInfo &partner)
{
    _host.open(_learn(partner));
}

QCoro::Task<> CallsTab::_newCall()
{
    const QPointer<CallsTab> self(this);
    auto pick = pickPersonToCall(this, _state);
    const std::optional<PersonInfo> person = co_await std::move(pick);
    // Without a picked person nothing happens.
    if (self && person)
        self->_callPerson(*person);
}

// Removes the calls from the list and the shared history first and then asks the server for each
// one. The group is taken by value because the coroutine goes on long after the caller's copy has
// gone.
QCoro::Task<> CallsTab::_delete(CallGroup group)
{
    const QPointer<CallsTab> self(this);
    QSet<QString> ids;
    for (const CallLogEntry &entry : std::as_const(group.entries))
        ids.insert(entry.id);
    _calls.removeIf([&ids](const CallLogEntry &entry) { return ids.contains(entry.id); });
    _rebuild();
    _state.calls().setCallHistory(_calls);
    Api *api = _state.api;
    const QPointer<AppState> state(&_state);
    try {
        // One request after the other. If the second of three fails, the first stays deleted and
        // the third is not tried. Closing the tab does not stop the loop, it only ends the updates
        // of the missed count.
        for (const CallLogEntry &entry : std::as_const(group.entries)) {
            auto remove = api->deleteCall(entry.id);
            const qint64 missed = co_await std::move(remove);
            if (self && state && missed != state->calls().missedCalls())
                state->calls().setMissedCalls(missed);
        }
    } catch (const ApiException &error) {
        if (!self)
            co_return;
        toast(this, error.message, ToastKind::refusal);
        // The calls were already taken off the list, so a reload brings back those the server
        // still has.
        detach(_load(), "calls after a failed delete");
    }
}

QCoro::Task<> CallsTab::_deleteRoom(QString id)
{
    const QPointer<CallsTab> self(this);
    // As with calls, the row goes before the server has answered and a failure reloads the list. A
    // room call is deleted by its id through the same request.
    _rooms.removeIf([&id](const RoomLogEntry &room) { return room.id == id; });
    _rebuild();
    Api *api = _state.api;
    try {
        auto remove = api->deleteCall(id);
        const qint64 missed = co_await std::move(remove);
        if (self)
            _state.calls().setMissedCalls(missed);
    } catch (const ApiException &error) {
        if (!self)
            co_return;
        toast(this, error.message, ToastKind::refusal);
        detach(_load(), "calls after a failed delete");
    }
}

QCoro::Task<> CallsTab::_clearAll()
{
    const QPointer<CallsTab> self(this);
    auto ask = confirmInApp(this, doz::tr("Xoá tất cả cuộc gọi?"),
                            doz::tr("Lịch sử cuộc gọi của anh/chị sẽ được xoá. Người kia vẫn thấy lịch sử của họ."),
                            doz::tr("Xoá tất cả"), {.danger = true});
    const bool sure = co_await std::move(ask);
    // The tab may have closed while the question was open, so both the answer and the tab are
    // tested before anything is sent.
    if (!sure || !self)
        co_return;
    Api *api = _state.api;
    try {
        auto clear = api->clearCalls();
        const qint64 missed = co_await std::move(clear);
        if (!self)
            co_return;
        // Unlike a single deletion, the list is emptied only after the server has agreed. A
        // refusal therefore needs no reload, just the message.
        _calls.clear();
        _rooms.clear();
        // Otherwise scrolling or the button could still ask for older pages of a history that has
        // been cleared.
        _hasMore = false;
        _rebuild();
        _state.calls().setCallHistory({});
        _state.calls().setMissedCalls(missed);
    } catch (const ApiException &error) {
        if (self)
            toast(this, error.message, ToastKind::refusal);
    }
}

void CallsTab::_changed()
{
    // Answers changes of the calls as well as of the home selection, so it has to work out by
    // comparison what has changed since the last time.
    const bool roomsOn = _roomsAvailable();
    const bool visible = _state.home().tab() == HomeTab::calls;
    if (roomsOn != _roomsOn) {
        _roomsOn = roomsOn;
        if (!roomsOn)
            _rooms.clear();
        _rebuild();
        // Makes the log count as unseen. If the tab is visible, the load below runs at once up to
        // its first wait and sets the version again, so the check further down starts no second
        // load. If it is hidden, the load waits until the tab is shown.
        _seenRevision = -1;
        if (visible)
            detach(_load(), "calls");
        else
            _stale = true;
    }
    const HomeTab tab = _state.home().tab();
    const bool switched = tab != _seenTab;
    _seenTab = tab;
    if (visible) {
        // Runs when the user arrives at the tab, and also when a missed call is counted while the
        // tab is already open.
        if (switched || _state.calls().missedCalls() > 0 || _state.calls().missedRooms() > 0)
            _markSeen();
        if (_seenRevision != _state.calls().callLogVersion())
            detach(_load(), "calls");
        else if (_stale) {
            // The log is the same but something changed while the tab was hidden, so the rows are
            // made again from the data at hand, without a request.
            _stale = false;
            _rebuild();
        }
    } else if (!switched) {
        // Work for a hidden tab is put off until it is shown. A mere switch between tabs changes
        // nothing in the list and leaves the flag alone.
        _stale = true;
    }
}

void CallsTab::_markSeen()
{
    // Put off to the next turn of the event loop and tested again there, so a tab that is left
    // straight away does not mark its calls as seen.
    QTimer::singleShot(0, this, [this] {
        if (_state.home().tab() == HomeTab::calls)
            detach(_state.calls().markCallsSeen(), "calls seen");
    });
}

bool CallsTab::eventFilter(QObject *watched, QEvent *event)
{
    // With rooms the list is pulled past its top to reload: two wheel notches up at the top.
    if (watched == _list->viewport() && event->type() == QEvent::Wheel && _roomsAvailable()) {
        const int dy = static_cast<QWheelEvent *>(event)->angleDelta().y();
        if (dy > 0 && _list->scrollOffset() == 0) {
            // Qt reports 120 for one notch of a common wheel, so two notches reach 240. A finer
            // device sending 60 at a time needs four events.
            _pull += dy;
            if (_pull >= 240) {
                // Starts over, so going on scrolling needs another full pull before the next
                // reload.
                _pull = 0;
                detach(_load(), "calls pulled");
            }
        } else {
            // Scrolling down, or up while not at the top, drops what was gathered. Only an
            // unbroken pull at the top counts.
            _pull = 0;
        }
    }
    // The event is passed on in every case, so the list scrolls as usual while the pull is being
    // counted.
    return QWidget::eventFilter(watched, event);
}

} // namespace doz
