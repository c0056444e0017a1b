/*
 * Shows one job over the window and keeps it current until it is closed. showWorkJob packs a live
 * job and a lookup for its newer states into JobDetailInputs, and showJobDetail makes a JobOverlay
 * from them. Each change is merged into the overlay's last snapshot, _rebuild makes the whole
 * content anew through buildContent and the job_detail helpers, and _place sets the card as
 * popover or sheet. The overlay does not close itself: it emits closeAsked, and closeJobDetail
 * does the work once, guarded by the state shared with the route and the caller.
 */
#include "plans/ui/job_detail.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "messages/ui/typing.h"
#include "messages/ui/work_time.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "plans/token_format.h"
#include "plans/ui/job_eta_block.h"
#include "state/plans_state.h"
#include "state/state.h"
#include "state/typing_state.h"
#include "widgets/colors.h"
#include "widgets/display_settings.h"
#include "widgets/back_claim.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/page_kit.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>

namespace doz {

namespace job_detail {

// A known job kind wins over the family, and whatever neither names counts as a command: an empty
// kind with fam "gpt" gives "codex", kind "shell" with an unknown fam gives "command".
QString _kind(const QString &jobKind, const QString &fam)
{
    if (jobKind == QLatin1String("claude") || jobKind == QLatin1String("codex") || jobKind == QLatin1String("command"))
        return jobKind;
    if (fam == QLatin1String("claude"))
        return QStringLiteral("claude");
    if (fam == QLatin1String("gpt"))
        return QStringLiteral("codex");
    return QStringLiteral("command");
}

QString _kindLabel(const QString &kind)
{
    if (kind == QLatin1String("claude"))
        return QStringLiteral("Claude");
    if (kind == QLatin1String("codex"))
        return QStringLiteral("Codex");
    return doz::tr("việc lệnh");
}

QString _timing(const std::optional<qint64> &startedAt, const std::optional<qint64> &endedAt, qint64 nowSec)
{
    std::optional<qint64> d;
    // All times here are in seconds, while the duration formatters take milliseconds. A start
    // later than the end or than now counts as 0, so no negative duration is shown.
    if (startedAt)
        d = std::max<qint64>(endedAt.value_or(nowSec) - *startedAt, 0);
    if (!endedAt)
        return d ? doz::trf("chạy {t}", {{"t", minuteDuration(*d * 1000)}}) : QString();
    // An end without a start still gives the finish time in local time, only without the duration
    // part.
    const QString t = QDateTime::fromSecsSinceEpoch(*endedAt).toLocalTime().toString(QStringLiteral("HH:mm"));
    const QString duration = d ? doz::trf(" sau {t}", {{"t", workedFor(*d * 1000)}}) : QString();
    return doz::trf("xong {t}{duration}", {{"t", t}, {"duration", duration}});
}

Freshness _freshness(const std::optional<JobTokens> &tok, const std::optional<qint64> &endedAt, bool finalSnapshot,
                     qint64 nowSec)
{
    // Once the job is over its counts no longer age, so this test comes before the one on their
    // time.
    if (endedAt || finalSnapshot)
        return {doz::tr("số chốt lúc xong"), false};
    if (!tok || !tok->countedAt)
        return {};
    // 59 s still reads as just updated and takes the accent; 60 s gives 1 minute and 150 s gives
    // 2, as the division drops the rest. A count time ahead of now is taken as age 0.
    const qint64 age = std::max<qint64>(nowSec - *tok->countedAt, 0);
    if (age >= 60)
        return {doz::trf("cập nhật {n} phút trước", {{"n", age / 60}}), false};
    return {doz::tr("vừa cập nhật"), true};
}

CacheSplit _cacheSplit(const JobTokens &tok)
{
    CacheSplit split;
    // Reads are capped by the input and writes by what the reads leave, so the three parts add up
    // to the input and none goes below zero for counts that are not negative. Input 100 with 80
    // read and 30 written gives read 80, write 20, fresh 0.
    split.read = std::min(tok.cacheRead.value_or(0), tok.input);
    split.write = std::min(tok.cacheWrite.value_or(0), tok.input - split.read);
    split.fresh = tok.input - split.read - split.write;
    return split;
}

QString _copyText(const QString &id, const QString &title, const QString &model, const JobTokens &tok)
{
    const QString dot = QStringLiteral(" · ");
    const qint64 total = tok.input + tok.output;
    QStringList lines;
    lines << id + dot + title + dot + model;
    lines << doz::tr("Tổng") + QStringLiteral(": ") + tokenText(total) + QLatin1Char(' ') + doz::tr("token")
                 + QStringLiteral(" (") + QString::number(total) + QLatin1Char(')');
    lines << doz::tr("↑ Vào") + QStringLiteral(": ") + QString::number(tok.input) + QStringLiteral("; ")
                 + doz::tr("↓ Ra") + QStringLiteral(": ") + QString::number(tok.output);
    // The copied text gives the cache counts as reported, not capped as in _cacheSplit; only the
    // new part is held at zero or above. Input 100 with 80 read and 30 written is copied as 0, 30
    // and 80.
    QString last = doz::tr("mới") + QStringLiteral(": ")
                   + QString::number(
                       std::max<qint64>(0, tok.input - tok.cacheRead.value_or(0) - tok.cacheWrite.value_or(0)))
                   + QStringLiteral("; ");
    // An unreported count is left out, while a reported zero is written.
    if (tok.cacheWrite)
        last += doz::tr("ghi cache") + QStringLiteral(": ") + QString::number(*tok.cacheWrite) + QStringLiteral("; ");
    if (tok.cacheRead)
        last += doz::tr("đọc cache") + QStringLiteral(": ") + QString::number(*tok.cacheRead) + QStringLiteral("; ");
    if (tok.reasoning)
        last += doz::tr("suy nghĩ") + QStringLiteral(": ") + QString::number(*tok.reasoning);
    lines << last;
    return lines.join(QLatin1Char('\n'));
}

QRect _position(const QSize &overlay, const std::optional<QPoint> &anchor, int contentHeight)
{
    constexpr int kWidth = 390;
    constexpr int kMargin = 12;
    const int h = std::clamp(contentHeight, 0, std::max(overlay.height() - 24, 0));
    // Without an anchor the overlay's middle point stands in for it.
    const QPoint at = anchor.value_or(QPoint(overlay.width() / 2, overlay.height() / 2));
    int left = at.x() + kMargin;
    // The card goes to the right of the anchor and flips to its left when it would cross the
    // margin. In an overlay 1000 wide, an anchor at x = 500 gives left 512; at x = 700 the right
    // edge would be 1102, past 988, so left becomes 298.
    if (left + kWidth > overlay.width() - kMargin)
        left = at.x() - kWidth - kMargin;
    // Min and then max, not std::clamp: in an overlay too small for the card the upper bound falls
    // below the margin, which std::clamp does not allow. Here the left margin wins, and the top
    // margin in the same way below.
    left = std::max(kMargin, std::min(left, overlay.width() - kWidth - kMargin));
    int top = at.y() - h / 2;
    top = std::max(kMargin, std::min(top, overlay.height() - h - kMargin));
    return {left, top, kWidth, h};
}

} // namespace job_detail

namespace {

using namespace job_detail;

// The input split into new, written and read parts, with its legend under it.
class JobCacheBar : public QWidget {
public:
    JobCacheBar(const JobTokens &tok, QWidget *parent) : QWidget(parent)
    {
        const CacheSplit split = _cacheSplit(tok);
        // At least 1, because the segment widths divide by it. With an input of zero each segment
        // is empty and only the line colour shows.
        _total = std::max<qint64>(tok.input, 1);
        _parts.append({QStringLiteral("new"), doz::tr("mới"), amber(), split.fresh});
        // Written and read parts appear only when the job reports them, even as zero, so the
        // legend tells an unknown count from an empty one.
        if (tok.cacheWrite)
            _parts.append({QStringLiteral("write"), doz::tr("ghi cache"), violet(), split.write});
        if (tok.cacheRead)
            _parts.append({QStringLiteral("read"), doz::tr("đọc cache"), teal(), split.read});
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 4, 0, 0);
        layout->setSpacing(4);
        _bar = new QWidget(this);
        _bar->setFixedHeight(7);
        layout->addWidget(_bar);
        QStringList legend;
        // Taken by reference, since the segment made here is stored in the part for the resize and
        // paint steps of eventFilter.
        for (Part &part : _parts) {
            part.segment = new QWidget(_bar);
            part.segment->setObjectName(QStringLiteral("job-token-") + part.name);
            // The blanks inside an entry are non-breaking, so a narrow card wraps between entries
            // and does not part a label from its colour or number.
            legend << QStringLiteral("<span style='color:%1'>■</span>&nbsp;%2&nbsp;%3")
                          .arg(part.colour.name(),
                               part.label.toHtmlEscaped().replace(QLatin1Char(' '), QStringLiteral("&nbsp;")),
                               tokenText(part.value));
        }
        auto *legendLabel = pageLabel(legend.join(QStringLiteral(" &nbsp; ")),
                                      {.type = {11}, .role = &DozPalette::muted, .wrap = true}, this);
        legendLabel->setObjectName(QStringLiteral("job-token-legend"));
        legendLabel->setTextFormat(Qt::RichText);
        layout->addWidget(legendLabel);
        _bar->installEventFilter(this);
    }

protected:
    // Lays out and paints the bar on behalf of the plain _bar widget: a resize sets the geometry
    // of the segments, and a paint fills those same rectangles.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != _bar)
            return false;
        if (event->type() == QEvent::Resize) {
            double x = 0;
            for (const Part &part : _parts) {
                const double w = _bar->width() * double(part.value) / double(_total);
                // Both edges are cut from the running position, not the width alone, so neighbours
                // meet without gaps. A 10 px bar with shares of 25, 25 and 50 percent gets edges
                // 0, 2, 5 and 10, that is widths 2, 3 and 5.
                part.segment->setGeometry(int(x), 0, int(x + w) - int(x), _bar->height());
                x += w;
            }
        } else if (event->type() == QEvent::Paint) {
            QPainter p(_bar);
            p.setRenderHint(QPainter::Antialiasing);
            QPainterPath clip;
            clip.addRoundedRect(QRectF(_bar->rect()), 3.5, 3.5);
            // The clip rounds the ends of the whole bar, whichever segment lies there.
            p.setClipPath(clip);
            p.fillRect(_bar->rect(), line());
            for (const Part &part : _parts)
                p.fillRect(part.segment->geometry(), part.colour);
            // The bar is fully drawn here, so its own paint handling is skipped.
            return true;
        }
        return false;
    }

private:
    struct Part {
        QString name;
        QString label;
        QColor colour;
        qint64 value = 0;
        // Owned by _bar as its child; it only holds the geometry and name of the part, the colour
        // is painted by eventFilter.
        QWidget *segment = nullptr;
    };
    QList<Part> _parts;
    qint64 _total = 1;
    QWidget *_bar = nullptr;
};

