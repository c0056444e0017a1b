/*
 * Draws the bar that shows a chat's plan row above its pinned messages, and animates its own
 * height as they come and go. State signals, taps, timers and width changes can lead to one
 * rebuild step, which reads the state afresh, picks the plan row and at most one pin part (pins,
 * skeleton or error), reuses widgets that still fit, and then resizes. The pin position,
 * generation counter and held etag move together: a new etag resets the position and raises the
 * generation, which makes the preview fade. Plan decisions go through a rules object whose default
 * reads the app state.
 */
#include "pins/ui/pin_bar.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "base/detach.h"
#include "widgets/bubble_icons.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/colors.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/motion.h"
#include "widgets/palette_follower.h"
#include "pins/ui/pin_menu.h"
#include "plans/plan_rules.h"
#include "plans/ui/plan_row.h"
#include "state/plans_state.h"
#include "state/typing_state.h"

#include <QAccessible>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

// ---- Plans: the state's plans and the plan rules, until a part installs its own ----

namespace {

} // namespace

// One default object serves the bars that are given no rules of their own; it is built on first
// use and lives until the program ends.
const PinBarPlans &PinBarPlans::plain()
{
    static const PinBarPlans plans;
    return plans;
}

std::optional<ChatPlan> PinBarPlans::plan(AppState &state, qint64 chatId) const
{
    // The shared pointer keeps the plan alive while it is copied, so the caller's plan does not
    // change when the state moves on.
    if (const std::shared_ptr<const ChatPlan> held = state.plans().plan(chatId))
        return *held;
    return std::nullopt;
}

double PinBarPlans::hiddenAt(AppState &state, qint64 chatId) const
{
    return state.plans().hiddenAt(chatId);
}

std::optional<QDateTime> PinBarPlans::emptiedAt(AppState &state, qint64 chatId) const
{
    return state.plans().planEmptiedAt(chatId);
}

bool PinBarPlans::needsRow(const ChatPlan &plan, const QDateTime &now) const
{
    return planNeedsRow(plan, now);
}

bool PinBarPlans::shownAfter(const ChatPlan &plan, double hiddenAt) const
{
    return planShownAfter(plan, hiddenAt);
}

bool PinBarPlans::shown(AppState &state, qint64 chatId, const QDateTime &now) const
{
    return state.plans().planShown(chatId, now);
}

// Reduces the full summary to the three counts that the bar remembers and compares on the minute
// tick. Since they depend on the time passed in, they can change while the plan itself stays the
// same.
PinBarPlans::Counts PinBarPlans::summary(const ChatPlan &plan, const QDateTime &now) const
{
    const PlanSummary s = planSummary(plan, now);
    return {s.failed, s.done24h, s.cancelled24h};
}

// Finds the live status text for the job the plan row is about. The plan rules pick the current
// entry, and its job id is then matched against the chat's running jobs. The result is empty when
// there is no current entry, when the entry has no job, or when no running job with that id has a
// status.
QString PinBarPlans::status(AppState &state, qint64 chatId, const ChatPlan &plan) const
{
    const std::optional<PlanCurrent> current = planRowCurrent(plan, state.plans().planNow());
    if (!current)
        return {};
    // An item may have no job, which gives null here, while an unfiled entry always carries one.
    // The pointer refers to data reached through current, so current has to outlive its use below.
    const PlanJob *job = current->item ? (current->item->job ? &*current->item->job : nullptr) : &current->unfiled->job;
    if (!job)
        return {};
    for (const WorkJob &live : state.typing().workJobs(chatId))
        if (live.id == job->id && !live.status.isEmpty())
            return live.status;
    return {};
}

// Builds the row without a parent, so the caller has to take ownership; the bar does so by placing
// it in its column. Without a bar in the inputs, the row gets neither a clock function nor a tap
// connection.
QWidget *PinBarPlans::row(const RowInputs &inputs) const
{
    PlanRowInputs in;
    in.plan = inputs.plan;
    in.liveStatus = inputs.status;
    in.wide = inputs.wide;
    in.done = inputs.doneStrip;
    QPointer<PinBar> bar = inputs.bar;
    // The function captures the state and not the bar, so calling it does not need the bar to be
    // alive, only the state.
    if (bar)
        in.now = [state = &bar->state()] { return state->plans().planNow(); };
    auto *row = new PlanRow(std::move(in));
    if (bar)
        QObject::connect(row, &PlanRow::tapped, bar, &PinBar::openPlan);
    row->setMinimumHeight(inputs.minHeight);
    return row;
}

