/*
 * Lays out, paints and handles input for one list row that shows either a plan item or a job that
 * belongs to no item. The helpers in plan_tile turn the inputs into status, time text, progress
 * and spoken text, and the class uses them for geometry and drawing. layoutFor computes the boxes
 * first; paint then draws into them, and placeWidgets puts the link's tap target and the actions
 * widget over them. setInputs, hover and focus decide whether a change needs a new layout or only
 * a repaint. Most of the row is cached in a pixmap, while the step text and progress mark are
 * drawn each time.
 */
#include "plans/ui/plan_item_tile.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "messages/ui/work_time.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "plans/plan_texts.h"
#include "plans/ui/job_detail.h"
#include "plans/ui/plan_status.h"
#include "widgets/colors.h"
#include "widgets/display_settings.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

namespace plan_tile {

namespace {

// An item takes precedence: if it has no job the result is null, even when an unfiled job is set
// as well. The pointer refers into the inputs, so it must not be kept after they are replaced.
const PlanJob *jobOf(const PlanItemTileInputs &in)
{
    if (in.item)
        return in.item->job ? &*in.item->job : nullptr;
    return in.unfiled ? &in.unfiled->job : nullptr;
}

QDateTime atSecs(double x)
{
    // Plan times are seconds with a fraction; rounding after scaling keeps milliseconds, so 1.5
    // becomes 1500 ms.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(x * 1000)));
}

QString two(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

QString hm(double x)
{
    const QTime t = atSecs(x).toLocalTime().time();
    return two(t.hour()) + QLatin1Char(':') + two(t.minute());
}

QString elapsed(const QDateTime &now, double since)
{
    return minuteDuration(now.toMSecsSinceEpoch() - qint64(std::llround(since * 1000)));
}

} // namespace

// An item brings its own status. An unfiled job has none, so one is derived: running gives doing,
// ended() gives doing with the failed flag, and the rest gives done.
TileState _state(const PlanItemTileInputs &in)
{
    if (in.item)
        return {in.item->status, in.item->failed()};
    if (in.unfiled && in.unfiled->job.running())
        return {PlanStatus::doing, false};
    if (in.unfiled && in.unfiled->job.ended())
        return {PlanStatus::doing, true};
    return {PlanStatus::done, false};
}

std::optional<double> _since(const PlanItemTileInputs &in)
{
    if (in.unfiled)
        return in.unfiled->job.startedAt;
    if (!in.item)
        return std::nullopt;
    // The job's own start wins over the item's start, so the elapsed time counts the running job
    // rather than the time since the item was opened.
    if (in.item->job && in.item->job->startedAt)
        return in.item->job->startedAt;
    return in.item->startedAt;
}

// A pending item without a note gets no row of pieces under its title; layoutFor also uses this to
// choose the tighter, centred form.
bool _compact(const PlanItemTileInputs &in)
{
    return in.item && in.item->status == PlanStatus::pending && in.item->note.isEmpty();
}

// Gives progress as steps done over total: step 3 of 12 gives 0.25. Without a job, an eta or a
// step count there is no value, and mark() then falls back to the dot.
std::optional<double> _fraction(const PlanItemTileInputs &in)
{
    const PlanJob *job = jobOf(in);
    if (!job)
        return std::nullopt;
    std::optional<JobEta> eta = job->eta;
    // A live job replaces the stored eta completely, even when the live one is empty, so a stale
    // count from the plan is not mixed with live data.
    if (in.liveJob)
        if (const std::optional<WorkJob> live = in.liveJob(job->id))
            eta = live->eta;
    // A total of zero or less would make the division meaningless, so it counts as no progress
    // known.
    if (!eta || !eta->step || eta->step->second <= 0)
        return std::nullopt;
    return double(eta->step->first) / double(eta->step->second);
}

QString _when(const QDateTime &now, double secs, bool date)
{
    const QDateTime at = atSecs(secs);
    // Less than 24 hours ago gives the clock alone, such as 09:05; older times, or a caller that
    // sets date, give day and month first, such as 03/02 09:05. The test is on elapsed time, not
    // the calendar day, so 23:00 yesterday seen at 08:00 still shows only 23:00.
    if (!date && at.msecsTo(now) < qint64(86'400'000))
        return hm(secs);
    const QDate d = at.toLocalTime().date();
    return two(d.day()) + QLatin1Char('/') + two(d.month()) + QLatin1Char(' ') + hm(secs);
}

// The second value of the result says whether the text ages: activeChanged starts the minute timer
// only for those. Elapsed times tick, while exit codes and finishing times stay fixed. An empty
// result makes _layoutPieces leave out the time piece.
TimeText _time(const PlanItemTileInputs &in, const QDateTime &now)
{
    const TileState state = _state(in);
    const PlanJob *job = jobOf(in);
    // Failure is handled before everything else, so a failed row shows its exit code or nothing,
    // never a running time.
    if (state.failed) {
        if (job && job->exitCode)
            return {doz::trf("thoát mã {n}", {{"n", *job->exitCode}}), false};
        return {};
    }
    if (in.unfiled && !in.unfiled->job.running()) {
        if (in.unfiled->job.endedAt)
            return {doz::trf("xong {t}", {{"t", _when(now, *in.unfiled->job.endedAt)}}), false};
        return {};
    }
    const std::optional<double> since = _since(in);
    if (in.unfiled || state.status == PlanStatus::doing)
        return since ? TimeText{elapsed(now, *since), true} : TimeText{};
    // Unfiled jobs have all returned by this point, so the item can be dereferenced here.
    const PlanItem &item = *in.item;
    switch (state.status) {
    case PlanStatus::pending:
    case PlanStatus::doing:
        return {};
    case PlanStatus::review:
        if (item.startedAt)
            return {doz::trf("review · {t}", {{"t", elapsed(now, *item.startedAt)}}), true};
        return {};
    case PlanStatus::deployed:
        // A deployed item without an end time falls back to its start time.
        if (const std::optional<double> at = item.endedAt ? item.endedAt : item.startedAt)
            return {doz::trf("lên {t}", {{"t", _when(now, *at)}}), false};
        return {};
    case PlanStatus::done:
        // With the chip flag set the date is shown even for a recent finish.
        if (item.endedAt)
            return {doz::trf("xong {t}", {{"t", _when(now, *item.endedAt, in.chip)}}), false};
        return {};
    case PlanStatus::cancelled:
        if (item.endedAt)
            return {doz::trf("huỷ {t}", {{"t", _when(now, *item.endedAt, in.chip)}}), false};
        return {};
    }
    return {};
}

QString _spoken(const PlanItemTileInputs &in, const QDateTime &now)
{
    const TileState state = _state(in);
    const PlanJob *job = jobOf(in);
    QStringList parts;
    if (in.item)
        parts << QLatin1Char('#') + QString::number(in.item->id);
    parts << (in.item ? in.item->title : in.unfiled->title) << in.groupTitle << statusLabel(state.status, state.failed)
          << _time(in, now).text << (in.item ? in.item->note : QString());
    if (job && !job->id.isEmpty())
        parts << doz::trf("việc độc lập {id}", {{"id", job->id}});
    parts.removeAll(QString());
    // Joining with the dot and then replacing it looks redundant, but single parts can contain the
    // same separator, as the review time text does. The replacement turns those into commas too,
    // so the spoken text has one kind of pause throughout.
    return parts.join(QStringLiteral(" · ")).replace(QStringLiteral(" · "), QStringLiteral(", "));
}

// Splits the translated link text around the job id, because the id is drawn in another font. A
// null character stands in for the id and marks the cut, so a translation may put the id anywhere.
// The Vietnamese text gives "· việc độc lập " before and nothing after.
std::pair<QString, QString> _linkPieces()
{
    const QString whole = QStringLiteral("· ") + doz::trf("việc độc lập {id}", {{"id", QString(QChar(0))}});
    const qsizetype at = whole.indexOf(QChar(0));
    // If the translation has no place for the id, the whole text goes before it with a space
    // between.
    if (at < 0)
        return {whole + QLatin1Char(' '), QString()};
    return {whole.left(at), whole.mid(at + 1)};
}

} // namespace plan_tile

namespace {

using namespace plan_tile;

constexpr int kIcon = 28;
constexpr int kPadX = 12;
constexpr int kGap = 10;
constexpr int kPieceGap = 6;
constexpr int kStepHeight = 26;
constexpr int kStepFadeMs = 220;

QFont sized(int px, bool bold = false, bool mono = false)
{
    QFont font = QApplication::font();
    if (mono)
        font.setFamily(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(px);
    font.setBold(bold);
    return font;
}

QColor withAlpha(QColor c, double a)
{
    c.setAlphaF(float(a));
    return c;
}

// The invisible tap target over the job link.
class PlanJobTarget : public QWidget {
public:
    PlanJobTarget(QWidget *parent, std::function<void()> tap) : QWidget(parent), _tap(std::move(tap))
    {
        setObjectName(QStringLiteral("plan-job-id"));
        setCursor(Qt::PointingHandCursor);
        setAccessibleDescription(doz::tr("xem model và token"));
    }

protected:
    // Accepting the press keeps it from passing on to the parent viewport, so a tap on the link
    // does not also count as a tap on the row.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        event->accept();
        // Dragging off the link before letting go cancels the tap.
        if (rect().contains(event->position().toPoint()) && _tap)
            _tap();
    }

private:
    std::function<void()> _tap;
};

} // namespace

PlanItemTile::PlanItemTile(PlanItemTileInputs inputs) : _in(std::move(inputs))
{
    // Seeds the shown step so that the first text appears at once instead of fading in from
    // nothing.
    if (_in.step)
        _shownStep = *_in.step;
}

PlanItemTile::~PlanItemTile()
{
    // The detail view is closed first, since it was opened for this tile. The two widgets are
    // children of the viewport, not of the tile, so they have to be deleted here or they would
    // stay behind in the list.
    if (_closeJob)
        _closeJob();
    delete _jobTarget;
    delete _actions;
}

QString PlanItemTile::key() const
{
    if (_in.item)
        return QStringLiteral("plan-item-") + QString::number(_in.item->id);
    return QStringLiteral("plan-unfiled-") + (_in.unfiled ? _in.unfiled->job.id : QString());
}

void PlanItemTile::setInputs(PlanItemTileInputs inputs)
{
    // Copied before the inputs are moved into _in below; the comparison with the old inputs has to
    // come before that move as well.
    const std::optional<QString> step = inputs.step;
    // A new step text alone is painted again, not laid out: the step box keeps its size.
    const bool sameLayout = inputs.item == _in.item && inputs.unfiled == _in.unfiled
                            && inputs.step.has_value() == _in.step.has_value() && inputs.current == _in.current
                            && inputs.hovered == _in.hovered && inputs.chip == _in.chip
                            && inputs.groupTitle == _in.groupTitle
                            && _fraction(inputs).has_value() == _fraction(_in).has_value();
    _in = std::move(inputs);
    if (step && *step != _shownStep) {
        _oldStep = _shownStep;
        _shownStep = *step;
        // The text shown until now becomes the one fading out, and its elided form moves along
        // with it so that it need not be measured again.
        _oldElided = std::exchange(_shownElided, {});
        if (reducedMotion() || _oldStep.isEmpty()) {
            _oldStep.clear();
        } else {
            // The fade's value comes from the engine clock; the timer only asks for frames.
            _fadeFromMs = Clock::current().nowMs();
            if (!_fadeFrames) {
                _fadeFrames = std::make_unique<QTimer>();
                _fadeFrames->setInterval(16);
                QObject::connect(_fadeFrames.get(), &QTimer::timeout, [this] {
                    // The last tick stops the timer but still asks for a repaint, so the row ends
                    // with the new text at full opacity.
                    if (stepFade() >= 1)
                        _fadeFrames->stop();
                    update();
                });
            }
            _fadeFrames->start();
        }
    } else if (!step) {
        // Without a step both texts are dropped, so a step that arrives later does not fade from
        // an old one.
        _shownStep.clear();
        _oldStep.clear();
    }
    if (!sameLayout)
        _still = QPixmap();
    QWidget *const hadActions = _actions;
    // With an unchanged layout the actions are still asked for again, and a different widget
    // forces a layout because its height may differ. In the other case layoutFor makes this call
    // itself.
    if (sameLayout)
        _syncActions();
    if (!sameLayout || _actions != hadActions)
        invalidate();
    update();
}

// Returns how far the new step text has faded in, where 1 means finished. After 55 ms of the 220
// the value is 0.25. The clamp holds it at 1 afterwards, although _oldStep is still set.
double PlanItemTile::stepFade() const
{
    if (_oldStep.isEmpty() || reducedMotion())
        return 1;
    return std::clamp(double(Clock::current().nowMs() - _fadeFromMs) / kStepFadeMs, 0.0, 1.0);
}

QString PlanItemTile::accessibleKey() const
{
    return QStringLiteral("plan-item-sem-")
           + (_in.item      ? QString::number(_in.item->id)
              : _in.unfiled ? _in.unfiled->job.id
                            : QString());
}

bool PlanItemTile::actionsShown() const
{
    // When an onHover handler is set, its owner decides which row is hovered and reports it
    // through the inputs; otherwise the tile uses its own flag.
    return _in.current || _focus || (_in.onHover ? _in.hovered : _hover);
}

// A counted step gets a bar and an uncounted one a dot. Reduced motion drops the dot but keeps the
// bar.
PlanItemTile::Mark PlanItemTile::mark() const
{
    if (!_in.step)
        return Mark::none;
    if (_fraction(_in))
        return Mark::bar;
    return reducedMotion() ? Mark::none : Mark::dot;
}

QString PlanItemTile::accessibleLabel() const
{
    return _spoken(_in, _in.now ? _in.now() : QDateTime::currentDateTime());
}

void PlanItemTile::activate()
{
    if (_in.onTap)
        _in.onTap();
}

void PlanItemTile::release(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && _in.onTap)
        _in.onTap();
}

