#include "messages/ui/unread_divider.h"

#include "appearance/doz_palette.h"
#include "widgets/unread_badge.h"
#include "l10n/l10n.h"
#include "widgets/display_settings.h"
#include "widgets/controls/motion.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

QColor withAlphaFactor(QRgb rgba, double factor)
{
    QColor colour = QColor::fromRgba(rgba);
    colour.setAlphaF(colour.alphaF() * factor);
    return colour;
}

} // namespace

// ---- UnreadDividerController ---------------------------------------------------------------------

UnreadDividerController::UnreadDividerController(QObject *parent) : QObject(parent) {}

void UnreadDividerController::update(qint64 count)
{
    const bool allRead = count < 1;
    if (_allRead == allRead)
        return;
    _allRead = allRead;
    _fade.cancel();
    const bool wasFaded = _faded;
    _faded = false;
    if (allRead) {
        _fade.start(kFadeAfterMs, [this] {
            _faded = true;
            emit changed();
        });
    }
    if (wasFaded)
        emit changed();
}

// ---- UnreadDivider -------------------------------------------------------------------------------

UnreadDivider::UnreadDivider(UnreadDividerController *controller, QWidget *parent)
    : QWidget(parent), _controller(controller), _fade(std::make_unique<Motion>(kFadeMs))
{
    setObjectName(QStringLiteral("unread-line"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    connect(_fade.get(), &Motion::changed, this, [this] { update(); });
    if (_controller) {
        connect(_controller, &UnreadDividerController::changed, this, &UnreadDivider::_controllerChanged);
        _fade->setValue(_controller->faded() ? 1 : 0);
    }
}

UnreadDivider::~UnreadDivider() = default;

void UnreadDivider::configure(qint64 count, const DozPalette *hairlines)
{
    const bool changedLook = count != _count || hairlines != _hairlines;
    _count = count;
    _hairlines = hairlines;
    if (_controller)
        _controller->update(count);
    setAccessibleName(text());
    if (changedLook)
        update();
}

QString UnreadDivider::text() const
{
    if (_count < 1)
        return doz::tr("Đã đọc hết");
    return doz::trf("{n} tin chưa đọc", {{QStringLiteral("n"), unreadCountLabel(_count)}});
}

double UnreadDivider::opacity() const
{
    return 1 - _fade->value();
}

QFont UnreadDivider::textFont()
{
    QFont font;
    font.setPixelSize(14); // 13.5 rounded up: pixel sizes are whole
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.1);
    return font;
}

void UnreadDivider::_controllerChanged()
{
    const bool faded = _controller && _controller->faded();
    if (reducedMotion())
        _fade->setValue(faded ? 1 : 0);
    else
        _fade->animateTo(faded ? 1 : 0, kFadeMs, easeOutCubic);
    // While faded the line is left out of what is read aloud.
    setAccessibleName(faded ? QString() : text());
    update();
}

void UnreadDivider::paintEvent(QPaintEvent *)
{
    const double alpha = opacity();
    if (alpha <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(alpha);
    const DozPalette &theme = DozPalette::of(this);
    const DozPalette &ink = _hairlines ? *_hairlines : theme;
    const bool allRead = _count < 1;

    const QFont font = textFont();
    const QString label = text();
    const double textWidth = QFontMetricsF(font).horizontalAdvance(label);
    const double pillWidth = 2 * kPillPadX + kDot + kDotGap + std::ceil(textWidth);
    const QRectF pill((width() - pillWidth) / 2.0, kSpaceAbove, pillWidth, kPillHeight);

    // Hairlines one device pixel high, fading in from the outer ends toward the pill.
    const double hairline = 1.0 / std::max(1.0, devicePixelRatioF());
    const double y = pill.center().y() - hairline / 2.0;
    const QColor lineColour = withAlphaFactor(ink.unreadLine, allRead ? 0.4 : 1.0);
    QColor clear = lineColour;
    clear.setAlpha(0);
    const QRectF left(0, y, std::max(0.0, pill.left() - kGap), hairline);
    const QRectF right(pill.right() + kGap, y, std::max(0.0, width() - pill.right() - kGap), hairline);
    QLinearGradient toPillLeft(left.topLeft(), left.topRight());
    toPillLeft.setColorAt(0, clear);
    toPillLeft.setColorAt(1, lineColour);
    painter.fillRect(left, toPillLeft);
    QLinearGradient toPillRight(right.topRight(), right.topLeft());
    toPillRight.setColorAt(0, clear);
    toPillRight.setColorAt(1, lineColour);
    painter.fillRect(right, toPillRight);

    // The pill: a shadow in the light theme only, a border that goes once all is read.
    const QRectF edge = pill.adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = edge.height() / 2.0;
    if (theme.isLight()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 14));
        painter.drawRoundedRect(edge.translated(0, 1).adjusted(-0.5, -0.5, 0.5, 0.5), radius, radius);
    }
    QPainterPath shape;
    shape.addRoundedRect(edge, radius, radius);
    painter.fillPath(shape, QColor::fromRgba(theme.isLight() ? theme.panel : theme.panelHigh));
    if (!allRead) {
        painter.setPen(QPen(QColor::fromRgba(theme.line), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(shape);
    }
    const QColor inkColour = QColor::fromRgba(allRead ? theme.muted : theme.unread);
    const QRectF dot(pill.left() + kPillPadX, pill.center().y() - kDot / 2.0, kDot, kDot);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(allRead ? theme.muted : theme.teal));
    painter.drawEllipse(dot);
    painter.setFont(font);
    painter.setPen(inkColour);
    const QRectF textBox(dot.right() + kDotGap, pill.top(), std::ceil(textWidth) + 1, pill.height());
    painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter, label);
}

} // namespace doz