namespace {

QColor paletteColour(const QWidget *widget, QRgb DozPalette::*role)
{
    return QColor::fromRgba(DozPalette::of(widget).*role);
}

QFont pixelFont(const QFont &base, double pixels, int weight = QFont::Normal)
{
    QFont font = base;
    font.setPixelSize(int(std::lround(pixels)));
    font.setWeight(QFont::Weight(weight));
    return font;
}

// Mixes all four channels in a straight line, alpha included: t = 0 gives a, t = 1 gives b, and
// 0.5 lies halfway.
QColor blend(const QColor &a, const QColor &b, double t)
{
    return QColor::fromRgbF(
        float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
        float(a.blueF() + (b.blueF() - a.blueF()) * t), float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// The list button's bulleted-list icon, the error row's outlined mark and its refresh arrow.
void paintListIcon(QPainter &p, const QRectF &box, const QColor &colour)
{
    // The icon is laid out on a 24-unit grid scaled to the box width, as are the two icons below.
    // The bullets sit at 6, 12 and 18 units, so a 24-pixel box has them exactly 6 pixels apart.
    const double u = box.width() / 24.0;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    for (int i = 0; i < 3; ++i) {
        const double y = box.top() + (6 + 6 * i) * u;
        p.drawEllipse(QPointF(box.left() + 4.5 * u, y), 1.5 * u, 1.5 * u);
        p.drawRoundedRect(QRectF(box.left() + 8 * u, y - 1 * u, 13 * u, 2 * u), u, u);
    }
    p.restore();
}

void paintErrorIcon(QPainter &p, const QRectF &box, const QColor &colour)
{
    const double u = box.width() / 24.0;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 2 * u));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(box.center(), 9 * u, 9 * u);
    p.drawLine(QPointF(box.center().x(), box.top() + 7 * u), QPointF(box.center().x(), box.top() + 13 * u));
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QPointF(box.center().x(), box.top() + 16.5 * u), 1.2 * u, 1.2 * u);
    p.restore();
}

void paintRefreshIcon(QPainter &p, const QRectF &box, const QColor &colour)
{
    const double u = box.width() / 24.0;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 2 * u, Qt::SolidLine, Qt::RoundCap));
    const QRectF arc(box.left() + 5 * u, box.top() + 5 * u, 14 * u, 14 * u);
    // drawArc counts in sixteenths of a degree. The arc starts at 60 degrees and runs 290 degrees
    // counterclockwise, leaving a 70-degree gap. The arrow tip below lies at the 60-degree end:
    // with centre 12 and radius 7, that point is about (15.5, 5.9) units.
    p.drawArc(arc, 60 * 16, 290 * 16);
    const QPointF tip(box.left() + 15.5 * u, box.top() + 5.9 * u);
    p.drawLine(tip, tip + QPointF(-3.5 * u, -2.5 * u));
    p.drawLine(tip, tip + QPointF(-2.5 * u, 3.5 * u));
    p.restore();
}

// A clickable strip: the pin area and the list button.
class Clickable : public QWidget {
public:
    // The callback runs on a left-button release inside the widget, so dragging off before letting
    // go cancels the click. Return, Enter and Space do the same, and the tab focus set here is
    // what lets the keyboard reach the strip. Drawing is optional through paint; a strip without
    // it shows just its child widgets.
    Clickable(std::function<void()> onClick, QWidget *parent) : QWidget(parent), _onClick(std::move(onClick))
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    std::function<void()> _onClick;
    std::function<void(QPainter &)> paint;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onClick)
            _onClick();
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)
            && _onClick) {
            _onClick();
            return;
        }
        // Other keys go to the base class, which ignores them so that they can travel on to the
        // parent widget.
        QWidget::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent *) override
    {
        if (paint) {
            QPainter p(this);
            paint(p);
        }
    }
};

} // namespace

// ---- Indicator ----

PinSegment::PinSegment(QWidget *parent) : QWidget(parent), _motion(new Motion(200, this))
{
    connect(_motion, &Motion::changed, this, qOverload<>(&QWidget::update));
}

PinSegment::~PinSegment() = default;

// Moves the segment's colour towards lit or unlit. A hidden segment jumps straight to the end
// value, so it does not show a leftover transition when it appears. Repeated calls with the same
// value return early and leave a running transition alone.
void PinSegment::setLit(bool lit)
{
    if (lit == _lit)
        return;
    _lit = lit;
    if (animationsDisabled() || !isVisible())
        _motion->setValue(lit ? 1 : 0);
    else
        _motion->animateTo(lit ? 1 : 0, 200);
    update();
}

QColor PinSegment::colour() const
{
    return blend(paletteColour(this, &DozPalette::line), paletteColour(this, &DozPalette::teal), _motion->value());
}

void PinSegment::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour());
    p.drawRoundedRect(QRectF(rect()), 2, 2);
}

PinIndicator::PinIndicator(QWidget *parent) : QWidget(parent)
{
    setFixedSize(kWidth, kHeight);
}

// Shows at most four segments as a window over the pins, with the current one lit. Up to four pins
// the window starts at 0. With 7 pins and position 5 it starts at clamp(2, 0, 3) = 2, covers pins
// 2 to 5 and lights the last segment; at position 6 it starts at 3. Existing segments are reused,
// so their colours can animate from one position to the next.
void PinIndicator::setState(int count, int position)
{
    const int shown = std::min(count, 4);
    _first = count > 4 ? std::clamp(position - 3, 0, count - 4) : 0;
    while (_segments.size() > shown)
        delete _segments.takeLast();
    while (_segments.size() < shown) {
        auto *segment = new PinSegment(this);
        segment->setObjectName(QStringLiteral("pin-seg-%1").arg(_segments.size()));
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        segment->show();
        _segments.append(segment);
    }
    for (int i = 0; i < _segments.size(); ++i)
        _segments[i]->setLit(_first + i == position);
    _place();
}