void PlanItemTile::hoverChanged(bool inside)
{
    _hover = inside;
    // Hover is not part of the pixmap's key, so the cached picture has to be dropped by hand. The
    // layout is redone too, since the actions may appear or go and change the height.
    _still = QPixmap();
    if (_in.onHover)
        _in.onHover(inside);
    invalidate();
    update();
}

void PlanItemTile::focusChanged(bool focused)
{
    if (focused == _focus)
        return;
    _focus = focused;
    _still = QPixmap();
    relayoutSoon(); // the panel's actions show or go
}

void PlanItemTile::activeChanged()
{
    // The timer exists only while the tile is active, in a list, and showing a time that ages. A
    // tick invalidates the layout and not just the picture, because a longer time text can push
    // later pieces onto a new line.
    if (active() && _timeText.ticks && list())
        _minute = std::make_unique<EveryMinute>(list()->viewport(), [this] {
            invalidate();
            update();
        });
    else
        _minute.reset();
    if (!active())
        _still = QPixmap();
}

// The tile owns whatever widget the callback returns. Returning the same pointer keeps it, while
// another pointer or null deletes the old one, so the callback must not hand out a widget that
// something else owns.
void PlanItemTile::_syncActions()
{
    QWidget *made = _in.actions ? _in.actions(actionsShown()) : nullptr;
    if (made != _actions) {
        delete _actions;
        _actions = made;
    }
}