QWidget *sourceNote(const QString &text, QWidget *parent)
{
    auto *box = new PaletteBox(&DozPalette::panelHigh, nullptr, 10, parent);
    box->setObjectName(QStringLiteral("job-source"));
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->addWidget(pageLabel(text, {.type = TypeScale::note, .role = &DozPalette::muted, .wrap = true}, box));
    return box;
}

QPushButton *outlined(const QString &text, const QString &key, QWidget *parent)
{
    auto *button = new OutlineButton(text, parent);
    button->setObjectName(key);
    return button;
}

// A labelled row: the label in an 86 px muted column, the value beside it.
void addRow(QVBoxLayout *layout, const QString &label, QWidget *value, QWidget *parent)
{
    auto *row = new QHBoxLayout;
    auto *name = pageLabel(label, {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true}, parent);
    name->setFixedWidth(86);
    name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(name);
    row->addWidget(value, 1);
    layout->addLayout(row);
}

// The values that can change while the job runs, chosen by _rebuild from the last snapshot or the
// opening inputs. What stays fixed, such as the id and the end, is read from JobDetailInputs
// directly. The start is in seconds.
struct DetailView {
    QString title, kind, model, fam;
    std::optional<JobTokens> tok;
    std::optional<JobEta> eta;
    std::optional<qint64> startedAt;
};

