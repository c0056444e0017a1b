/*
 * Draws the controls of a voice recording and lets a paused or finished clip be heard and sought.
 * RecordBar::sync() turns the session's phase into one of three layouts, rebuilds its children
 * only when the layout changes, and passes the current time, recorder and review state on to them.
 * In RecordReview a play or seek shares one open, which settles the recording, finds the clip's
 * PlaySource and gives it to the player; comparing source pointers then tells whether the player's
 * item is this row's clip. Cancel, pause, resume and send leave the bar as signals.
 */
#include "voice/ui/record_bar.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "base/copied.h"
#include "base/detach.h"
#include "base/pending.h"
#include "l10n/l10n.h"
#include "voice/voice_player.h"
#include "voice/voice_recorder.h"
#include "voice/voice_session.h"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QHash>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

namespace {

using RecordColour = QRgb DozPalette::*;

// The bar's line icons on a 24-unit grid.
void paintRecordIcon(QPainter &painter, const QString &name, const QRectF &box, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    // The pen is scaled along with the grid: in a 20 px box its 2 units come to about 1.7 px. A
    // name that matches no branch below draws nothing.
    painter.scale(box.width() / 24.0, box.height() / 24.0);
    QPen pen(colour, 2.0);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (name == QLatin1String("bin")) {
        painter.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
        painter.drawPolyline(QPolygonF({QPointF(9, 6.5), QPointF(9.5, 3.5), QPointF(14.5, 3.5), QPointF(15, 6.5)}));
        painter.drawPolyline(QPolygonF({QPointF(6, 6.5), QPointF(7, 20.5), QPointF(17, 20.5), QPointF(18, 6.5)}));
    } else if (name == QLatin1String("pause")) {
        painter.drawLine(QPointF(9, 6), QPointF(9, 18));
        painter.drawLine(QPointF(15, 6), QPointF(15, 18));
    } else if (name == QLatin1String("mic")) {
        painter.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
        QPainterPath cup;
        cup.moveTo(5.5, 11);
        cup.cubicTo(5.5, 19, 18.5, 19, 18.5, 11);
        painter.drawPath(cup);
        painter.drawLine(QPointF(12, 17.5), QPointF(12, 21));
    } else if (name == QLatin1String("send")) {
        // Filled shapes drop the pen, or its round outline would add one unit on each side.
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawPolygon(QPolygonF({QPointF(3, 20.5), QPointF(21.5, 12), QPointF(3, 3.5), QPointF(3, 10.2),
                                       QPointF(15, 12), QPointF(3, 13.8)}));
    } else if (name == QLatin1String("play")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawPolygon(QPolygonF({QPointF(8, 5), QPointF(19, 12), QPointF(8, 19)}));
    } else if (name == QLatin1String("lock")) {
        painter.drawRoundedRect(QRectF(6, 11, 12, 9), 2, 2);
        QPainterPath shackle;
        shackle.moveTo(8.5, 11);
        shackle.lineTo(8.5, 8);
        shackle.cubicTo(8.5, 3.5, 15.5, 3.5, 15.5, 8);
        shackle.lineTo(15.5, 11);
        painter.drawPath(shackle);
    }
    painter.restore();
}

// A flat button with an icon and a word, in one colour of the palette.
class RecordTextButton : public QPushButton {
public:
    // The colour is kept as a pointer to a palette member and looked up in paintEvent(), so the
    // button takes the palette in force at each paint.
    RecordTextButton(const QString &key, const QString &icon, const QString &text, RecordColour colour)
        : _icon(icon), _colour(colour)
    {
        setObjectName(key);
        setText(text);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setFixedHeight(36);
        QFont bold = font();
        bold.setWeight(QFont::DemiBold);
        setFont(bold);
        // The 46 px around the text match paintEvent(): the icon covers 10 to 30 and the text
        // starts at 36. Text 50 px wide gives a button of 96 px, whose text box is 96 - 40 = 56
        // px.
        setMinimumWidth(QFontMetrics(bold).horizontalAdvance(text) + 20 + 6 + 20);
    }
    QSize sizeHint() const override { return {QFontMetrics(font()).horizontalAdvance(text()) + 46, 36}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(rgba(palette.panelHigh));
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
        }
        const QColor ink = rgba(palette.*_colour);
        paintRecordIcon(painter, _icon, QRectF(10, height() / 2.0 - 10, 20, 20), ink);
        painter.setPen(ink);
        painter.drawText(QRectF(36, 0, width() - 40, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
    void enterEvent(QEnterEvent *event) override
    {
        // paintEvent() picks the hover background by underMouse(), so entering and leaving each
        // have to ask for a repaint.
        QPushButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent *event) override
    {
        QPushButton::leaveEvent(event);
        update();
    }

private:
    QString _icon;
    RecordColour _colour;
};

// A round button filled in the accent colour.
class RecordRoundButton : public QPushButton {
public:
    RecordRoundButton(const QString &key, const QString &icon, const QString &tooltip, int side) : _icon(icon)
    {
        setObjectName(key);
        setToolTip(tooltip);
        setFixedSize(side, side);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    void setIcon(const QString &icon, const QString &tooltip)
    {
        setToolTip(tooltip);
        setProperty("icon", icon);
        // RecordReview::refresh() calls this on each position change; comparing with the previous
        // icon name keeps those calls from repainting an unchanged button.
        if (std::exchange(_icon, icon) != icon)
            update();
    }
    QString icon() const { return _icon; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(rgba(palette.teal));
        painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        const double side = width() * 0.5;
        paintRecordIcon(painter, _icon, QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                        rgba(palette.onTeal));
    }

private:
    QString _icon;
};

// The rounded box of the wide bar and of a framed review row, in the surface colour.
class RecordField : public QWidget {
public:
    explicit RecordField(int height)
    {
        setObjectName(QStringLiteral("record-field"));
        setFixedHeight(height);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(rgba(DozPalette::of(this).panelHigh));
        painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    }
};

// The held-recording bar's large microphone and the lock tab above it.
class HoldingDisc : public QWidget {
public:
    HoldingDisc()
    {
        setFixedSize(72, 72);
        // This child has no drawing of its own. It marks the lock's 24 px area under a findable
        // name, while paintEvent() draws the icon 2 px inside that area; the two sets of
        // coordinates must move together.
        auto *lock = new QWidget(this);
        lock->setObjectName(QStringLiteral("record-lock"));
        lock->setGeometry(48, 0, 24, 24);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor halo = rgba(palette.teal);
        halo.setAlphaF(0.25);
        painter.setBrush(halo);
        painter.drawEllipse(QRectF(0, 0, 72, 72));
        painter.setBrush(rgba(palette.teal));
        // The disc is inset by 7 px in the 72 px widget, which leaves a 7 px ring of halo around
        // it.
        painter.drawEllipse(QRectF(7, 7, 58, 58));
        paintRecordIcon(painter, QStringLiteral("mic"), QRectF(24, 24, 24, 24), rgba(palette.onTeal));
        paintRecordIcon(painter, QStringLiteral("lock"), QRectF(50, 2, 20, 20), rgba(palette.muted));
    }
};

// The sources of clips under review, by clip file: the same clip keeps the same source object for
// as long as someone holds it, so "this clip plays" is one comparison.
QHash<QString, std::weak_ptr<const PlaySource>> &previewSources()
{
    // Weak pointers let a source go when its last holder drops it; the table alone keeps no clip's
    // source alive.
    static QHash<QString, std::weak_ptr<const PlaySource>> sources;
    return sources;
}

std::shared_ptr<const PlaySource> knownPreviewSource(const QString &path)
{
    // A path that was not entered and one whose source has expired both give null here, so callers
    // need a single check.
    const std::shared_ptr<const PlaySource> known = previewSources().value(path).lock();
    return known && known->url == path ? known : nullptr;
}

std::shared_ptr<const PlaySource> previewSourceOf(const RecordedClip &clip)
{
    if (std::shared_ptr<const PlaySource> known = knownPreviewSource(clip.path))
        return known;
    auto made = std::make_shared<const PlaySource>(PlaySource{clip.path, {}, false});
    // Inserting replaces an expired entry for the same path. The sweep after it can't remove the
    // new entry, because made still holds the source.
    previewSources().insert(clip.path, made);
    // Entries whose clips are gone leave as new ones come.
    previewSources().removeIf([](const auto &entry) { return entry.value().expired(); });
    return made;
}

QLabel *recordLabel(const QString &key, const QString &text)
{
    auto *label = new QLabel(text);
    label->setObjectName(key);
    return label;
}

} // namespace

// ---- Drawing --------------------------------------------------------------------------------------

QString clockText(std::chrono::milliseconds duration)
{
    // Division drops the fraction of a second and negative durations show as zero: 65,900 ms gives
    // 65 s and "1:05". Hours are not split off, so 3,600,000 ms reads "60:00".
    const qint64 seconds = std::max<qint64>(0, duration.count() / 1000);
    return QString::number(seconds / 60) + QLatin1Char(':')
           + QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void drawWaveBar(QPainter &painter, double x, double value, const QRectF &area, const QColor &colour, double w)
{
    // The bar is centred on the area and at least 3 px high, so silence still shows as a dot. In
    // an area 28 px high, 0.5 gives 14 px and 0 gives 3 px.
    const double h = std::max(value * area.height(), 3.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(x, area.center().y() - h / 2, w, h), w / 2, w / 2);
}

double LiveWavePainter::levelValue(double dbfs)
{
    // Infinite and NaN levels count as silence; a NaN would otherwise pass through the clamp.
    // Finite ones map -50 dBFS to 0, -25 to 0.5 and 0 to 1.
    if (!std::isfinite(dbfs))
        return 0.0;
    return std::clamp((dbfs + 50.0) / 50.0, 0.0, 1.0);
}

void LiveWavePainter::paint(QPainter &painter, const QRectF &area, const QList<double> &levels, const QColor &colour)
{
    // Only whole steps count, and the newest levels win: with room for 40 bars and 100 levels,
    // drawing starts at level 60, placed at the left edge. Fewer levels than fit fill the area
    // from the left.
    const qsizetype fit = qsizetype(std::floor(area.width() / kStep));
    const qsizetype first = std::max<qsizetype>(0, levels.size() - fit);
    for (qsizetype i = first; i < levels.size(); ++i)
        drawWaveBar(painter, area.left() + kStep * double(i - first), levelValue(levels[i]), area, colour);
}

void StaticWavePainter::paint(QPainter &painter, const QRectF &area, const QList<int> &levels, const QColor &played,
                              const QColor &base, double progress)
{
    // The step below divides by the number of levels, so an empty list has to leave first.
    if (levels.isEmpty())
        return;
    const double count = double(levels.size());
    const double step = area.width() / count;
    // Bars take 60 % of their step within limits: 50 levels on 200 px give a step of 4 px and bars
    // of 2.4 px. The upper limit keeps short clips from showing thick blocks.
    const double w = std::clamp(0.6 * step, 1.5, 3.0);
    QColor rest = base;
    rest.setAlphaF(0.4);
    for (qsizetype i = 0; i < levels.size(); ++i) {
        // A bar counts as played once the progress reaches its middle. Of 10 bars, a progress of
        // 0.25 colours the first three, the third having its middle at exactly 0.25; 0 colours
        // none and 1 colours all.
        const bool done = (double(i) + 0.5) / count <= progress;
        // A level of 31 fills the full height; lower ones are drawn in proportion.
        drawWaveBar(painter, area.left() + double(i) * step, levels[i] / 31.0, area, done ? played : rest, w);
    }
}

// ---- RecordClock ----------------------------------------------------------------------------------

RecordClock::RecordClock(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("record-clock"));
    QFont bold = font();
    bold.setWeight(QFont::Bold);
    setFont(bold);
    // The fixed width policy makes sizeHint() binding, so the clock's width changes only through
    // updateGeometry().
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

void RecordClock::setElapsed(std::chrono::milliseconds elapsed)
{
    QString text = clockText(elapsed);
    const bool danger = elapsed.count() >= kDangerFromMs;
    // sync() may call this many times within one second; the clock repaints only when the shown
    // text or the danger colour changes.
    if (text == _text && danger == _danger)
        return;
    // sizeHint() measures digits as zeros, so the width depends on the text's length, not on its
    // figures. Going from 9:59 to 10:00 needs a new layout, going from 1:11 to 1:12 does not.
    const bool wider = text.size() != _text.size();
    _text = std::move(text);
    _danger = danger;
    if (wider)
        updateGeometry();
    update();
}

QSize RecordClock::sizeHint() const
{
    // Room for the widest figures of the same length, so the clock does not jitter.
    QString widest = _text;
    for (QChar &c : widest)
        if (c.isDigit())
            c = QLatin1Char('0');
    return {QFontMetrics(font()).horizontalAdvance(widest) + 4, 24};
}

void RecordClock::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter painter(this);
    painter.setPen(rgba(_danger ? palette.danger : palette.text));
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, _text);
}

// ---- BlinkDot -------------------------------------------------------------------------------------

namespace {

PacedLoop &blinkLoop()
{
    // One static loop serves every BlinkDot, so a dot made by a rebuild of the bar takes its phase
    // from the same loop as the one it replaces.
    static PacedLoop loop(1'400'000);
    return loop;
}

} // namespace

BlinkDot::BlinkDot(QWidget *parent) : QWidget(parent), _builder(std::make_unique<PacedLoopBuilder>(this, &blinkLoop()))
{
    setObjectName(QStringLiteral("record-dot"));
    setFixedSize(10, 10);
}

BlinkDot::~BlinkDot() = default;

double BlinkDot::opacityAt(double phase)
{
    // Whole turns are dropped first, then the opacity falls and rises in straight lines: 1 at
    // phase 0, 0.625 at 0.25, 0.25 at 0.5 and 0.625 again at 0.75. The two halves meet without a
    // jump, also where the phase wraps.
    const double p = phase - std::floor(phase);
    return p < 0.5 ? 1.0 - 1.5 * p : 0.25 + 1.5 * (p - 0.5);
}

void BlinkDot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacityAt(_builder->phase()));
    painter.setPen(Qt::NoPen);
    painter.setBrush(rgba(DozPalette::of(this).danger));
    painter.drawEllipse(QRectF(rect()));
}

