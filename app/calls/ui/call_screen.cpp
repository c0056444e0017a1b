#include "calls/ui/call_screen.h"

#include "appearance/app_theme_data.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "base/pending.h"
#include "calls/call_controller.h"
#include "calls/call_status.h"
#include "calls/ui/call_clock_text.h"
#include "calls/ui/call_icons.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/sends_state.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/audio_devices.h"
#include "voice/ui/audio_device_menu.h"
#include "voice/ui/mic_fault_card.h"
#include "widgets/controls/text_fields.h"
#include "widgets/icons.h"
#include "widgets/page_kit.h"
#include "widgets/retire.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QFocusEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QScrollArea>
#include <QSizePolicy>
#include <QStringList>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

namespace {

const QColor kGround(0x0B, 0x12, 0x2B); // the fixed dark blue under everything
const QColor kWhite(Qt::white);
const QColor kGreen(0x22, 0xC5, 0x5E);
const QColor kScrim(0, 0, 0, 140);
constexpr int kBtnWidth = 84;
constexpr int kBtnGap = 10;

const DozPalette &dark()
{
    return DozPalette::dark();
}

QColor danger()
{
    return rgba(dark().danger);
}

QColor faintWhite(double alpha)
{
    QColor c = kWhite;
    c.setAlphaF(alpha);
    return c;
}

// How a control's icon is drawn into its box.
using Glyph = std::function<void(QPainter &, const QRectF &, const QColor &)>;

Glyph iconGlyph(Icon icon)
{
    return [icon](QPainter &p, const QRectF &box, const QColor &c) { paintIcon(p, icon, box, c); };
}

Glyph callGlyph(CallGlyph glyph)
{
    return [glyph](QPainter &p, const QRectF &box, const QColor &c) { paintCallGlyph(p, glyph, box, c); };
}

QLabel *label(const QString &text, const TypeStyle &type, QWidget *parent, PaletteRole role = &DozPalette::text,
              const QString &key = {})
{
    return pageLabel(text, {.type = type, .role = role, .wrap = true, .align = Qt::AlignHCenter, .key = key}, parent);
}

// Words drawn inside a pressable, so that only the pressable's label is spoken.
class Words : public QWidget {
public:
    Words(QString text, int pixels, QColor colour) : _text(std::move(text)), _colour(std::move(colour))
    {
        QFont f = font();
        f.setPixelSize(pixels);
        setFont(f);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return fontMetrics().size(Qt::TextSingleLine, _text) + QSize(2, 0); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(_colour);
        p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, _text);
    }

private:
    QString _text;
    QColor _colour;
};

// The white outline a keyboard-focused control shows over whatever it holds.
class FocusRing : public QWidget {
public:
    explicit FocusRing(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(kWhite, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
    }
};

// The one pressable of the screen: only its label is spoken, it runs its action on a press anywhere
// in its box, and the keyboard reaches it (Enter or Space) while it has an action.
class Pressable : public QAbstractButton {
public:
    Pressable(const QString &label, std::function<void()> onTap, QWidget *child, QWidget *parent = nullptr)
        : QAbstractButton(parent), _child(child), _ring(new FocusRing(this))
    {
        auto *box = new QVBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        if (child) {
            child->setParent(this);
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
            box->addWidget(child);
        }
        setText(label);
        setAccessibleName(label);
        setOnTap(std::move(onTap));
        connect(this, &QAbstractButton::clicked, this, [this] {
            if (_onTap)
                _onTap();
        });
        _ring->hide();
    }
    void setOnTap(std::function<void()> onTap)
    {
        _onTap = std::move(onTap);
        const bool on = bool(_onTap);
        setEnabled(on);
        setFocusPolicy(on ? Qt::TabFocus : Qt::NoFocus);
        setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
        if (!on)
            setHighlight(false);
    }
    bool highlight() const { return _highlight; }
    QWidget *child() const { return _child; }

protected:
    void paintEvent(QPaintEvent *) override {}
    void resizeEvent(QResizeEvent *event) override
    {
        QAbstractButton::resizeEvent(event);
        _ring->setGeometry(rect());
    }
    void focusInEvent(QFocusEvent *event) override
    {
        QAbstractButton::focusInEvent(event);
        const Qt::FocusReason why = event->reason();
        setHighlight(why == Qt::TabFocusReason || why == Qt::BacktabFocusReason || why == Qt::ShortcutFocusReason);
    }
    void focusOutEvent(QFocusEvent *event) override
    {
        QAbstractButton::focusOutEvent(event);
        setHighlight(false);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        setHighlight(false);
        QAbstractButton::mousePressEvent(event);
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isEnabled()) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }

private:
    void setHighlight(bool on)
    {
        _highlight = on;
        _ring->setVisible(on);
        if (on)
            _ring->raise();
    }

