/*
 * Implements the dialogs and rows that settings pages are built from. The time chip and the
 * silence slider do not store a user's choice: they emit changeRequested and keep their old value
 * until their setter is called. Dialogs live in a DialogRoute and hand their result to whoever
 * awaits it through pop(). The save coroutines hold a QPointer to their dialog and test it after
 * waiting, since the widget can be destroyed in the meantime; a busy flag, set before the wait and
 * cleared on failure, keeps a second save from starting.
 */
#include "screens/settings/settings_controls.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "state/accounts_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/text_fields.h"
#include "widgets/page_kit.h"
#include "widgets/rune_limit.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QFontMetrics>
#include <QPainterPath>
#include <QPixmap>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

// A dialog card over the window of context: the content at its width, centred, never taller or
// wider than the window allows.
DialogRoute *openCard(QWidget *context, QWidget *card, int width)
{
    // Runs with the area at hand, leaving 16 px free on each side: a 468 px card in a 400 px wide
    // area becomes 368 px wide and starts at 16. The card must already have its layout, and the
    // lower bound of 1 keeps the size positive in a tiny area.
    return new DialogRoute(context, card, [card, width](const QSize &area) {
        const int w = std::max(1, std::min(width, area.width() - 32));
        // Wrapped labels grow taller as the card narrows, so the height is asked for at the final
        // width; sizeHint() would answer for another width.
        const int wanted = card->layout()->hasHeightForWidth() ? card->layout()->totalHeightForWidth(w)
                                                               : card->sizeHint().height();
        const int h = std::max(1, std::min(wanted, area.height() - 32));
        return QRect((area.width() - w) / 2, (area.height() - h) / 2, w, h);
    });
}

// The card of a settings dialog: title, then the body, then the actions on the right.
QVBoxLayout *cardColumn(QWidget *card, const QString &title, const QString &titleKey)
{
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(0);
    auto *heading = pageLabel(title, {.type = TypeScale::pageTitle, .wrap = true}, card);
    heading->setObjectName(titleKey);
    column->addWidget(heading);
    column->addSpacing(16);
    return column;
}

// The dialogs' right-aligned "Huỷ" and "Lưu" row; the buttons are keyed <prefix>-cancel and <prefix>-save.
QHBoxLayout *cancelSaveRow(const QString &prefix, QWidget *card, DozButton *&cancel, DozButton *&save)
{
    // The row has no parent until the caller adds it to a layout, while the buttons belong to the
    // card from the start. Both are handed back through the reference parameters for the caller to
    // connect.
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    cancel = new DozButton(DozButton::Kind::text, doz::tr("Huỷ"), card);
    cancel->setObjectName(prefix + QStringLiteral("-cancel"));
    save = new DozButton(DozButton::Kind::filled, doz::tr("Lưu"), card);
    save->setObjectName(prefix + QStringLiteral("-save"));
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    return buttons;
}

void showError(QLabel *label, const std::optional<QString> &error)
{
    // Whether an error is present decides the visibility, not its text. A hidden label takes no
    // room in the layout, so the card shrinks again once the error is gone.
    label->setText(error.value_or(QString()));
    label->setVisible(error.has_value());
}

// Line icons of the settings rows, drawn in one colour.
void paintTimerIcon(QPainter &p, const QRectF &box, const QColor &colour)
{
    p.setPen(QPen(colour, 1.7, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // In a 22 px box the face is a 16 px circle centred on (11, 12). The hands reach 4.8 px up and
    // 3.5 px to the right, and the knob sits above at y 1.5.
    const QRectF face = box.adjusted(3, 4, -3, -2);
    p.drawEllipse(face);
    p.drawLine(face.center(), face.center() + QPointF(0, -face.height() * 0.3));
    p.drawLine(face.center(), face.center() + QPointF(face.width() * 0.22, 0));
    p.drawLine(QPointF(box.center().x() - 2.5, box.top() + 1.5), QPointF(box.center().x() + 2.5, box.top() + 1.5));
}

// The silence row's timer, drawn in the palette of the moment when it is on screen.
class TimerGlyph final : public QWidget {
public:
    explicit TimerGlyph(QWidget *parent) : QWidget(parent) { setFixedSize(22, 22); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintTimerIcon(p, QRectF(rect()), rgba(DozPalette::of(this).muted));
    }
};

void paintShortTextIcon(QPainter &p, const QRectF &box, const QColor &colour)
{
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap));
    // In a 22 px box the upper line runs from x 3 to 19 and the lower one from 3 to 15, the
    // shorter end suggesting the last line of a paragraph.
    const double y = box.center().y();
    p.drawLine(QPointF(box.left() + 3, y - 3), QPointF(box.right() - 3, y - 3));
    p.drawLine(QPointF(box.left() + 3, y + 3), QPointF(box.right() - 7, y + 3));
}