// Places the pieces from left to right and wraps when one does not fit. On entry y is the top of
// the first line, and on return it is the bottom of the last.
void PlanItemTile::_layoutPieces(int left, int width, int &y)
{
    const QFontMetrics small(sized(12));
    const QFontMetrics mono(sized(12, false, true));
    int x = left;
    int lineHeight = small.height() + 6;
    const auto place = [&](Piece::Kind kind, const QString &text, int w) {
        // In a width of 180, an 80 px chip leaves the next piece starting at 86; if that one is
        // 100 px wide it would end at 186, so it wraps. The first piece on a line never wraps,
        // however wide, which avoids an empty line.
        if (x > left && x + w > left + width) {
            x = left;
            y += lineHeight + 4;
        }
        _pieces.append({kind, text, QRect(x, y, w, lineHeight)});
        x += w + kPieceGap;
    };
    const TileState state = _state(_in);
    place(Piece::Kind::chip, statusLabel(state.status, state.failed),
          small.horizontalAdvance(statusLabel(state.status, state.failed)) + 16);
    if (!_timeText.text.isEmpty())
        place(Piece::Kind::time, _timeText.text, small.horizontalAdvance(_timeText.text));
    const QString note = _in.item ? _in.item->note : QString();
    // A long note is capped at the full text width and elided when painted.
    if (!note.isEmpty())
        place(Piece::Kind::note, note, std::min(small.horizontalAdvance(note) + 2, width));
    const PlanJob *job = _in.item ? (_in.item->job ? &*_in.item->job : nullptr) : &_in.unfiled->job;
    _linkBox = _linkId = {};
    if (job && !job->id.isEmpty()) {
        const auto [before, after] = _linkPieces();
        // The width is the sum of three parts in two fonts, and _paintStill draws them the same
        // way. A change of font or text there must be made here too, or the id's underline and the
        // tap target will shift.
        const int w = small.horizontalAdvance(before) + mono.horizontalAdvance(job->id)
                      + small.horizontalAdvance(after);
        place(Piece::Kind::link, job->id, w);
        _linkBox = _pieces.last().box;
        _linkId = QRect(_linkBox.x() + small.horizontalAdvance(before), _linkBox.y(), mono.horizontalAdvance(job->id),
                        _linkBox.height());
    }
    if (_in.chip && !_in.groupTitle.isEmpty())
        place(Piece::Kind::group, _in.groupTitle, small.horizontalAdvance(_in.groupTitle) + 16);
    y += lineHeight;
}