void PinIndicator::resizeEvent(QResizeEvent *)
{
    _place();
}

void PinIndicator::_place()
{
    const int n = int(_segments.size());
    if (n == 0)
        return;
    // Splits the height evenly with 2-pixel gaps. Top and bottom are rounded separately, so the
    // rounding error does not add up: a height of 30 with three segments gives 8.67 each, placed
    // at 0-9, 11-19 and 21-30, and the last one ends exactly at the edge.
    const double each = (height() - 2.0 * (n - 1)) / n;
    for (int i = 0; i < n; ++i) {
        const int top = int(std::lround(i * (each + 2)));
        const int bottom = int(std::lround(i * (each + 2) + each));
        _segments[i]->setGeometry(0, top, width(), std::max(1, bottom - top));
    }
}

// ---- Preview ----

PinPreview::PinPreview(QWidget *parent) : QWidget(parent), _fade(new Motion(220, this))
{
    setObjectName(QStringLiteral("pinbar-preview"));
    setFont(pixelFont(font(), 14));
    _fade->setValue(1);
    connect(_fade, &Motion::changed, this, qOverload<>(&QWidget::update));
}

// The key tells which pin the text belongs to. A changed key fades the old text out and the new
// one in, while new text under the same key is swapped without starting a fade. The first text has
// no earlier key and so appears at once.
void PinPreview::setText(const QString &text, const QString &key)
{
    if (key == _key && text == _text)
        return;
    const bool switched = key != _key && !_key.isEmpty();
    if (switched && !animationsDisabled() && isVisible()) {
        // The old text has to be saved before _text is overwritten below. A switch during a
        // running fade takes the newest text as the old one and starts over from 0.
        _old = _text;
        _fade->setValue(0);
        _fade->animateTo(1, 220);
    } else if (switched) {
        _old.clear();
        _fade->setValue(1);
    }
    _key = key;
    _text = text;
    update();
}

bool PinPreview::fading() const
{
    return _fade->isRunning();
}

QSize PinPreview::sizeHint() const
{
    return {100, QFontMetrics(font()).height()};
}

void PinPreview::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QFontMetrics metrics(font());
    const QColor ink = paletteColour(this, &DozPalette::text);
    const double t = _fade->value();
    const auto draw = [&](const QString &text, double opacity) {
        if (opacity <= 0 || text.isEmpty())
            return;
        p.setOpacity(opacity);
        p.setPen(ink);
        QString line = text;
        // Line breaks become spaces so that the whole preview stays on one line and is cut with an
        // ellipsis at the right.
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(line, Qt::ElideRight, width()));
    };
    // Both texts are drawn in the same place with opacities that add up to 1. At rest t is 1, so
    // the old text has opacity 0 and is skipped.
    draw(_old, 1 - t);
    draw(_text, t);
}

// ---- Pin row ----