void paintCopyIcon(QPainter &p, const QRectF &box, const QColor &colour)
{
    p.setPen(QPen(colour, 1.2));
    p.setBrush(Qt::NoBrush);
    // Every offset and both sides of each sheet scale with the width alone, so the box should be
    // square. Neither sheet is filled, so both outlines show where they overlap.
    const double s = box.width();
    p.drawRoundedRect(QRectF(box.left() + s * 0.35, box.top() + s * 0.05, s * 0.6, s * 0.65), 1.5, 1.5);
    p.drawRoundedRect(QRectF(box.left() + s * 0.05, box.top() + s * 0.3, s * 0.6, s * 0.65), 1.5, 1.5);
}

} // namespace

void paintChevron(QPainter &p, const QRectF &box, const QColor &colour)
{
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The box only places the mark: the arrow keeps its size of 5 by 10 px around the centre,
    // whatever the box measures.
    const QPointF c = box.center();
    QPainterPath path;
    path.moveTo(c + QPointF(-2.5, -5));
    path.lineTo(c + QPointF(2.5, 0));
    path.lineTo(c + QPointF(-2.5, 5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

// ------------------------------------------------------------------------------------ heading

SectionHeading::SectionHeading(const QString &title, QWidget *parent) : QLabel(parent)
{
    // Capitals come after the translation, because the title as given is the lookup key and an
    // upper-case one would be a different key.
    setText(doz::tr(title).toUpper());
    setTextFormat(Qt::PlainText);
    QFont font = this->font();
    font.setPixelSize(12);
    font.setWeight(QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.7);
    setFont(font);
    setContentsMargins(16, 20, 16, 6);
    followPaletteRole(this, &DozPalette::muted);
}

// -------------------------------------------------------------------------------- time picker

namespace {

class TwoDigits : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

protected:
    // Pads for display only: 7 shows as "07", while value() remains the number 7.
    QString textFromValue(int value) const override { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }
};

} // namespace

TimePicker::TimePicker(const QString &title, QTime initial, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("time-picker"));
    setCursor(Qt::PointingHandCursor);
    auto *card = new DialogCard(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);
    auto *column = cardColumn(card, title, QStringLiteral("time-picker-title"));
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    QFont big = font();
    big.setPixelSize(28);
    _hour = new TwoDigits(card);
    _hour->setObjectName(QStringLiteral("time-picker-hour"));
    _hour->setRange(0, 23);
    _minute = new TwoDigits(card);
    _minute->setObjectName(QStringLiteral("time-picker-minute"));
    _minute->setRange(0, 59);
    for (QSpinBox *box : {_hour, _minute}) {
        // Stepping past an end goes round, so one step up from 23 hours gives 0 and one step down
        // from 0 minutes gives 59.
        box->setWrapping(true);
        box->setFont(big);
        box->setAlignment(Qt::AlignCenter);
        box->setCursor(Qt::PointingHandCursor);
        box->setMinimumWidth(88);
    }
    // Set after the ranges, which bound it: an invalid initial time reports -1 for hour and
    // minute, and both boxes then start at 0.
    _hour->setValue(initial.hour());
    _minute->setValue(initial.minute());
    row->addStretch(1);
    row->addWidget(_hour);
    row->addWidget(pageLabel(QStringLiteral(":"), {.type = {28, QFont::Bold}, .wrap = true}, card));
    row->addWidget(_minute);
    row->addStretch(1);
    column->addLayout(row);
    column->addSpacing(20);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new DozButton(DozButton::Kind::text, doz::tr("Huỷ"), card);
    cancel->setObjectName(QStringLiteral("time-picker-cancel"));
    auto *ok = new DozButton(DozButton::Kind::filled, doz::tr("Xong"), card);
    ok->setObjectName(QStringLiteral("time-picker-ok"));
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    column->addLayout(buttons);
    // Pops without a value, which pick() reads as no choice.
    connect(cancel, &QAbstractButton::clicked, this, [this] {
        if (DialogRoute *route = DialogRoute::of(this))
            route->pop();
    });
    // The ranges of the two boxes keep this time valid, so pick() does not mistake a confirmed
    // choice for a cancelled one.
    connect(ok, &QAbstractButton::clicked, this, [this] {
        if (DialogRoute *route = DialogRoute::of(this))
            route->pop(QTime(_hour->value(), _minute->value()));
    });
}

QCoro::Task<std::optional<QTime>> TimePicker::pick(QWidget *context, QString title, QTime initial)
{
    auto *picker = new TimePicker(title, initial);
    auto *route = new DialogRoute(context, picker, [picker](const QSize &area) {
        const int w = std::max(1, std::min(300, area.width() - 32));
        const int h = std::max(1, std::min(picker->sizeHint().height(), area.height() - 32));
        return QRect((area.width() - w) / 2, (area.height() - h) / 2, w, h);
    });
    // The hour takes the focus so that a time can be typed without a click first.
    picker->hour()->setFocus(Qt::PopupFocusReason);
    auto result = route->result();
    const QVariant picked = co_await result;
    // A route closed without a time yields a variant that cannot become a QTime. That is tested
    // first, so cancelling gives none and not midnight, which is a time one may really pick.
    if (!picked.canConvert<QTime>() || !picked.toTime().isValid())
        co_return std::nullopt;
    co_return picked.toTime();
}

// ---------------------------------------------------------------------------------- time chip

TimeChip::TimeChip(const QString &label, const QString &value, QWidget *parent) : QAbstractButton(parent), _value(value)
{
    // The tooltip is also where the label is kept: _pick() reads it back as the picker's title, so
    // changing one changes the other.
    setToolTip(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    // A value that parse() rejects leaves the chip without a starting time, and the click then
    // does nothing.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (const auto at = parse(_value))
            detach(_pick(QPointer<TimeChip>(this), *at), "time chip");
    });
}

