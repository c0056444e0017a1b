/*
 * Paints the summary row of a chat's plan and turns a tap on it into the tapped signal. PlanRow
 * keeps the last inputs, and setInputs and the minute clock both go through _build, which has
 * plan_row::_texts turn the plan and the current time into finished strings before making the
 * widgets from them. The shell and the count ring outlive a rebuild; the other widgets are deleted
 * and made again, so no pointer to them may be kept across one. The small painted widgets are
 * handed their data when built and read the palette as they paint.
 */
#include "plans/ui/plan_row.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "messages/ui/work_time.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "plans/ui/plan_status.h"
#include "widgets/colors.h"
#include "widgets/display_settings.h"
#include "widgets/copy_chip.h"
#include "widgets/page_kit.h"
#include "widgets/palette_follower.h"

#include <QApplication>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace doz {

namespace plan_row {

// Rounds to whole seconds first, then cuts down to the larger unit: 59.6 becomes 60 and reads as 1
// minute, 3599 reads as 59 minutes, and 3660 as 1 hour 1 minute. A negative span, as from clocks
// that disagree, reads as 0 seconds.
QString _spoken(double seconds)
{
    const qint64 s = std::llround(seconds);
    if (s < 60)
        return doz::trf("{n} giây", {{"n", std::max<qint64>(s, 0)}});
    if (s < 3600)
        return doz::trf("{n} phút", {{"n", s / 60}});
    const qint64 h = s / 3600, m = (s % 3600) / 60;
    return m == 0 ? doz::trf("{n} giờ", {{"n", h}}) : doz::trf("{h} giờ {m} phút", {{"h", h}, {"m", m}});
}

// Fits the pieces of the current line into the available width, taking the excess away in a fixed
// order: the tail pieces from the last one back, then the label down to a floor, then the title.
// With natural widths 200, 200, 60 and 250 available, the excess is 210: the tail gives its 60,
// the label 100, the title the last 50, which leaves 100, 150, 0. An empty list returns empty.
QList<int> _squeeze(const QList<double> &natural, double available)
{
    QList<double> w = natural;
    double excess = -available;
    for (double v : natural)
        excess += v;
    // Stops at index 2 because 0 is the label and 1 the title; these give way only after the tails
    // are used up.
    for (qsizetype i = w.size() - 1; i >= 2 && excess > 0; --i) {
        const double give = std::min(w[i], excess);
        w[i] -= give;
        excess -= give;
    }
    if (!w.isEmpty() && excess > 0) {
        // The label keeps 40% of the line, or its natural width if that is less, so a long group
        // name cannot crowd out the title and a short one is not cut at all.
        const double keep = std::min(natural[0], 0.4 * available);
        const double give = std::min(std::max(w[0] - keep, 0.0), excess);
        w[0] -= give;
        excess -= give;
    }
    if (w.size() > 1 && excess > 0) {
        const double give = std::min(w[1], excess);
        w[1] -= give;
        excess -= give;
    }
    QList<int> out;
    // An untouched piece is rounded up, since rounding 80.3 down to 80 would make the elision cut
    // text that fits. A shortened piece is rounded down so it does not take more than its share.
    for (qsizetype i = 0; i < w.size(); ++i)
        out << (w[i] < natural[i] ? int(std::floor(w[i])) : int(std::ceil(w[i])));
    return out;
}

// Works out everything the row says for one moment in time, without touching a widget. The caller
// passes now, so the counts and the current entry are judged against the same instant.
RowTexts _texts(const PlanRowInputs &in, const QDateTime &now)
{
    RowTexts t;
    const PlanSummary s = planSummary(in.plan, now);
    t.active = s.active;
    // Share of the open work that is running: 2 active and 6 waiting give 0.25. Failed work is not
    // in the sum, and with nothing open the share is 0 instead of a division by zero.
    t.fraction = s.active + s.waiting > 0 ? double(s.active) / double(s.active + s.waiting) : 0;
    QStringList counts;
    if (s.active > 0)
        counts << doz::trf("{n} đang làm", {{"n", s.active}});
    // A zero waiting count is still written when nothing is active or failed, so the header does
    // not stand without a count. With failures alone the list stays empty and failedText carries
    // the number.
    if (s.waiting > 0 || (s.active == 0 && s.failed == 0))
        counts << doz::trf("{n} chờ", {{"n", s.waiting}});
    t.header = doz::tr("Kế hoạch").toUpper();
    if (!counts.isEmpty())
        t.header += QStringLiteral(" · ") + counts.join(QStringLiteral(" · "));
    // Kept apart from the header because _build paints it in another colour; the spoken text joins
    // it back in.
    if (s.failed > 0)
        t.failedText = doz::trf("{n} lỗi", {{"n", s.failed}});
    QStringList spokenCounts = counts;
    if (s.failed > 0)
        spokenCounts << t.failedText;
    t.spoken = doz::trf("Kế hoạch: {p}", {{"p", spokenCounts.join(QStringLiteral(", "))}}) + QLatin1Char('.');
    const std::optional<PlanCurrent> current = planRowCurrent(in.plan, now);
    if (current) {
        t.hasCurrent = true;
        t.isNext = current->isNext;
        // Stays null for an item without a job, so each later use tests it. When there is no item,
        // unfiled is dereferenced unchecked: planRowCurrent has to fill one of the two.
        const PlanJob *job = nullptr;
        if (current->item) {
            t.failed = current->item->failed();
            t.title = current->item->title;
            job = current->item->job ? &*current->item->job : nullptr;
        } else {
            t.failed = current->unfiled->job.ended();
            t.title = current->unfiled->title;
            job = &current->unfiled->job;
        }
        // A start time is given for running work only, as it is what makes _build show the clock.
        // The job's own start wins over the item's.
        if (!t.isNext && !t.failed) {
            if (job && job->startedAt)
                t.since = job->startedAt;
            else if (current->item)
                t.since = current->item->startedAt;
        }
        t.label = (t.isNext ? doz::tr("Tiếp theo") + QStringLiteral(": ") + current->groupTitle : current->groupTitle)
                  + QStringLiteral(" · ");
        // The tail says as much as the job record allows: no exit code gives "đã dừng", a code
        // without both times gives the code alone, and code 1 with times 125 seconds apart gives
        // "thoát mã 1 sau 2 phút".
        if (t.failed) {
            if (!job || !job->exitCode)
                t.tail = QLatin1Char(' ') + doz::tr("· đã dừng");
            else if (!job->startedAt || !job->endedAt)
                t.tail = QLatin1Char(' ') + doz::trf("· thoát mã {n}", {{"n", *job->exitCode}});
            else
                t.tail = QLatin1Char(' ')
                         + doz::trf("· thoát mã {n} sau {d}",
                                    {{"n", *job->exitCode}, {"d", _spoken(*job->endedAt - *job->startedAt)}});
        } else if (in.wide && !in.liveStatus.isEmpty()) {
            // Left out of the spoken text, as is the running time, so a new status does not set
            // off a screen reader announcement.
            t.tail = QStringLiteral(" · ") + in.liveStatus;
        }
        // Next is tested before failed, so an entry marked as next is never spoken as an error.
        const QString word = t.isNext ? doz::tr("Tiếp theo") : t.failed ? doz::tr("Lỗi") : doz::tr("Đang làm");
        t.spoken += QLatin1Char(' ') + word + QStringLiteral(": ") + current->groupTitle + QStringLiteral(", ")
                    + t.title + QLatin1Char('.');
    }
    t.spoken += QLatin1Char(' ') + doz::tr("Bấm để mở bảng kế hoạch.");
    return t;
}

// The singular wording follows the done count alone; the cancelled count does not affect the
// choice.
QString _doneCounts(const PlanSummary &s)
{
    const TrValues values{{"d", s.done24h}, {"c", s.cancelled24h}};
    return s.done24h == 1 ? doz::trf("{d} việc xong · {c} huỷ trong 24 giờ|one", values)
                          : doz::trf("{d} việc xong · {c} huỷ trong 24 giờ", values);
}

} // namespace plan_row