PinRow::PinRow(const PinVoiceLabels &labels, QWidget *parent) : QWidget(parent), _labels(labels)
{
    setMinimumHeight(kMinHeight);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 4, 0);
    row->setSpacing(0);

    // Both strips only emit signals; the row does not change its own position. The bar answers the
    // tap and sends new content back through setContent.
    auto *area = new Clickable([this] { emit tapped(); }, this);
    _area = area;
    _area->setObjectName(QStringLiteral("pinbar-pin"));
    _area->setMinimumHeight(kMinHeight);
    auto *areaRow = new QHBoxLayout(_area);
    areaRow->setContentsMargins(0, 0, 0, 0);
    areaRow->setSpacing(10);
    _indicator = new PinIndicator(_area);
    areaRow->addWidget(_indicator, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    auto *titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(10);
    _title = new QLabel(_area);
    _title->setObjectName(QStringLiteral("pinbar-title"));
    _title->setTextFormat(Qt::PlainText);
    QFont titleFont = pixelFont(font(), 11.5, QFont::Bold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    _title->setFont(titleFont);
    followPaletteRole(_title, &DozPalette::tealText);
    titleRow->addWidget(_title);
    _remember = new QWidget(_area);
    _remember->setObjectName(QStringLiteral("pinbar-remember"));
    auto *rememberRow = new QHBoxLayout(_remember);
    rememberRow->setContentsMargins(0, 0, 0, 0);
    rememberRow->setSpacing(4);
    auto *brain = new QLabel(_remember);
    // setContent looks the label up by this name and uses the result without a null check, so the
    // two strings have to stay the same.
    brain->setObjectName(QStringLiteral("pinbar-remember-icon"));
    auto *rememberText = new QLabel(doz::tr("Bot luôn nhớ"), _remember);
    rememberText->setFont(pixelFont(font(), 11.5, QFont::Bold));
    rememberRow->addWidget(brain);
    rememberRow->addWidget(rememberText);
    titleRow->addWidget(_remember);
    titleRow->addStretch(1);
    texts->addStretch(1);
    texts->addLayout(titleRow);
    _preview = new PinPreview(_area);
    texts->addWidget(_preview);
    texts->addStretch(1);
    areaRow->addLayout(texts, 1);
    row->addWidget(_area, 1);

    auto *all = new Clickable([this] { emit allPinsRequested(); }, this);
    all->paint = [all](QPainter &p) {
        paintListIcon(p, QRectF(QPointF(all->width() / 2.0 - 11, all->height() / 2.0 - 11), QSizeF(22, 22)),
                      paletteColour(all, &DozPalette::muted));
    };
    _all = all;
    _all->setObjectName(QStringLiteral("pinbar-all"));
    _all->setToolTip(doz::tr("Tất cả tin ghim"));
    _all->setAccessibleName(doz::tr("Tất cả tin ghim"));
    _all->setFixedSize(44, 44);
    row->addWidget(_all, 0, Qt::AlignVCenter);
}

// Chooses the preview text, most specific source first. A loaded message that counts as voice
// gives its voice label. When the message is not loaded, a document may still be recognised as
// voice from the saved name. Otherwise the kind decides the prefix, and other kinds show the saved
// preview as it is.
QString PinRow::previewOf(const PinEntry &entry, const std::optional<ChatMessage> &held, const PinVoiceLabels &voices)
{
    if (held) {
        if (const std::optional<QString> voice = voices.voiceShort(*held))
            return *voice;
    }
    const bool document = entry.kind == QLatin1String("document");
    if (document && !held) {
        if (const std::optional<QString> voice = voices.voiceFromSavedName(entry.preview))
            return *voice;
    }
    if (entry.kind == QLatin1String("photo"))
        return (doz::tr("[Ảnh]") + QLatin1Char(' ') + entry.preview).trimmed();
    // Trimming drops the trailing space when there is no caption: an empty preview gives just
    // "[Video]".
    if (entry.kind == QLatin1String("video"))
        return (QStringLiteral("[Video] ") + entry.preview).trimmed();
    if (document)
        return (doz::tr("[Tệp]") + QLatin1Char(' ') + entry.preview).trimmed();
    return entry.preview;
}

void PinRow::setContent(Content content)
{
    _content = std::move(content);
    const QList<PinEntry> &pins = _content.snapshot.pins;
    // Without pins the widgets keep what they showed before; the bar picks this row only for a
    // snapshot that has pins.
    if (pins.isEmpty())
        return;
    const int position = std::clamp(_content.position, 0, int(pins.size()) - 1);
    const PinEntry &entry = pins[position];
    _indicator->setState(int(pins.size()), position);
    _title->setText(doz::trf("Tin ghim #{n}", {{QStringLiteral("n"), qint64(position + 1)}}).toUpper());
    _remember->setVisible(entry.remember);
    if (entry.remember) {
        const QColor colour = doz::remember();
        auto *icon = _remember->findChild<QLabel *>(QStringLiteral("pinbar-remember-icon"));
        icon->setPixmap(bubbleIcon(QStringLiteral("brain"), colour).pixmap(14, 14));
        for (QLabel *label : _remember->findChildren<QLabel *>()) {
            QPalette p = label->palette();
            p.setColor(QPalette::WindowText, colour);
            label->setPalette(p);
        }
    }
    const QString text = previewOf(entry, _content.held, _labels);
    // The generation is part of the key, so a new pin set or a tap that moves on fades the text
    // even if the message id happens to be the same.
    _preview->setText(text, QStringLiteral("%1:%2").arg(_content.generation).arg(entry.messageId));
    // This has to follow setText, because the accessible label takes its text from the preview.
    _area->setAccessibleName(accessibleLabel());
}

QString PinRow::title() const
{
    return _title->text();
}

QString PinRow::preview() const
{
    return _preview->text();
}

// Speaks the position together with the snapshot's total, which comes from the sender and may be
// larger than the number of pins held here. The position is limited in the same way as in
// setContent, so the label and the visible title agree.
QString PinRow::accessibleLabel() const
{
    const QList<PinEntry> &pins = _content.snapshot.pins;
    if (pins.isEmpty())
        return {};
    const int position = std::clamp(_content.position, 0, int(pins.size()) - 1);
    const TrValues values{{QStringLiteral("k"), qint64(position + 1)},
                          {QStringLiteral("n"), _content.snapshot.total},
                          {QStringLiteral("p"), _preview->text()}};
    return pins[position].remember ? doz::trf("Tin ghim {k} trên {n}, bot luôn nhớ: {p}. Bấm để đi tới tin.", values)
                                   : doz::trf("Tin ghim {k} trên {n}: {p}. Bấm để đi tới tin.", values);
}

// ---- Skeleton ----

PacedLoop &PinShimmer::sweep()
{
    static PacedLoop loop(1'300'000, {{0.0, 0.1}, {0.9, 1.0}});
    return loop;
}

PinShimmer::PinShimmer(double radius, QWidget *parent)
    : QWidget(parent), _radius(radius), _builder(std::make_unique<PacedLoopBuilder>(this, &sweep()))
{
}

PinShimmer::~PinShimmer() = default;

// Dropping the builder ends this block's part in the shared loop, and the phase then reads 0,
// which paints a flat block. Starting again needs a new builder.
void PinShimmer::setStopped(bool stopped)
{
    if (stopped == _stopped)
        return;
    _stopped = stopped;
    if (stopped)
        _builder.reset();
    else
        _builder = std::make_unique<PacedLoopBuilder>(this, &sweep());
    update();
}

double PinShimmer::phase() const
{
    return _stopped || !_builder ? 0.0 : _builder->phase();
}

void PinShimmer::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Moves the highlight's centre from -0.5 to 1.5 of the width, so it enters and leaves beyond
    // the edges. Phase 0.5 puts it in the middle, with stops at 0.2, 0.5 and 0.8. At phase 0 all
    // three stops are clamped to 0 and the last colour set there wins, so a stopped block is
    // plainly raised.
    const double x = 2 * phase() - 0.5;
    const auto at = [](double v) { return std::clamp(v, 0.0, 1.0); };
    const QColor raised = paletteColour(this, &DozPalette::panelHigh);
    QLinearGradient gradient(0, 0, width(), 0);
    gradient.setColorAt(at(x - 0.3), raised);
    gradient.setColorAt(at(x), paletteColour(this, &DozPalette::line));
    gradient.setColorAt(at(x + 0.3), raised);
    if (at(x - 0.3) > 0)
        gradient.setColorAt(0, raised);
    if (at(x + 0.3) < 1)
        gradient.setColorAt(1, raised);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawRoundedRect(QRectF(rect()), _radius, _radius);
}