    QWidget *_child;
    FocusRing *_ring;
    std::function<void()> _onTap;
    bool _highlight = false;
};

// A round filled icon button with its label and note under it, drawn at 45 % while it has no action.
class BtnFace : public QWidget {
public:
    BtnFace(Glyph glyph, QString label, QString note, QColor fill, QColor ink)
        : _glyph(std::move(glyph)), _label(std::move(label)), _note(std::move(note)), _fill(std::move(fill)),
          _ink(std::move(ink))
    {
        QFont f = font();
        f.setPixelSize(12);
        setFont(f);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    static double diameter(int width) { return std::clamp(width * 64.0 / kBtnWidth, 48.0, 64.0); }
    int heightFor(int width) const
    {
        int h = int(diameter(width)) + 6 + textHeight(_label, width, font());
        if (!_note.isEmpty())
            h += 2 + textHeight(_note, width, noteFont());
        return h;
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return heightFor(width); }
    QSize sizeHint() const override { return {kBtnWidth, heightFor(kBtnWidth)}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (!parentWidget()->isEnabled())
            p.setOpacity(0.45);
        const double d = diameter(width());
        const QRectF circle((width() - d) / 2, 0, d, d);
        p.setPen(Qt::NoPen);
        p.setBrush(_fill);
        p.drawEllipse(circle);
        const double icon = d * 0.42;
        _glyph(p, QRectF(circle.center() - QPointF(icon / 2, icon / 2), QSizeF(icon, icon)), _ink);
        p.setPen(kWhite);
        p.setFont(font());
        const int labelTop = int(d) + 6;
        const int labelHeight = textHeight(_label, width(), font());
        p.drawText(QRect(0, labelTop, width(), labelHeight), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                   _label);
        if (!_note.isEmpty()) {
            p.setFont(noteFont());
            p.setPen(rgba(dark().muted));
            p.drawText(QRect(0, labelTop + labelHeight + 2, width(), textHeight(_note, width(), noteFont())),
                       Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, _note);
        }
    }

private:
    QFont noteFont() const
    {
        QFont f = font();
        f.setPixelSize(11);
        return f;
    }
    // At most two lines.
    static int textHeight(const QString &text, int width, const QFont &font)
    {
        const QFontMetrics m(font);
        const int lines = m.boundingRect(QRect(0, 0, width, 1000), Qt::TextWordWrap, text).height();
        return std::min(lines, 2 * m.height());
    }

    Glyph _glyph;
    QString _label;
    QString _note;
    QColor _fill;
    QColor _ink;
};

Pressable *btn(const QString &key, Glyph glyph, const QString &label, const QString &note, QColor fill, QColor ink,
               std::function<void()> onTap)
{
    auto *face = new BtnFace(std::move(glyph), label, note, std::move(fill), std::move(ink));
    auto *tap = new Pressable(note.isEmpty() ? label : label + QStringLiteral(", ") + note, std::move(onTap), face);
    tap->setObjectName(key);
    return tap;
}

// A text button: an optional icon and the label in its colour.
class PillFace : public QWidget {
public:
    PillFace(std::optional<Glyph> glyph, QString label, QColor colour)
        : _glyph(std::move(glyph)), _label(std::move(label)), _colour(std::move(colour))
    {
        QFont f = font();
        f.setPixelSize(14);
        f.setWeight(QFont::DemiBold);
        setFont(f);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override
    {
        const int words = fontMetrics().horizontalAdvance(_label);
        return {12 + (_glyph ? 18 + 6 : 0) + words + 12 + 1, 36};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        int x = 12;
        if (_glyph) {
            (*_glyph)(p, QRectF(x, (height() - 18) / 2.0, 18, 18), _colour);
            x += 18 + 6;
        }
        p.setPen(_colour);
        p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, _label);
    }

private:
    std::optional<Glyph> _glyph;
    QString _label;
    QColor _colour;
};

Pressable *pill(const QString &key, std::optional<Glyph> glyph, const QString &label, QColor colour,
                std::function<void()> onTap)
{
    auto *tap = new Pressable(label, std::move(onTap), new PillFace(std::move(glyph), label, std::move(colour)));
    tap->setObjectName(key);
    tap->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return tap;
}

// A full-width rounded row with its label.
class OptionFace : public QWidget {
public:
    explicit OptionFace(QString label) : _label(std::move(label))
    {
        setMinimumHeight(44);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {240, 44}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(faintWhite(0.08));
        p.drawRoundedRect(QRectF(rect()), 12, 12);
        p.setPen(kWhite);
        p.drawText(rect().adjusted(14, 0, -14, 0), Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(_label, Qt::ElideRight, width() - 28));
    }

private:
    QString _label;
};

Pressable *option(const QString &key, const QString &label, std::function<void()> onTap)
{
    auto *tap = new Pressable(label, std::move(onTap), new OptionFace(label));
    tap->setObjectName(key);
    return tap;
}

// A rounded box with a faint fill and border, for the security chips and the cards.
class Box : public QWidget {
public:
    Box(double radius, QColor fill, QColor border) : _radius(radius), _fill(std::move(fill)), _border(std::move(border))
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(_border.alpha() ? QPen(_border, 1) : QPen(Qt::NoPen));
        p.setBrush(_fill);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
    }

private:
    double _radius;
    QColor _fill;
    QColor _border;
};

