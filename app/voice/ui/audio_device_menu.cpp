/*
 * Draws a chip naming the microphone in use and fills its drop-down menu from the device registry.
 * The first tap builds the menu; each opening tap also makes sure the registry is being watched
 * and asks it for a fresh list of inputs. The registry's change signal runs the rebuild, which
 * refreshes the chip and refills the menu if there is one. Choosing an entry closes the menu and
 * starts a detached task on the registry. The settings entry instead opens a panel and, after its
 * first frame, scrolls it to the audio block.
 */
#include "voice/ui/audio_device_menu.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/audio_devices.h"
#include "widgets/bubble_icons.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/frame_clock.h"
#include "widgets/icons.h"
#include "widgets/page_kit.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QWidgetAction>

#include <utility>

namespace doz {

namespace {

// The icon slot of an entry runs from x 8 to 24; its words start at kCheckRoom + 4 = 32, whether
// or not anything is drawn in the slot.
constexpr int kEntryHeight = 48;
constexpr int kCheckRoom = 28;

// fromRgba keeps the alpha of the palette value, which the plain QColor(QRgb) constructor would
// drop.
QColor menuInk(QRgb value)
{
    return QColor::fromRgba(value);
}

// The text cut to at most two lines of width, the last one ending in an ellipsis when cut.
QStringList twoLines(const QString &text, const QFont &font, int width)
{
    QStringList lines;
    QTextLayout layout(text, font);
    layout.beginLayout();
    int start = 0;
    // Two lines are the limit; shorter text ends the loop when the layout has no line left to
    // give.
    while (lines.size() < 2) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        start = line.textStart();
        lines << text.mid(start, line.textLength()).trimmed();
    }
    // Asks for a third line only to learn whether text is left over. It has to happen before
    // endLayout, while lines can still be created.
    const bool more = layout.createLine().isValid();
    layout.endLayout();
    // start still points at the second line's first character. Eliding everything from there, not
    // just the words that fitted, makes the rest too wide, so the ellipsis appears.
    if (lines.size() == 2 && more)
        lines[1] = QFontMetrics(font).elidedText(text.mid(start), Qt::ElideRight, width);
    return lines;
}

QWidgetAction *addHeading(QMenu *menu, const QString &text, const QString &icon, const DozPalette &palette)
{
    auto *row = new QWidget;
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(8, 6, 8, 2);
    line->setSpacing(6);
    auto *glyph = new QLabel(row);
    glyph->setPixmap(bubbleIcon(icon, menuInk(palette.muted)).pixmap(14, 14));
    line->addWidget(glyph);
    QLabel *words = pageLabel(text, {.type = TypeScale::caption, .role = &DozPalette::muted}, row);
    QPalette colours = words->palette();
    colours.setColor(QPalette::WindowText, menuInk(palette.muted));
    words->setPalette(colours);
    line->addWidget(words, 1);
    // The menu owns the action and the action owns the row, so clearing the menu frees both.
    auto *action = new QWidgetAction(menu);
    action->setDefaultWidget(row);
    menu->addAction(action);
    return action;
}

} // namespace

// ------------------------------------------------------------------------------------------ entry

DeviceMenuEntry::DeviceMenuEntry(DeviceEntryLook look, const DozPalette *palette, QWidget *parent)
    : QAbstractButton(parent), _look(std::move(look)), _palette(palette)
{
    setCursor(Qt::PointingHandCursor);
    // The check mark is painted from the look alone. The button keeps no checked state of its own,
    // so a click cannot flip the mark; a refill of the menu moves it.
    setCheckable(false);
    setAccessibleName(_look.label);
    setFixedHeight(kEntryHeight);
}

QSize DeviceMenuEntry::sizeHint() const
{
    return {240, kEntryHeight};
}