PinSkeleton::PinSkeleton(QWidget *parent)
    : QWidget(parent), _dot(new PinShimmer(16, this)), _line1(new PinShimmer(6, this)), _line2(new PinShimmer(6, this))
{
    setObjectName(QStringLiteral("pinbar-skeleton"));
    setFixedHeight(kHeight);
    _dot->setObjectName(QStringLiteral("pinbar-skeleton-dot"));
    _line1->setObjectName(QStringLiteral("pinbar-skeleton-line-1"));
    _line2->setObjectName(QStringLiteral("pinbar-skeleton-line-2"));
}

PinSkeleton::~PinSkeleton() = default;

// Starts the stop timer on the first show only; hiding and showing the skeleton again neither
// restarts the shimmer nor extends it.
void PinSkeleton::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_stop)
        return;
    _stop = std::make_unique<Timer>();
    _stop->start(kShimmerMs, [this] {
        for (PinShimmer *block : blocks())
            block->setStopped(true);
    });
}

void PinSkeleton::resizeEvent(QResizeEvent *)
{
    const int left = 12;
    const int right = 16;
    _dot->setGeometry(left, (kHeight - 32) / 2, 32, 32);
    const int x = left + 32 + 10;
    // What is left after the dot, the gap and the right margin, never below 0 in a narrow bar. At
    // a width of 170, x is 54 and rest is 100, so the lines are 38 and 72 pixels long.
    const int rest = std::max(0, width() - x - right);
    const int top = (kHeight - (10 + 8 + 12)) / 2;
    _line1->setGeometry(x, top, int(rest * 0.38), 10);
    _line2->setGeometry(x, top + 10 + 8, int(rest * 0.72), 12);
}

// ---- Error row ----

PinErrorRow::PinErrorRow(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("pinbar-error"));
    setFixedHeight(kHeight);
    auto *row = new QHBoxLayout(this);
    // The left margin keeps room for the mark that paintEvent draws itself: 12 pixels in, 20 wide,
    // then a gap of 8.
    row->setContentsMargins(12 + 20 + 8, 0, 8, 0);
    row->setSpacing(8);
    auto *text = new QLabel(doz::tr("Không tải được tin ghim và kế hoạch."), this);
    text->setObjectName(QStringLiteral("pinbar-error-text"));
    text->setFont(pixelFont(font(), 13.5));
    text->setMinimumWidth(40);
    followPaletteRole(text, &DozPalette::roseText);
    row->addWidget(text, 1);
    auto *retry = new QPushButton(doz::tr("Thử lại"), this);
    retry->setObjectName(QStringLiteral("pinbar-retry"));
    retry->setCursor(Qt::PointingHandCursor);
    retry->setFont(pixelFont(font(), 13.5, QFont::DemiBold));
    retry->setMinimumHeight(34);
    // The mark and the outline follow the palette across theme switches.
    followPalette(retry, [this, retry] {
        // The pixmap is allocated in device pixels and then given the ratio, so painting goes on
        // in an 18 by 18 logical box and stays sharp on dense screens. At a ratio of 2 it holds 36
        // by 36 pixels.
        QPixmap pixmap(18 * devicePixelRatio(), 18 * devicePixelRatio());
        pixmap.setDevicePixelRatio(devicePixelRatio());
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        paintRefreshIcon(p, QRectF(0, 0, 18, 18), paletteColour(this, &DozPalette::text));
        p.end();
        retry->setIcon(QIcon(pixmap));
        const DozPalette &palette = DozPalette::of(this);
        retry->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %2;"
                                            " border-radius: 10px; padding: 0 12px; }")
                                 .arg(QColor::fromRgba(palette.text).name(QColor::HexArgb),
                                      QColor::fromRgba(palette.line).name(QColor::HexArgb)));
    });
    connect(retry, &QPushButton::clicked, this, &PinErrorRow::retryRequested);
    row->addWidget(retry, 0, Qt::AlignVCenter);
}

void PinErrorRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintErrorIcon(p, QRectF(12, (height() - 20) / 2.0, 20, 20), paletteColour(this, &DozPalette::roseText));
}

// ---- Bar ----

PinBar::PinBar(AppState &state, qint64 chatId, const PinBarPlans *plans, const PinVoiceLabels *labels, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId), _plans(plans ? *plans : PinBarPlans::plain()),
      _labels(labels ? *labels : PinVoiceLabels::plain()), _slowTimer(std::make_unique<Timer>()),
      _stripTimer(std::make_unique<Timer>()), _column(new QWidget(this)), _size(new Motion(kSizeMs, this))
{
    setObjectName(QStringLiteral("pinbar"));
    auto *column = new QVBoxLayout(_column);
    column->setContentsMargins(0, 1, 0, 1); // the top and bottom borders
    column->setSpacing(0);
    setFixedHeight(0);
    // The motion runs from 0 to 1 and the height follows between _from and _target: from 0 to 50,
    // a value of 0.5 gives 25.
    connect(_size, &Motion::changed, this,
            [this](double t) { setFixedHeight(int(std::lround(_from + (_target - _from) * t))); });
    // The etag already held is recorded first, so the first state signal is not mistaken for a new
    // pin set.
    if (const std::optional<PinSnapshot> snapshot = _snapshot())
        _heldEtag = snapshot->etag;
    const auto ownChat = [this](qint64 chatId) {
        if (chatId == _chatId)
            _stateChanged();
    };
    connect(&_state.chatsState(), &ChatsState::pinsChanged, this, ownChat);
    connect(&_state.chatsState(), &ChatsState::messagesChanged, this, ownChat);
    connect(&_state.plans(), &PlansState::plansChanged, this, ownChat);
    connect(&_state.typing(), &TypingState::workChanged, this, ownChat);
    _minuteListener = SecondClock::minute().addListener([this] { _minuteTick(); });
    // This comes before the first build, which reads _slow to decide whether a missing snapshot
    // shows a skeleton.
    _startSlow();
    _build();
}

PinBar::~PinBar()
{
    // The minute clock is shared and its listener captures this bar, so it must be removed before
    // the bar is gone.
    SecondClock::minute().removeListener(_minuteListener);
}

// Moves the bar to another chat without creating a new one. Position, held etag and slow timer
// start afresh before the rebuild, so nothing about the previous chat's pins carries over. The
// higher generation makes a reused pin row fade to the new chat's text.
void PinBar::setChatId(qint64 chatId)
{
    if (chatId == _chatId)
        return;
    _chatId = chatId;
    _index = 0;
    ++_generation;
    const std::optional<PinSnapshot> snapshot = _snapshot();
    _heldEtag = snapshot ? std::optional(snapshot->etag) : std::nullopt;
    _startSlow();
    _build();
}

PinRow *PinBar::pinRow() const
{
    // The cast relies on _part naming the type of the widget held, which _setPart keeps true by
    // changing both together.
    return _part == Part::pins ? static_cast<PinRow *>(_partWidget.data()) : nullptr;
}

PinSkeleton *PinBar::skeleton() const
{
    return _part == Part::skeleton ? static_cast<PinSkeleton *>(_partWidget.data()) : nullptr;
}

PinErrorRow *PinBar::errorRow() const
{
    return _part == Part::error ? static_cast<PinErrorRow *>(_partWidget.data()) : nullptr;
}

QDateTime PinBar::_now() const
{
    return Clock::current().now();
}

std::optional<PinSnapshot> PinBar::_snapshot() const
{
    return _state.chatsState().pinSnapshot(_chatId);
}

void PinBar::_stateChanged()
{
    const std::optional<PinSnapshot> snapshot = _snapshot();
    // A missing snapshot and an empty etag are different values here, so the arrival of the first
    // snapshot also counts as a change.
    const std::optional<QString> etag = snapshot ? std::optional(snapshot->etag) : std::nullopt;
    if (etag != _heldEtag) {
        // A new pin set starts again from its first pin.
        _heldEtag = etag;
        _index = 0;
        ++_generation;
    }
    _build();
}

