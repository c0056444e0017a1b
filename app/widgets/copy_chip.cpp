/*
 * Paints a small chip that copies a text, and carries the copy through to the announcement.
 * CopyChipView draws what its Look says and emits tapped; CopyChip answers with the coroutine
 * _copy, which waits for copyAndAnnounce, sets the copied look and arms a timer that brings the
 * idle look back. copyAndAnnounce uses two process-wide hooks, the clipboard write and the
 * Announcer, each with a default when none is installed. A widget may be gone after a wait, so the
 * coroutines hold it by QPointer and test it.
 */
#include "widgets/copy_chip.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "widgets/colors.h"
#include "widgets/display_settings.h"
#include "widgets/icons.h"
#include "widgets/controls/motion.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QToolTip>

#include <cmath>

namespace doz {

namespace {

// Sizes in pixels. Only kBasePx follows textScale(); the icon, gap and insets stay fixed at every
// text size.
constexpr double kBasePx = 12.5;
constexpr double kIcon = 12;
constexpr double kIconGap = 5;
constexpr double kInsetLeft = 8, kInsetTop = 4, kInsetRight = 7, kInsetBottom = 4;
constexpr double kRadius = 8;

// Not owned: whoever installs an announcer keeps it alive until it is replaced or set back to
// null.
Announcer *g_announcer = nullptr;

ClipboardWrite &clipboardWrite()
{
    static ClipboardWrite write;
    return write;
}

QCoro::Task<> writeNow(QString text)
{
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    co_return;
}

// Blends each channel linearly, opacity included: t = 0 gives from, t = 1 gives to, and an opacity
// going from 1 to 0.16 is 0.58 at t = 0.5.
QColor mix(const QColor &from, const QColor &to, double t)
{
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                            float(from.greenF() + (to.greenF() - from.greenF()) * t),
                            float(from.blueF() + (to.blueF() - from.blueF()) * t),
                            float(from.alphaF() + (to.alphaF() - from.alphaF()) * t));
}

} // namespace

// ---- Announcing ------------------------------------------------------------------------------

Announcer &Announcer::current()
{
    static LiveRegionAnnouncer live;
    return g_announcer ? *g_announcer : live;
}

void Announcer::setCurrent(Announcer *announcer)
{
    g_announcer = announcer;
}

QLabel *LiveRegionAnnouncer::regionOf(QWidget *window)
{
    if (!window)
        return nullptr;
    // Direct children only: a dialog owned by this window can hold a region of its own deeper
    // down, and that one belongs to the dialog.
    if (auto *region = window->findChild<QLabel *>(QStringLiteral("live-region"), Qt::FindDirectChildrenOnly))
        return region;
    auto *region = new QLabel(window);
    region->setObjectName(QStringLiteral("live-region"));
    // Present for assistive tools, invisible on screen.
    region->setGeometry(0, 0, 1, 1);
    region->setStyleSheet(QStringLiteral("color: transparent; background: transparent;"));
    region->setAttribute(Qt::WA_TransparentForMouseEvents);
    region->lower();
    // A child added to a window that is already visible stays hidden until it is shown explicitly.
    region->show();
    return region;
}

void LiveRegionAnnouncer::announce(QWidget *context, const QString &text, Qt::LayoutDirection direction)
{
    QLabel *region = regionOf(context ? context->window() : nullptr);
    if (!region)
        return;
    region->setLayoutDirection(direction);
    region->setText(text);
    region->setAccessibleName(text);
    // Raised after the name is set, so a reader that asks at once gets the new text, and raised on
    // each call, even when the text repeats.
    QAccessibleEvent event(region, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

// ---- Copying ---------------------------------------------------------------------------------

void setClipboardWrite(ClipboardWrite write)
{
    clipboardWrite() = std::move(write);
}

// The text is written even when context is null or dies during the wait; only the announcement is
// dropped then, and the result is false.
QCoro::Task<bool> copyAndAnnounce(QWidget *context, QString text, QString announcement)
{
    QPointer<QWidget> alive(context);
    // Not a conditional expression inside co_await: GCC evaluates both arms there.
    const ClipboardWrite write = clipboardWrite();
    // write is a copy held here, so a replacement installed during the wait cannot destroy the
    // function still running.
    if (write)
        co_await write(text);
    else
        co_await writeNow(text);
    tapFeedback();
    if (!alive)
        co_return false;
    Announcer::current().announce(alive, announcement, alive->layoutDirection());
    co_return true;
}

// Gives the line one column per character with wrapping off, so the result is the full width,
// independent of any widget's size.
double copyChipTextWidth(const QString &text, const QFont &font)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    double width = 0;
    if (line.isValid()) {
        line.setNumColumns(int(text.size()));
        width = line.naturalTextWidth();
    }
    layout.endLayout();
    return width;
}

QColor copiedChipFill()
{
    if (DozPalette::current().isLight())
        return panel();
    QColor fill = teal();
    fill.setAlphaF(0.16f);
    return fill;
}

// ---- The look --------------------------------------------------------------------------------

CopyChipView::CopyChipView(Look look, QWidget *parent)
    : QWidget(parent), _look(std::move(look)), _surface(new Motion(kSurfaceMs, this))
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleDescription(QString());
    _surface->setValue(_look.copied ? 1.0 : 0.0);
    connect(_surface, &Motion::changed, this, qOverload<>(&QWidget::update));
    _applyAccessibleName();
}

