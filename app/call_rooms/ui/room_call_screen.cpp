/*
 * Draws the room page in dark colours and refreshes it piece by piece. _buildPage makes the header
 * and two empty slots for a controller, then _changed fills them and runs on each signal of the
 * controller or the app state. Every replaceable part has a shape, a string of the values it
 * shows, and is built again just when that string differs, so a value newly shown by a part has to
 * join its shape. While the room is busy _syncBody does the same for the grid and the controls
 * inside the content.
 */
#include "call_rooms/ui/room_call_screen.h"

#include "appearance/app_theme_data.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "base/detach.h"
#include "call_rooms/room_calls.h"
#include "call_rooms/ui/room_call_routes.h"
#include "call_rooms/ui/room_clock_text.h"
#include "call_rooms/ui/room_key_sheet.h"
#include "call_rooms/ui/room_member_menu.h"
#include "calls/ui/call_icons.h"
#include "l10n/l10n.h"
#include "state/home_state.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/audio_devices.h"
#include "voice/ui/audio_device_menu.h"
#include "voice_chat/ui/voice_chat_host.h"
#include "widgets/bubble_icons.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/icons.h"
#include "widgets/page_kit.h"
#include "widgets/round_icon_button.h"
#include "widgets/retire.h"

#include <QAbstractButton>
#include <QApplication>
#include <QChildEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPen>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <utility>

namespace doz {

// ------------------------------------------------------------------------------------ the scope

RoomCallRoutesScope::RoomCallRoutesScope(VoiceChatRoutes &routes, QWidget *parent) : QWidget(parent), _routes(routes) {}

// Starts at the widget itself and climbs through its parents, so the nearest scope wins. The cast
// is dynamic_cast because the scope class has no Q_OBJECT for qobject_cast to use.
VoiceChatRoutes *RoomCallRoutesScope::of(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget())
        if (auto *scope = dynamic_cast<const RoomCallRoutesScope *>(w))
            return &scope->routes();
    return nullptr;
}

void RoomCallRoutesScope::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    for (QObject *child : children())
        if (auto *widget = qobject_cast<QWidget *>(child); widget && !widget->isWindow())
            widget->setGeometry(rect());
}

void RoomCallRoutesScope::childEvent(QChildEvent *event)
{
    QWidget::childEvent(event);
    // A child put in later would otherwise keep its old size, as the scope gets no resize event
    // just because a child arrives.
    if (event->added())
        if (auto *widget = qobject_cast<QWidget *>(event->child()))
            widget->setGeometry(rect());
}

namespace {

const DozPalette &dark()
{
    return DozPalette::dark();
}

// White at the given opacity, from 0 for clear to 1 for solid, for discs and outlines on the dark
// ground.
QColor faint(double alpha)
{
    QColor c(Qt::white);
    c.setAlphaF(alpha);
    return c;
}

// One line of words cut with an ellipsis at the width it gets.
class Line : public QWidget {
public:
    Line(QString text, const TypeStyle &type, QRgb colour, Qt::Alignment align, const QString &key = {})
        : _text(std::move(text)), _colour(colour), _align(align)
    {
        setObjectName(key);
        setFont(typeFont(font(), type));
        setAccessibleName(_text);
        // Clicks fall through to what lies behind, which lets a press on a name reach the tile it
        // sits on.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The width hint is ignored, so a long name is cut instead of widening the layout. The
        // height comes from the font and so must be set after setFont.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setFixedHeight(QFontMetrics(font()).height());
    }
    const QString &text() const { return _text; }
    void setText(const QString &text)
    {
        _text = text;
        // Screen readers get the whole text even where the painted one is cut.
        setAccessibleName(text);
        update();
    }
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(_text) + 2, fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(rgba(_colour));
        p.drawText(rect(), int(_align | Qt::AlignVCenter) | Qt::TextSingleLine,
                   fontMetrics().elidedText(_text, Qt::ElideRight, width()));
    }

private:
    QString _text;
    QRgb _colour;
    Qt::Alignment _align;
};

DozButton *headerButton(const QString &key, const QString &label,
                        std::function<void(QPainter &, const QRectF &, const QColor &)> glyph)
{
    auto *button = new DozButton(DozButton::Kind::icon, QString());
    button->setObjectName(key);
    button->setToolTip(label);
    button->setAccessibleName(label);
    // Reached with Tab, but a mouse click does not take the focus.
    button->setFocusPolicy(Qt::TabFocus);
    // The glyph is held by value in both closures, since icons are drawn long after this function
    // has returned.
    button->setIconMaker([glyph = std::move(glyph)](const QColor &ink) {
        return drawnIcon([glyph, ink](QPainter &p, const QRectF &box) { glyph(p, box, ink); });
    });
    return button;
}

// The ring round a speaking person's avatar, 3 px off it and 2 px wide; clear otherwise, so that
// the tile never moves when speaking starts or stops.
class SpeakingRing : public QWidget {
public:
    // The state is fixed for the widget's life; when somebody starts or stops speaking, the whole
    // grid is made again with new rings.
    SpeakingRing(bool speaking, QWidget *parent) : QWidget(parent), _speaking(speaking)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!_speaking)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(rgba(dark().teal), 2));
        p.setBrush(Qt::NoBrush);
        // A 2 px pen lies half on each side of its path, so the inset of 1 keeps the whole stroke
        // inside the widget.
        p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }

private:
    bool _speaking;
};

// The small round mark of a muted person at the avatar's bottom right.
class MutedBadge : public QWidget {
public:
    explicit MutedBadge(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(rgba(dark().ink), 2));
        p.setBrush(rgba(dark().danger));
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.drawEllipse(box);
        // The icon takes 60% of the disc and is centred on it: a badge of 24 px has a disc box of
        // 22 and an icon of 13.2.
        const double edge = box.width() * 0.6;
        paintIcon(p, Icon::micOff, QRectF(box.center() - QPointF(edge / 2, edge / 2), QSizeF(edge, edge)), Qt::white);
    }
};

// One person of the room: avatar, ring, mute mark, name and a note under it. Another person's tile
// opens the member menu.
class PersonTile : public QAbstractButton {
public:
    static constexpr int kRing = 5; // the ring's gap and width

    PersonTile(const RoomPerson &person, double avatarSize, int height, const RoomCalls &rooms, QWidget *parent)
        : QAbstractButton(parent), _avatarSize(int(avatarSize))
    {
        setObjectName(QStringLiteral("room-person-") + person.identity);
        setFixedHeight(height);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        const QString name = person.isSelf ? doz::tr("Bạn") : person.name;
        setAccessibleName(name);
        // One's own tile opens no menu, so it is left out of the Tab order and keeps the plain
        // arrow.
        setFocusPolicy(person.isSelf ? Qt::NoFocus : Qt::TabFocus);
        setCursor(person.isSelf ? Qt::ArrowCursor : Qt::PointingHandCursor);
        // The avatar gets the real name even on one's own tile, where the label reads "Bạn"; that
        // word stands in for the letters just when the own name is blank.
        const QString letters = person.isSelf && person.name.trimmed().isEmpty() ? doz::tr("Bạn") : person.name;
        _ring = new SpeakingRing(person.speaking, this);
        // The object name is there just while the person speaks, so looking it up tells the state.
        if (person.speaking)
            _ring->setObjectName(QStringLiteral("room-speaking-") + person.identity);
        _avatar = new Avatar(person.id, letters, person.avatar, avatarSize, false, true, this);
        // Without this the avatar would take the presses meant for the tile.
        _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
        if (person.muted) {
            _badge = new MutedBadge(this);
            _badge->setObjectName(QStringLiteral("room-mic-off-") + person.identity);
        }
        _name = new Line(name, {14, QFont::DemiBold}, dark().text, Qt::AlignHCenter);
        _name->setParent(this);
        // At most one note is shown. Being blocked comes first; the key note is for oneself, while
        // the microphone is on but not yet allowed.
        QString note;
        if (person.blocked)
            note = doz::tr("Đã chặn");
        else if (person.isSelf && rooms.micOn() && !rooms.micAllowed())
            note = doz::tr("Đang lấy khoá…");
        if (!note.isEmpty()) {
            _note = new Line(note, TypeScale::note, dark().muted, Qt::AlignHCenter,
                             QStringLiteral("room-note-") + person.identity);
            _note->setParent(this);
        }
    }

protected:
    // Paints just the keyboard focus outline, as the child widgets draw the rest. QAbstractButton
    // leaves paintEvent pure virtual, so some version is required.
    void paintEvent(QPaintEvent *) override
    {
        if (!hasFocus())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(faint(0.7), 2));
        p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 12, 12);
    }
    // Places the children by hand from the top down. With a tile 120 px wide and an avatar of 72,
    // the ring is 82 wide at x 19, the avatar sits at 24, 11 and the name starts at y 6 + 82 + 4 =
    // 92.
    void resizeEvent(QResizeEvent *event) override
    {
        QAbstractButton::resizeEvent(event);
        const int ring = _avatarSize + 2 * kRing;
        const int x = (width() - ring) / 2;
        const int top = 6;
        _ring->setGeometry(x, top, ring, ring);
        _avatar->move(x + kRing, top + kRing);
        if (_badge) {
            // A third of the avatar but at least 18 px: 24 for an avatar of 72, 18 for one of 56.
            // The 2 px added below let it hang over the avatar's corner.
            const int badge = std::max(18, _avatarSize / 3);
            _badge->setGeometry(x + kRing + _avatarSize - badge + 2, top + kRing + _avatarSize - badge + 2, badge,
                                badge);
            // Keeps the badge above the ring and the avatar where they overlap.
            _badge->raise();
        }
        int y = top + ring + 4;
        _name->setGeometry(4, y, width() - 8, _name->height());
        y += _name->height() + 2;
        if (_note)
            _note->setGeometry(4, y, width() - 8, _note->height());
    }

private:
    int _avatarSize;
    SpeakingRing *_ring;
    Avatar *_avatar;
    MutedBadge *_badge = nullptr;
    Line *_name;
    Line *_note = nullptr;
};