// Holds the skeleton back for kSlowMs, so a quick load goes straight from nothing to the pins.
// When the time is up the rebuild checks again; with a snapshot already there, _slow has no
// effect.
void PinBar::_startSlow()
{
    _slow = false;
    _slowTimer->start(kSlowMs, [this] {
        _slow = true;
        _build();
    });
}

// Jumps to the pin on show and then moves on to the next, wrapping at the end: with three pins at
// index 2, it jumps to the third and goes to (2 + 1) % 3 = 0. A single pin keeps its generation,
// so its text does not fade into itself.
void PinBar::tap()
{
    const std::optional<PinSnapshot> snapshot = _snapshot();
    if (!snapshot || snapshot->pins.isEmpty())
        return;
    const int n = int(snapshot->pins.size());
    // An index past the end falls back to 0 just as in _build, so the jump goes to the pin that is
    // displayed.
    const int i = _index < n ? _index : 0;
    emit jumpRequested(snapshot->pins[i].messageId);
    if (n >= 2) {
        _index = (i + 1) % n;
        ++_generation;
    }
    _build();
}

void PinBar::openPlan()
{
    emit planRequested();
}

// Decides whether the short-lived strip for a plan that has just emptied is due, and arms the
// timer that ends it. It needs a plan not hidden since, no longer in need of a normal row, and
// with a known time of emptying.
bool PinBar::_buildStrip(const ChatPlan &plan, const QDateTime &now)
{
    const PinBarPlans &plans = _plans;
    if (!plans.shownAfter(plan, plans.hiddenAt(_state, _chatId)))
        return false;
    const std::optional<QDateTime> t = plans.emptiedAt(_state, _chatId);
    if (plans.needsRow(plan, now) || !t)
        return false;
    // Without this check, a timer firing slightly early would find time remaining and, since t
    // still equals _stripFor, would keep the strip up with no timer left to end it.
    if (t == _stripDone)
        return false; // this strip ran out already
    // The time counts from when the plan emptied, not from when the bar first saw it: a chat
    // opened 2000 ms later gets kStripMs less 2000.
    const qint64 remaining = kStripMs - t->msecsTo(now);
    if (remaining <= 0)
        return false;
    // The timer for this emptying is already set; rebuilding in the meantime must not start it
    // again.
    if (t == _stripFor)
        return true;
    _stripFor = t;
    _stripTimer->start(remaining, [this, end = *t] {
        _stripDone = end;
        _build();
    });
    return true;
}

// Brings the whole bar in line with the current state and can be called at any moment. The order
// matters: the plan row and pin part are settled first, the pin row is then filled, and the height
// is measured last from the finished column.
void PinBar::_build()
{
    ChatsState &chats = _state.chatsState();
    const qint64 chat = _chatId;
    const QDateTime now = _now();
    const bool wide = width() >= kWide;
    const PinBarPlans &plans = _plans;

    // The plan row: never in the Saved chat or a group.
    std::optional<ChatPlan> plan;
    if (!chats.isSaved(chat) && !isGroupChat(chat))
        plan = plans.plan(_state, chat);
    // Kept for _minuteTick, which rebuilds only when the counts have moved away from these.
    if (plan)
        _lastCounts = plans.summary(*plan, now);
    else
        _lastCounts.reset();
    _strip = plan && _buildStrip(*plan, now);
    const bool planShown = plan && (_strip || plans.shown(_state, chat, now));
    if (planShown) {
        PinBarPlans::RowInputs row;
        row.plan = *plan;
        row.status = plans.status(_state, chat, *plan);
        row.wide = wide;
        row.doneStrip = _strip;
        row.bar = this;
        // The row is replaced only when something it was built from has changed. The key covers
        // the live status, the width form and the strip, while the comparison with _shownPlan
        // catches plan changes that leave id and revision alone.
        const QString key = QStringLiteral("%1|%2|%3|%4|%5")
                                .arg(plan->planId)
                                .arg(plan->revision)
                                .arg(row.status)
                                .arg(wide)
                                .arg(_strip);
        if (!_planRow || key != _planKey || !(plan == _shownPlan)) {
            delete _planRow.data();
            _planRow = plans.row(row);
            _planKey = key;
            _shownPlan = plan;
            if (_planRow) {
                _planRow->setParent(_column);
                // Position 0 keeps the plan row above the pin part, which _setPart appends at the
                // end.
                static_cast<QVBoxLayout *>(_column->layout())->insertWidget(0, _planRow);
                _planRow->show();
            }
        }
    } else if (_planRow) {
        delete _planRow.data();
        _shownPlan.reset();
    }

    // The pin part.
    const std::optional<PinSnapshot> snapshot = _snapshot();
    Part part = Part::none;
    // The order of these tests sets the priority. Hidden pins win over everything else; a failure
    // shows only while there is no snapshot, so pins already loaded stay up after a failed reload.
    // A loaded snapshot with no pins shows nothing.
    if (chats.pinsHidden(chat))
        part = Part::none;
    else if (chats.pinBarFailed(chat) && !snapshot)
        part = Part::error;
    else if (!snapshot)
        part = _slow ? Part::skeleton : Part::none;
    else if (!snapshot->pins.isEmpty())
        part = Part::pins;
    _setPart(part);
    if (part == Part::pins) {
        PinRow::Content content;
        content.snapshot = *snapshot;
        content.position = _index < snapshot->pins.size() ? _index : 0;
        content.generation = _generation;
        const qint64 shownId = snapshot->pins[content.position].messageId;
        // Looks for the shown pin among the chat's loaded messages, so the preview can use the
        // real message. If it is not there, held stays empty and the saved preview is used.
        for (const ChatMessage &m : _state.chatsState().window(_chatId)) {
            if (m.id == shownId) {
                content.held = m;
                break;
            }
        }
        pinRow()->setContent(std::move(content));
    }
    _resize();
    update();
}