// Computes every box for the given width and returns the row's height. The order matters: the time
// text comes before activeChanged, which reads its ticking flag, and the actions are synced before
// their height is measured.
int PlanItemTile::layoutFor(int width)
{
    const QDateTime now = _in.now ? _in.now() : QDateTime::currentDateTime();
    _timeText = _time(_in, now);
    _still = QPixmap();
    if (active())
        activeChanged();
    _syncActions();
    _pieces.clear();
    const bool compact = _compact(_in);
    const bool centred = compact && !_in.step;
    const int pad = centred ? 8 : 10;
    const int left = kPadX + kIcon + kGap;
    // A row 360 wide leaves 360 - 50 - 12 = 298 for text. The floor of 40 keeps the boxes usable
    // in a very narrow list.
    const int textWidth = std::max(width - left - kPadX, 40);
    int y = pad;
    const QFontMetrics titleMetrics(sized(14, true));
    _title = QRect(left, y, textWidth, titleMetrics.height());
    y += titleMetrics.height() + 4;
    if (!compact)
        _layoutPieces(left, textWidth, y);
    _stepBox = _markBox = {};
    if (_in.step) {
        y += 4;
        _stepBox = QRect(left, y, textWidth, kStepHeight);
        y += kStepHeight;
        if (mark() != Mark::none) {
            if (reducedMotion()) {
                // With reduced motion the bar lies on the bottom three pixel rows of the step box
                // and adds no height: a box from 50 to 75 gets its bar at 73. Otherwise the bar
                // goes 8 px below the box and takes 11 px in all.
                _markBox = QRect(_stepBox.left(), _stepBox.bottom() - 2, _stepBox.width(), 3);
            } else {
                _markBox = QRect(left, y + 8, textWidth, 3);
                y += 11;
            }
        }
    }
    _actionsBox = {};
    if (_actions) {
        const int h = _actions->hasHeightForWidth() ? _actions->heightForWidth(textWidth)
                                                    : _actions->sizeHint().height();
        // Actions without height leave the box null, and placeWidgets then hides the widget.
        if (h > 0) {
            y += 6;
            _actionsBox = QRect(left, y, textWidth, h);
            y += h;
        }
    }
    // The row is at least as tall as the icon with its padding. In the centred form, a 17 px title
    // alone gives 36 + 8 = 44 and puts the icon at 8; with actions 30 px high the height is 73 and
    // the icon moves to 22.
    const int height = std::max(y, pad + kIcon) + pad;
    _icon = QRect(kPadX, centred ? (height - kIcon) / 2 : pad, kIcon, kIcon);
    return height;
}