namespace {

// Takes a size at normal scale and rounds after scaling: 14 at a text scale of 1.25 is 17.5 and
// becomes 18 pixels.
QFont rowFont(double px, bool bold = false)
{
    QFont font = QApplication::font();
    font.setPixelSize(int(std::round(px * textScale())));
    font.setBold(bold);
    return font;
}

// Replaces the colour's alpha rather than multiplying it, so any transparency it already had is
// lost.
QColor faded(QColor c, double a)
{
    c.setAlphaF(float(a));
    return c;
}

// The current line: the label, the title and the tail fitted into the line's width.
class PlanCurrentLine : public QWidget {
public:
    // Pieces must come as label, title, then tails, the order _squeeze relies on.
    PlanCurrentLine(QList<std::pair<QString, PaletteRole>> pieces, QWidget *parent)
        : QWidget(parent), _pieces(std::move(pieces))
    {
        setObjectName(QStringLiteral("plan-current"));
        setMinimumWidth(0);
        // Ignoring the text's width lets the layout make the line as narrow as needed, so a long
        // title is elided in painting and does not widen the row.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setFixedHeight(QFontMetricsF(rowFont(14)).height() + 2);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // Must match the font the constructor took the height from, or the text would be clipped.
        const QFont font = rowFont(14);
        p.setFont(font);
        const QFontMetricsF m(font);
        QList<double> natural;
        for (const auto &piece : _pieces)
            natural << m.horizontalAdvance(piece.first);
        const QList<int> widths = plan_row::_squeeze(natural, width());
        double x = 0;
        for (qsizetype i = 0; i < _pieces.size(); ++i) {
            // A piece squeezed to nothing is skipped and takes no room.
            if (widths[i] <= 0)
                continue;
            // The role is a pointer to a palette member, looked up at each paint, so a repaint is
            // enough to pick up a new palette.
            p.setPen(rgba(DozPalette::current().*_pieces[i].second));
            p.drawText(QRectF(x, 0, widths[i], height()), Qt::AlignLeft | Qt::AlignVCenter,
                       m.elidedText(_pieces[i].first, Qt::ElideRight, widths[i]));
            x += widths[i];
        }
    }

private:
    QList<std::pair<QString, PaletteRole>> _pieces;
};

// The row's ground: clear, or, once everything open is done, a wash of the done colour fading out
// to the right.
class PlanShell : public QWidget {
public:
    using QWidget::QWidget;
    void setDone(bool done)
    {
        _done = done;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!_done)
            return;
        QLinearGradient wash(0, 0, width(), 0);
        wash.setColorAt(0, faded(stDone(), 0.12));
        wash.setColorAt(1, faded(stDone(), 0));
        QPainter(this).fillRect(rect(), wash);
    }

private:
    bool _done = false;
};