// Swaps the pin part's widget and does nothing when the right one is already in place. Keeping the
// same pin row across rebuilds is what lets its preview fade and its segments animate, since a
// fresh row shows its first text at once.
void PinBar::_setPart(Part part)
{
    if (part == _part && (_partWidget || part == Part::none))
        return;
    // Deleted at once and not later, so the old widget is out of the column before _resize
    // measures it.
    delete _partWidget.data();
    _part = part;
    QWidget *widget = nullptr;
    switch (part) {
    case Part::none:
        break;
    case Part::error: {
        auto *error = new PinErrorRow(_column);
        connect(error, &PinErrorRow::retryRequested, this,
                [this] { detach(_state.chatsState().loadPinBar(_chatId), "pin bar retry"); });
        widget = error;
        break;
    }
    case Part::skeleton:
        widget = new PinSkeleton(_column);
        break;
    case Part::pins: {
        auto *row = new PinRow(_labels, _column);
        connect(row, &PinRow::tapped, this, &PinBar::tap);
        connect(row, &PinRow::allPinsRequested, this, &PinBar::allPinsRequested);
        widget = row;
        break;
    }
    }
    _partWidget = widget;
    if (widget) {
        _column->layout()->addWidget(widget);
        widget->show();
    }
}

// Picks up plan counts that change through time alone, with no state signal. The early returns
// match _build, which gives no plan row to the Saved chat or to groups, and a hidden bar does no
// work here.
void PinBar::_minuteTick()
{
    if (!isVisible())
        return;
    const qint64 chat = _chatId;
    if (_state.chatsState().isSaved(chat) || isGroupChat(chat))
        return;
    const PinBarPlans &plans = _plans;
    const std::optional<ChatPlan> plan = plans.plan(_state, chat);
    if (!plan)
        return;
    if (plans.summary(*plan, _now()) != _lastCounts)
        _build();
}

// Measures the finished column and moves the bar to that height.
void PinBar::_resize()
{
    const bool any = _planRow || _partWidget;
    // The layout has to take in added and removed widgets before its size hint is read.
    _column->layout()->activate();
    // With no content the height is forced to 0; the column's two 1-pixel margins alone would
    // leave a 2-pixel line.
    const int target = any ? _column->sizeHint().height() : 0;
    // While the bar shrinks, the column keeps its larger height, so its content is clipped by the
    // closing bar and not squashed.
    _column->setGeometry(0, 0, width(), std::max(target, _column->height()));
    if (target == _target)
        return;
    // Starting from the present height lets a change during a running animation carry on from
    // where the bar is.
    _from = height();
    _target = target;
    if (animationsDisabled() || !isVisible()) {
        _size->setValue(1);
        setFixedHeight(target);
    } else {
        _size->setValue(0);
        _size->animateTo(1, kSizeMs, easeOutCubic);
    }
}

QSize PinBar::sizeHint() const
{
    return {width(), height()};
}

void PinBar::resizeEvent(QResizeEvent *event)
{
    // Uses the column's full height and not the bar's, which may be partway through an animation.
    _column->setGeometry(0, 0, width(), std::max(_target, _column->sizeHint().height()));
    // The plan row takes its wide or narrow form from the bar's width: a side panel opening or
    // closing changes it at once, not at the next tick.
    if (_planRow && (event->oldSize().width() >= kWide) != (width() >= kWide))
        _build();
}

void PinBar::paintEvent(QPaintEvent *)
{
    if (height() <= 0)
        return;
    QPainter p(this);
    const QColor line = paletteColour(this, &DozPalette::line);
    p.fillRect(rect(), paletteColour(this, &DozPalette::panel));
    p.fillRect(QRect(0, 0, width(), 1), line);
    p.fillRect(QRect(0, height() - 1, width(), 1), line);
    if (_planRow && _partWidget) {
        QColor separator = line;
        separator.setAlpha(179);
        // The column sits at the bar's origin, so the part's y within it is also its y in the bar.
        // The line marks the edge between the plan row and the pin part.
        p.fillRect(QRect(0, _partWidget->y(), width(), 1), separator);
    }
}

} // namespace doz