void BlinkDot::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _builder->sync();
}

void BlinkDot::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    _builder->sync();
}

// ---- LiveWave -------------------------------------------------------------------------------------

LiveWave::LiveWave(int height, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("record-wave"));
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LiveWave::setRecorder(std::shared_ptr<const VoiceRecorder> recorder)
{
    _recorder = std::move(recorder);
    // The repaint is asked for even when the recorder is the same object: its levels grow in
    // place, and RecordBar::sync() relies on this call to get them drawn. A null recorder leaves
    // the wave blank.
    update();
}

void LiveWave::paintEvent(QPaintEvent *)
{
    if (!_recorder)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    LiveWavePainter::paint(painter, QRectF(rect()), _recorder->levels(), rgba(DozPalette::of(this).danger));
}

// ---- RecordReview ---------------------------------------------------------------------------------

struct ReviewOpening {
    // One open is shared by all who wait on it: run is what they wait for, and source holds the
    // result. The source stays null when the open fails or finds no clip to play.
    Pending run;
    std::shared_ptr<const PlaySource> source;
};

// The clickable wave of the review row. It does not watch the player: refresh() writes levels and
// progress into it and asks for the repaint, while clicks and drags go back to the row as seeks.
// The row is its parent, so _row stays valid for the wave's life.
class RecordReview::Wave : public QWidget {
public:
    explicit Wave(RecordReview *row) : _row(row)
    {
        setObjectName(QStringLiteral("record-review-wave"));
        setFixedHeight(28);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
    }
    QList<int> levels;
    double progress = 0.0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        StaticWavePainter::paint(painter, QRectF(rect()), levels, rgba(palette.teal), rgba(palette.muted), progress);
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        // Dragging seeks on each move, not just at the end. Moves made while the player is still
        // opening the clip join that one open inside seek().
        if (event->buttons() & Qt::LeftButton)
            _seekAt(event->position().x());
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            _seekAt(event->position().x());
    }
    // Accepting the press makes this widget the receiver of the moves and the release that follow;
    // QWidget's default would ignore it and pass it to the parent.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }

private:
    // A position of 50 on a width of 200 asks for 0.25. A drag beyond the edges gives values
    // outside 0 … 1, which seek() clamps; a zero width would divide by zero and asks for the start
    // instead.
    void _seekAt(double x) { detach(_row->seek(width() > 0 ? x / width() : 0.0), "voice: review seek"); }
    RecordReview *_row;
};

RecordReview::RecordReview(VoiceSession &session, qint64 chat, VoicePlayer *player, bool framed, QWidget *parent)
    : QWidget(parent), _session(session), _chat(chat), _player(player), _framed(framed)
{
    setObjectName(QStringLiteral("record-review"));
    auto *row = new QHBoxLayout(this);
    row->setSpacing(10);
    auto *play = new RecordRoundButton(QStringLiteral("record-play"), QStringLiteral("play"), doz::tr("Nghe lại"), 34);
    _play = play;
    connect(play, &QPushButton::clicked, this, [self = QPointer<RecordReview>(this)] {
        if (self)
            detach(self->toggle(), "voice: review play");
    });
    row->addWidget(play);
    _wave = new Wave(this);
    row->addWidget(_wave, 1);
    _time = recordLabel(QStringLiteral("record-duration"), QString());
    _time->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(_time);
    // setFramed() changes the margins of layout(), so it has to come after the layout is made.
    setFramed(framed);
    if (player) {
        for (auto changed : {&VoicePlayer::currentChanged, &VoicePlayer::playingChanged, &VoicePlayer::positionChanged,
                             &VoicePlayer::durationChanged})
            connect(player, changed, this, &RecordReview::refresh);
    }
    // The player may already have this clip open when the row is made, and no signal would tell of
    // that, so the first state is read here.
    refresh();
}