void PlanItemTile::paint(QPainter &p, int width)
{
    // Live jobs give a new step many times a second: all but the step text and the progress mark
    // is painted once into a pixmap and drawn again from it until the look changes.
    const DozPalette &palette = DozPalette::current();
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    // The key covers size, pixel ratio and a few colours that reveal a theme change. Anything else
    // that alters the picture, such as inputs, hover or focus, must clear _still itself.
    const StillKey key{width, height(), dpr, rgba(palette.text).rgba(), panelHigh().rgba(), palette.isLight()};
    if (_still.isNull() || !(key == _stillKey)) {
        // The pixmap is sized in device pixels, so 360 x 80 at a ratio of 2 becomes 720 x 160 and
        // text stays sharp.
        _still = QPixmap(QSize(width, height()) * dpr);
        _still.setDevicePixelRatio(dpr);
        _still.fill(Qt::transparent);
        // This painter ends with the block, before the pixmap is drawn below. The still part must
        // also come before _paintLive, because it sets the _stepText rectangle used there.
        QPainter still(&_still);
        _paintStill(still, width);
        _stillKey = key;
    }
    p.drawPixmap(0, 0, _still);
    _paintLive(p);
}

void PlanItemTile::_paintStill(QPainter &p, int width)
{
    const DozPalette &palette = DozPalette::current();
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel offset centres the 1 px border on a pixel row, so it is not smeared over two.
    const QRectF box(0.5, 0.5, width - 1, height() - 1);
    if (_in.current || _hover || _focus) {
        p.setPen(_in.current ? QPen(withAlpha(teal(), 0.35), 1) : Qt::NoPen);
        p.setBrush(panelHigh());
        p.drawRoundedRect(box.adjusted(4, 2, -4, -2), 12, 12);
    }
    const TileState state = _state(_in);
    paintPlanStatusIcon(p, QRectF(_icon), state.status, state.failed);

    // Title line: the title, then the item's number in the mono family.
    const QString title = _in.item ? _in.item->title : _in.unfiled->title;
    const QFont titleFont = sized(14, true);
    const QFont mono = sized(12, false, true);
    const QString number = _in.item ? QLatin1Char('#') + QString::number(_in.item->id) : QString();
    const int numberWidth = number.isEmpty() ? 0 : QFontMetrics(mono).horizontalAdvance(number) + 6;
    QColor titleColour = rgba(palette.text);
    if (_in.item && state.status == PlanStatus::cancelled)
        titleColour = stCancelText();
    else if (_in.item && (state.status == PlanStatus::done || state.status == PlanStatus::deployed))
        titleColour = muted();
    QFont strike = titleFont;
    strike.setStrikeOut(_in.item && state.status == PlanStatus::cancelled);
    p.setFont(strike);
    p.setPen(titleColour);
    // Room for the number is taken off before eliding: with 298 px and a number needing 26
    // including its gap, the title gets 272. The number then follows the visible title directly
    // instead of sitting at the right edge.
    const QString elided = QFontMetrics(strike).elidedText(title, Qt::ElideRight, _title.width() - numberWidth);
    p.drawText(_title, Qt::AlignLeft | Qt::AlignVCenter, elided);
    if (!number.isEmpty()) {
        p.setFont(mono);
        p.setPen(muted());
        p.drawText(_title.adjusted(QFontMetrics(strike).horizontalAdvance(elided) + 6, 0, 0, 0),
                   Qt::AlignLeft | Qt::AlignVCenter, number);
    }

    const QFont small = sized(12);
    for (const Piece &piece : _pieces) {
        p.setFont(small);
        switch (piece.kind) {
        case Piece::Kind::chip: {
            const QColor c = statusColor(state.status, state.failed);
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(c, 0.14));
            p.drawRoundedRect(QRectF(piece.box), piece.box.height() / 2.0, piece.box.height() / 2.0);
            p.setFont(sized(11, true));
            p.setPen(state.status == PlanStatus::cancelled && !state.failed ? stCancelText() : c);
            p.drawText(piece.box, Qt::AlignCenter, piece.text);
            break;
        }
        case Piece::Kind::time:
            p.setPen(muted());
            p.drawText(piece.box, Qt::AlignLeft | Qt::AlignVCenter, piece.text);
            break;
        case Piece::Kind::note: {
            const bool pending = _in.item && state.status == PlanStatus::pending;
            p.setPen(pending ? (palette.isLight() ? rgba(palette.amberText) : QColor(0xFC, 0xD3, 0x4D)) : muted());
            p.drawText(piece.box, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetrics(small).elidedText(piece.text, Qt::ElideRight, piece.box.width()));
            break;
        }
        case Piece::Kind::link: {
            const auto [before, after] = _linkPieces();
            p.setPen(muted());
            p.drawText(piece.box, Qt::AlignLeft | Qt::AlignVCenter, before);
            p.setFont(mono);
            p.drawText(_linkId, Qt::AlignLeft | Qt::AlignVCenter, piece.text);
            QPen dotted(withAlpha(muted(), 0.5), 1, Qt::DotLine);
            p.setPen(dotted);
            const int base = _linkId.center().y() + QFontMetrics(mono).ascent() / 2 + 2;
            p.drawLine(_linkId.left(), base, _linkId.right(), base);
            p.setFont(small);
            p.setPen(muted());
            // The rest of the text starts one pixel after the id's last column, since right() is
            // the last pixel inside the rectangle.
            p.drawText(piece.box.adjusted(_linkId.right() - piece.box.left() + 1, 0, 0, 0),
                       Qt::AlignLeft | Qt::AlignVCenter, after);
            break;
        }
        case Piece::Kind::group:
            p.setPen(QPen(line(), 1));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(piece.box).adjusted(0.5, 0.5, -0.5, -0.5), piece.box.height() / 2.0,
                              piece.box.height() / 2.0);
            p.setPen(muted());
            p.drawText(piece.box, Qt::AlignCenter, piece.text);
            break;
        }
    }

    if (!_stepBox.isNull()) {
        p.setPen(QPen(line(), 1));
        p.setBrush(withAlpha(panelHigh(), 0.6));
        p.drawRoundedRect(QRectF(_stepBox).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        p.setFont(small);
        p.setPen(muted());
        const QString word = doz::tr("Bước");
        const QRect inner = _stepBox.adjusted(10, 0, -10, 0);
        p.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter, word);
        _stepText = inner.adjusted(QFontMetrics(small).horizontalAdvance(word) + 8, 0, 0, 0);
    }
}

