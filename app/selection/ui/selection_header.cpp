/*
 * Builds the strip that stands over a conversation while messages are selected, and places its
 * children by hand, without a QLayout. A change of the selected ids rewrites the count and then
 * runs _layout(), because the count's width depends on its text. Resizing and a change of the wide
 * flag end in _layout() too. The selection is held by reference and must live as long as the count
 * can be asked for.
 */
#include "selection/ui/selection_header.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "state/message_selection.h"
#include "widgets/controls/buttons.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace doz {

namespace {

constexpr int kClose = 48;
constexpr int kGap = 8;
constexpr int kHintRight = 20;

QIcon headerCloseIcon(const QColor &colour)
{
    // The pixmap has a device pixel ratio of 1, so the cross is drawn in plain pixels, from 15 to
    // 33 on both axes. QIcon scales it down where a smaller size is asked for.
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(15, 15), QPointF(33, 33));
    p.drawLine(QPointF(33, 15), QPointF(15, 33));
    return QIcon(pixmap);
}

// One line of text cut with an ellipsis at the label's width.
class OneLine : public QLabel {
public:
    using QLabel::QLabel;
    // A minimum width of 0 lets a layout shrink the label below its text, which QLabel's own hint
    // would not allow.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        p.setFont(font());
        // The cut is made at each paint from the current width, so text() keeps the full string
        // that _layout() measures.
        p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, fontMetrics().elidedText(text(), Qt::ElideRight, width()));
    }
};

} // namespace

SelectionHeader::SelectionHeader(MessageSelection &selection, QWidget *parent) : QWidget(parent), _selection(selection)
{
    setObjectName(QStringLiteral("selection-header"));
    setFixedHeight(kHeight);
    _close = new DozButton(DozButton::Kind::icon, QString(), this);
    _close->setObjectName(QStringLiteral("selection-exit"));
    _close->setIconMaker(headerCloseIcon);
    _close->setInk(&DozPalette::text);
    _close->setToolTip(doz::tr("Thoát chọn") + QStringLiteral(" (Back / Esc)"));
    _close->setAccessibleName(doz::tr("Thoát chọn"));
    connect(_close, &QPushButton::clicked, this, &SelectionHeader::closeRequested);
    _count = new OneLine(this);
    _count->setObjectName(QStringLiteral("selection-count"));
    QFont countFont = _count->font();
    countFont.setPixelSize(17);
    countFont.setWeight(QFont::Bold);
    _count->setFont(countFont);
    followPaletteRole(_count, &DozPalette::text);
    _hint = new OneLine(doz::tr("Shift + bấm để chọn cả đoạn · Esc để thoát"), this);
    _hint->setObjectName(QStringLiteral("selection-hint"));
    QFont hintFont = _hint->font();
    // This comes to 9.375 pt. A point size takes fractions, while setPixelSize() takes whole
    // pixels only.
    hintFont.setPointSizeF(12.5 * 72.0 / 96.0); // 12.5 px at the logical 96 dpi
    _hint->setFont(hintFont);
    followPaletteRole(_hint, &DozPalette::muted);
    // Matches _wide, which starts false: setWide(false) would return early and leave the hint
    // showing.
    _hint->hide();
    connect(&_selection.ids, &ValueSignal::changed, this, [this] {
        _count->setText(countText());
        _layout();
    });
    // The signal tells only of later changes, so the first text is set here; the first resize
    // event then places the labels.
    _count->setText(countText());
}

QString SelectionHeader::countText() const
{
    return doz::trf("Đã chọn {n}", {{QStringLiteral("n"), QString::number(_selection.ids.value().size())}});
}

void SelectionHeader::setWide(bool wide)
{
    if (_wide == wide)
        return;
    _wide = wide;
    _layout();
}

void SelectionHeader::_layout()
{
    // With the fixed height of 56 the button stands 4 px from the top.
    _close->setGeometry(0, (height() - kClose) / 2, kClose, kClose);
    const int left = kClose + kGap;
    const int room = std::max(0, width() - left);
    _hint->setVisible(_wide);
    if (!_wide) {
        _count->setGeometry(left, 0, room, height());
        return;
    }
    // Count and hint share the room after the button, each at most half.
    const int half = room / 2;
    // The 2 spare pixels keep a text that fits from being elided. At width 656, room is 600 and
    // half is 300: a count measuring 110 px gets 112, which leaves the hint 600 - 112 - 20 = 468,
    // capped at 300. A count that fills its half leaves the hint only 280.
    const int countWidth = std::min(half, _count->fontMetrics().horizontalAdvance(_count->text()) + 2);
    _count->setGeometry(left, 0, countWidth, height());
    const int hintRoom = std::max(0, room - countWidth - kHintRight);
    const int hintWidth = std::min({half, hintRoom, _hint->fontMetrics().horizontalAdvance(_hint->text()) + 2});
    _hint->setGeometry(width() - kHintRight - hintWidth, 0, hintWidth, height());
}

void SelectionHeader::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _layout();
}

void SelectionHeader::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), QColor::fromRgba(DozPalette::of(this).panel));
}

} // namespace doz
