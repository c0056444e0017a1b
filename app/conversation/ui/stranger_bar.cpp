#include "conversation/ui/stranger_bar.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "state/state.h"
#include "widgets/icons.h"
#include "widgets/controls/dialogs.h"

#include <QEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QLabel>
#include <QPalette>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace doz {

int graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

namespace {

constexpr int kIconSize = 17;
constexpr int kIconGap = 6;
constexpr int kButtonPadX = 8;
constexpr double kNoteSize = 12.5;
constexpr double kNoteLineHeight = 1.35;
constexpr int kNoteGap = 6;

enum class Tone { teal, danger };

// One of the bar's three buttons: an icon and its label on one line, cut with an ellipsis.
class StrangerButton : public QAbstractButton {
public:
    StrangerButton(const QString &key, const QString &label, Icon icon, Tone tone, QWidget *parent)
        : QAbstractButton(parent), _icon(icon), _tone(tone)
    {
        setObjectName(key);
        setText(label);
        setAccessibleName(label);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }

    static QFont labelFont()
    {
        QFont font;
        font.setPixelSize(13);
        font.setWeight(QFont::DemiBold);
        return font;
    }
    QSize sizeHint() const override { return {kIconSize + 2 * kButtonPadX, StrangerBar::kButtonHeight}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(shape, QColor::fromRgba(palette.panelHigh));
        if (isDown() || underMouse()) {
            QColor ink = QColor::fromRgba(palette.text);
            ink.setAlpha(isDown() ? 26 : 12);
            painter.fillPath(shape, ink);
        }
        if (hasFocus()) {
            painter.setPen(QPen(QColor::fromRgba(palette.teal), 1.5));
            painter.drawPath(shape);
        }
        const QColor colour = QColor::fromRgba(_tone == Tone::teal ? palette.tealText : palette.danger);
        const QFont font = labelFont();
        const QFontMetricsF metrics(font);
        const double room = width() - 2 * kButtonPadX - kIconSize - kIconGap;
        const QString shown = metrics.elidedText(text(), Qt::ElideRight, std::max(0.0, room));
        const double content = kIconSize + (shown.isEmpty() ? 0 : kIconGap + metrics.horizontalAdvance(shown));
        const double left = std::max<double>(kButtonPadX, (width() - content) / 2.0);
        paintIcon(painter, _icon, QRectF(left, (height() - kIconSize) / 2.0, kIconSize, kIconSize), colour);
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(QRectF(left + kIconSize + kIconGap, 0, std::max(0.0, room), height()),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }

private:
    Icon _icon;
    Tone _tone;
};

} // namespace

StrangerBar::StrangerBar(const PersonInfo &person, QWidget *parent) : QWidget(parent), _person(person)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    rebuild();
}

void StrangerBar::setPerson(const PersonInfo &person)
{
    if (person == _person)
        return;
    _person = person;
    rebuild();
}

void StrangerBar::rebuild()
{
    qDeleteAll(_buttons);
    _buttons.clear();
    delete _note;
    _note = nullptr;
    _showing = wanted(_person);
    setObjectName(_showing ? QStringLiteral("stranger-bar") : QString());
    if (!_showing) {
        setFixedSize(0, 0);
        hide();
        return;
    }
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const DozPalette &palette = DozPalette::of(this);
    _note = new QLabel(doz::tr("Người này không có trong liên hệ của bạn. Tệp và ảnh từ người lạ không tự tải."), this);
    _note->setTextFormat(Qt::PlainText);
    _note->setWordWrap(true);
    QFont font;
    font.setPixelSize(int(std::lround(kNoteSize)));
    _note->setFont(font);
    QPalette colours = _note->palette();
    colours.setColor(QPalette::WindowText, QColor::fromRgba(palette.muted));
    _note->setPalette(colours);
    _buttons = {
        new StrangerButton("stranger-add", doz::tr("Thêm liên hệ"), Icon::personAdd, Tone::teal, this),
        new StrangerButton("stranger-block", doz::tr("Chặn"), Icon::block, Tone::danger, this),
        new StrangerButton("stranger-report", doz::tr("Báo cáo"), Icon::flag, Tone::danger, this),
    };
    connect(_buttons[0], &QAbstractButton::clicked, this, &StrangerBar::addRequested);
    connect(_buttons[1], &QAbstractButton::clicked, this, &StrangerBar::blockRequested);
    connect(_buttons[2], &QAbstractButton::clicked, this, &StrangerBar::reportRequested);
    _note->show();
    for (QAbstractButton *button : _buttons)
        button->show();
    show();
    updateGeometry();
    place();
}

int StrangerBar::heightForWidth(int width) const
{
    if (!_showing)
        return 0;
    const int noteWidth = std::max(1, width - 2 * kPadX);
    const QFontMetricsF metrics(_note->font());
    const QRectF bounds = metrics.boundingRect(QRectF(0, 0, noteWidth, 100000), Qt::TextWordWrap | Qt::AlignLeft,
                                               _note->text());
    const int lines = std::max(1, int(std::round(bounds.height() / metrics.lineSpacing())));
    const int note = int(std::ceil(lines * kNoteSize * kNoteLineHeight));
    return kPadY + note + kNoteGap + kButtonHeight + kPadY + 1;
}

QSize StrangerBar::sizeHint() const
{
    if (!_showing)
        return {0, 0};
    return {360, heightForWidth(360)};
}

void StrangerBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void StrangerBar::place()
{
    if (!_showing)
        return;
    const int inner = std::max(0, width() - 2 * kPadX);
    const int noteHeight = heightForWidth(width()) - (kPadY + kNoteGap + kButtonHeight + kPadY + 1);
    _note->setGeometry(kPadX, kPadY, inner, noteHeight);
    // The buttons share what the gaps leave in proportion to (characters of the shown label + 6).
    QList<int> weights;
    int total = 0;
    for (QAbstractButton *button : _buttons) {
        weights << graphemeCount(button->text()) + 6;
        total += weights.last();
    }
    const double room = std::max(0, inner - kButtonGap * int(_buttons.size() - 1));
    const int top = kPadY + noteHeight + kNoteGap;
    double left = kPadX;
    double used = 0;
    for (int i = 0; i < _buttons.size(); ++i) {
        const double start = used;
        used += room * weights[i] / total;
        const int x = int(std::lround(left + start));
        const int right = int(std::lround(left + used));
        _buttons[i]->setGeometry(x, top, right - x, kButtonHeight);
        left += kButtonGap;
    }
}

void StrangerBar::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange)
        rebuild();
    QWidget::changeEvent(event);
}

void StrangerBar::paintEvent(QPaintEvent *)
{
    if (!_showing)
        return;
    QPainter painter(this);
    const DozPalette &palette = DozPalette::of(this);
    painter.fillRect(rect(), QColor::fromRgba(palette.panel));
    painter.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(palette.line));
}

QCoro::Task<> addContactFlow(QPointer<QWidget> context, AppState &state, qint64 chatId, QString name)
{
    std::optional<QString> warning;
    try {
        co_await state.addContact(chatId);
    } catch (const ApiException &error) {
        warning = error.message;
    } catch (...) {
        warning = doz::tr("Không kết nối được máy chủ.");
    }
    if (!context)
        co_return;
    if (warning)
        toast(context, *warning, ToastKind::refusal);
    else
        toast(context, doz::trf("Đã thêm {name} vào liên hệ", {{QStringLiteral("name"), name}}), ToastKind::success);
}

} // namespace doz