// The microphone or the speaker in use, and its menu: the system default, then every usable
// device. An open menu follows device changes; a closed one, or a chip gone, stops following.
class RoomDeviceChip : public QAbstractButton {
public:
    RoomDeviceChip(DeviceKind kind, AudioDevices &devices, QWidget *parent)
        : QAbstractButton(parent), _kind(kind), _devices(&devices), _guard(new MenuGuard(this))
    {
        setObjectName(kind == DeviceKind::input ? QStringLiteral("room-device-in") : QStringLiteral("room-device-out"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(&devices, &AudioDevices::changed, this, [this] { _follow(); });
        connect(this, &QAbstractButton::clicked, this, [this] { _tap(); });
        _guard->escapeCloses(this);
        _follow();
    }
    // The menu is taken from the guard first, then the device watch ends, so neither is left
    // holding on for a chip that is gone.
    ~RoomDeviceChip() override
    {
        if (_menu)
            _guard->forget(_menu);
        _stop();
    }

    // Names the device that would be used now. A missing input, or an output whose name is not in
    // the current list, reads as the system default.
    QString label() const
    {
        if (!_devices)
            return doz::tr("Mặc định");
        if (_kind == DeviceKind::input) {
            const std::optional<InputDevice> input = _devices->inputForOpen();
            return input ? shortDeviceLabel(input->label) : doz::tr("Mặc định");
        }
        const std::optional<QString> name = _devices->outputForPlay();
        for (const OutputEntry &entry : _devices->outputs())
            if (name && entry.name == *name)
                return shortDeviceLabel(entry.description);
        return doz::tr("Mặc định");
    }
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(typeFont(font(), TypeScale::detail));
        // Padding 10, icon 16, gap 6, the words, 1 spare and padding 10. Words of 80 px give 123
        // in all; longer ones stop at 120, which gives 163, and are cut when painted.
        return {10 + 16 + 6 + std::min(120, metrics.horizontalAdvance(label())) + 1 + 10, 32};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(rgba(dark().line), 1));
        p.setBrush(faint(0.06));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        paintBubbleIcon(p, _kind == DeviceKind::input ? QStringLiteral("mic") : QStringLiteral("speaker"),
                        QRectF(10, (height() - 16) / 2.0, 16, 16), rgba(dark().text));
        const QFont f = typeFont(font(), TypeScale::detail);
        p.setFont(f);
        p.setPen(rgba(dark().text));
        // The same sums as in sizeHint: the words start at 32 and get the width less 42, which
        // leaves 1 px over so that rounding does not cut a name that fits. Change both together.
        const int x = 10 + 16 + 6;
        p.drawText(QRect(x, 0, width() - x - 10, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(f).elidedText(label(), Qt::ElideRight, width() - x - 10));
    }

private:
    void _follow()
    {
        setAccessibleName(label());
        // The size hint depends on the label, so a new device name needs a new layout and not just
        // a repaint.
        updateGeometry();
        update();
        // A menu that was made once is refilled even while closed, so its entries match the latest
        // list at the next opening.
        if (_menu)
            _fill();
    }
    void _stop()
    {
        // The member is emptied before the stored function runs, so a second call, for instance
        // from the destructor after the menu has closed, does nothing.
        if (_stopWatching)
            std::exchange(_stopWatching, {})();
    }
    void _tap()
    {
        if (!_devices)
            return;
        // The menu is made on the first press and used again after that.
        if (!_menu) {
            _menu = _guard->watch(new MenuController(this));
            _menu->menu()->setObjectName(objectName() + QStringLiteral("-menu"));
            // A menu is a window of its own, and Qt does not hand a parent's palette down to
            // windows by default, so the dark colours are set here.
            QPalette colours = _menu->menu()->palette();
            for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button})
                colours.setColor(role, rgba(dark().panel));
            for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
                colours.setColor(role, rgba(dark().text));
            _menu->menu()->setPalette(colours);
            // However the menu closes, by choice, Escape or a click elsewhere, the watch ends
            // through this one signal.
            connect(_menu, &MenuController::closed, this, [this] { _stop(); });
            _fill();
        }
        // Just an opening press starts the watch and asks for fresh inputs; toggle below closes a
        // menu that is open. The inner check keeps one watch from replacing another that was not
        // stopped.
        if (!_menu->isOpen()) {
            if (!_stopWatching)
                _stopWatching = _devices->watch();
            detach(_devices->refreshInputs(), "audio devices: room chip refresh");
        }
        _guard->anchor(_menu, this, QPoint(0, height() + 4));
        _guard->toggle(_menu);
    }
    void _fill()
    {
        QMenu *menu = _menu->menu();
        menu->clear();
        // The actions hold this guarded pointer and not the chip, so they check that the device
        // object still exists when they run.
        QPointer<AudioDevices> devices = _devices;
        const QString key = objectName();
        constexpr int kWidth = 280;
        const bool input = _kind == DeviceKind::input;
        addDeviceEntry(
            menu, key + QStringLiteral("-default"), {.label = doz::tr("Mặc định")}, kWidth,
            [devices, input] {
                if (!devices)
                    return;
                // No value means the system default, as against a fixed device.
                if (input)
                    detach(devices->chooseInput(std::nullopt), "audio devices: choose input");
                else
                    detach(devices->chooseOutput(std::nullopt), "audio devices: choose output");
            },
            &dark());
        if (input) {
            for (const InputDevice &device : devices->inputs())
                addDeviceEntry(
                    menu, key + QLatin1Char('-') + device.id, {.label = device.label}, kWidth,
                    [devices, device] {
                        if (devices)
                            detach(devices->chooseInput(device), "audio devices: choose input");
                    },
                    &dark());
        } else {
            for (const OutputEntry &entry : usableOutputs(devices->outputs()))
                addDeviceEntry(
                    menu, key + QLatin1Char('-') + entry.name, {.label = entry.description}, kWidth,
                    [devices, entry] {
                        if (devices)
                            detach(devices->chooseOutput(entry), "audio devices: choose output");
                    },
                    &dark());
        }
    }

    DeviceKind _kind;
    QPointer<AudioDevices> _devices;
    MenuGuard *_guard;
    MenuController *_menu = nullptr;
    std::function<void()> _stopWatching;
};