// Makes the whole content from the top down for one moment in time. It keeps nothing between
// calls, so a change is shown by calling it again and replacing the old widget. A job without
// token counts leaves early with a note in place of the numbers and has no copy button.
QWidget *buildContent(const JobDetailInputs &in, const DetailView &v, const std::function<void()> &close,
                      QWidget *parent)
{
    auto *content = new QWidget(parent);
    content->setObjectName(QStringLiteral("job-detail-content"));
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(8);
    // Read once, so that the timing, the freshness and the estimate speak of the same moment.
    const QDateTime now = in.now ? in.now() : QDateTime::currentDateTime();
    const qint64 nowSec = now.toSecsSinceEpoch();

    auto *title = pageLabel(v.title, {.type = TypeScale::dialogTitle, .wrap = true}, content);
    title->setObjectName(QStringLiteral("job-detail-title"));
    title->setContentsMargins(0, 0, 30, 0); // clear of the close button
    layout->addWidget(title);

    const QString timing = _timing(v.startedAt, in.endedAt, nowSec);
    // The line is rich text, so the id and the other inserted texts are escaped; a "<" in them
    // would otherwise be read as markup.
    QString kindLine =
        _kindLabel(_kind(v.kind, v.fam)).toHtmlEscaped()
        + QStringLiteral(" <span style=\"font-family:'DejaVu Sans Mono'\">%1</span>").arg(in.id.toHtmlEscaped());
    if (!timing.isEmpty())
        kindLine += QStringLiteral(" · ") + timing.toHtmlEscaped();
    auto *kind = pageLabel(kindLine, {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true}, content);
    kind->setObjectName(QStringLiteral("job-detail-kind"));
    kind->setTextFormat(Qt::RichText);
    layout->addWidget(kind);

    const Freshness fresh = _freshness(v.tok, in.endedAt, in.finalSnapshot, nowSec);
    if (!fresh.text.isEmpty()) {
        auto *label = pageLabel(
            fresh.text,
            {.type = TypeScale::note, .role = fresh.accent ? &DozPalette::tealText : &DozPalette::muted, .wrap = true},
            content);
        label->setObjectName(QStringLiteral("job-detail-fresh"));
        layout->addWidget(label);
    }
    // An estimate makes sense only while the job can still end, so a final snapshot or an ended
    // job has none.
    if (!in.finalSnapshot && !in.endedAt)
        layout->addWidget(new JobEtaBlock(v.eta, v.startedAt, now, content));

    // Made before the token check because both layouts use it: alone under the note when there are
    // no counts, else beside the copy button. It stays null when the caller gave no plan to open.
    QPushButton *plan = nullptr;
    if (in.onOpenPlan) {
        plan = outlined(doz::tr("Mở trong kế hoạch"), QStringLiteral("job-detail-plan"), content);
        // The detail closes first, so its focus handling is done before the plan opens. Closing
        // only hides the overlay and schedules its deletion, so the button and this closure are
        // still there for the second call.
        QObject::connect(plan, &QPushButton::clicked, content, [close, open = in.onOpenPlan] {
            close();
            open();
        });
    }
    if (!v.tok) {
        auto *none = pageLabel(doz::tr("việc lệnh · không có số token"),
                               {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true}, content);
        QFont italic = none->font();
        italic.setItalic(true);
        none->setFont(italic);
        layout->addWidget(none);
        layout->addWidget(sourceNote(
            doz::tr("Lệnh thường không có số token để đọc. Lệnh nào biết số có thể báo bằng doz-job usage."), content));
        if (plan)
            layout->addWidget(plan);
        return content;
    }
    const JobTokens &tok = *v.tok;
    // Only the parts that are known are joined, so an empty model name, id or effort leaves no
    // stray dot or blank.
    QStringList modelParts;
    if (!v.model.isEmpty())
        modelParts << QStringLiteral("<span style='color:%1'>●</span> <b>%2</b>")
                          .arg(QColor::fromRgb(DozPalette::current().modelFamily(v.fam)).name(),
                               v.model.toHtmlEscaped());
    if (!tok.modelId.isEmpty())
        modelParts << tok.modelId.toHtmlEscaped();
    if (!tok.effort.isEmpty())
        modelParts << QStringLiteral("· ") + tok.effort.toHtmlEscaped();
    // The singular has its own text key, ending in "|one", so a translation can word it
    // differently.
    if (tok.subAgents > 0)
        modelParts << (tok.subAgents == 1 ? doz::trf("· {n} agent phụ cùng model|one", {{"n", 1}})
                                          : doz::trf("· {n} agent phụ cùng model", {{"n", tok.subAgents}}))
                          .toHtmlEscaped();
    auto *model = pageLabel(modelParts.join(QLatin1Char(' ')),
                            {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true}, content);
    model->setTextFormat(Qt::RichText);
    addRow(layout, doz::tr("Model"), model, content);

    QString total = QStringLiteral("<span style='font-size:18px;font-weight:bold;color:%1'>%2</span> %3")
                        .arg(rgba(DozPalette::current().text).name(), tokenText(tok.input + tok.output),
                             doz::tr("token"));
    if (tok.calls > 0)
        total += QLatin1Char(' ')
                 + (tok.calls == 1 ? doz::trf("· {n} lượt gọi|one", {{"n", 1}})
                                   : doz::trf("· {n} lượt gọi", {{"n", tok.calls}}))
                       .toHtmlEscaped();
    auto *totalLabel = pageLabel(total, {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true}, content);
    totalLabel->setTextFormat(Qt::RichText);
    addRow(layout, doz::tr("Tổng"), totalLabel, content);

    auto *input = new QWidget(content);
    auto *inputLayout = new QVBoxLayout(input);
    inputLayout->setContentsMargins(0, 0, 0, 0);
    inputLayout->addWidget(
        pageLabel(tokenText(tok.input), {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true}, input));
    inputLayout->addWidget(new JobCacheBar(tok, input));
    addRow(layout, doz::tr("↑ Vào"), input, content);

    QString out = tokenText(tok.output);
    // Reasoning is part of the output count and is named as such; adding it to the total would
    // count it twice.
    if (tok.reasoning.value_or(0) > 0)
        out += QLatin1Char(' ') + doz::trf("· trong đó suy nghĩ {n}", {{"n", tokenText(*tok.reasoning)}});
    addRow(layout, doz::tr("↓ Ra"),
           pageLabel(out, {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true}, content), content);

    // The note follows the kind that is shown, not the raw one, so it agrees with the kind line
    // above when the kind came from the family.
    layout->addWidget(
        sourceNote(_kind(v.kind, v.fam) == QLatin1String("claude")
                       ? doz::tr("Đọc từ phiên Claude của việc (cả agent phụ). Đọc cache là phần đã gửi lượt "
                                 "trước; token vào gồm cache.")
                       : doz::tr("Số do công cụ chạy việc báo. Token vào gồm cache; token ra gồm suy nghĩ."),
                   content));
    auto *buttons = new QHBoxLayout;
    if (plan)
        buttons->addWidget(plan, 1);
    auto *copy = outlined(doz::tr("Chép số"), QStringLiteral("job-detail-copy"), content);
    // The text is fixed when the content is built, so the button copies the numbers that stand
    // beside it; a rebuild brings a new button with new numbers.
    QObject::connect(copy, &QPushButton::clicked, content,
                     [text = _copyText(in.id, v.title, v.model, tok)] { copyText(text); });
    buttons->addWidget(copy, 1);
    layout->addLayout(buttons);
    return content;
}

} // namespace