RecordReview::~RecordReview()
{
    // Leaving the row ends its preview, once the turn is over, if nothing else took the player.
    if (!ours())
        return;
    // The queued call runs when the row no longer exists, so it carries the source and a guarded
    // player instead of the row. Holding the source also keeps its address from being reused,
    // which the pointer comparison depends on.
    const std::shared_ptr<const PlaySource> source = _player->current()->source;
    QPointer<VoicePlayer> player = _player;
    QMetaObject::invokeMethod(
        player,
        [player, source] {
            if (player && player->current() && player->current()->source == source)
                detach(player->stop(), "voice: review stop");
        },
        Qt::QueuedConnection);
}

void RecordReview::setFramed(bool framed)
{
    _framed = framed;
    if (framed)
        setFixedHeight(42);
    else {
        // setFixedHeight() sets both the minimum and the maximum height, so a row that loses its
        // frame must release both or it would stay 42 px high.
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
    }
    layout()->setContentsMargins(framed ? 4 : 0, 0, framed ? 12 : 0, 0);
    update();
}

std::optional<RecordedClip> RecordReview::_clip() const
{
    // While this chat has a recording in progress, paused included, no held clip is reported;
    // refresh() then takes the length from the session and the wave from the recorder.
    if (_session.chat() == _chat && _session.phase() != RecPhase::none)
        return std::nullopt;
    const RecordedClip *held = _session.heldClip(_chat);
    return held ? std::optional<RecordedClip>(*held) : std::nullopt;
}