CopyChipView::~CopyChipView() = default;

void CopyChipView::setLook(Look look)
{
    const bool wasCopied = _look.copied;
    const bool labelChanged = look.label != _look.label || look.font != _look.font;
    _look = std::move(look);
    // The surface animates only when the flag flips; setting a copied look again leaves a running
    // animation alone.
    if (wasCopied != _look.copied) {
        if (reducedMotion())
            _surface->setValue(_look.copied ? 1.0 : 0.0);
        else
            _surface->animateTo(_look.copied ? 1.0 : 0.0, kSurfaceMs);
    }
    _applyAccessibleName();
    // Of the look, only the label and the font feed sizeHint; colours and the copied flag need
    // just a repaint.
    if (labelChanged)
        updateGeometry();
    update();
}

void CopyChipView::_applyAccessibleName()
{
    setAccessibleName(_look.copied ? _look.copiedLabel : _look.tooltip);
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

void CopyChipView::showTooltip()
{
    QToolTip::showText(mapToGlobal(chipRect().bottomLeft().toPoint()), _look.tooltip, this);
}

QFont CopyChipView::textFont() const
{
    QFont font = _look.font.value_or(QFont());
    // A font given in points reports a pixel size of -1 and so takes the base size. The base
    // follows the text scale, a pixel size in the look does not: 12.5 at scale 1.0 rounds to 13,
    // at 1.5 (18.75) to 19.
    const double px = _look.font && _look.font->pixelSize() > 0 ? _look.font->pixelSize() : kBasePx * textScale();
    font.setPixelSize(std::max(1, int(std::lround(px))));
    // Normal weight counts as not chosen and becomes 500, or 700 with bold text on; any other
    // weight is kept as given.
    if (!_look.font || _look.font->weight() == QFont::Normal)
        font.setWeight(QFont::Weight(boldText() ? 700 : 500));
    return font;
}

QRectF CopyChipView::chipRect() const
{
    const QFont font = textFont();
    // The copied text is measured along with the label, so the chip keeps its width when the two
    // swap.
    const double minText = copyChipTextWidth(doz::tr("Đã sao chép"), font);
    const double natural = std::max(minText, copyChipTextWidth(_look.label, font));
    const double chrome = kInsetLeft + kInsetRight + kIconGap + kIcon;
    // The chrome takes 8 + 7 + 5 + 12 = 32. In a widget 90 wide a text of 100 is cut to 58 and the
    // chip fills the 90; below 32 the text width stops at 0.
    const double textWidth = std::max(0.0, std::min(natural, width() - chrome));
    const double height = std::max(kIcon, QFontMetricsF(font).height()) + kInsetTop + kInsetBottom;
    return QRectF(0, (this->height() - height) / 2, textWidth + chrome, height);
}

// Must measure as chipRect does, but without its limit to the current width, or the layout would
// give too little room. A text 40 wide asks for a width of 72.
QSize CopyChipView::sizeHint() const
{
    const QFont font = textFont();
    const double minText = copyChipTextWidth(doz::tr("Đã sao chép"), font);
    const double natural = std::max(minText, copyChipTextWidth(_look.label, font));
    const double width = natural + kInsetLeft + kInsetRight + kIconGap + kIcon;
    const double height = std::max(kIcon, QFontMetricsF(font).height()) + kInsetTop + kInsetBottom;
    return {std::max(kHitArea, int(std::ceil(width))), std::max(kHitArea, int(std::ceil(height)))};
}

void CopyChipView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::of(this);
    // t drives only the fill and border; the text and icon swap at once with the copied flag.
    const double t = _surface->value();
    const QRectF chip = chipRect();

    const QColor idleFill = _look.fill.value_or(QColor::fromRgba(palette.panelHigh));
    const QColor idleBorder = _look.border.value_or(QColor::fromRgba(palette.line));
    p.setPen(QPen(mix(idleBorder, QColor::fromRgba(palette.teal), t), 1));
    p.setBrush(mix(idleFill, copiedChipFill(), t));
    // Half a pixel inward puts the 1 px border on whole pixels and keeps it inside the chip.
    p.drawRoundedRect(chip.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);

    const QFont font = textFont();
    p.setFont(font);
    const QRectF text(chip.left() + kInsetLeft, chip.top() + kInsetTop,
                      chip.width() - kInsetLeft - kInsetRight - kIconGap - kIcon,
                      chip.height() - kInsetTop - kInsetBottom);
    const QFontMetricsF metrics(font);
    const QColor labelColour = _look.textColor.value_or(QColor::fromRgba(palette.tealText));
    if (_look.copied) {
        p.setPen(QColor::fromRgba(palette.tealText));
        p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(doz::tr("Đã sao chép"), Qt::ElideRight, text.width()));
    } else {
        p.setPen(labelColour);
        p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(_look.label, Qt::ElideRight, text.width()));
    }
    const QRectF icon(text.right() + kIconGap, chip.center().y() - kIcon / 2, kIcon, kIcon);
    if (_look.copied)
        paintIcon(p, Icon::check, icon, QColor::fromRgba(palette.teal));
    else
        paintIcon(p, Icon::copy, icon, QColor::fromRgba(palette.muted));
}