// Sets up the layer, the card and the live signals, fills the card and only then shows itself. The
// order matters: _place needs the card, the scroll area and the handle, and the first resize event
// arrives when the overlay is shown.
JobOverlay::JobOverlay(QWidget *window, JobDetailInputs inputs) : QWidget(window), _in(std::move(inputs))
{
    setObjectName(QStringLiteral("job-detail"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(doz::tr("Đóng chi tiết việc"));
    // Escape closes the detail before a voice chat beside it minimises.
    new FocusedEscape(this, [this] {
        emit closeAsked();
        return true;
    });
    // The overlay fills the window from its top left corner, so window coordinates serve as its
    // own.
    if (_in.anchor)
        _anchor = window->mapFromGlobal(*_in.anchor);
    setGeometry(window->rect());
    // Being a plain child, the overlay does not grow with the window by itself; eventFilter copies
    // each new size.
    window->installEventFilter(this);

    _card = new PaletteBox(&DozPalette::panel, &DozPalette::line, 22, this);
    // Children inherit the cursor, and the hand of the overlay stands for closing, which a click
    // on the card does not do.
    _card->setCursor(Qt::ArrowCursor);
    auto *cardLayout = new QVBoxLayout(_card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(0);
    _scroll = new QScrollArea(_card);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setAutoFillBackground(false);
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->viewport()->installEventFilter(this);
    cardLayout->addWidget(_scroll);
    // Not in the card's layout, as it floats over the scrolled content; _place finds it by its
    // object name and moves it to the corner.
    auto *closeButton = new QToolButton(_card);
    closeButton->setObjectName(QStringLiteral("job-detail-close"));
    closeButton->setText(QStringLiteral("✕"));
    closeButton->setToolTip(doz::tr("Đóng"));
    closeButton->setAutoRaise(true);
    closeButton->setCursor(Qt::PointingHandCursor);
    closeButton->setFixedSize(32, 32);
    connect(closeButton, &QToolButton::clicked, this, &JobOverlay::closeAsked);

    if (_in.appState) {
        connect(&_in.appState->typing(), &TypingState::workChanged, this, &JobOverlay::_changed);
        connect(&_in.appState->plans(), &PlansState::plansChanged, this, &JobOverlay::_changed);
    }
    // _changed rebuilds only when the live job is found. Without a snapshot the content is still
    // missing, so it is built from the opening inputs.
    _changed();
    if (!_last)
        _rebuild();
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
    // Asked once more after the events already waiting, since one of them may move the focus away
    // and the keys would then go elsewhere.
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<JobOverlay>(this)] {
            if (self && self->isVisible())
                self->setFocus(Qt::OtherFocusReason);
        },
        Qt::QueuedConnection);
    if (!popover() && !reducedMotion()) {
        // The sheet's offset comes from the engine clock; the timer only asks for frames.
        _slideFromMs = Clock::current().nowMs();
        auto *frames = new QTimer(this);
        frames->setInterval(16);
        // The frame that finds offset 0 ends the timer but still places the sheet, so it comes to
        // rest exactly at its place.
        connect(frames, &QTimer::timeout, this, [this, frames] {
            if (slideOffset() == 0)
                frames->deleteLater();
            _place();
        });
        frames->start();
    }
}

JobOverlay::~JobOverlay()
{
    // The listener's callback runs _rebuild on this overlay, so it goes first, while the members
    // are still whole. It is null when nothing ticks.
    delete _minute;
}

// Whether the texts change with time alone. A job with a start and no end always ticks; one
// without a start ticks only if it is not final and has an estimate or counts with a time, whose
// age is shown.
bool JobOverlay::ticking() const
{
    if (_in.endedAt)
        return false;
    const bool started = (_last && _last->startedAt) || _in.startedAt;
    if (!started) {
        const std::optional<JobTokens> &tok = _last && _last->tok ? _last->tok : _in.tok;
        const bool eta = _last ? bool(_last->eta) : bool(_in.eta);
        if (_in.finalSnapshot || (!(tok && tok->countedAt) && !eta))
            return false;
    }
    return true;
}

// Merges the newest state of the job into _last and rebuilds. A field missing from an update keeps
// what was known, so the view does not lose its model or counts when one update comes without
// them. Title and estimate are taken as they come, so a withdrawn estimate disappears.
void JobOverlay::_changed()
{
    if (!_in.live)
        return;
    const std::optional<WorkJob> live = _in.live();
    if (!live)
        return; // the job left the live list: the last snapshot stays
    WorkJob merged = *live;
    // The order is live, last snapshot, opening inputs. A job opened with fam "gpt" whose updates
    // carry an empty fam keeps "gpt": the first merge takes it from the inputs, later ones from
    // _last.
    const auto pick = [&](const QString &now, QString WorkJob::*field, const QString &opened) {
        if (!now.isEmpty())
            return now;
        if (_last)
            return (*_last).*field;
        return opened;
    };
    merged.kind = pick(live->kind, &WorkJob::kind, _in.kind);
    merged.model = pick(live->model, &WorkJob::model, _in.model);
    merged.fam = pick(live->fam, &WorkJob::fam, _in.fam);
    if (!merged.startedAt && _last)
        merged.startedAt = _last->startedAt;
    if (!merged.tok)
        merged.tok = _last && _last->tok ? _last->tok : _in.tok;
    // Stored only now, as the merge above reads the older snapshot.
    _last = merged;
    _rebuild();
}

// Replaces the content with one built from the current values, then places the card and starts or
// ends the minute clock to match. It runs on each live change and each minute, so the scroll
// position is carried over.
void JobOverlay::_rebuild()
{
    DetailView v;
    v.title = _last ? _last->title : _in.title;
    v.kind = _last ? _last->kind : _in.kind;
    v.model = _last ? _last->model : _in.model;
    v.fam = _last ? _last->fam : _in.fam;
    v.tok = _last ? _last->tok : _in.tok;
    v.eta = _last ? _last->eta : _in.eta;
    // The snapshot holds a date and the inputs hold seconds. The inputs still help when no update
    // has brought a start.
    v.startedAt = _last && _last->startedAt ? std::optional<qint64>(_last->startedAt->toSecsSinceEpoch())
                                            : _in.startedAt;
    const int scrolled = _scroll->verticalScrollBar()->value();
    // Made on the first rebuild and kept, as _place uses it in both forms and merely hides it for
    // the popover.
    if (!_handle) {
        _handle = new PaletteBox(&DozPalette::line, nullptr, 2, _card);
        _handle->setObjectName(QStringLiteral("job-detail-handle"));
        _handle->setFixedSize(36, 4);
    }
    QWidget *content = buildContent(
        _in, v, [this] { emit closeAsked(); }, _scroll);
    // takeWidget hands the old content back to the caller, who must delete it. On the first run it
    // gives null, which delete accepts.
    delete _scroll->takeWidget();
    _scroll->setWidget(content);
    _content = content;
    // The filter goes with the widget it watches, so each new content needs it again for the drag
    // to work.
    content->installEventFilter(this);
    // Set after the new content is in, since the scroll bar limits the value to the range it has
    // then.
    _scroll->verticalScrollBar()->setValue(scrolled);
    _place();
    // Only a detail whose texts age listens to the minute clock; an ended job's stays still.
    if (ticking() && !_minute) {
        _minute = new EveryMinute(this, [this] { _rebuild(); });
    } else if (!ticking() && _minute) {
        delete _minute;
        _minute = nullptr;
    }
}

// Falls in a straight line from 80 to 0 px over 180 ms: after 90 ms it is 40. The elapsed time is
// clamped, so a late frame gives 0 and not a sheet above its place.
int JobOverlay::slideOffset() const
{
    if (!_slideFromMs)
        return 0;
    const qint64 elapsed = std::clamp<qint64>(Clock::current().nowMs() - *_slideFromMs, 0, kSheetSlideMs);
    return int(std::lround(kSheetSlideFrom * double(kSheetSlideMs - elapsed) / kSheetSlideMs));
}

bool JobOverlay::minuteListening() const
{
    return _minute && _minute->listening();
}

// Sets the form, size and place of the card from the current width. It runs on every resize,
// rebuild and slide frame, and so must give the same result when nothing has changed.
void JobOverlay::_place()
{
    _card->setObjectName(popover() ? QStringLiteral("job-detail-pop") : QStringLiteral("job-detail-sheet"));
    // The sheet needs 20 px more than its content, the same 20 as the top margin for the handle
    // below.
    const int wanted = _content ? _content->sizeHint().height() + (popover() ? 0 : 20) : 200;
    QRect box;
    if (popover()) {
        box = _position(size(), _anchor, wanted);
        _card->layout()->setContentsMargins(0, 0, 0, 0);
    } else {
        // A sheet is at most 600 wide, centred on the bottom edge, and leaves 24 px of the screen
        // above it. In an 800 x 600 window, content asking for 700 gives a card 600 x 576 at x =
        // 100 and y = 24 once the slide is over.
        const int w = std::min(width(), 600);
        const int h = std::min(wanted, std::max(height() - 24, 0));
        box = QRect((width() - w) / 2, height() - h + slideOffset(), w, h);
        _card->layout()->setContentsMargins(0, 20, 0, 0); // room for the drag handle
    }
    _handle->setVisible(!popover());
    _handle->move((box.width() - _handle->width()) / 2, 8);
    _card->setGeometry(box);
    if (auto *closeButton = _card->findChild<QToolButton *>(QStringLiteral("job-detail-close"))) {
        closeButton->move(box.width() - closeButton->width() - 8, 8);
        // The scroll area covers the whole card, so the button has to be lifted above it to be
        // seen and clicked.
        closeButton->raise();
    }
    // A resize can switch between popover and sheet, and the dimming has to change with it.
    update();
}

void JobOverlay::paintEvent(QPaintEvent *)
{
    // The sheet dims the screen behind it; the popover's layer stays clear.
    if (!popover())
        QPainter(this).fillRect(rect(), rgba(DozPalette::current().scrim));
}

void JobOverlay::resizeEvent(QResizeEvent *)
{
    // Crossing the popover width while open changes the form in place; content and scroll position
    // stay.
    _place();
}

void JobOverlay::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        // Accepted, so that the key does not go on to the window behind.
        event->accept();
        emit closeAsked();
        return;
    }
    QWidget::keyPressEvent(event);
}

