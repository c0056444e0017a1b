#include "home/ui/tile_seams.h"

#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/plain_text.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <cmath>
#include <numbers>

#include <initializer_list>

namespace doz {

TileSeams TileSeams::quiet()
{
    TileSeams seams;
    seams.isTyping = [](qint64) { return false; };
    seams.typingKind = [](qint64) { return QStringLiteral("typing"); };
    seams.working = [](qint64) { return false; };
    seams.liveCall = [](qint64) { return false; };
    seams.voiceShort = plainVoiceShort;
    seams.folders.list = [](qint64) { return QList<TileFolder>(); };
    seams.folders.setMember = [](qint64, qint64, bool) {};
    seams.folders.openEditor = [](qint64) {};
    return seams;
}

std::optional<QString> plainVoiceShort(const ChatMessage &message)
{
    if (!message.file || (message.file->kind != QLatin1String("voice") && message.file->kind != QLatin1String("audio")))
        return std::nullopt;
    const bool voice = message.file->kind == QLatin1String("voice");
    QString label;
    if (voice) {
        const std::optional<qint64> ms = message.file->voice ? std::optional(message.file->voice->durationMs)
                                                             : std::nullopt;
        label = QStringLiteral("🎤 ") + formatVoiceDuration(ms);
    } else {
        const QString title = message.file->voice && !message.file->voice->title.isEmpty() ? message.file->voice->title
                                                                                           : message.file->name;
        label = QStringLiteral("🎵 ") + title;
    }
    QString text = message.text.trimmed();
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (!text.isEmpty())
        label += QStringLiteral(" · ") + text;
    return label;
}

QString TileTicks::tooltip() const
{
    if (saved)
        return doz::tr("Đã lưu");
    if (person || groupReads)
        return read ? doz::tr("Đã xem") : doz::tr("Đã gửi");
    return read ? doz::tr("Bot đã nhận") : doz::tr("Đã gửi, bot chưa nhận");
}

void TileTicks::paint(QPainter &painter, const QRectF &box, bool read, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, std::max(1.2, box.height() / 9.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const double s = box.height();
    auto tick = [&](double dx) {
        QPainterPath path;
        path.moveTo(box.left() + dx + 0.10 * s, box.top() + 0.55 * s);
        path.lineTo(box.left() + dx + 0.35 * s, box.top() + 0.80 * s);
        path.lineTo(box.left() + dx + 0.85 * s, box.top() + 0.25 * s);
        painter.drawPath(path);
    };
    tick(0);
    if (read)
        tick(0.35 * s);
    painter.restore();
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
    // The action names the typing events carry; a person's line reads as a sentence of its own.
    const auto is = [&kind](std::initializer_list<const char *> names) {
        for (const char *name : names)
            if (kind == QLatin1String(name))
                return true;
        return false;
    };
    if (person) {
        if (is({"upload_photo"}))
            return doz::tr("đang gửi ảnh…");
        if (is({"upload_document"}))
            return doz::tr("đang gửi tệp…");
        if (is({"upload_video", "record_video"}))
            return doz::tr("đang gửi video…");
        if (is({"upload_voice", "record_voice"}))
            return doz::tr("đang ghi tin thoại…");
        return doz::tr("đang gõ…");
    }
    if (working)
        return doz::tr("đang làm việc");
    if (is({"upload_photo"}))
        return doz::tr("đang gửi ảnh");
    if (is({"upload_document"}))
        return doz::tr("đang gửi tệp");
    if (is({"upload_video", "record_video"}))
        return doz::tr("đang gửi video");
    if (is({"upload_voice", "record_voice"}))
        return doz::tr("đang ghi âm");
    return doz::tr("đang soạn");
}

PacedLoop &TileTypingLabel::loop()
{
    // the dots rest from 0.86 to the end of each period
    static PacedLoop wave(1'400'000, {{0.86, 1.0}});
    return wave;
}

int TileTypingLabel::listening()
{
    return listenerCount();
}

TileTypingLabel::~TileTypingLabel()
{
    listen(false, {});
}

void TileTypingLabel::listen(bool on, std::function<void()> onBeat)
{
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
    const double dotsWidth = dots ? 3 * dotSize + 2 * 0.7 * dotSize + 4 : 0;
    const QString shown = metrics.elidedText(text, Qt::ElideRight, std::max(0.0, box.width() - dotsWidth));
    painter.save();
    painter.setFont(font);
    painter.setPen(colour);
    const double baseline = box.top() + (box.height() + metrics.ascent() - metrics.descent()) / 2;
    painter.drawText(QPointF(box.left(), baseline), shown);
    if (dots) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const double t = animationsDisabled() ? 0.0 : loop().value();
        double x = box.left() + metrics.horizontalAdvance(shown) + 4;
        const double bottom = baseline - 0.28 * pixelSize + dotSize;
        for (int i = 0; i < 3; ++i) {
            double p = std::fmod(t - 0.18 * i, 1.0);
            if (p < 0)
                p += 1.0;
            const double lift = (p < 0.5 && t != 0.0) ? std::sin(2 * std::numbers::pi * p) : 0.0;
            QColor dot = colour;
            dot.setAlphaF(float(colour.alphaF() * (0.45 + 0.55 * lift)));
            painter.setBrush(dot);
            painter.drawEllipse(QRectF(x, bottom - dotSize - lift * dotSize * 0.75, dotSize, dotSize));
            x += dotSize * 1.7;
        }
    }
    painter.restore();
}

} // namespace doz