// A round 64 px button with its label under it.
QWidget *roundControl(const QString &key, Icon icon, const QString &label, QColor disc, QColor ink,
                      std::function<void()> onPress)
{
    auto *holder = new QWidget;
    auto *column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto *button = new RoundIconButton(key, 64, 26, true, holder);
    button->set(icon, label, std::move(disc), std::move(ink));
    button->setFixedSize(64, 64);
    // The holder is the context object, so the handler is disconnected when the holder is deleted.
    QObject::connect(button, &QAbstractButton::clicked, holder, std::move(onPress));
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addWidget(pageLabel(label, {.type = TypeScale::detail, .align = Qt::AlignHCenter}, holder), 0,
                      Qt::AlignHCenter);
    return holder;
}

// A rounded notice box with centred words and, for the key notice, its button.
QWidget *notice(const QString &key, const QString &text, QWidget *button = nullptr)
{
    auto *box = new PaletteBox(&DozPalette::panel, &DozPalette::line, 12);
    box->setObjectName(key);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(6);
    column->addWidget(pageLabel(text, {.type = TypeScale::detail, .wrap = true, .align = Qt::AlignHCenter}, box));
    if (button) {
        // The box takes over the button and deletes it along with itself.
        button->setParent(box);
        column->addWidget(button, 0, Qt::AlignHCenter);
    }
    return box;
}

QString peopleCount(qsizetype n)
{
    // One person has a text of its own; every other number, 0 included, goes through the pattern.
    return n == 1 ? doz::tr("1 người") : doz::trf("{n} người", {{QStringLiteral("n"), qint64(n)}});
}

struct EndText {
    QString title;
    QString subtitle;
};

// Picks the words of the end card, and the first match wins: a needed update goes before a lost
// connection, and both before the end reason. A locked room without either gives "Phòng đã khoá"
// and a subtitle. With no reason set, none of the comparisons match and the general text at the
// end is used.
EndText endText(const RoomCalls &rooms, bool update)
{
    using R = RoomEndReason;
    const std::optional<R> reason = rooms.endReason();
    EndText out;
    if (update)
        out.title = doz::tr("DOZ Chat đã có bản mới");
    else if (rooms.phase() == RoomPhase::lost)
        out.title = doz::tr("Mất kết nối");
    else if (reason == R::removed)
        out.title = doz::tr("Chủ phòng đã mời bạn ra");
    else if (reason == R::movedDevice)
        out.title = doz::tr("Đã chuyển sang máy khác");
    else if (reason == R::ended)
        out.title = doz::tr("Cuộc gọi đã kết thúc");
    else if (reason == R::full)
        out.title = doz::tr("Phòng đã đủ 32 người");
    else if (reason == R::machineFull)
        out.title = doz::tr("Máy gọi đang đầy, thử lại sau ít phút");
    else if (reason == R::locked)
        out.title = doz::tr("Phòng đã khoá");
    else if (reason == R::notAllowed)
        out.title = rooms.message().value_or(doz::tr("Bạn chưa được phép vào phòng này."));
    else if (reason == R::off)
        out.title = doz::tr("Gọi nhóm chưa mở cho tài khoản này.");
    else if (reason == R::limited)
        out.title = doz::tr("Bạn vào quá nhiều lần, chờ một lát rồi thử lại.");
    else
        out.title = doz::tr("Chưa gọi được, thử lại sau");
    // The remaining cases leave the subtitle empty, and _endCard then adds no label for it.
    if (update)
        out.subtitle = doz::tr("Cập nhật để vào cuộc gọi nhóm.");
    else if (reason == R::removed)
        out.subtitle = doz::tr("Cuộc gọi đã kết thúc với bạn.");
    else if (reason == R::full)
        out.subtitle = doz::tr("Khi có người rời, bạn có thể vào.");
    else if (reason == R::locked)
        out.subtitle = doz::tr("Chủ phòng chưa cho thêm người vào.");
    return out;
}