void JobOverlay::mousePressEvent(QMouseEvent *event)
{
    // Accepted wherever it falls, so the page below the overlay does not react to it.
    event->accept();
    // A back press is handled apart and leaves here, so it does not also count as a tap outside
    // the card.
    if (event->buttons() & Qt::BackButton) {
        if (claimOverlayMouseBack(*event))
            emit closeAsked();
        return;
    }
    // Presses that the widgets of the card ignore travel up to here, so the place has to be
    // checked before closing.
    if (!_card->geometry().contains(event->position().toPoint()))
        emit closeAsked();
}

// Watches three widgets: the window for its size, and the viewport and the content for the
// downward drag that closes a sheet.
bool JobOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parent() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        // Not consumed, as the window still has to handle its own resize.
        return false;
    }
    if (popover() || (watched != _scroll->viewport() && watched != _content))
        return false;
    if (event->type() == QEvent::MouseButtonPress) {
        auto *press = static_cast<QMouseEvent *>(event);
        _dragFrom = press->globalPosition().toPoint();
        // Only a drag that begins with the content scrolled to the top may close; further down the
        // same movement belongs to reading.
        _dragAtTop = _scroll->verticalScrollBar()->value() == 0;
    } else if (event->type() == QEvent::MouseButtonRelease && _dragFrom) {
        const int dy = static_cast<QMouseEvent *>(event)->globalPosition().toPoint().y() - _dragFrom->y();
        // The distance must exceed 70 px: 71 closes and 70 does not.
        const bool close = _dragAtTop && dy > kSheetDragClose;
        _dragFrom.reset();
        if (close) {
            // Queued, so that the overlay is hidden after this mouse event has been dealt with and
            // not in the middle of it.
            QMetaObject::invokeMethod(
                this, [this] { emit closeAsked(); }, Qt::QueuedConnection);
            return true;
        }
    }
    return false;
}

