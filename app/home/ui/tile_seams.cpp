/*
 * Supplies the quiet defaults a chat tile falls back on, and paints its ticks and typing line by
 * handing the marks to shared helpers. Painting is static and only reads the typing loop's phase;
 * repainting on each beat depends on a label instance that has called listen, and a file-wide
 * count tracks those instances.
 */
#include "home/ui/tile_seams.h"

#include "messages/ui/marks.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/plain_text.h"
#include "widgets/display_settings.h"
#include "messages/ui/typing.h"
#include "voice/voice_labels.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <cmath>
#include <numbers>

#include <initializer_list>

namespace doz {

bool TileSource::isTyping(qint64) const
{
    return false;
}

QString TileSource::typingKind(qint64) const
{
    return QStringLiteral("typing");
}

bool TileSource::working(qint64) const
{
    return false;
}

bool TileSource::liveCall(qint64) const
{
    return false;
}

std::optional<QString> TileSource::voiceShort(const ChatMessage &message) const
{
    // The doz:: prefix is needed: the member hides the free function, so a bare call would
    // recurse.
    return doz::voiceShort(message);
}

QList<TileFolder> TileSource::folders(qint64) const
{
    return {};
}

void TileSource::setFolderMember(qint64, qint64, bool) {}

void TileSource::openFolderEditor(qint64) {}

void TileSource::open(const BotInfo &) {}

void TileSource::openFound(const BotInfo &) {}

TileSource &TileSource::quiet()
{
    static TileSource source;
    return source;
}

QString TileTicks::tooltip() const
{
    SentTicks::Inputs inputs;
    inputs.read = read;
    inputs.saved = saved;
    inputs.person = person;
    inputs.groupSeen = groupReads;
    return SentTicks::labelFor(inputs);
}

void TileTicks::paint(QPainter &painter, const QRectF &box, bool read, const QColor &colour)
{
    SentTicks::paintTicks(painter, box, read, colour);
}

// ------------------------------------------------------------------------------ typing label

namespace {
int &listenerCount()
{
    static int count = 0;
    return count;
}
} // namespace

QString TileTypingLabel::text(const QString &kind, bool working, bool person)
{
    // A person chat ignores the working flag; only other chats can show the working text.
    if (person)
        return personTypingText(kind);
    return working ? doz::tr("đang làm việc") : typingText(kind);
}

PacedLoop &TileTypingLabel::loop()
{
    return typingWave();
}

int TileTypingLabel::listening()
{
    return listenerCount();
}

TileTypingLabel::~TileTypingLabel()
{
    // Unregisters the callback, so the loop can't call into a destroyed owner through it.
    listen(false, {});
}

void TileTypingLabel::listen(bool on, std::function<void()> onBeat)
{
    // Id 0 means not listening, which keeps the count balanced on repeated calls. A second start
    // keeps the first callback and drops the new one.
    if (on && _id == 0) {
        _id = loop().addListener(std::move(onBeat));
        ++listenerCount();
    } else if (!on && _id != 0) {
        loop().removeListener(_id);
        _id = 0;
        --listenerCount();
    }
}

void TileTypingLabel::paint(QPainter &painter, const QRectF &box, const QString &text, bool dots, double pixelSize,
                            const QColor &colour)
{
    QFont font;
    font.setPixelSize(int(std::lround(pixelSize)));
    font.setWeight(QFont::Medium);
    const QFontMetricsF metrics(font);
    const double dotSize = 0.3 * pixelSize;
    // Three dots, two gaps of 0.7 dot and a 4 px lead: at pixelSize 20 that is 18 + 8.4 + 4 =
    // 30.4.
    const double dotsWidth = dots ? 3 * dotSize + 2 * 0.7 * dotSize + 4 : 0;
    const QString shown = metrics.elidedText(text, Qt::ElideRight, std::max(0.0, box.width() - dotsWidth));
    painter.save();
    painter.setFont(font);
    painter.setPen(colour);
    // Centres ascent plus descent: height 20, ascent 11, descent 3 puts the baseline 14 below the
    // top.
    const double baseline = box.top() + (box.height() + metrics.ascent() - metrics.descent()) / 2;
    painter.drawText(QPointF(box.left(), baseline), shown);
    if (dots) {
        const double t = reducedMotion() ? 0.0 : loop().value();
        // Measured from the elided text, so the dots follow what is actually drawn.
        const double x = box.left() + metrics.horizontalAdvance(shown) + 4;
        const double bottom = baseline - 0.28 * pixelSize + dotSize;
        paintTypingDots(painter, QPointF(x, bottom), dotSize, colour, t, reducedMotion());
    }
    painter.restore();
}

} // namespace doz