// A still dot, put before the current line where a failed entry has its badge.
class PlanPulse : public QWidget {
public:
    explicit PlanPulse(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("plan-pulse"));
        setFixedSize(8, 8);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(teal());
        p.drawEllipse(QRectF(0, 0, 8, 8));
    }
};

// A bar of fixed size, split among the segments by weight.
class PlanStrip : public QWidget {
public:
    PlanStrip(QList<PlanBarSegment> segments, QWidget *parent) : QWidget(parent), _segments(std::move(segments))
    {
        setObjectName(QStringLiteral("plan-strip"));
        setFixedSize(96, 4);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        int total = 0;
        for (const PlanBarSegment &s : _segments)
            total += s.weight;
        // Beyond 20 segments the gaps shrink to 1 pixel; 21 segments with 3-pixel gaps would leave
        // 36 of the 96 pixels for colour instead of 76.
        const int gap = _segments.size() > 20 ? 1 : 3;
        // The gaps come off before the split: four segments leave 87 pixels, so weights 1, 1, 1, 3
        // get 14.5, 14.5, 14.5 and 43.5. The maximum keeps an empty list from counting as minus
        // one gap.
        const double room = width() - gap * std::max<qsizetype>(_segments.size() - 1, 0);
        double x = 0;
        for (const PlanBarSegment &s : _segments) {
            const double w = total > 0 ? room * s.weight / total : 0;
            QColor c = statusColor(s.status);
            if (s.status == PlanStatus::pending)
                c.setAlphaF(0.35f);
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawRoundedRect(QRectF(x, 0, w, height()), 2, 2);
            x += w + gap;
        }
    }

private:
    QList<PlanBarSegment> _segments;
};

} // namespace