QWidget *frameless(QScrollArea *scroll, QWidget *inner)
{
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    inner->setAutoFillBackground(false);
    // The scroll area owns the inner widget from here on.
    scroll->setWidget(inner);
    return scroll;
}

} // namespace

// ------------------------------------------------------------------------------------ the screen

RoomCallScreen::RoomCallScreen(RoomCalls *controller, AppState &state, Now now, std::function<void()> onMinimize,
                               QWidget *parent)
    : QWidget(parent), _state(state), _now(std::move(now)), _onMinimize(std::move(onMinimize)),
      _ownRoutes(std::make_unique<VoiceChatRoutes>())
{
    setObjectName(QStringLiteral("room-screen"));
    // Dark whatever the app's theme, and so is everything opened inside it.
    DozPalette::setSubtreePalette(this, &DozPalette::dark());
    setPalette(buildAppTheme(DozPalette::dark()).qt);
    setFocusPolicy(Qt::NoFocus);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // This connection lasts as long as the screen, while the controller's is made again with each
    // page.
    connect(&state, &AppState::changed, this, &RoomCallScreen::_changed);
    _controller = controller;
    // Needs the outer layout made above, because the page is added to it.
    _buildPage();
}

RoomCallScreen::~RoomCallScreen() = default;

RoomCalls *RoomCallScreen::controller() const
{
    return _controller;
}

VoiceChatRoutes &RoomCallScreen::routes() const
{
    // Looked up on each call, since the host makes the screen without a parent and puts it in the
    // scope afterwards. Outside a scope the screen's own tracker answers.
    if (VoiceChatRoutes *scoped = RoomCallRoutesScope::of(this))
        return *scoped;
    return *_ownRoutes;
}

void RoomCallScreen::setController(RoomCalls *controller)
{
    // The same controller keeps the page, and with it any open sheet and the scroll position.
    if (controller == _controller)
        return;
    _controller = controller;
    _buildPage();
}