bool RecordReview::ours() const
{
    if (!_player || !_player->current() || _player->current()->kind != PlayableKind::preview)
        return false;
    const RecordedClip *held = _session.heldClip(_chat);
    if (!held)
        return false;
    // The lookup here must not create a source: a clip that was not opened yet has none, and the
    // answer is simply no. A match means the very same PlaySource object, not just an equal path.
    const std::shared_ptr<const PlaySource> known = knownPreviewSource(held->path);
    return known && _player->current()->source == known;
}

void RecordReview::refresh()
{
    const bool mine = ours();
    const bool playing = mine && _player->playing();
    const Micros position = mine ? _player->position() : Micros(0);
    const Micros playerLength = mine ? _player->duration() : Micros(0);
    const std::optional<RecordedClip> clip = _clip();
    const Micros length = clip ? Micros(qint64(clip->durationMs) * 1000) : Micros(_session.elapsed());
    // The player's own duration is preferred once it reports one; until then the clip's
    // milliseconds, turned into microseconds, or the session's elapsed time stand for it. At 3 s
    // of 12 s the progress is 0.25 and the text "0:03 / 0:12".
    const Micros total = playerLength >= Micros(1) ? playerLength : length;
    _progress = mine && total >= Micros(1) ? std::clamp(double(position.count()) / double(total.count()), 0.0, 1.0)
                                           : 0.0;
    if (clip) {
        _wave->levels = clip->waveform;
    } else if (const std::shared_ptr<const VoiceRecorder> recorder = _session.recorder()) {
        // A paused recording has no held clip to show, so its wave is made from the levels
        // recorded so far.
        _wave->levels = waveformOf(recorder->levels());
    } else {
        _wave->levels.clear();
    }
    _wave->progress = _progress;
    _wave->update();
    // The cast holds because the constructor stores a RecordRoundButton in _play. It is needed to
    // reach the setIcon() that takes an icon name and a tooltip.
    static_cast<RecordRoundButton *>(_play)->setIcon(playing ? QStringLiteral("pause") : QStringLiteral("play"),
                                                     playing ? doz::tr("Tạm dừng nghe") : doz::tr("Nghe lại"));
    const auto ms = [](Micros d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
    _time->setText(mine ? clockText(ms(position)) + QStringLiteral(" / ") + clockText(ms(total))
                        : clockText(ms(length)));
    // As wide as the longest form the time takes, so the wave does not jump.
    const QString widest = clockText(ms(total)) + QStringLiteral(" / ") + clockText(ms(total));
    _time->setMinimumWidth(QFontMetrics(_time->font()).horizontalAdvance(widest));
    QPalette colours = _time->palette();
    colours.setColor(QPalette::WindowText, rgba(DozPalette::of(this).muted));
    _time->setPalette(colours);
}

void RecordReview::paintEvent(QPaintEvent *)
{
    if (!_framed)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(rgba(DozPalette::of(this).panelHigh));
    // The radius is half the 42 px that setFramed() fixes as the height, which makes the ends half
    // circles; change both together.
    painter.drawRoundedRect(QRectF(rect()), 21, 21);
}

QCoro::Task<> RecordReview::toggle()
{
    // When the player already has this clip, a tap pauses or resumes it where it stands. Otherwise
    // the open also starts playback, and a second tap during that open waits for the same one
    // instead of starting another.
    if (ours()) {
        if (_player->playing()) {
            auto pausing = _player->pause();
            co_await pausing;
        } else {
            auto resuming = _player->resume();
            co_await resuming;
        }
        co_return;
    }
    auto opening = _open();
    co_await opening;
}

QCoro::Task<std::shared_ptr<const PlaySource>> RecordReview::_open()
{
    std::shared_ptr<ReviewOpening> mine = _opening;
    if (!mine) {
        mine = std::make_shared<ReviewOpening>();
        // The record is stored before run() is called: an open that finishes without suspending
        // must find it here to clear it, or the finished open would stay in _opening and be handed
        // to later taps.
        _opening = mine;
        // The lambda captures nothing and gets its state as parameters, which are copied into the
        // coroutine's frame. Captures would belong to the lambda object, which is gone at the end
        // of this block while the coroutine may still be running.
        auto run = [](std::shared_ptr<ReviewOpening> opening, QPointer<RecordReview> self) -> QCoro::Task<> {
            std::exception_ptr failure;
            try {
                // QCoro tasks start running when called, so the row still exists at this point.
                // After the await it may not, which is why self is tested below.
                auto once = self->_openOnce();
                opening->source = co_await once;
            } catch (...) {
                failure = std::current_exception();
            }
            // Clearing comes before the rethrow, so the next tap after a failure starts a new
            // open. The comparison makes sure that just this open's own record is removed.
            if (self && self->_opening == opening)
                self->_opening.reset();
            if (failure)
                std::rethrow_exception(failure);
        };
        mine->run = Pending::of(run(mine, QPointer<RecordReview>(this)));
    }
    auto waiting = mine->run.wait();
    co_await waiting;
    // Every caller of the one open gets the source: the shared record keeps it.
    co_return copied(mine->source);
}

QCoro::Task<std::shared_ptr<const PlaySource>> RecordReview::_openOnce()
{
    // The row can be deleted while settle() is awaited, so the player, session and chat are copied
    // first and no member is read afterwards. The session is held by plain pointer and has to
    // outlive this coroutine.
    QPointer<VoicePlayer> player = _player;
    VoiceSession *session = &_session;
    const qint64 chat = _chat;
    auto settling = session->settle(chat);
    const std::optional<RecordedClip> clip = co_await settling;
    // While the recording stops the chat has neither it nor its clip, and the composer may make
    // the bar anew: what counts is that the clip is still the chat's, not this very row.
    const RecordedClip *held = clip ? session->heldClip(chat) : nullptr;
    // An empty source tells the caller that there is nothing to play: settling gave no clip, the
    // chat meanwhile holds another one or none, or the player is gone.
    if (!held || held->path != clip->path || !player)
        co_return std::shared_ptr<const PlaySource>();
    std::shared_ptr<const PlaySource> source = previewSourceOf(*clip);
    // A clip the player already has open is not started over; its position is kept and the source
    // is returned as it is.
    if (!player->current() || player->current()->source != source) {
        auto playing = player->playPreview(source);
        co_await playing;
    }
    co_return source;
}

QCoro::Task<> RecordReview::seek(double x)
{
    QPointer<RecordReview> self(this);
    if (!ours()) {
        auto opening = _open();
        const std::shared_ptr<const PlaySource> source = co_await opening;
        if (!source)
            co_return;
    }
    // The row may have been deleted or the player may have moved to another item during the open,
    // so both are asked again. self has to be tested first, since ours() reads members.
    if (!self || !ours())
        co_return;
    const std::optional<RecordedClip> clip = _clip();
    // The clip's stored length stands in until the player knows its duration. With 12 s and x =
    // 0.25 the seek goes to 3 s; when neither length is known the total is 0 and the seek goes to
    // the start.
    const Micros total = _player->duration() >= Micros(1) ? _player->duration()
                                                          : Micros(clip ? qint64(clip->durationMs) * 1000 : 0);
    auto seeking = _player->seek(Micros(std::llround(double(total.count()) * std::clamp(x, 0.0, 1.0))));
    co_await seeking;
}

// ---- RecordBar ------------------------------------------------------------------------------------

RecordBar::RecordBar(VoiceSession &session, qint64 chat, bool wide, VoicePlayer *player, QWidget *parent)
    : RecordBarView(parent), _session(session), _chat(chat), _wide(wide), _player(player)
{
    setObjectName(QStringLiteral("record-bar"));
    sync(wide);
}

RecordBar::~RecordBar() = default;

void RecordBar::sync(bool wide)
{
    // A recording that belongs to another chat counts as none here, so this bar then shows its own
    // chat's held clip.
    const RecPhase phase = _session.chat() == _chat ? _session.phase() : RecPhase::none;
    const Mode mode = phase == RecPhase::holding  ? Mode::holding
                      : phase == RecPhase::locked ? Mode::recording
                                                  : Mode::review;
    const bool paused = phase == RecPhase::paused;
    setProperty("mode", phase == RecPhase::locked || phase == RecPhase::holding ? QStringLiteral("on")
                        : paused                                                ? QStringLiteral("paused")
                                                                                : QStringLiteral("held"));
    setProperty("wide", wide);
    // A paused recording and a held clip share the review mode, so _paused is compared too: it
    // decides whether the resume button exists. Without this test each sync() would delete and
    // remake the buttons, even under the user's finger.
    if (mode != _mode || paused != _paused || wide != _wide) {
        _mode = mode;
        _paused = paused;
        _wide = wide;
        _build();
    }
    // _build() leaves these pointers null for parts the present layout lacks, so each is tested
    // before it is fed.
    if (_clock)
        _clock->setElapsed(_session.elapsed());
    if (_liveWave)
        _liveWave->setRecorder(_session.recorder());
    if (_review)
        _review->refresh();
}

QPushButton *RecordBar::_textButton(const QString &key, const QString &icon, const QString &text, int role)
{
    // role is an index into this table without a range check: 0 is danger, 1 muted and 2 teal.
    static const RecordColour roles[] = {&DozPalette::danger, &DozPalette::muted, &DozPalette::teal};
    return new RecordTextButton(key, icon, text, roles[role]);
}

void RecordBar::_build()
{
    // The review row stays across a paused recording turning into its held clip: an open it runs
    // must find it there.
    if (_review && _mode != Mode::review) {
        // The row is one of the children deleted further down; deleting it here and clearing the
        // pointer makes the next review start with a new row.
        delete _review;
        _review = nullptr;
    }
    if (_review)
        _review->setParent(nullptr);
    // Deleting a layout leaves its widgets alive, and a widget that still has a layout does not
    // accept another. So the old layout goes first, then the direct children, which take their own
    // children with them; a review row to be kept was unparented above to escape this.
    delete layout();
    qDeleteAll(findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly));
    // Both widgets were just deleted, and the layout made next may have neither; sync() would
    // otherwise call into freed objects.
    _clock = nullptr;
    _liveWave = nullptr;

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(6);

    if (_mode == Mode::holding) {
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(new BlinkDot);
        _clock = new RecordClock;
        row->addWidget(_clock);
        _liveWave = new LiveWave(24);
        row->addWidget(_liveWave, 1);
        row->addWidget(recordLabel(QStringLiteral("record-swipe-hint"), QStringLiteral("‹ ") + doz::tr("Vuốt để huỷ")));
        row->addWidget(new HoldingDisc);
        outer->addLayout(row);
        // Holding shows no buttons: the finger is still down, so the bar offers the swipe hint and
        // the lock instead.
        return;
    }

    // The content: the running recording, or the review row.
    QWidget *content = nullptr;
    if (_mode == Mode::recording) {
        content = new QWidget;
        content->setObjectName(QStringLiteral("record-live"));
        auto *row = new QHBoxLayout(content);
        row->setContentsMargins(_wide ? 0 : 4, 0, 0, 0);
        row->setSpacing(10);
        row->addWidget(new BlinkDot, 0, Qt::AlignVCenter);
        _clock = new RecordClock;
        row->addWidget(_clock);
        _liveWave = new LiveWave(28);
        row->addWidget(_liveWave, 1, Qt::AlignVCenter);
        if (!_wide)
            content->setFixedHeight(32);
    } else {
        if (!_review)
            _review = new RecordReview(_session, _chat, _player, !_wide);
        // A kept row may come from a bar of the other width, so its frame is set anew. The row
        // draws its own box only in the narrow bar; in the wide one RecordField draws it around
        // the row and the buttons.
        _review->setFramed(!_wide);
        content = _review;
    }

    auto *cancel = _textButton(QStringLiteral("record-cancel"), QStringLiteral("bin"), doz::tr("Huỷ"), 0);
    connect(cancel, &QPushButton::clicked, this, &RecordBarView::cancelAsked);
    // This stays null for a held clip, which can be neither paused nor continued; both layouts
    // below then leave the middle button out.
    QPushButton *toggle = nullptr;
    if (_mode == Mode::recording) {
        toggle = _textButton(QStringLiteral("record-pause"), QStringLiteral("pause"), doz::tr("Tạm dừng"), 1);
        connect(toggle, &QPushButton::clicked, this, &RecordBarView::pauseAsked);
    } else if (_paused) {
        toggle = _textButton(QStringLiteral("record-resume"), QStringLiteral("mic"), doz::tr("Ghi tiếp"), 2);
        connect(toggle, &QPushButton::clicked, this, &RecordBarView::resumeAsked);
    }
    auto *send = new RecordRoundButton(QStringLiteral("record-send"), QStringLiteral("send"), doz::tr("Gửi"), 46);
    connect(send, &QPushButton::clicked, this, &RecordBarView::sendAsked);

    if (_wide) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        auto *field = new RecordField(46);
        auto *inside = new QHBoxLayout(field);
        inside->setContentsMargins(12, 0, 6, 0);
        inside->setSpacing(8);
        inside->addWidget(content, 1);
        inside->addWidget(cancel);
        if (toggle)
            inside->addWidget(toggle);
        row->addWidget(field, 1);
        row->addWidget(send);
        outer->addLayout(row);
    } else {
        outer->addWidget(content);
        auto *buttons = new QHBoxLayout;
        buttons->addWidget(cancel);
        // The equal stretches on both sides of the toggle share the free space between cancel and
        // send. Without a toggle they merely push send to the right edge.
        buttons->addStretch(1);
        if (toggle)
            buttons->addWidget(toggle);
        buttons->addStretch(1);
        buttons->addWidget(send);
        outer->addLayout(buttons);
    }
    // Parts made while the bar shows would only show a turn later.
    if (isVisible()) {
        for (QWidget *part : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            part->show();
    }
    // Reparenting hides a kept review row, and in the wide layout the content sits inside the
    // field, where the loop over direct children does not reach it. So it is shown explicitly.
    content->show();
}

} // namespace doz