void DeviceMenuEntry::enterEvent(QEnterEvent *event)
{
    _hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void DeviceMenuEntry::leaveEvent(QEvent *event)
{
    _hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void DeviceMenuEntry::paintEvent(QPaintEvent *)
{
    // A palette that was passed in is held by pointer and must outlive the entry. Without one, the
    // palette is looked up at each paint.
    const DozPalette &palette = _palette ? *_palette : DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (_hover || hasFocus()) {
        p.setPen(Qt::NoPen);
        p.setBrush(menuInk(palette.panelHigh));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
    const QRectF mark(8, (height() - 16) / 2.0, 16, 16);
    // The check mark and the button's icon share one slot, and the check mark wins.
    if (_look.checked)
        paintIcon(p, Icon::check, mark, menuInk(palette.tealText));
    else if (!icon().isNull())
        icon().paint(&p, mark.toRect());
    // right is the edge the words may reach, and a badge moves it left. In an entry 322 wide it
    // starts at 314; badge text of 30 px makes a pill 42 wide at x 272, right becomes 264, and the
    // words get 264 - 32 = 232 px.
    int right = width() - 8;
    QFont badgeFont = typeFont(font(), TypeScale::tag);
    if (!_look.badge.isEmpty()) {
        const QFontMetrics metrics(badgeFont);
        const int w = metrics.horizontalAdvance(_look.badge) + 12;
        const QRectF pill(right - w, (height() - 18) / 2.0, w, 18);
        p.setPen(QPen(menuInk(palette.line), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(pill, 9, 9);
        p.setFont(badgeFont);
        p.setPen(menuInk(palette.muted));
        p.drawText(pill, Qt::AlignCenter, _look.badge);
        right -= w + 8;
    }
    const int x = kCheckRoom + 4;
    // The floor of 20 px keeps the width given to the text layout positive when a long badge or a
    // narrow entry leaves no room.
    const int width = qMax(20, right - x);
    const QFont title = typeFont(font(), TypeScale::body);
    const QFont help = typeFont(font(), TypeScale::note);
    const QStringList lines = twoLines(_look.label, title, width);
    const QFontMetrics titleMetrics(title);
    const QFontMetrics helpMetrics(help);
    const QStringList helpLines = _look.help.isEmpty() ? QStringList() : QStringList{_look.help};
    // Title and help lines are centred as one block: one title line of 18 px and a help line of 15
    // px make 33, so the first line starts at (48 - 33) / 2 = 7.
    const int total = int(lines.size()) * titleMetrics.height() + int(helpLines.size()) * helpMetrics.height();
    int y = (height() - total) / 2;
    QColor ink = menuInk(_look.dimmed ? palette.muted : palette.text);
    if (_look.dimmed)
        ink.setAlphaF(0.75);
    p.setFont(title);
    p.setPen(ink);
    for (const QString &line : lines) {
        p.drawText(QRect(x, y, width, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += titleMetrics.height();
    }
    p.setFont(help);
    p.setPen(menuInk(palette.muted));
    for (const QString &line : helpLines) {
        p.drawText(QRect(x, y, width, helpMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   helpMetrics.elidedText(line, Qt::ElideRight, width));
        y += helpMetrics.height();
    }
}

DeviceMenuEntry *addDeviceEntry(QMenu *menu, const QString &key, const DeviceEntryLook &look, int width,
                                std::function<void()> chosen, const DozPalette *palette)
{
    auto *entry = new DeviceMenuEntry(look, palette);
    entry->setObjectName(key);
    entry->setFixedWidth(width);
    auto *action = new QWidgetAction(menu);
    action->setDefaultWidget(entry);
    menu->addAction(action);
    QPointer<QMenu> owner(menu);
    // The menu is the connection's context, so the handler cannot run once the menu is gone. It
    // closes the menu before calling chosen, so that a panel opened by chosen does not have to
    // share the screen with an open popup.
    QObject::connect(entry, &QAbstractButton::clicked, menu, [owner, chosen = std::move(chosen)] {
        if (owner)
            owner->close();
        if (chosen)
            chosen();
    });
    return entry;
}

// ------------------------------------------------------------------------------------------- chip

AudioDeviceChip::AudioDeviceChip(AppState &state, const DozPalette &palette, PanelBuilder settings, QWidget *parent)
    : QAbstractButton(parent), _state(state), _palette(&palette), _settings(std::move(settings)),
      _devices(&state.voice().audioDevices()), _guard(new MenuGuard(this))
{
    setObjectName(QStringLiteral("voice-chat-device"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setVisible(_devices->supported());
    connect(_devices, &AudioDevices::changed, this, &AudioDeviceChip::_rebuild);
    connect(this, &QAbstractButton::clicked, this, &AudioDeviceChip::_tap);
    _guard->escapeCloses(this);
    // The signal reports only later changes, so the first state is taken over by hand. No menu
    // exists yet, so this call fills none.
    _rebuild();
}

AudioDeviceChip::~AudioDeviceChip()
{
    if (_menu)
        _guard->forget(_menu);
    // Ends the watch that the first opening tap began. The member is emptied before the call, so
    // watching() already answers false while the stop function runs.
    if (_stopWatching)
        std::exchange(_stopWatching, {})();
}

QString AudioDeviceChip::label() const
{
    // A registry that is gone and a registry without a chosen microphone in use both read as the
    // default.
    const std::optional<InputDevice> input = _devices ? _devices->inputForOpen() : std::nullopt;
    return input ? shortDeviceLabel(input->label) : doz::tr("Mặc định");
}

bool AudioDeviceChip::accentBorder() const
{
    return _devices && _devices->inputForOpen().has_value();
}

QMenu *AudioDeviceChip::menu() const
{
    return _menu ? _menu->menu() : nullptr;
}

QSize AudioDeviceChip::sizeHint() const
{
    // From left to right: margin 10, microphone 16, gap 6, words, slack 1, gap 4, arrow 14, margin
    // 8. Words of 50 px give a chip 109 wide; words at the cap of 78 give 137. paintEvent uses the
    // same numbers, so change both together.
    const QFontMetrics metrics(typeFont(font(), TypeScale::detail));
    const int words = qMin(kLabelWidth, metrics.horizontalAdvance(label()));
    // A pixel of slack: the width is rounded where the words are not.
    return {10 + 16 + 6 + words + 1 + 4 + 14 + 8, 32};
}

void AudioDeviceChip::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = *_palette;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(menuInk(accentBorder() ? palette.teal : palette.line), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box, 10, 10);
    paintBubbleIcon(p, QStringLiteral("mic"), QRectF(10, (height() - 16) / 2.0, 16, 16), menuInk(palette.text));
    const QFont font = typeFont(this->font(), TypeScale::detail);
    const QFontMetrics metrics(font);
    const int x = 10 + 16 + 6;
    // The reverse of sizeHint: a chip 137 wide leaves 137 - 32 - 26 = 79, the capped words and
    // their pixel of slack. A layout that squeezes the chip shortens the label, and room never
    // goes below 0.
    const int room = qMax(0, qMin(kLabelWidth + 1, width() - x - 4 - 14 - 8));
    p.setFont(font);
    p.setPen(menuInk(palette.text));
    p.drawText(QRect(x, 0, room, height()), Qt::AlignLeft | Qt::AlignVCenter,
               metrics.elidedText(label(), Qt::ElideRight, room));
    paintBubbleIcon(p, QStringLiteral("expand"), QRectF(width() - 8 - 14, (height() - 14) / 2.0, 14, 14),
                    menuInk(palette.muted));
}

void AudioDeviceChip::_rebuild()
{
    setVisible(_devices && _devices->supported());
    setAccessibleName(label());
    // The preferred width follows the label, so the layout has to ask for sizeHint again; update
    // alone would repaint at the old size.
    updateGeometry();
    update();
    // Refilling here lets an open menu follow devices that come and go. Before the first tap there
    // is nothing to fill.
    if (_menu)
        _fillMenu();
}

void AudioDeviceChip::_tap()
{
    if (!_devices)
        return;
    // The menu is built once and kept for later taps, so its colours are set here only, while its
    // entries are replaced at each refill.
    if (!_menu) {
        _menu = _guard->watch(new MenuController(this));
        _menu->menu()->setObjectName(QStringLiteral("voice-chat-device-menu"));
        _menu->menu()->setContentsMargins(kMenuPadding, kMenuPadding, kMenuPadding, kMenuPadding);
        // The chip's own palette (the call screen's is dark whatever the theme), not the app's.
        QPalette colours = _menu->menu()->palette();
        for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button})
            colours.setColor(role, menuInk(_palette->panel));
        for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            colours.setColor(role, menuInk(_palette->text));
        colours.setColor(QPalette::Mid, menuInk(_palette->line));
        _menu->menu()->setPalette(colours);
        _fillMenu();
    }
    // Only a tap that opens the menu needs fresh devices; a closing tap goes straight on to the
    // toggle.
    if (!_menu->isOpen()) {
        // One watch is enough for the chip's life. Starting another would overwrite the function
        // that stops the first. The refresh below is detached, so the tap does not wait for it,
        // and a changed list reaches the menu through _rebuild.
        if (!_stopWatching)
            _stopWatching = _devices->watch();
        detach(_devices->refreshInputs(), "audio devices: chip refresh");
    }
    // The menu's top right lines up under the chip's right edge.
    _guard->anchor(_menu, this, QPoint(width() - kMenuShiftLeft, kMenuShiftDown));
    // The anchor is set at each tap, just before the toggle, because the chip's width changes with
    // its label.
    _guard->toggle(_menu);
}

void AudioDeviceChip::_fillMenu()
{
    QMenu *menu = _menu->menu();
    // Deletes the earlier entries along with their actions, so no pointer to an entry may be kept
    // across a refill.
    menu->clear();
    const DozPalette &palette = *_palette;
    QPointer<AudioDevices> devices = _devices;
    // The registry is used unchecked here: _tap has tested it, and _rebuild gets this far only on
    // the registry's own signal, since no menu exists during construction. The entries' handlers
    // run later and test it again.
    const std::optional<InputDevice> input = devices->inputForOpen();
    const std::optional<QString> output = devices->outputForPlay();
    const QString systemDefault = doz::tr("Mặc định của hệ thống");

    addHeading(menu, doz::tr("MICRO"), QStringLiteral("mic"), palette);
    // Without an input in use the default entry carries the check mark; otherwise the device with
    // the same id does, and none if the list lacks it.
    addDeviceEntry(
        menu, QStringLiteral("voice-chat-device-in-default"), {.label = systemDefault, .checked = !input}, kMenuWidth,
        [devices] {
            if (devices)
                detach(devices->chooseInput(std::nullopt), "audio devices: choose input");
        },
        &palette);
    // Each handler takes its own copy of the device, as the loop's reference does not last until
    // the click.
    for (const InputDevice &device : devices->inputs()) {
        addDeviceEntry(
            menu, QStringLiteral("voice-chat-device-in-") + device.id,
            {.label = device.label, .checked = input && input->id == device.id}, kMenuWidth,
            [devices, device] {
                if (devices)
                    detach(devices->chooseInput(device), "audio devices: choose input");
            },
            &palette);
    }
    menu->addSeparator();
    addHeading(menu, doz::tr("LOA – TAI NGHE"), QStringLiteral("speaker"), palette);
    addDeviceEntry(
        menu, QStringLiteral("voice-chat-device-out-default"), {.label = systemDefault, .checked = !output}, kMenuWidth,
        [devices] {
            if (devices)
                detach(devices->chooseOutput(std::nullopt), "audio devices: choose output");
        },
        &palette);
    // Outputs are matched by name. An empty optional equals no name, so no device is checked while
    // the default is in use.
    for (const OutputEntry &entry : devices->outputs()) {
        addDeviceEntry(
            menu, QStringLiteral("voice-chat-device-out-") + entry.name,
            {.label = entry.description, .checked = output == entry.name}, kMenuWidth,
            [devices, entry] {
                if (devices)
                    detach(devices->chooseOutput(entry), "audio devices: choose output");
            },
            &palette);
    }
    menu->addSeparator();
    DeviceMenuEntry *settings = addDeviceEntry(
        menu, QStringLiteral("voice-chat-device-settings"), {.label = doz::tr("Cài đặt micro và loa…")}, kMenuWidth,
        [self = QPointer<AudioDeviceChip>(this)] {
            if (self)
                detach(self->openSettings(), "audio devices: settings");
        },
        &palette);
    // This entry is never checked, so its icon shows in the check mark's slot.
    settings->setIcon(bubbleIcon(QStringLiteral("settings"), menuInk(palette.text)));
}

QCoro::Task<> AudioDeviceChip::openSettings()
{
    if (!_settings || !window())
        co_return;
    // The wrapped builder holds its own copy of the settings builder, so running it does not reach
    // back into the chip.
    const PanelBuilder settings = _settings;
    const PanelBuilder builder = [settings](bool inPanel) {
        QWidget *screen = settings(inPanel);
        // Every row exists once the screen is laid out: one jump after the first frame finds the block.
        QPointer<QWidget> shown(screen);
        FrameClock::instance().afterFrame(screen, [shown] {
            if (shown)
                scrollToAudioSection(shown);
        });
        return screen;
    };
    // builder lives in the coroutine's frame, so it stays valid until the panel closes.
    co_await showPanel(this, builder);
}

void scrollToAudioSection(QWidget *screen)
{
    auto *section = screen->findChild<QWidget *>(QStringLiteral("set-audio-section"));
    if (!section)
        return;
    // Stopping at the screen's parent means the screen itself is still tried, in case it is the
    // scroll area. The viewport and content widgets on the way fail the cast and are passed over.
    for (QWidget *up = section->parentWidget(); up && up != screen->parentWidget(); up = up->parentWidget()) {
        auto *area = qobject_cast<QScrollArea *>(up);
        if (!area || !area->widget())
            continue;
        // Measured against the scrolled content, not the viewport, so the position does not depend
        // on the current scrolling and can serve as the bar's value. A block at 900 with a maximum
        // of 700 scrolls to 700, as far down as the content goes.
        const QPoint top = section->mapTo(area->widget(), QPoint(0, 0));
        QScrollBar *bar = area->verticalScrollBar();
        bar->setValue(qBound(bar->minimum(), top.y(), bar->maximum()));
        // Only the nearest scroll area moves; any outside it stay where they are.
        return;
    }
}

} // namespace doz