CountRing::CountRing(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("plan-ring"));
    setFixedSize(32, 32);
    _frames = new QTimer(this);
    _frames->setInterval(16);
    connect(_frames, &QTimer::timeout, this, [this] {
        update();
        // Exact comparison of doubles works here because shownFraction returns _to itself once the
        // move is over, so the timer does stop.
        if (shownFraction() == _to)
            _frames->stop();
    });
}

// The count changes at once while the arc moves to its new share. The first value and reduced
// motion skip the move.
void CountRing::set(int count, double fraction)
{
    _count = count;
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (_first || reducedMotion()) {
        _from = _to = fraction;
        _first = false;
    } else if (fraction != _to) {
        // Has to be read before _to changes: a change in mid-move then goes on from the arc as
        // drawn instead of jumping.
        _from = shownFraction();
        _to = fraction;
        _startMs = Clock::current().nowMs();
        _frames->start();
    }
    update();
}

// Derived from the clock and not from counted frames, so late frames do not slow the move. Going
// from 0.2 to 0.6, half the time gives an eased 0.875 and so a share of 0.55.
double CountRing::shownFraction() const
{
    const qint64 elapsed = Clock::current().nowMs() - _startMs;
    if (_from == _to || elapsed >= kMoveMs)
        return _to;
    const double eased = QEasingCurve(QEasingCurve::OutCubic).valueForProgress(double(elapsed) / double(kMoveMs));
    return _from + (_to - _from) * eased;
}