namespace {

// What one open detail shares between the returned close function, the overlay's signal and the
// route. Overlay, route and focused widget are guarded pointers, because each can be destroyed by
// its own owner first; the history entry is owned here.
struct JobDetailShared {
    bool closed = false;
    QPointer<JobOverlay> overlay;
    std::unique_ptr<LocalHistoryEntry> entry;
    QPointer<Route> route;
    QPointer<QWidget> focused;
};

void closeJobDetail(JobDetailShared &shared)
{
    if (shared.closed)
        return;
    // Set before anything else is touched, so a call that comes back in through the route or a
    // signal ends at the check above.
    shared.closed = true;
    if (shared.route && shared.entry)
        shared.route->removeLocalHistoryEntry(shared.entry.get());
    if (shared.overlay) {
        shared.overlay->hide();
        // Deleted later, as this often runs inside a signal that the overlay or one of its
        // children is still sending.
        shared.overlay->deleteLater();
    }
    // Gives the keyboard back to where it was before opening, unless that widget has gone or is
    // hidden by now.
    if (shared.focused && shared.focused->isVisible())
        shared.focused->setFocus(Qt::OtherFocusReason);
}

} // namespace

std::function<void()> showJobDetail(QWidget *context, JobDetailInputs inputs)
{
    QWidget *window = context->window();
    Route *route = Route::of(context);
    auto shared = std::make_shared<JobDetailShared>();
    // Noted before the overlay is made, because its constructor takes the focus.
    shared->focused = QApplication::focusWidget();
    // Holds the shared state strongly, so the caller may use it after the overlay has gone; the
    // closed flag then makes it do nothing.
    std::function<void()> close = [shared] { closeJobDetail(*shared); };
    shared->overlay = new JobOverlay(window, std::move(inputs));
    QObject::connect(shared->overlay, &JobOverlay::closeAsked, shared->overlay, close);
    if (route) {
        shared->route = route;
        // Back on the route closes the detail before the page leaves.
        shared->entry = std::make_unique<LocalHistoryEntry>([weak = std::weak_ptr<JobDetailShared>(shared)] {
            if (auto held = weak.lock()) {
                auto entry = std::move(held->entry); // the route took it off already
                closeJobDetail(*held);
            }
        });
        route->addLocalHistoryEntry(shared->entry.get());
        // A page that finishes or is destroyed takes the detail with it, which would otherwise
        // stay above the next page.
        QObject::connect(route, &Route::finished, shared->overlay, close);
        QObject::connect(route, &QObject::destroyed, shared->overlay, close);
    }
    return close;
}

} // namespace doz