// The sheet's card: at most 360 px wide; presses on it stay on it.
class Card : public Box {
public:
    Card() : Box(18, rgba(dark().panel), rgba(dark().line)) { setMaximumWidth(360); }

protected:
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override { event->accept(); }
};

QWidget *card(const QString &title, std::function<void()> onClose, QWidget *child)
{
    auto *made = new Card;
    auto *column = new QVBoxLayout(made);
    column->setContentsMargins(20, 18, 14, 10);
    column->setSpacing(12);
    column->addWidget(pageLabel(title, {.type = TypeScale::pageTitle, .wrap = true}, made));
    column->addWidget(child);
    column->addWidget(
        pill(QStringLiteral("call-panel-close"), std::nullopt, doz::tr("Đóng"), kWhite, std::move(onClose)), 0,
        Qt::AlignRight);
    return made;
}

// Three bars rising from the bottom, lit up to the level.
QWidget *bars(int level, const QColor &on, const QColor &off)
{
    constexpr int kWidth = 5;
    constexpr int kGap = 3;
    constexpr int kHeights[] = {11, 16, 21};
    auto *made = new QWidget;
    made->setFixedSize(3 * kWidth + 2 * kGap, kHeights[2]);
    for (int i = 1; i <= 3; ++i) {
        auto *bar = new Box(1.5, level >= i ? on : off, QColor(Qt::transparent));
        bar->setParent(made);
        bar->setObjectName(QStringLiteral("call-quality-bar-%1").arg(i));
        bar->setProperty("lit", level >= i);
        bar->setGeometry((i - 1) * (kWidth + kGap), kHeights[2] - kHeights[i - 1], kWidth, kHeights[i - 1]);
    }
    return made;
}

// The row of buttons: 84 px each with 10 px gaps while they fit, all shrunk alike when they do not.
class ButtonRow : public QWidget {
public:
    explicit ButtonRow(QList<Pressable *> buttons) : _buttons(std::move(buttons))
    {
        for (Pressable *b : _buttons)
            b->setParent(this);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        const auto [button, gap] = measures(width);
        int h = 0;
        for (Pressable *b : _buttons)
            h = std::max(h, static_cast<BtnFace *>(b->child())->heightFor(int(button)));
        return h;
    }
    QSize sizeHint() const override { return {natural(), heightForWidth(natural())}; }
    QSize minimumSizeHint() const override { return {0, heightForWidth(natural())}; }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        const auto [button, gap] = measures(width());
        const double used = button * _buttons.size() + gap * std::max<qsizetype>(0, _buttons.size() - 1);
        double x = (width() - used) / 2;
        for (Pressable *b : _buttons) {
            b->setGeometry(int(x), 0, int(button), height());
            x += button + gap;
        }
    }

private:
    int natural() const
    {
        return int(kBtnWidth * _buttons.size() + kBtnGap * std::max<qsizetype>(0, _buttons.size() - 1));
    }
    std::pair<double, double> measures(int width) const
    {
        const int full = natural();
        const double ratio = full > 0 ? std::min(1.0, double(width) / full) : 1.0;
        return {kBtnWidth * ratio, kBtnGap * ratio};
    }

    QList<Pressable *> _buttons;
};

// The scrim under a sheet: a press on it closes the sheet.
class Scrim : public QAbstractButton {
public:
    Scrim(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("call-panel-scrim"));
        setFocusPolicy(Qt::NoFocus);
        setAccessibleName(doz::tr("Đóng"));
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), kScrim); }
};

QCoro::Task<> sendReply(AppState *state, qint64 peer, QString text, QPointer<CallController> controller,
                        std::function<void()> sent)
{
    try {
        co_await state->sends().send(peer, std::move(text));
    } catch (...) {
        zlog(QStringLiteral("call reply"), failureTypeName(std::current_exception()));
    }
    sent();
    // The caller may have given up meanwhile: nothing is left to decline then.
    if (controller && controller->phase() == CallPhase::incoming)
        co_await controller->decline();
}