void PlanItemTile::_paintLive(QPainter &p)
{
    if (!_stepBox.isNull()) {
        const QFont small = sized(12);
        const QRect &text = _stepText;
        p.setFont(small);
        p.setPen(rgba(DozPalette::current().text));
        // Keeps the elided text until the step or the width changes, so the frames of a fade do
        // not measure the same text again.
        const auto elided = [&](Elided &kept, const QString &step) -> const QString & {
            if (kept.width != text.width() || kept.text != step)
                kept = {step, text.width(), QFontMetrics(small).elidedText(step, Qt::ElideRight, text.width())};
            return kept.shown;
        };
        const double fade = stepFade();
        // Both texts are drawn on top of each other with opposite opacity: at 0.25 the old one is
        // at 0.75. The opacity goes back to 1 afterwards so that the mark below is not faded too.
        if (fade < 1) {
            p.setOpacity(1 - fade);
            p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, elided(_oldElided, _oldStep));
            p.setOpacity(fade);
        }
        p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, elided(_shownElided, _shownStep));
        p.setOpacity(1);
    }
    if (!_markBox.isNull()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(teal(), 0.18));
        p.drawRoundedRect(QRectF(_markBox), 1.5, 1.5);
        p.setBrush(teal());
        if (const std::optional<double> f = _fraction(_in))
            p.drawRoundedRect(QRectF(_markBox.x(), _markBox.y(), _markBox.width() * *f, _markBox.height()), 1.5, 1.5);
        else
            p.drawEllipse(QRectF(_markBox.x(), _markBox.y(), 3, 3));
    }
}

