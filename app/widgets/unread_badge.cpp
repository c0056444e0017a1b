#include "widgets/unread_badge.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "widgets/colors.h"

#include <QEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace doz {

QString unreadCountLabel(qint64 count)
{
    return count < 100 ? QString::number(count) : QStringLiteral("99+");
}

UnreadBadge::UnreadBadge(qint64 count, bool missedCalls, bool muted, QWidget *parent)
    : QWidget(parent), _count(count), _missedCalls(missedCalls), _muted(muted)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    refresh();
}

void UnreadBadge::setBadge(qint64 count, bool missedCalls, bool muted)
{
    if (count == _count && missedCalls == _missedCalls && muted == _muted)
        return;
    _count = count;
    _missedCalls = missedCalls;
    _muted = muted;
    refresh();
}

void UnreadBadge::setScale(double scale)
{
    _scale = scale;
    update();
}

void UnreadBadge::refresh()
{
    setAccessibleName(_missedCalls ? doz::trf("{n} cuộc gọi nhỡ", {{QStringLiteral("n"), label()}})
                                   : doz::trf("{n} tin chưa đọc", {{QStringLiteral("n"), label()}}));
    updateGeometry();
    update();
}

QFont UnreadBadge::labelFont()
{
    QFont font;
    font.setPixelSize(12);
    font.setWeight(QFont::ExtraBold);
    return font;
}

QSize UnreadBadge::sizeHint() const
{
    const double text = QFontMetricsF(labelFont()).horizontalAdvance(label());
    return {std::max(kHeight, int(std::ceil(text)) + 2 * kPaddingX), kHeight};
}

QColor UnreadBadge::fill() const
{
    const DozPalette &palette = DozPalette::of(this);
    if (_missedCalls)
        return QColor::fromRgba(palette.rose);
    if (_muted)
        return QColor::fromRgba(palette.faint);
    return QColor::fromRgba(palette.teal);
}

void UnreadBadge::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange)
        refresh();
    QWidget::changeEvent(event);
}

void UnreadBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QSize hint = sizeHint();
    QRectF box(0, 0, std::max(hint.width(), width()), kHeight);
    box.moveCenter(QRectF(rect()).center());
    painter.translate(box.center());
    painter.scale(_scale, _scale);
    painter.translate(-box.center());
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill());
    painter.drawRoundedRect(box, kHeight / 2.0, kHeight / 2.0);
    painter.setPen(onBadge());
    painter.setFont(labelFont());
    painter.drawText(box, Qt::AlignCenter, label());
}

} // namespace doz