void TimeChip::setValue(const QString &value)
{
    _value = value;
    // sizeHint() measures the value's text, so a new value can need another width as well as a
    // repaint.
    updateGeometry();
    update();
}

std::optional<QTime> TimeChip::parse(const QString &value)
{
    // Needs exactly two numbers around one colon: "8:5" gives 08:05, while "0830" and "08:30:00"
    // give none. Numbers out of range are pulled to the nearest end, each on its own, so "25:70"
    // becomes 23:59 and "24:00" becomes 23:00.
    const QStringList parts = value.split(QLatin1Char(':'));
    if (parts.size() != 2)
        return std::nullopt;
    bool hourOk = false;
    bool minuteOk = false;
    const int hour = parts[0].toInt(&hourOk);
    const int minute = parts[1].toInt(&minuteOk);
    if (!hourOk || !minuteOk)
        return std::nullopt;
    const QTime time(std::clamp(hour, 0, 23), std::clamp(minute, 0, 59));
    return time;
}

QCoro::Task<> TimeChip::_pick(QPointer<TimeChip> self, QTime at)
{
    // The chip is passed as a QPointer because it may be destroyed while the picker is open; after
    // the wait it is tested before anything is emitted.
    auto pick = TimePicker::pick(self, self->toolTip(), at);
    const std::optional<QTime> picked = co_await pick;
    if (!picked || !self)
        co_return;
    // Both parts get two digits, so 7 hours 5 minutes becomes "07:05", a form that parse() reads
    // back.
    const QString text = QStringLiteral("%1:%2")
                             .arg(picked->hour(), 2, 10, QLatin1Char('0'))
                             .arg(picked->minute(), 2, 10, QLatin1Char('0'));
    // Only a request: _value and the painted text stay as they were until setValue() is called.
    emit self->changeRequested(text);
}

QSize TimeChip::sizeHint() const
{
    // Measured at the 14 px that paintEvent() draws with, not at the widget's own font size; the
    // further 32 px are the space beside the text.
    QFont f = font();
    f.setPixelSize(14);
    return {QFontMetrics(f).horizontalAdvance(_value) + 32, 36};
}

void TimeChip::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF chip = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    p.setPen(QPen(rgba(palette.line), 1.0));
    p.setBrush(underMouse() ? rgba(palette.panelHigh) : rgba(palette.panel));
    p.drawRoundedRect(chip, 8, 8);
    if (hasFocus())
        paintFocusRing(p, chip, 8, palette);
    QFont f = font();
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(rgba(palette.text));
    p.drawText(rect(), Qt::AlignCenter, _value);
}

// ------------------------------------------------------------------------------ silence slider

QString silenceSeconds(int ms)
{
    // QString::number writes a point whatever the locale, so Vietnamese needs the swap: 1500 ms
    // gives "1.5" and then "1,5". One decimal is always kept, so 2000 ms reads "2,0".
    QString number = QString::number(ms / 1000.0, 'f', 1);
    if (appLanguage() == QLatin1String("vi"))
        number.replace(QLatin1Char('.'), QLatin1Char(','));
    return doz::trf("{s} giây", {{"s", number}});
}