// Gives the right edge of the link, halfway down, in screen coordinates. It needs a layout with a
// link and a call to placeWidgets that has set _placedAt; until then there is no anchor.
std::optional<QPoint> PlanItemTile::linkAnchor() const
{
    if (_linkBox.isNull() || !list() || _placedAt.isNull())
        return std::nullopt;
    const QPoint local(_placedAt.left() + _linkBox.right(), _placedAt.top() + _linkBox.center().y());
    return list()->viewport()->mapToGlobal(local);
}

void PlanItemTile::placeWidgets(QWidget *viewport, const QRect &rect, bool onScreen)
{
    _placedAt = rect;
    const bool link = !_linkBox.isNull();
    // Created when a link first appears and then reused; if the link goes, the target is only
    // hidden.
    if (link && !_jobTarget)
        _jobTarget = new PlanJobTarget(viewport, [this] { _openJob(); });
    if (_jobTarget) {
        const PlanJob *job = _in.item ? (_in.item->job ? &*_in.item->job : nullptr) : &_in.unfiled->job;
        _jobTarget->setAccessibleName(job ? doz::trf("việc độc lập {id}", {{"id", job->id}}) : QString());
        // The tap area is at least 32 px high, centred on the link, so it can reach beyond the
        // thinner line of text.
        const int h = std::max(32, _linkBox.height());
        _jobTarget->setGeometry(rect.left() + _linkBox.left(), rect.top() + _linkBox.center().y() - h / 2,
                                _linkBox.width(), h);
        _jobTarget->setVisible(link && onScreen);
        if (link && onScreen)
            _jobTarget->raise();
    }
    if (_actions) {
        // Reparenting hides a widget in Qt, so it is done only when the parent differs, and the
        // visibility is set after it.
        if (_actions->parentWidget() != viewport)
            _actions->setParent(viewport);
        _actions->setGeometry(_actionsBox.translated(rect.topLeft()));
        _actions->setVisible(onScreen && !_actionsBox.isNull());
    }
}