void CountRing::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset leaves room for half of the 3.5-pixel pen, which would otherwise be clipped at the
    // widget's edge.
    const QRectF circle(3, 3, 26, 26);
    p.setPen(QPen(line(), 3.5, Qt::SolidLine, Qt::RoundCap));
    p.drawEllipse(circle);
    const double f = shownFraction();
    if (f > 0) {
        p.setPen(QPen(teal(), 3.5, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. Starting at
        // 90 degrees with a negative span makes the arc grow clockwise from the top; 0.25 gives
        // -1440.
        p.drawArc(circle, 90 * 16, -int(std::round(f * 360 * 16)));
    }
    QFont font = rowFont(13, true);
    const QString text = QString::number(_count);
    // Shrinks a long number until it fits the 24 pixels inside the ring, with 6 pixels as the
    // floor that ends the loop.
    while (QFontMetricsF(font).horizontalAdvance(text) > width() - 8 && font.pixelSize() > 6)
        font.setPixelSize(font.pixelSize() - 1);
    p.setFont(font);
    p.setPen(rgba(DozPalette::current().text));
    p.drawText(rect(), Qt::AlignCenter, text);
}

PlanRow::PlanRow(PlanRowInputs inputs, QWidget *parent) : QWidget(parent), _in(std::move(inputs))
{
    setObjectName(QStringLiteral("plan-row"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _build();
    // Time alone changes the running clock and the 24-hour counts, so the row is built again
    // without new inputs.
    new EveryMinute(this, [this] { _build(); });
}

void PlanRow::setInputs(PlanRowInputs inputs)
{
    _in = std::move(inputs);
    _build();
}

// Makes the shell act as a button: a left release inside it taps, and dragging out before letting
// go cancels.
bool PlanRow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _shell && event->type() == QEvent::MouseButtonRelease) {
        auto *release = static_cast<QMouseEvent *>(event);
        if (release->button() == Qt::LeftButton && _shell->rect().contains(release->position().toPoint()))
            emit tapped();
        return true;
    }
    // The press is taken here because a plain widget ignores it, and it would travel on to the
    // row's parents.
    if (watched == _shell && event->type() == QEvent::MouseButtonPress)
        return true;
    return QWidget::eventFilter(watched, event);
}

// Speaks a label only when it differs from the one before. The first is set silently, so opening a
// chat is not announced, and a minute rebuild with the same text stays quiet.
void PlanRow::_announce(const QString &label)
{
    if (label == _spokenLabel)
        return;
    const bool changed = !_spokenLabel.isEmpty();
    _spokenLabel = label;
    _shell->setAccessibleName(label);
    if (changed)
        Announcer::current().announce(this, label, layoutDirection());
}

// Needs the row's QHBoxLayout in place, as the casts below assume it; the constructor sets it
// first.
void PlanRow::_build()
{
    const QDateTime now = _in.now ? _in.now() : QDateTime::currentDateTime();
    _texts = plan_row::_texts(_in, now);
    // The shell and the ring stay, so the label's change is one announcement and the arc moves.
    if (!_shell) {
        _shell = new PlanShell(this);
        _shell->setObjectName(QStringLiteral("pinbar-plan"));
        _shell->setCursor(Qt::PointingHandCursor);
        _shell->setMinimumHeight(54);
        _shell->installEventFilter(this);
        _shell->setAccessibleDescription(QString());
        static_cast<QHBoxLayout *>(layout())->addWidget(_shell, 1);
    }
    // A widget takes a new layout only once the old one is gone. Deleting a layout leaves its
    // widgets alive, so the loop removes them, looking at direct children only: deleting one also
    // deletes its descendants, which a recursive list would still point to.
    delete _shell->layout();
    for (QWidget *child : _shell->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (child != _ring)
            delete child;
    delete findChild<QToolButton *>(QStringLiteral("pinbar-plan-open"));
    auto *row = new QHBoxLayout(_shell);
    row->setContentsMargins(12, 6, 4, 6);
    row->setSpacing(10);
    static_cast<PlanShell *>(_shell)->setDone(_in.done);
    // The ring is hidden, not deleted, so when open work returns its arc moves on from the last
    // share.
    if (_in.done) {
        if (_ring)
            _ring->hide();
        const PlanSummary s = planSummary(_in.plan, now);
        const QString counts = plan_row::_doneCounts(s);
        auto *done = new QWidget(_shell);
        done->setObjectName(QStringLiteral("plan-done"));
        auto *doneRow = new QHBoxLayout(done);
        doneRow->setContentsMargins(0, 0, 0, 0);
        auto *check = new PillLabel(
            QStringLiteral("✓"), &stDone, [] { return faded(stDone(), 0.14); }, nullptr, 16, {}, done);
        check->setFixedSize(32, 32);
        check->setAlignment(Qt::AlignCenter);
        check->setFont(typeFont(check->font(), {0, QFont::Bold}));
        doneRow->addWidget(check);
        auto *column = new QVBoxLayout;
        column->setSpacing(2);
        auto *title = pageLabel(doz::tr("Đã xong hết việc đang mở").toUpper(), {.type = TypeScale::tag, .ink = &stDone},
                                done);
        title->setObjectName(QStringLiteral("plan-done-title"));
        column->addWidget(title);
        auto *line = new QLabel(done);
        line->setObjectName(QStringLiteral("plan-done-text"));
        line->setTextFormat(Qt::RichText);
        // The colours sit in the text, so the text is made again in each palette.
        followPalette(line, [line, counts] {
            line->setText(QStringLiteral("<span style='color:%1'>%2</span><span style='color:%3'> · %4</span>")
                              .arg(rgba(DozPalette::current().text).name(), counts.toHtmlEscaped(), muted().name(),
                                   doz::tr("mở bảng để xem “Đã xong”").toHtmlEscaped()));
        });
        // Keeps a long sentence from forcing the row wider than its place.
        line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        column->addWidget(line);
        doneRow->addLayout(column, 1);
        row->addWidget(done, 1);
        for (QWidget *w : done->findChildren<QWidget *>())
            w->setAttribute(Qt::WA_TransparentForMouseEvents);
        _announce(doz::trf("Đã xong hết việc đang mở: {c}. Bấm để mở bảng kế hoạch.", {{"c", counts}}));
        return;
    }
    if (!_ring)
        _ring = new CountRing(_shell);
    _ring->setAttribute(Qt::WA_TransparentForMouseEvents);
    _ring->show();
    _ring->set(_texts.active, _texts.fraction);
    row->addWidget(_ring);
    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    auto *header = new QLabel(_shell);
    header->setObjectName(QStringLiteral("plan-header"));
    header->setTextFormat(Qt::RichText);
    // The word and its counts come from one reading of the texts, so they share one language. The
    // colours sit in the text, so the text is made again in each palette.
    followPalette(header, [header, full = _texts.header, failed = _texts.failedText] {
        // The first separator splits the bold word from its counts: "KẾ HOẠCH · 2 đang làm" gives
        // "KẾ HOẠCH" in teal and " · 2 đang làm" muted. Both are escaped, as the label reads them
        // as rich text.
        const QString head = full.section(QStringLiteral(" · "), 0, 0);
        QString html = QStringLiteral("<b style='color:%1'>%2</b>").arg(tealText().name(), head.toHtmlEscaped());
        if (full.size() > head.size())
            html += QStringLiteral("<span style='color:%1'>%2</span>")
                        .arg(muted().name(), full.mid(head.size()).toHtmlEscaped());
        if (!failed.isEmpty())
            html += QStringLiteral("<span style='color:%1'> · %2</span>")
                        .arg(rgba(DozPalette::current().roseText).name(), failed.toHtmlEscaped());
        header->setText(html);
    });
    header->setFont(typeFont(header->font(), {11}));
    header->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(header);
    if (_texts.hasCurrent) {
        auto *current = new QHBoxLayout;
        current->setSpacing(6);
        if (_texts.failed) {
            auto *badge = new PillLabel(
                doz::tr("Lỗi"), &rose, [] { return faded(rose(), 0.14); }, nullptr, 6, {5, 0, 5, 0}, _shell);
            badge->setObjectName(QStringLiteral("plan-failed"));
            badge->setFont(typeFont(badge->font(), TypeScale::tag));
            current->addWidget(badge);
        } else {
            current->addWidget(new PlanPulse(_shell));
        }
        QList<std::pair<QString, PaletteRole>> pieces{{_texts.label, &DozPalette::muted},
                                                      {_texts.title, &DozPalette::text}};
        if (!_texts.tail.isEmpty())
            pieces.append({_texts.tail, &DozPalette::muted});
        current->addWidget(new PlanCurrentLine(pieces, _shell), 1);
        // A label of its own, outside the squeezed line, so the running time is not elided with
        // the title. The start is in seconds and is turned into milliseconds for the subtraction.
        if (_texts.since) {
            auto *clock = pageLabel(
                minuteDuration(now.toMSecsSinceEpoch() - qint64(std::llround(*_texts.since * 1000))),
                {.type = TypeScale::detail, .role = &DozPalette::muted}, _shell);
            clock->setObjectName(QStringLiteral("plan-clock"));
            current->addWidget(clock);
        }
        column->addLayout(current);
    }
    row->addLayout(column, 1);
    if (_in.wide)
        row->addWidget(new PlanStrip(planBarSegments(_in.plan), _shell));
    // Lets clicks on the labels fall through to the shell, where the event filter sees them. The
    // open button belongs to the row and not the shell, so it still takes its own clicks.
    for (QWidget *w : _shell->findChildren<QWidget *>())
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *open = new QToolButton(this);
    open->setObjectName(QStringLiteral("pinbar-plan-open"));
    open->setText(QStringLiteral("⌄"));
    open->setToolTip(doz::tr("Mở bảng kế hoạch"));
    open->setAutoRaise(true);
    open->setCursor(Qt::PointingHandCursor);
    open->setFixedSize(40, 40);
    open->setFont(typeFont(open->font(), {16}));
    followInk(open, &muted);
    connect(open, &QToolButton::clicked, this, &PlanRow::tapped);
    static_cast<QHBoxLayout *>(layout())->addWidget(open);
    _announce(_texts.spoken);
}

} // namespace doz