void CopyChipView::mousePressEvent(QMouseEvent *event)
{
    // Taken, so that the release comes here.
    event->setAccepted(event->button() == Qt::LeftButton);
}

void CopyChipView::mouseReleaseEvent(QMouseEvent *event)
{
    // The whole hit area copies, the drawn chip or not.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit tapped();
}

void CopyChipView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        emit tapped();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool CopyChipView::event(QEvent *event)
{
    // The tooltip opens only when code asks for it.
    if (event->type() == QEvent::ToolTip)
        return true;
    return QWidget::event(event);
}

// ---- The chip with its own state --------------------------------------------------------------

namespace {

CopyChipView::Look chipLook(const QString &text, const QString &label, const CopyChip::Options &options)
{
    CopyChipView::Look look;
    look.label = label;
    look.textColor = options.textColor;
    look.tooltip = doz::trf("Sao chép {text}", {{"text", text}});
    look.copiedLabel = doz::trf("Đã sao chép {text}", {{"text", text}});
    look.font = options.font;
    look.fill = options.fill;
    look.border = options.border;
    return look;
}

} // namespace

// The base is built before _text, so chipLook reads text before it is moved from.
CopyChip::CopyChip(QString text, QString label, Options options, QWidget *parent)
    : CopyChipView(chipLook(text, label, options), parent), _text(std::move(text))
{
    connect(this, &CopyChipView::tapped, this, [this] { detach(_copy(), "copy chip"); });
}

CopyChip::~CopyChip() = default;

QCoro::Task<> CopyChip::_copy()
{
    QPointer<CopyChip> self(this);
    const QString said = look().copiedLabel;
    const bool copiedNow = co_await copyAndAnnounce(this, _text, said);
    if (!copiedNow || !self)
        co_return;
    // A second copy restarts the period: with copies done at 0 and 1000 ms, the idle look returns
    // at 2600 ms.
    _timer.cancel();
    // Read after the wait, and again when the timer fires, so changes made to the look meanwhile
    // are kept and only the flag differs.
    Look copiedLook = look();
    copiedLook.copied = true;
    setLook(std::move(copiedLook));
    _timer.start(kCopiedMs, [this] {
        Look idle = look();
        idle.copied = false;
        setLook(std::move(idle));
    });
}

} // namespace doz