// A column with no margins of its own.
QVBoxLayout *tightColumn(QWidget *owner, int spacing)
{
    auto *column = new QVBoxLayout(owner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

// A card centred in the column at most its own maximum wide, so that its words wrap at the width
// it gets.
void addCentred(QVBoxLayout *column, QWidget *card)
{
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(0);
    row->addWidget(card, 1);
    row->addStretch(0);
    column->addLayout(row);
}

bool inCall(CallPhase phase)
{
    return phase == CallPhase::connecting || phase == CallPhase::active || phase == CallPhase::reconnecting;
}

} // namespace

CallScreen::CallScreen(CallController *controller, AppState &state, std::function<void()> onMinimize,
                       std::function<void()> onClose, PanelBuilder settings, QWidget *parent)
    : QWidget(parent), _state(state), _onMinimize(std::move(onMinimize)), _onClose(std::move(onClose)),
      _settings(std::move(settings)), _desktopDevices(state.voice().audioDevices().supported())
{
    setObjectName(QStringLiteral("call-screen"));
    // Dark whatever the app's theme: the subtree keeps the dark palette for good.
    applyAppTheme(buildAppTheme(DozPalette::dark()), this);
    setAutoFillBackground(false);

    _column = new QVBoxLayout(this);
    _column->setContentsMargins(16, 12, 16, 24);
    _column->setSpacing(12);
    _topSlot = new QWidget(this);
    _topSlot->setFixedHeight(36);
    _column->addWidget(_topSlot);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    auto *middle = new QWidget;
    middle->setAutoFillBackground(false);
    _middleColumn = new QVBoxLayout(middle);
    _middleColumn->setContentsMargins(0, 8, 0, 8);
    _middleColumn->setSpacing(10);
    _middleColumn->addStretch(1);
    _headSlot = new QWidget(middle);
    _middleColumn->addWidget(_headSlot);
    _status = new CallClockText(
        nullptr,
        [this](std::optional<std::chrono::milliseconds> elapsed) {
            return _controller ? callStatusText(*_controller, elapsed) : QString();
        },
        middle);
    _status->setObjectName(QStringLiteral("call-status"));
    _status->setAlignment(Qt::AlignCenter);
    _status->setColour(rgba(dark().muted));
    QFont statusFont = _status->font();
    statusFont.setPixelSize(15);
    _status->setFont(statusFont);
    _middleColumn->addWidget(_status);
    _extrasSlot = new QWidget(middle);
    _middleColumn->addWidget(_extrasSlot);
    _middleColumn->addStretch(1);
    scroll->setWidget(middle);
    // The scroll area fills what it holds by default; the ground shows through here.
    middle->setAutoFillBackground(false);
    _column->addWidget(scroll, 1);

    auto *controls = new QWidget(this);
    _controlsColumn = new QVBoxLayout(controls);
    _controlsColumn->setContentsMargins(0, 0, 0, 0);
    _controlsColumn->setSpacing(14);
    if (_desktopDevices) {
        _chip = new AudioDeviceChip(state, DozPalette::dark(), _settings, controls);
        _chip->setObjectName(QStringLiteral("call-device-chip"));
        _controlsColumn->addWidget(_chip, 0, Qt::AlignHCenter);
    }
    _rowSlot = new QWidget(controls);
    _controlsColumn->addWidget(_rowSlot);
    _column->addWidget(controls);

    setController(controller);
}

CallScreen::~CallScreen() = default;

CallController *CallScreen::controller() const
{
    return _controller;
}

void CallScreen::setController(CallController *controller)
{
    if (_listening)
        disconnect(_listening);
    _controller = controller;
    if (controller)
        _listening = connect(controller, &CallController::changed, this, &CallScreen::_changed);
    _status->setController(controller);
    _bodyShape.clear();
    _sheetShape.clear();
    _changed();
}

void CallScreen::_changed()
{
    const CallPhase phase = _controller ? _controller->phase() : CallPhase::idle;
    if (phase != CallPhase::incoming && (_panel == Panel::reply || _panel == Panel::compose))
        _panel = Panel::none;
    if (_panel == Panel::emoji && !(_controller && _controller->emoji()))
        _panel = Panel::none;
    _rebuild();
}

void CallScreen::_replace(QWidget *&slot, QVBoxLayout *layout, QWidget *made)
{
    const int at = layout->indexOf(slot);
    QWidget *parent = slot->parentWidget();
    made->setParent(parent);
    layout->insertWidget(at, made);
    // A layout shows a new child of a visible parent only on the next turn of the event loop.
    made->show();
    retireWidget(slot);
    slot = made;
}

void CallScreen::_rebuild()
{
    const CallController *c = _controller;
    QStringList shape;
    if (c) {
        shape << QString::number(int(c->phase())) << QString::number(c->muted()) << QString::number(c->speaker())
              << QString::number(c->remoteMuted()) << QString::number(c->quality())
              << QString::number(c->ratingPending()) << appLanguage();
        if (c->peer())
            shape << QString::number(c->peer()->id) << c->peer()->name() << c->peer()->avatar;
        shape << (c->emoji() ? c->emoji()->join(QLatin1Char(',')) : QStringLiteral("-"));
        if (const std::optional<MicHelp> &help = c->micHelp())
            shape << help->text << help->title.value_or(QString()) << help->button.value_or(QString());
    }
    const QString joined = shape.join(QChar(0x1F));
    if (joined != _bodyShape) {
        _bodyShape = joined;
        // A control rebuilt under the keyboard's focus keeps it.
        QWidget *focused = QApplication::focusWidget();
        const bool ours = focused && isAncestorOf(focused) && !focused->objectName().isEmpty();
        const QString focusKey = ours ? focused->objectName() : QString();
        const auto *focusedTap = ours ? dynamic_cast<Pressable *>(focused) : nullptr;
        const bool ring = focusedTap && focusedTap->highlight();

        _replace(_topSlot, _column, _top());
        _replace(_headSlot, _middleColumn, _head());
        _replace(_extrasSlot, _middleColumn, _extras());
        _replace(_rowSlot, _controlsColumn, _controlRow());
        if (_chip) {
            const CallPhase phase = c ? c->phase() : CallPhase::idle;
            _chip->setVisible(phase == CallPhase::outgoing || phase == CallPhase::ringingOut || inCall(phase));
        }
        if (!focusKey.isEmpty())
            if (auto *again = findChild<QWidget *>(focusKey); again && again->focusPolicy() != Qt::NoFocus)
                again->setFocus(ring ? Qt::TabFocusReason : Qt::OtherFocusReason);
    }
    _syncLayer();
}

QWidget *CallScreen::_top()
{
    auto *strip = new QWidget;
    strip->setFixedHeight(36);
    auto *row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    const CallPhase phase = _controller ? _controller->phase() : CallPhase::idle;
    if (phase == CallPhase::outgoing || phase == CallPhase::ringingOut || inCall(phase)) {
        row->addWidget(pill(QStringLiteral("call-minimize"), callGlyph(CallGlyph::minimize),
                            doz::tr("Thu nhỏ cuộc gọi"), kWhite,
                            [this] {
                                if (_onMinimize)
                                    _onMinimize();
                            }),
                       0, Qt::AlignLeft);
    }
    row->addStretch(1);
    return strip;
}

QWidget *CallScreen::_head()
{
    auto *head = new QWidget;
    auto *column = tightColumn(head, 14);
    const std::optional<BotInfo> peer = _controller ? _controller->peer() : std::nullopt;
    if (peer)
        column->addWidget(new Avatar(peer->id, peer->name(), peer->avatar, 128, false, true, head), 0,
                          Qt::AlignHCenter);
    QLabel *name = label(peer ? peer->name() : QString(), {26, QFont::Bold}, head, &DozPalette::text,
                         QStringLiteral("call-name"));
    name->setMaximumHeight(2 * QFontMetrics(name->font()).lineSpacing() + 2);
    column->addWidget(name);
    return head;
}

QWidget *CallScreen::_extras()
{
    auto *extras = new QWidget;
    auto *column = tightColumn(extras, 16);
    if (!_controller)
        return extras;
    const CallController &c = *_controller;
    const CallPhase phase = c.phase();
    const TrValues name{{QStringLiteral("name"), c.peer() ? c.peer()->name() : QString()}};
    if (c.remoteMuted() && inCall(phase)) {
        auto *line = new QWidget(extras);
        line->setObjectName(QStringLiteral("call-peer-muted"));
        auto *row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        row->addStretch(1);
        auto *mark = new QLabel(line);
        mark->setPixmap(iconOf(Icon::micOff, rgba(dark().muted)).pixmap(18, 18));
        row->addWidget(mark);
        row->addWidget(pageLabel(doz::trf("{name} đã tắt mic", name),
                                 {.type = TypeScale::detail, .role = &DozPalette::muted}, line));
        row->addStretch(1);
        column->addWidget(line);
        line->setAccessibleName(doz::trf("{name} đã tắt mic", name));
    }
    if (phase == CallPhase::ended && c.ratingPending())
        addCentred(column, _rating());
    if ((phase == CallPhase::ended || phase == CallPhase::idle) && c.micHelp())
        addCentred(column, _micCard());
    if (inCall(phase) && (c.emoji() || c.quality() > 0))
        column->addWidget(_security(), 0, Qt::AlignHCenter);
    return extras;
}

QWidget *CallScreen::_security()
{
    auto *row = new QWidget;
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    // A chip: its content in a rounded box, the caption under it.
    auto chip = [](QWidget *content, const QString &caption) {
        auto *face = new QWidget;
        auto *column = tightColumn(face, 4);
        auto *box = new Box(12, faintWhite(0.08), faintWhite(0.16));
        auto *inner = new QHBoxLayout(box);
        inner->setContentsMargins(12, 8, 12, 8);
        inner->setSpacing(8);
        content->setParent(box);
        inner->addWidget(content, 0, Qt::AlignCenter);
        column->addWidget(box, 0, Qt::AlignHCenter);
        column->addWidget(new Words(caption, 12, rgba(dark().muted)), 0, Qt::AlignHCenter);
        return face;
    };
    const CallController &c = *_controller;
    if (const std::optional<QStringList> &emoji = c.emoji()) {
        auto *content = new QWidget;
        auto *inner = new QHBoxLayout(content);
        inner->setContentsMargins(0, 0, 0, 0);
        inner->setSpacing(6);
        auto *lock = new QLabel(content);
        lock->setPixmap(drawnIcon([](QPainter &p, const QRectF &box) {
                            paintCallGlyph(p, CallGlyph::lock, box, kWhite);
                        }).pixmap(16, 16));
        inner->addWidget(lock);
        inner->addWidget(new Words(emoji->join(QLatin1Char(' ')), 18, kWhite));
        const QString words = doz::tr("Mã xác minh cuộc gọi");
        auto *tap = new Pressable(
            words, [this] { _open(Panel::emoji); }, chip(content, words));
        tap->setObjectName(QStringLiteral("call-emoji"));
        line->addWidget(tap);
    }
    const QString words = doz::tr("Chất lượng cuộc gọi");
    auto *tap = new Pressable(
        words, [this] { _open(Panel::quality); }, chip(bars(c.quality(), kWhite, rgba(dark().line)), words));
    tap->setObjectName(QStringLiteral("call-quality"));
    line->addWidget(tap);
    return row;
}

QWidget *CallScreen::_rating()
{
    auto *made = new Box(16, faintWhite(0.06), faintWhite(0.14));
    made->setObjectName(QStringLiteral("call-rating"));
    made->setMaximumWidth(340);
    auto *column = new QVBoxLayout(made);
    column->setContentsMargins(16, 14, 16, 8);
    column->setSpacing(8);
    column->addWidget(label(doz::tr("Chất lượng thế nào?"), {16, QFont::DemiBold}, made));
    auto *stars = new QHBoxLayout;
    stars->setSpacing(4);
    stars->addStretch(1);
    QPointer<CallController> controller = _controller;
    for (int n = 1; n <= 5; ++n) {
        auto *face = new QLabel;
        face->setPixmap(drawnIcon([](QPainter &p, const QRectF &box) {
                            paintCallGlyph(p, CallGlyph::star, box, kWhite);
                        }).pixmap(30, 30));
        face->setContentsMargins(4, 4, 4, 4);
        auto *star = new Pressable(
            doz::trf("{n} sao", {{QStringLiteral("n"), n}}),
            [controller, n] {
                if (controller)
                    detach(controller->rate(n), "call rating");
            },
            face, made);
        star->setObjectName(QStringLiteral("call-rating-%1").arg(n));
        stars->addWidget(star);
    }
    stars->addStretch(1);
    column->addLayout(stars);
    column->addWidget(pill(QStringLiteral("call-rating-skip"), std::nullopt, doz::tr("Bỏ qua"), rgba(dark().muted),
                           [controller] {
                               if (controller)
                                   detach(controller->rate(std::nullopt), "call rating");
                           }),
                      0, Qt::AlignHCenter);
    return made;
}

QWidget *CallScreen::_micCard()
{
    const MicHelp help = *_controller->micHelp();
    auto *made = new Box(16, faintWhite(0.06), faintWhite(0.14));
    made->setObjectName(QStringLiteral("call-mic-help"));
    made->setMaximumWidth(340);
    auto *column = new QVBoxLayout(made);
    column->setContentsMargins(16, 14, 16, 10);
    column->setSpacing(8);
    column->addWidget(label(help.title.value_or(doz::tr("Chưa bật được micro")), {16, QFont::DemiBold}, made));
    column->addWidget(label(help.text, TypeScale::detail, made, &DozPalette::muted));
    if (help.button)
        column->addWidget(pill(QStringLiteral("call-mic-help-open"), std::nullopt, *help.button, rgba(dark().teal),
                               [help] { detach(openMicSettings(help), "mic permission: open settings"); }),
                          0, Qt::AlignHCenter);
    return made;
}

QWidget *CallScreen::_controlRow()
{
    const CallPhase phase = _controller ? _controller->phase() : CallPhase::idle;
    QPointer<CallController> controller = _controller;
    const QColor idleFill = faintWhite(0.16);
    QList<Pressable *> buttons;
    switch (phase) {
    case CallPhase::idle:
    case CallPhase::ended:
        // Idle shows a microphone help only: closing it is the host's; an ended call goes back to idle.
        buttons << btn(QStringLiteral("call-close"), callGlyph(CallGlyph::close), doz::tr("Đóng"), {}, idleFill, kWhite,
                       [this, controller, phase] {
                           if (phase == CallPhase::ended) {
                               if (controller)
                                   controller->dismiss();
                           } else if (_onClose) {
                               _onClose();
                           }
                       });
        break;
    case CallPhase::incoming: {
        auto *holder = new QWidget;
        auto *column = tightColumn(holder, 14);
        column->addWidget(pill(QStringLiteral("call-reply"), iconGlyph(Icon::chatBubble), doz::tr("Nhắn lại"), kWhite,
                               [this] { _open(Panel::reply); }),
                          0, Qt::AlignHCenter);
        column->addWidget(new ButtonRow({
            btn(QStringLiteral("call-decline"), iconGlyph(Icon::callEnd), doz::tr("Từ chối"), {}, danger(), kWhite,
                [controller] {
                    if (controller)
                        detach(controller->decline(), "call decline");
                }),
            btn(QStringLiteral("call-accept"), iconGlyph(Icon::phone), doz::tr("Nghe"), {}, kGreen, kWhite,
                [controller] {
                    if (controller)
                        detach(controller->answer(), "call answer");
                }),
        }));
        return holder;
    }
    case CallPhase::outgoing:
    case CallPhase::ringingOut:
    case CallPhase::connecting:
    case CallPhase::active:
    case CallPhase::reconnecting: {
        const CallController &c = *_controller;
        if (!_desktopDevices) {
            const bool on = c.speaker();
            buttons << btn(QStringLiteral("call-speaker"),
                           callGlyph(on ? CallGlyph::speakerLoud : CallGlyph::speakerSoft), doz::tr("Loa"), {},
                           on ? kWhite : idleFill, on ? kGround : kWhite, [controller, on] {
                               if (controller)
                                   controller->setSpeaker(!on);
                           });
        }
        const bool muted = c.muted();
        buttons << btn(QStringLiteral("call-mute"), iconGlyph(muted ? Icon::micOff : Icon::mic),
                       muted ? doz::tr("Bật mic") : doz::tr("Tắt mic"), {}, muted ? kWhite : idleFill,
                       muted ? kGround : kWhite, [controller, muted] {
                           if (controller)
                               detach(controller->setMuted(!muted), "call mute");
                       });
        if (inCall(phase))
            buttons << btn(QStringLiteral("call-video"), callGlyph(CallGlyph::video), doz::tr("Video"),
                           doz::tr("Có ở bản sau"), idleFill, kWhite, {});
        const bool early = phase == CallPhase::outgoing || phase == CallPhase::ringingOut;
        buttons << btn(early ? QStringLiteral("call-cancel") : QStringLiteral("call-end"), iconGlyph(Icon::callEnd),
                       early ? doz::tr("Huỷ") : doz::tr("Kết thúc"), {}, danger(), kWhite, [controller] {
                           if (controller)
                               detach(controller->hangup(), "call hangup");
                       });
        break;
    }
    }
    return new ButtonRow(buttons);
}

void CallScreen::_open(Panel panel)
{
    _panel = panel;
    _syncLayer();
}

void CallScreen::_close()
{
    _open(Panel::none);
}

void CallScreen::_syncLayer()
{
    QString shape;
    if (_panel != Panel::none && _controller) {
        const CallController &c = *_controller;
        shape = QString::number(int(_panel)) + appLanguage();
        if (_panel == Panel::emoji)
            shape += c.emoji().value_or(QStringList()).join(QLatin1Char(','))
                     + (c.peer() ? c.peer()->name() : QString());
        if (_panel == Panel::quality && c.lastStats()) {
            const CallLastStats &s = *c.lastStats();
            shape += QStringLiteral("%1 %2 %3 %4").arg(s.rtt).arg(s.loss).arg(s.jitter).arg(s.relay);
        }
    }
    if (shape == _sheetShape && bool(_layer) == !shape.isEmpty())
        return;
    _sheetShape = shape;
    retireWidget(std::exchange(_layer, nullptr));
    if (shape.isEmpty())
        return;
    auto *scrim = new Scrim(this);
    connect(scrim, &QAbstractButton::clicked, this, &CallScreen::_close);
    auto *centre = new QVBoxLayout(scrim);
    centre->setContentsMargins(20, 20, 20, 20);
    centre->addStretch(1);
    addCentred(centre, _sheet());
    centre->addStretch(1);
    _layer = scrim;
    scrim->setGeometry(rect());
    scrim->show();
    scrim->raise();
    if (auto *field = scrim->findChild<AppTextField *>())
        field->editor()->setFocus(Qt::OtherFocusReason);
}

QWidget *CallScreen::_sheet()
{
    const CallController &c = *_controller;
    const TrValues name{{QStringLiteral("name"), c.peer() ? c.peer()->name() : QString()}};
    auto close = [this] { _close(); };
    auto *body = new QWidget;
    auto *column = tightColumn(body, 8);
    switch (_panel) {
    case Panel::none:
        break;
    case Panel::emoji:
        column->addWidget(label(c.emoji().value_or(QStringList()).join(QStringLiteral("  ")), {34}, body));
        column->addWidget(label(doz::trf("Nếu {name} thấy đúng 4 hình này, cuộc gọi được mã hoá đầu-cuối.", name),
                                TypeScale::body, body, &DozPalette::muted, QStringLiteral("call-emoji-text")));
        return card(doz::tr("Mã xác minh cuộc gọi"), close, body);
    case Panel::quality:
        if (const std::optional<CallLastStats> &stats = c.lastStats()) {
            const QStringList lines{
                doz::trf("Độ trễ (RTT): {n} ms", {{QStringLiteral("n"), qRound(stats->rtt)}}),
                doz::trf("Mất gói: {n}%", {{QStringLiteral("n"), QString::number(stats->loss, 'f', 1)}}),
                doz::trf("Jitter: {n} ms", {{QStringLiteral("n"), qRound(stats->jitter)}}),
                doz::trf("Qua máy chuyển tiếp: {yes}",
                         {{QStringLiteral("yes"), stats->relay ? doz::tr("có") : doz::tr("không")}}),
            };
            column->addWidget(
                pageLabel(lines.join(QLatin1Char('\n')),
                          {.type = TypeScale::body, .wrap = true, .key = QStringLiteral("call-quality-lines")}, body));
        } else {
            column->addWidget(pageLabel(
                doz::tr("Chưa đo được"),
                {.type = TypeScale::body, .role = &DozPalette::muted, .key = QStringLiteral("call-quality-none")},
                body));
        }
        return card(doz::tr("Chất lượng cuộc gọi"), close, body);
    case Panel::reply:
        column->addWidget(option(QStringLiteral("call-reply-0"), doz::tr("Mình đang bận, gọi lại sau nhé"),
                                 [this] { _replyWith(doz::tr("Mình đang bận, gọi lại sau nhé")); }));
        column->addWidget(option(QStringLiteral("call-reply-1"), doz::tr("Nhắn tin cho mình nhé"),
                                 [this] { _replyWith(doz::tr("Nhắn tin cho mình nhé")); }));
        column->addWidget(
            option(QStringLiteral("call-reply-2"), doz::tr("Tự viết…"), [this] { _open(Panel::compose); }));
        return card(doz::tr("Nhắn lại"), close, body);
    case Panel::compose: {
        auto *field = new AppTextField({.fieldKey = QStringLiteral("call-reply-text"),
                                        .autofocus = true,
                                        .autocorrect = true,
                                        .suggestions = true,
                                        .maxLines = 4,
                                        .minLines = 1,
                                        .initialText = _reply},
                                       body);
        column->addWidget(field);
        Pressable *send = btn(QStringLiteral("call-reply-send"), iconGlyph(Icon::send), doz::tr("Gửi và từ chối"), {},
                              kGreen, kWhite, {});
        column->addWidget(send, 0, Qt::AlignHCenter);
        send->setFixedSize(send->child()->sizeHint());
        QPointer<AppTextField> typed(field);
        auto follow = [this, send, typed](const QString &text) {
            _reply = text;
            const QString trimmed = text.trimmed();
            send->setOnTap(trimmed.isEmpty() ? std::function<void()>() : [this, trimmed] { _replyWith(trimmed); });
            send->update();
        };
        connect(field, &AppTextField::textChanged, send, follow);
        follow(_reply);
        return card(doz::trf("Tin nhắn cho {name}", name), close, body);
    }
    }
    return card(QString(), close, body);
}

void CallScreen::_replyWith(const QString &text)
{
    if (!_controller || !_controller->peer() || _sending)
        return;
    _sending = true;
    _close();
    QPointer<CallScreen> self(this);
    detach(sendReply(&_state, _controller->peer()->id, text, _controller,
                     [self] {
                         if (self)
                             self->_sending = false;
                     }),
           "call reply");
}

void CallScreen::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), kGround);
}

void CallScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (_layer)
        _layer->setGeometry(rect());
}

} // namespace doz