void RoomCallScreen::_buildPage()
{
    // Otherwise the former controller would go on calling _changed on a page that shows another
    // one.
    if (_listening)
        disconnect(_listening);
    if (_page) {
        // Whatever was open on the old page goes with it.
        for (QWidget *child : _page->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            if (auto *route = qobject_cast<DialogRoute *>(child))
                route->pop();
        retireWidget(_page);
    }
    // Empty shapes make the _changed call at the end of this method fill both slots of the new
    // page.
    _noticeShape.clear();
    _contentShape.clear();
    _page = new QWidget(this);
    _page->setObjectName(QStringLiteral("room-screen-page"));
    markDialogScope(_page);
    layout()->addWidget(_page);
    _column = new QVBoxLayout(_page);
    _column->setContentsMargins(16, 12, 16, 20);
    _column->setSpacing(12);

    auto *header = new QWidget(_page);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto *minimize = headerButton(
        QStringLiteral("room-minimize"), doz::tr("Thu nhỏ"),
        [](QPainter &p, const QRectF &box, const QColor &c) { paintCallGlyph(p, CallGlyph::minimize, box, c); });
    connect(minimize, &QPushButton::clicked, this, [this] {
        if (_onMinimize)
            _onMinimize();
    });
    _minimize = minimize;
    row->addWidget(minimize);
    auto *titles = new QWidget(header);
    auto *titleColumn = new QVBoxLayout(titles);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(2);
    auto *title = new Line(QString(), {17, QFont::Bold}, dark().text, Qt::AlignHCenter, QStringLiteral("room-title"));
    title->setParent(titles);
    _title = title;
    titleColumn->addWidget(title);
    // The clock's label function runs later and may outlive the controller, so it holds a guarded
    // pointer.
    QPointer<RoomCalls> rooms = _controller;
    _clock = new RoomClockText(
        _controller, _now,
        [rooms](const QString &label) {
            // The people are counted each time the label is made: five people and a label of 02:13
            // give "5 người · 02:13". Without a controller the label stands alone.
            return rooms ? peopleCount(rooms->people().size()) + QStringLiteral(" · ") + label : label;
        },
        titles);
    _clock->setObjectName(QStringLiteral("room-clock"));
    _clock->setColour(rgba(dark().muted));
    _clock->setAlignment(Qt::AlignHCenter);
    _clock->setFont(typeFont(_clock->font(), TypeScale::detail));
    _clock->setFixedHeight(QFontMetrics(_clock->font()).height());
    titleColumn->addWidget(_clock);
    row->addWidget(titles, 1);
    auto *lock = headerButton(
        QStringLiteral("room-lock"), doz::tr("Cuộc gọi mã hoá đầu-cuối"),
        [](QPainter &p, const QRectF &box, const QColor &c) { paintCallGlyph(p, CallGlyph::lock, box, c); });
    connect(lock, &QPushButton::clicked, this, [this] {
        // Checked again at the click, as the sheet needs a running room.
        if (_controller && _controller->busy())
            detach(showRoomKeySheet(_lock, _controller), "room key sheet");
    });
    _lock = lock;
    row->addWidget(lock);
    _column->addWidget(header);

    _noticeSlot = new QWidget(_page);
    _column->addWidget(_noticeSlot);
    _contentSlot = new QWidget(_page);
    // The content gets all the spare height, and _replace carries this stretch over to each later
    // content.
    _column->addWidget(_contentSlot, 1);
    _page->show();

    if (_controller)
        _listening = connect(_controller, &RoomCalls::changed, this, &RoomCallScreen::_changed);
    _changed();
}

// Puts a new widget where the old one stood. The slot is a reference to the member, so the
// caller's pointer follows. The content, for example, sits at index 2 with stretch 1, and both
// values are read before the insertion moves the old widget down.
void RoomCallScreen::_replace(QWidget *&slot, QWidget *made)
{
    const int at = _column->indexOf(slot);
    const int stretch = _column->stretch(at);
    made->setParent(_page);
    _column->insertWidget(at, made, stretch);
    made->show();
    retireWidget(slot);
    slot = made;
}

void RoomCallScreen::_changed()
{
    const RoomCalls *c = _controller;
    const bool busy = c && c->busy();
    // An ended room has nothing to minimise and no key sheet to open.
    _minimize->setEnabled(busy);
    _lock->setEnabled(busy);
    static_cast<Line *>(_title)->setText(c ? c->title() : QString());
    _clock->setVisible(busy);

    // The language comes first in each shape, so a change of language builds the words again.
    // These conditions have to match those in _notices.
    QStringList notices{appLanguage()};
    if (c)
        notices << QString::number(c->phase() == RoomPhase::reconnecting)
                << QString::number(c->code() == QStringLiteral("room_encryption"))
                << QString::number(c->keyRetryNeeded() && busy);
    // The separator keeps neighbouring fields apart: without it 1 and 23 would read the same as 12
    // and 3.
    if (const QString shape = notices.join(QChar(0x1F)); shape != _noticeShape) {
        _noticeShape = shape;
        _replace(_noticeSlot, _notices());
    }

    QStringList content{appLanguage()};
    if (c) {
        if (busy) {
            // One fixed word for the whole busy time, so a change of phase within it keeps the
            // grid, its scroll position and the device chips; _syncBody updates what is inside.
            content << QStringLiteral("busy");
        } else {
            content << QString::number(int(c->phase()));
            // -1 stands for no reason. The message and the update state are in the shape because
            // the end card shows them.
            content << QString::number(c->endReason() ? int(*c->endReason()) : -1) << c->message().value_or(QString())
                    << QString::number(c->libraryLoadFailed() && _state.home().updateAvailable());
        }
    }
    if (const QString shape = content.join(QChar(0x1F)); shape != _contentShape) {
        _contentShape = shape;
        // New content starts with an empty grid and no controls, so their shapes are dropped to
        // make _syncBody fill them.
        _gridShape.clear();
        _controlsShape.clear();
        _replace(_contentSlot, _content());
    }
    // After the content is replaced, because _syncBody works on the widgets that _body has just
    // made.
    if (busy)
        _syncBody();
}

void RoomCallScreen::_syncBody()
{
    const RoomCalls &c = *_controller;
    const QList<RoomPerson> people = c.people();
    if (_joiningLine)
        _joiningLine->setVisible(c.phase() == RoomPhase::joining);
    if (_aloneLine)
        _aloneLine->setVisible(people.size() == 1);
    // The microphone flags belong here because the note on one's own tile depends on them.
    QStringList grid{appLanguage(), QString::number(c.micOn()), QString::number(c.micAllowed())};
    for (const RoomPerson &p : people)
        grid << p.identity << QString::number(p.id) << p.name << p.avatar
             << QStringLiteral("%1%2%3%4").arg(p.isSelf).arg(p.muted).arg(p.speaking).arg(p.blocked);
    if (const QString shape = grid.join(QChar(0x1F)); _gridArea && shape != _gridShape) {
        _gridShape = shape;
        // The old grid leaves the tree at once and goes after the press that rebuilt it.
        QWidget *old = _gridArea->takeWidget();
        _gridArea->setWidget(_grid());
        // QScrollArea turns background filling on in setWidget, so it can be turned off just after
        // that call.
        _gridArea->widget()->setAutoFillBackground(false); // the ground shows through
        retireWidget(old);
    }
    // Kept apart from the grid's shape, so that somebody speaking does not replace the buttons
    // while one is being pressed.
    const QString controls = appLanguage() + QString::number(c.micOn());
    if (_controlsSlot && controls != _controlsShape) {
        _controlsShape = controls;
        auto *row = static_cast<QVBoxLayout *>(_controlsSlot->layout());
        // takeAt hands the layout item over to the caller, so the item is deleted here and its
        // widget is retired on its own.
        while (QLayoutItem *item = row->takeAt(0)) {
            retireWidget(item->widget());
            delete item;
        }
        QWidget *made = _controls();
        row->addWidget(made);
        made->show();
    }
}

// Returns a widget even when there is nothing to say, since _replace needs one to hold the slot.
// Several notices can stand below each other.
QWidget *RoomCallScreen::_notices()
{
    auto *made = new QWidget;
    auto *column = new QVBoxLayout(made);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    const RoomCalls *c = _controller;
    if (!c)
        return made;
    if (c->phase() == RoomPhase::reconnecting)
        column->addWidget(notice(QStringLiteral("room-reconnecting"), doz::tr("Đang nối lại…")));
    if (c->code() == QStringLiteral("room_encryption"))
        column->addWidget(
            notice(QStringLiteral("room-encryption-off"), doz::tr("Chưa bật được mã hoá, micro đã tắt.")));
    if (c->keyRetryNeeded() && c->busy()) {
        auto *retry = new DozButton(DozButton::Kind::text, doz::tr("Thử lại"));
        retry->setObjectName(QStringLiteral("room-key-retry"));
        retry->setInk(&DozPalette::teal);
        QPointer<RoomCalls> rooms = _controller;
        // The button is the context object, and the guarded pointer covers a controller that has
        // gone before the click.
        connect(retry, &QPushButton::clicked, retry, [rooms] {
            if (rooms)
                rooms->retryKey();
        });
        column->addWidget(notice(QStringLiteral("room-key-missing"),
                                 doz::tr("Chưa nhận được khoá. Người trong phòng có thể đang mạng yếu."), retry));
    }
    return made;
}

QWidget *RoomCallScreen::_content()
{
    const RoomCalls *c = _controller;
    // After leaving by choice there is no card either: the page stays blank for the short time
    // before the dismissal.
    if (!c || c->phase() == RoomPhase::idle || (!c->busy() && c->endReason() == RoomEndReason::left))
        return new QWidget; // nothing until the host clears the room
    return c->busy() ? _body() : _endCard();
}

// Makes the frame of a running room with the grid and the controls still empty. _syncBody fills
// them in the same pass, and also shows or hides the joining and alone lines.
QWidget *RoomCallScreen::_body()
{
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    const TextLook centred{.type = TypeScale::body, .role = &DozPalette::muted, .align = Qt::AlignHCenter};
    _joiningLine = pageLabel(doz::tr("Đang nối…"), centred, body);
    column->addWidget(_joiningLine);
    _gridArea = new QScrollArea(body);
    frameless(_gridArea, new QWidget);
    column->addWidget(_gridArea, 1);
    _aloneLine = pageLabel(doz::tr("Chưa có ai trong phòng"), centred, body);
    column->addWidget(_aloneLine);
    AudioDevices &devices = _state.voice().audioDevices();
    // Where choosing devices is not supported, the row of chips is left out altogether.
    if (devices.supported()) {
        auto *chips = new QHBoxLayout;
        chips->setSpacing(8);
        chips->addStretch(1);
        chips->addWidget(new RoomDeviceChip(DeviceKind::input, devices, body));
        chips->addWidget(new RoomDeviceChip(DeviceKind::output, devices, body));
        chips->addStretch(1);
        column->addLayout(chips);
    }
    _controlsSlot = new QWidget(body);
    auto *slot = new QVBoxLayout(_controlsSlot);
    slot->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_controlsSlot);
    return body;
}