// Opens the detail view for the row's job, closing one that this tile opened before. The returned
// callback is kept, so that the next call or the destructor can close the view.
void PlanItemTile::_openJob()
{
    if (_closeJob)
        _closeJob();
    _closeJob = nullptr;
    const PlanJob *found = _in.item ? (_in.item->job ? &*_in.item->job : nullptr) : &_in.unfiled->job;
    if (!found || !list())
        return;
    const PlanJob job = *found;
    JobDetailInputs in;
    in.anchor = linkAnchor();
    in.id = job.id;
    in.kind = job.kind;
    in.model = job.model;
    in.fam = job.fam;
    in.tok = job.tokens;
    in.title = _in.item ? _in.item->title : _in.unfiled->title;
    in.now = _in.now;
    if (job.startedAt)
        in.startedAt = qint64(std::llround(*job.startedAt));
    if (job.endedAt)
        in.endedAt = qint64(std::llround(*job.endedAt));
    in.finalSnapshot = !job.running();
    // Only a running job passes an eta and a live lookup; any other is shown as a final snapshot.
    if (job.running()) {
        in.eta = job.eta;
        in.appState = _in.appState;
        // The lambda holds its own copies of the lookup and the id rather than the tile, so it
        // does not depend on the tile's later inputs.
        if (_in.liveJob)
            in.live = [lookup = _in.liveJob, id = job.id] { return lookup(id); };
    }
    _closeJob = showJobDetail(list()->viewport(), std::move(in));
}

} // namespace doz