SilenceSlider::SilenceSlider(int valueMs, QWidget *parent) : QWidget(parent), _valueMs(valueMs)
{
    setObjectName(QStringLiteral("set-voice-silence"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(16);
    auto *icon = new TimerGlyph(this);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    column->addWidget(new NoteText(doz::tr("Ngưỡng im lặng"), {.type = TypeScale::rowTitle}, 0, this));
    _label = new NoteText(
        QString(),
        {.type = TypeScale::detail, .role = &DozPalette::muted, .key = QStringLiteral("set-voice-silence-label")}, 0,
        this);
    column->addWidget(_label);
    _slider = new QSlider(Qt::Horizontal, this);
    _slider->setObjectName(QStringLiteral("set-voice-silence-slider"));
    _slider->setRange(kMin, kMax);
    _slider->setSingleStep(kStep);
    _slider->setPageStep(kStep);
    _slider->setTickInterval(kStep);
    _slider->setCursor(Qt::PointingHandCursor);
    column->addWidget(_slider);
    row->addLayout(column, 1);

    // While _dragged holds a value a drag is under way, and the label follows the handle with
    // positions that need not lie on a step. dragEnded() does the rounding.
    connect(_slider, &QSlider::sliderMoved, this, [this](int position) {
        _dragged = double(position);
        display(position);
    });
    // A press and release without movement leaves _dragged empty, so it requests nothing.
    connect(_slider, &QSlider::sliderReleased, this, [this] {
        if (_dragged)
            dragEnded(*_dragged);
    });
    // A keyboard or page step moves the slider without a drag: it counts as one that ends at once.
    connect(_slider, &QAbstractSlider::actionTriggered, this, [this](int action) {
        // Drags are left to the two handlers above; taking them here as well would request the
        // same change twice.
        if (_slider->isSliderDown() || action == QAbstractSlider::SliderMove
            || action == QAbstractSlider::SliderNoAction)
            return;
        // Qt emits actionTriggered once sliderPosition has moved but before value() follows, so
        // the position is read now. The queued call then handles it after Qt has finished the
        // step.
        const int position = _slider->sliderPosition();
        QMetaObject::invokeMethod(
            this, [this, position] { dragEnded(position); }, Qt::QueuedConnection);
    });
    display(valueMs);
}

void SilenceSlider::setValueMs(int ms)
{
    // A value arriving in the middle of a drag is stored but not shown, so the handle is not
    // pulled from under the pointer; dragEnded() shows it afterwards.
    _valueMs = ms;
    if (!_dragged)
        display(ms);
}

QString SilenceSlider::labelText() const
{
    return _label->text();
}

void SilenceSlider::display(double value)
{
    const int r = int(std::lround(value));
    _label->setText(doz::trf("Ngừng nói {s} là gửi", {{"s", silenceSeconds(r)}}));
    // Blocks the slider's own signals, so that placing the handle from code does not announce a
    // change of value.
    const QSignalBlocker quiet(_slider);
    // A held handle is left to the user. The clamp bounds only the handle: the label and the
    // tooltip still tell a stored value that lies outside the range.
    if (!_slider->isSliderDown())
        _slider->setValue(std::clamp(r, kMin, kMax));
    _slider->setToolTip(silenceSeconds(r));
}

void SilenceSlider::dragEnded(double value)
{
    // Cleared before the signal below, since a slot that answers at once through setValueMs()
    // would otherwise find a drag still running and its value would not be shown.
    _dragged.reset();
    display(_valueMs); // the stored value shows until the server's answer arrives
    // Rounds to the nearest step: were kStep 100, 1260 would divide to 12.6, round to 13 and give
    // 1300. A result equal to the stored value sends no request.
    const int c = int(std::lround(value / kStep)) * kStep;
    if (c != _valueMs)
        emit changeRequested(c);
}

// ---------------------------------------------------------------------------------- about row

AboutTile::AboutTile(AppState &state, QWidget *parent) : QAbstractButton(parent), _state(state)
{
    setObjectName(QStringLiteral("set-about"));
    setAccessibleName(doz::tr("Giới thiệu"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The row is 84 px high with an about text and 64 without, so a change of user may alter its
    // size too, not only its paint.
    connect(&state, &AppState::userChanged, this, [this] {
        updateGeometry();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, &AboutTile::_edit);
}

QString AboutTile::subtitle() const
{
    // Before a user is known this is empty, and the row then shows the same hint as for an empty
    // about text.
    return _state.user() ? _state.user()->about : QString();
}

QSize AboutTile::sizeHint() const
{
    return {360, subtitle().isEmpty() ? 64 : 84};
}

void AboutTile::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintRowBackground(p, this, palette);
    paintShortTextIcon(p, QRectF(16, (height() - 22) / 2.0, 22, 22), rgba(palette.muted));
    paintChevron(p, QRectF(width() - 16 - 20, (height() - 20) / 2.0, 20, 20), rgba(palette.muted));
    const QString about = subtitle();
    const QString shown = about.isEmpty() ? doz::tr("Vài dòng về anh/chị — ai xem hồ sơ cũng thấy") : about;
    // The texts start at 54, past the 16 px margin, the 22 px icon and a 16 px gap, and stop 8 px
    // before the chevron.
    paintRowTexts(p, this, 16 + 22 + 16, width() - 16 - 20 - 8, doz::tr("Giới thiệu"), shown, rgba(palette.text),
                  rgba(palette.muted), 3);
}

void AboutTile::_edit()
{
    // The save action captures the state and not the tile, so it does not depend on the row still
    // being there when the dialog saves.
    AppState *state = &_state;
    dialog = AboutDialog::open(this, subtitle(), [state](QString text) { return state->accounts().saveAbout(text); });
}

// ------------------------------------------------------------------------------- about dialog

AboutDialog::AboutDialog(const QString &initial, Save save, QWidget *parent)
    : QWidget(parent), _saveAction(std::move(save))
{
    setObjectName(QStringLiteral("about-dialog"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new DialogCard(this);
    outer->addWidget(card);
    auto *column = cardColumn(card, doz::tr("Giới thiệu"), QStringLiteral("about-title"));
    _field = new AppTextField({.fieldKey = QStringLiteral("about-field"),
                               .decoration = {.hint = doz::tr("Vài dòng về anh/chị")},
                               .autofocus = true,
                               .maxLines = 4,
                               .minLines = 2,
                               .inputFormatters = {RuneLimit(kLimit)},
                               .counterLimit = kLimit,
                               .initialText = initial},
                              card);
    _field->setFixedWidth(420);
    column->addWidget(_field);
    _errorLabel = pageLabel(
        QString(),
        {.type = TypeScale::detail, .role = &DozPalette::danger, .wrap = true, .key = QStringLiteral("about-error")},
        card);
    _errorLabel->hide();
    column->addSpacing(6);
    column->addWidget(_errorLabel);
    column->addSpacing(16);
    column->addLayout(cancelSaveRow(QStringLiteral("about"), card, _cancel, _saveButton));
    connect(_cancel, &QAbstractButton::clicked, this, [this] {
        if (DialogRoute *route = DialogRoute::of(this))
            route->pop();
    });
    connect(_saveButton, &QAbstractButton::clicked, this, [this] { detach(_save(this), "about save"); });
    // The field's height may change between two and four lines as text is typed, and refresh() has
    // the route lay the card out again.
    connect(_field, &AppTextField::textChanged, this, [this] { refresh(); });
    refresh();
}

DialogRoute *AboutDialog::open(QWidget *context, const QString &initial, Save save)
{
    auto *dialog = new AboutDialog(initial, std::move(save));
    // The 420 px field plus the column's margins of 24 px on each side; the password dialog adds
    // the same 48 to its 380.
    DialogRoute *route = openCard(context, dialog, 420 + 48);
    dialog->_field->editor()->setFocus(Qt::PopupFocusReason);
    return route;
}

void AboutDialog::refresh()
{
    showError(_errorLabel, _error);
    _cancel->setEnabled(!_saving);
    _saveButton->setEnabled(!_saving);
    // Showing or hiding the error changes the card's height, so the route must place it again. The
    // constructor calls this before the dialog is in a route, hence the test.
    if (DialogRoute *route = DialogRoute::of(this))
        route->relayout();
}

QCoro::Task<> AboutDialog::_save(QPointer<AboutDialog> self)
{
    if (!self || self->_saving)
        co_return;
    // Set before the first wait and shown at once by refresh(), which disables both buttons; a
    // second call returns at the test above.
    self->_saving = true;
    self->_error.reset();
    self->refresh();
    std::optional<QString> error;
    // Covers the creation of the task as well as the wait. An ApiException brings its own message
    // to show; whatever else is thrown becomes the connection message.
    try {
        auto save = self->_saveAction(self->_field->text());
        co_await save;
    } catch (const ApiException &e) {
        error = e.message;
    } catch (...) {
        error = doz::tr("Không kết nối được máy chủ.");
    }
    if (!self)
        co_return;
    // On success _saving stays set, so nothing can be saved again while the route closes. The
    // popped true is what tells the opener that the text was saved.
    if (!error) {
        if (DialogRoute *route = DialogRoute::of(self))
            route->pop(true);
        co_return;
    }
    // Only a failure gets here: the buttons come back and the typed text is still in the field for
    // another try.
    self->_saving = false;
    self->_error = error;
    self->refresh();
}

// ---------------------------------------------------------------------------- password dialog

ChangePasswordDialog::ChangePasswordDialog(AppState &state, QWidget *parent) : QWidget(parent), _state(state)
{
    setObjectName(QStringLiteral("pw-dialog"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new DialogCard(this);
    outer->addWidget(card);
    auto *column = cardColumn(card, doz::tr("Đổi mật khẩu"), QStringLiteral("pw-title"));
    // Captures by reference, which holds because it is used only within this constructor; the
    // connection inside captures just this. refresh() needs the error label and the buttons, so no
    // text may be put into a field before those are built.
    auto field = [&](const QString &key, const QString &label, bool autofocus) {
        auto *made = new AppTextField({.fieldKey = key,
                                       .decoration = {.hint = label},
                                       .autofocus = autofocus,
                                       .obscure = true,
                                       .autocorrect = false,
                                       .suggestions = false},
                                      card);
        made->setAccessibleName(label);
        made->editor()->setAccessibleName(label);
        made->setFixedWidth(380);
        connect(made, &AppTextField::textChanged, this, [this] { refresh(); });
        return made;
    };
    _current = field(QStringLiteral("pw-current"), doz::tr("Mật khẩu hiện tại"), true);
    _new = field(QStringLiteral("pw-new"), doz::tr("Mật khẩu mới"), false);
    _again = field(QStringLiteral("pw-again"), doz::tr("Nhập lại mật khẩu mới"), false);
    column->addWidget(_current);
    column->addSpacing(10);
    column->addWidget(_new);
    column->addSpacing(10);
    column->addWidget(_again);
    _errorLabel = pageLabel(
        QString(),
        {.type = TypeScale::detail, .role = &DozPalette::danger, .wrap = true, .key = QStringLiteral("pw-error")},
        card);
    _errorLabel->hide();
    column->addSpacing(8);
    column->addWidget(_errorLabel);
    column->addSpacing(16);
    column->addLayout(cancelSaveRow(QStringLiteral("pw"), card, _cancel, _saveButton));
    connect(_cancel, &QAbstractButton::clicked, this, [this] { _close(); });
    connect(_saveButton, &QAbstractButton::clicked, this, [this] { detach(_save(this), "password save"); });
    refresh();
}

ChangePasswordDialog::~ChangePasswordDialog()
{
    // Takes the dialog off the route's guards, so that the route does not call popInvoked() on an
    // object that is gone.
    if (_route)
        _route->removePopGuard(this);
}

DialogRoute *ChangePasswordDialog::open(QWidget *context, AppState &state, Change change)
{
    auto *dialog = new ChangePasswordDialog(state);
    // An empty Change is allowed: _save() then uses the account state's changePassword().
    dialog->_change = std::move(change);
    DialogRoute *route = openCard(context, dialog, 380 + 48);
    dialog->_route = route;
    // As a guard the dialog hears of attempts to close the route, so that typed passwords are not
    // dropped without the question in _ask().
    route->addPopGuard(dialog);
    dialog->_current->editor()->setFocus(Qt::PopupFocusReason);
    return route;
}

QCoro::Task<bool> ChangePasswordDialog::run(QWidget *context, AppState &state, Change change)
{
    DialogRoute *route = open(context, state, std::move(change));
    auto closed = route->result();
    const QVariant result = co_await closed;
    // True only after a successful change: cancelling pops false, and a route closed without a
    // value converts to false too.
    co_return result.toBool();
}

void ChangePasswordDialog::popInvoked(bool didPop)
{
    // An attempt that was held back takes the same way as the cancel button. Once the route has
    // really popped there is nothing left to ask.
    if (!didPop)
        _close();
}

void ChangePasswordDialog::refresh()
{
    showError(_errorLabel, _error);
    _cancel->setEnabled(!_busy);
    _saveButton->setEnabled(!_busy);
    if (_route)
        _route->relayout();
}

QCoro::Task<> ChangePasswordDialog::_save(QPointer<ChangePasswordDialog> self)
{
    if (!self || self->_busy)
        co_return;
    // Read before the wait, so the values checked below are the very ones sent, whatever happens
    // to the fields meanwhile.
    const QString current = self->_current->text();
    const QString next = self->_new->text();
    // Both checks come before _busy is set, so a failed one sends nothing and leaves the dialog
    // usable. size() counts UTF-16 units: 7 are refused and 8 pass.
    if (next.size() < 8) {
        self->_error = doz::tr("Mật khẩu mới cần ít nhất 8 ký tự.");
        self->refresh();
        co_return;
    }
    if (next != self->_again->text()) {
        self->_error = doz::tr("Hai lần nhập mật khẩu mới không khớp.");
        self->refresh();
        co_return;
    }
    self->_busy = true;
    self->_error.reset();
    self->refresh();
    // The state pointer and a copy of the action move into the coroutine frame, so neither is
    // reached through the dialog, which may be destroyed while the change is running.
    AppState *state = &self->_state;
    const Change action = self->_change;
    std::optional<QString> error;
    try {
        auto change = action ? action(current, next) : state->accounts().changePassword(current, next);
        co_await change;
    } catch (const ApiException &e) {
        error = e.message;
    } catch (...) {
        // Anything else must not leave the dialog busy: it refuses every pop while busy.
        error = doz::tr("Có lỗi ngoài dự kiến, anh/chị thử lại.");
    }
    if (!self)
        co_return;
    if (!error) {
        self->_leave(true);
        co_return;
    }
    self->_busy = false;
    self->_error = error;
    self->refresh();
}

void ChangePasswordDialog::_close()
{
    // Nothing closes the dialog while a change is running, and a second attempt does not stack
    // another question on the first.
    if (_busy || _asking)
        return;
    // Must come before the task is created: with empty fields _ask() runs to its end at once and
    // clears the flag, and setting it afterwards would block each later attempt to close.
    _asking = true;
    detach(_ask(this), "password close");
}

QCoro::Task<> ChangePasswordDialog::_ask(QPointer<ChangePasswordDialog> self)
{
    // With all three fields empty there is nothing to lose, so the dialog closes without a
    // question.
    bool leave = true;
    if (!self->_current->text().isEmpty() || !self->_new->text().isEmpty() || !self->_again->text().isEmpty()) {
        // Named locals: GCC mishandles temporaries of a braced initializer inside co_await.
        ConfirmOptions options;
        options.cancel = doz::tr("Ở lại");
        options.danger = true;
        auto question = confirmInApp(self, doz::tr("Bỏ thay đổi?"), doz::tr("Những gì vừa sửa sẽ không được lưu."),
                                     doz::tr("Bỏ"), options);
        leave = co_await question;
    }
    if (!self)
        co_return;
    // Cleared whatever the answer, so that someone who chose to stay can be asked again later.
    self->_asking = false;
    if (leave)
        self->_leave(false);
}

void ChangePasswordDialog::_leave(bool result)
{
    // The route may have closed while the question was open, and then it must not be popped a
    // second time.
    if (_route && _route->isOpen())
        _route->pop(result);
}

// -------------------------------------------------------------------------------- copyable id

namespace {

class CopyIdInk : public QAbstractButton {
public:
    CopyIdInk(qint64 id, QWidget *parent) : QAbstractButton(parent), _text(QStringLiteral("ID %1").arg(id))
    {
        setObjectName(QStringLiteral("copy-id"));
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleName(_text);
        QFont f = font();
        f.setPixelSize(13);
        setFont(f);
    }

    QSize sizeHint() const override
    {
        // Matches paintEvent(): 4 px, the text, a 4 px gap, the 13 px icon and 4 px at the end, 25
        // px beside the text in all.
        return {fontMetrics().horizontalAdvance(_text) + 4 + 13 + 8, fontMetrics().height() + 4};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || isDown()) {
            p.setPen(Qt::NoPen);
            // A translucent grey tints whatever lies beneath, so one colour serves light and dark
            // palettes; pressing doubles the strength of hovering.
            p.setBrush(QColor(128, 128, 128, isDown() ? 48 : 24));
            p.drawRoundedRect(QRectF(rect()), 6, 6);
        }
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()).adjusted(1, 1, -1, -1), 6, palette);
        const QColor colour = rgba(palette.muted);
        p.setPen(colour);
        const int textWidth = fontMetrics().horizontalAdvance(_text);
        p.drawText(QRect(4, 0, textWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, _text);
        paintCopyIcon(p, QRectF(4 + textWidth + 4, (height() - 13) / 2.0, 13, 13), colour);
    }

private:
    QString _text;
};

} // namespace

CopyableId::CopyableId(qint64 id, QWidget *parent) : QWidget(parent), _id(id)
{
    setObjectName(QStringLiteral("copyable-id"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _ink = new CopyIdInk(id, this);
    _ink->setToolTip(doz::tr("Bấm để chép ID"));
    layout->addWidget(_ink);
    layout->addStretch(1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The button reads "ID 42" but only the digits "42" go to the clipboard.
    connect(_ink, &QAbstractButton::clicked, this, [this] {
        copyText(QString::number(_id));
        toast(this, doz::tr("Đã chép ID"), ToastKind::success);
    });
}

QRect CopyableId::expandedTarget(const QWidget *in, const QRect &bounds) const
{
    const QRect own(_ink->mapTo(in, QPoint(0, 0)), _ink->size());
    // Grows the ink around its centre to at least kMinTarget each way, never shrinking it: were
    // that 48, an 80 by 20 ink would get a target of 80 by 48.
    QRect r(0, 0, std::max(own.width(), kMinTarget), std::max(own.height(), kMinTarget));
    r.moveCenter(own.center());
    // At an edge the target is shifted inwards rather than cut, so it keeps its full size beside
    // the border. Only bounds smaller than the target make the final intersection trim it.
    if (r.left() < bounds.left())
        r.moveLeft(bounds.left());
    if (r.right() > bounds.right())
        r.moveRight(bounds.right());
    if (r.top() < bounds.top())
        r.moveTop(bounds.top());
    if (r.bottom() > bounds.bottom())
        r.moveBottom(bounds.bottom());
    return r.intersected(bounds);
}

CopyableIdHitRegion::CopyableIdHitRegion(QWidget *child, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("copy-id-region"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child)
        layout->addWidget(child);
    // Mouse events go first to the innermost widget under the pointer, which may keep them, so the
    // region filters itself and all widgets below it.
    watch(this);
}

void CopyableIdHitRegion::watch(QObject *object)
{
    // Qt keeps a filter once per object even when it is installed again, so a widget that is added
    // back later is not handled twice.
    object->installEventFilter(this);
    for (QObject *child : object->children())
        if (child->isWidgetType())
            watch(child);
}

CopyableId *CopyableIdHitRegion::targetAt(const QPoint &regionPos) const
{
    // The first id in child order whose enlarged target holds the point wins.
    for (CopyableId *id : findChildren<CopyableId *>()) {
        // Hidden ids are passed over, so they cannot take a press meant for what is shown in their
        // place.
        if (id->isVisibleTo(this) && id->expandedTarget(this, rect()).contains(regionPos))
            return id;
    }
    return nullptr;
}

bool CopyableIdHitRegion::eventFilter(QObject *watched, QEvent *event)
{
    // Widgets added later are watched from here on, along with those they already contain.
    // Returning false lets the event continue to its receiver.
    if (event->type() == QEvent::ChildAdded) {
        if (QObject *child = static_cast<QChildEvent *>(event)->child(); child && child->isWidgetType())
            watch(child);
        return false;
    }
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget)
        return false;
    const auto type = event->type();
    // The second press of a quick pair arrives as a double click and not as a press, so it is
    // treated like one; otherwise a fast second click beside the id would do nothing.
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    // The position is relative to the widget that got the event, while the targets are computed in
    // the region's coordinates.
    const QPoint at = widget->mapTo(this, mouse->position().toPoint());
    if (type == QEvent::MouseButtonRelease) {
        if (!_pressed)
            return false;
        // The member is cleared before click(), whose slots may run further code; the local
        // QPointer still notices if the id has been destroyed.
        QPointer<CopyableId> id = _pressed;
        _pressed = nullptr;
        // A release on the ink itself is left to the button, which saw the press as well and
        // clicks on its own.
        if (id && widget != id->ink()) {
            id->ink()->setDown(false);
            // As with an ordinary button, letting go outside the target cancels the click; the
            // pressed look is gone either way.
            if (id->expandedTarget(this, rect()).contains(at))
                id->ink()->click();
            // Swallowed like its press, so the widget underneath does not receive a release
            // without a press.
            return true;
        }
        return false;
    }
    CopyableId *id = targetAt(at);
    if (!id)
        return false;
    _pressed = id;
    if (widget == id->ink())
        return false; // a press on the id itself takes the ordinary way
    // Shows the id as pressed although the pointer is beside it. Swallowing the press keeps the
    // row or control below from reacting to the same click.
    id->ink()->setDown(true);
    return true;
}

} // namespace doz