QWidget *RoomCallScreen::_grid()
{
    const RoomCalls &c = *_controller;
    const QList<RoomPerson> people = c.people();
    // Up to 12 people get three columns of large tiles, more get four of small ones. Twelve make 4
    // rows of 132, 528 px in all; thirteen also make 4 rows, but of 116, so 464 px.
    const bool many = people.size() > 12;
    const int columns = many ? 4 : 3;
    const double avatar = many ? 56 : 72;
    const int height = many ? 116 : 132;
    auto *grid = new QWidget;
    grid->setObjectName(QStringLiteral("room-grid"));
    grid->setProperty("columns", columns);
    auto *cells = new QGridLayout(grid);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setSpacing(0);
    // Equal stretch keeps the columns the same width even when there are fewer people than
    // columns.
    for (int i = 0; i < columns; ++i)
        cells->setColumnStretch(i, 1);
    QPointer<RoomCalls> rooms = _controller;
    for (int i = 0; i < people.size(); ++i) {
        const RoomPerson &person = people[i];
        auto *tile = new PersonTile(person, avatar, height, c, grid);
        if (!person.isSelf)
            connect(tile, &QAbstractButton::clicked, tile, [this, tile, rooms, person] {
                if (rooms)
                    detach(showRoomMemberMenu(tile, rooms, person, &_state), "room member menu");
            });
        // Filled row by row: with three columns, index 5 goes to row 1, column 2.
        cells->addWidget(tile, i / columns, i % columns);
    }
    // The first row after the tiles takes the spare height, so the tiles stay at the top. Seven
    // people in three columns give (7 + 2) / 3 = 3, and rows 0 to 2 are in use.
    cells->setRowStretch(int((people.size() + columns - 1) / columns), 1);
    return grid;
}