namespace doz {

std::function<void()> showWorkJob(QWidget *context, AppState &state, qint64 chatId, const WorkJob &job,
                                  std::function<void()> onOpenPlan, std::optional<QPoint> anchor)
{
    JobDetailInputs in;
    in.anchor = anchor;
    in.id = job.id.value_or(QString());
    in.title = job.title;
    in.kind = job.kind;
    in.model = job.model;
    in.fam = job.fam;
    in.tok = job.tok;
    in.eta = job.eta;
    if (job.startedAt)
        in.startedAt = job.startedAt->toSecsSinceEpoch();
    // The closures below keep this pointer for as long as the overlay is open, so the state has to
    // outlive it.
    AppState *app = &state;
    in.now = [app] { return app->plans().planNow(); };
    in.appState = app;
    in.live = [app, chatId, id = job.id, title = job.title]() -> std::optional<WorkJob> {
        // A job with an id is found by it. One opened without an id matches by title, and only
        // among jobs that also have none, so it does not turn into another job of the same name.
        for (const WorkJob &live : app->typing().workJobs(chatId))
            if (id ? live.id == id : (!live.id && live.title == title))
                return live;
        // Tells _changed that the job has left the list, and the view then keeps what it last
        // showed.
        return std::nullopt;
    };
    in.onOpenPlan = std::move(onOpenPlan);
    return showJobDetail(context, std::move(in));
}

} // namespace doz