QWidget *RoomCallScreen::_controls()
{
    const RoomCalls &c = *_controller;
    QPointer<RoomCalls> rooms = _controller;
    auto *made = new QWidget;
    auto *row = new QHBoxLayout(made);
    row->setContentsMargins(0, 4, 0, 0);
    row->setSpacing(40);
    row->addStretch(1);
    // The click handler keeps this value, and passing it to setMuted flips the state: on mutes,
    // off unmutes. It stays right because _syncBody makes the row again whenever micOn changes.
    const bool on = c.micOn();
    row->addWidget(roundControl(QStringLiteral("room-mic"), on ? Icon::mic : Icon::micOff,
                                on ? doz::tr("Tắt mic") : doz::tr("Bật mic"), on ? faint(0.16) : QColor(Qt::white),
                                on ? QColor(Qt::white) : rgba(dark().ink), [rooms, on] {
                                    if (rooms)
                                        rooms->setMuted(on);
                                }));
    row->addWidget(roundControl(QStringLiteral("room-leave"), Icon::callEnd, doz::tr("Rời cuộc"), rgba(dark().danger),
                                Qt::white, [rooms] {
                                    // Leaving is a task that runs on after the click, so it is
                                    // detached and not waited for.
                                    if (rooms)
                                        detach(rooms->leave(), "room leave");
                                }));
    row->addStretch(1);
    return made;
}

QWidget *RoomCallScreen::_endCard()
{
    const RoomCalls &c = *_controller;
    QPointer<RoomCalls> rooms = _controller;
    // The same test as in the content shape, so an update that turns up while the card is open
    // builds the card again.
    const bool update = c.libraryLoadFailed() && _state.home().updateAvailable();
    const EndText text = endText(c, update);
    auto *centre = new QWidget;
    auto *middle = new QVBoxLayout(centre);
    middle->setContentsMargins(0, 0, 0, 0);
    middle->addStretch(1);
    auto *card = new PaletteBox(&DozPalette::panel, &DozPalette::line, 18, centre);
    card->setObjectName(QStringLiteral("room-end-card"));
    card->setMaximumWidth(360);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(20, 20, 20, 14);
    column->setSpacing(10);
    column->addWidget(pageLabel(
        text.title,
        {.type = {17, QFont::Bold}, .wrap = true, .align = Qt::AlignHCenter, .key = QStringLiteral("room-end-title")},
        card));
    if (!text.subtitle.isEmpty())
        column->addWidget(pageLabel(text.subtitle,
                                    {.type = TypeScale::body,
                                     .role = &DozPalette::muted,
                                     .wrap = true,
                                     .align = Qt::AlignHCenter,
                                     .key = QStringLiteral("room-end-subtitle")},
                                    card));
    // Adds one main button to the card. The button is the context of its own handler, so both go
    // together.
    auto filled = [card, column](const QString &key, const QString &label, std::function<void()> onPress) {
        auto *button = new DozButton(DozButton::Kind::filled, label, card);
        button->setObjectName(key);
        button->setFill(&DozPalette::teal);
        QObject::connect(button, &QPushButton::clicked, button, std::move(onPress));
        column->addWidget(button);
    };
    // The update takes the place of rejoining, so the card has at most one filled button.
    if (update) {
        AppState *state = &_state;
        filled(QStringLiteral("room-update"), doz::tr("Cập nhật DOZ Chat"),
               [state] { detach(state->home().applyUpdate(), "room: update"); });
    } else if (c.phase() == RoomPhase::lost) {
        filled(QStringLiteral("room-rejoin"), doz::tr("Vào lại"), [rooms] {
            if (rooms)
                detach(rooms->rejoin(), "room rejoin");
        });
    }
    auto *close = new DozButton(DozButton::Kind::text, doz::tr("Đóng"), card);
    close->setObjectName(QStringLiteral("room-close"));
    connect(close, &QPushButton::clicked, close, [rooms] {
        if (rooms)
            rooms->dismiss();
    });
    column->addWidget(close, 0, Qt::AlignHCenter);
    // The card takes the width first, up to its maximum of 360, and what is left goes to the two
    // sides.
    auto *line = new QHBoxLayout;
    line->addStretch(0);
    line->addWidget(card, 1);
    line->addStretch(0);
    middle->addLayout(line);
    middle->addStretch(1);
    // In a scroll area, so that the buttons can still be reached in a low window.
    return frameless(new QScrollArea, centre);
}

// Keeps Tab inside the page. Every path returns true, so Qt does not look for a next widget
// outside the room, even when there is nothing to focus.
bool RoomCallScreen::focusNextPrevChild(bool next)
{
    QList<QWidget *> stops;
    for (QWidget *widget : _page->findChildren<QWidget *>())
        if (widget->isVisibleTo(this) && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus)
            && !DialogRoute::of(widget))
            stops.append(widget);
    if (stops.isEmpty())
        return true;
    const int count = int(stops.size());
    const int at = int(stops.indexOf(QApplication::focusWidget()));
    // Goes round at both ends: with four stops, forward from 3 gives (3 + 1 + 4) % 4 = 0 and back
    // from 0 gives (0 - 1 + 4) % 4 = 3. Adding the count keeps the left side from going negative.
    // If the focus is on none of them, it enters at the first or the last.
    const int to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : -1) + count) % count;
    stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void RoomCallScreen::paintEvent(QPaintEvent *)
{
    // The ground for the whole page; the scroll areas and the grid leave their backgrounds
    // unfilled so that it shows.
    QPainter(this).fillRect(rect(), rgba(dark().ink));
}

} // namespace doz
