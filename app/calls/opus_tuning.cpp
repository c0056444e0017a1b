/*
 * Rewrites the text of a session description so that its Opus settings have fixed values. tuneOpus
 * cuts the text into the part before the first media line and one section per media line, and
 * passes the audio sections to _tuneAudio. That finds the payload types mapped to Opus and sends
 * their parameters through _withOpusParams. Other sections and the line break style come out as
 * they went in.
 */
#include "calls/opus_tuning.h"

#include <QLatin1StringView>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <array>
#include <utility>

namespace doz {

namespace {

// In order: appended in this order when missing.
const std::array<std::pair<QLatin1StringView, QLatin1StringView>, 4> kOpusParams{{
    {QLatin1StringView("minptime"), QLatin1StringView("10")},
    {QLatin1StringView("useinbandfec"), QLatin1StringView("1")},
    {QLatin1StringView("usedtx"), QLatin1StringView("1")},
    {QLatin1StringView("maxaveragebitrate"), QLatin1StringView("40000")},
}};

// A prefix match: a channel count may follow.
const QRegularExpression &opusRtpmap()
{
    static const QRegularExpression pattern(QStringLiteral("^a=rtpmap:(\\d+) opus/48000"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

const QRegularExpression &fmtpLine()
{
    static const QRegularExpression pattern(QStringLiteral("^a=fmtp:(\\d+) (.*)$"));
    return pattern;
}

} // namespace

QString _withOpusParams(const QString &params)
{
    QStringList parts;
    std::array<bool, kOpusParams.size()> seen{};
    // Foreign settings keep their value and place, fixed ones keep only their place.
    // "stereo=1;usedtx=0;usedtx=1" becomes
    // "stereo=1;usedtx=1;minptime=10;useinbandfec=1;maxaveragebitrate=40000".
    for (const QString &raw : params.split(QLatin1Char(';'))) {
        const QString part = raw.trimmed();
        if (part.isEmpty())
            continue;
        const QString key = part.section(QLatin1Char('='), 0, 0).trimmed();
        bool fixed = false;
        for (std::size_t i = 0; i < kOpusParams.size(); ++i) {
            if (key != kOpusParams[i].first)
                continue;
            fixed = true;
            // A repeated fixed setting is written once, at its first place.
            if (!seen[i])
                parts.append(key + QLatin1Char('=') + kOpusParams[i].second);
            seen[i] = true;
        }
        if (!fixed)
            parts.append(part);
    }
    for (std::size_t i = 0; i < kOpusParams.size(); ++i)
        if (!seen[i])
            parts.append(kOpusParams[i].first + QLatin1Char('=') + kOpusParams[i].second);
    return parts.join(QLatin1Char(';'));
}

QStringList _tuneAudio(const QStringList &lines)
{
    // Payload types are gathered before any line is rewritten, because an fmtp line may stand
    // above its rtpmap line.
    QSet<QString> opus;
    for (const QString &line : lines)
        if (const QRegularExpressionMatch match = opusRtpmap().match(line); match.hasMatch())
            opus.insert(match.captured(1));
    if (opus.isEmpty())
        return lines;

    QStringList tuned;
    for (const QString &line : lines) {
        // Old packet times are dropped here and a single one is added at the end, so a second pass
        // does not pile them up.
        if (line.startsWith(QLatin1String("a=ptime:")))
            continue;
        if (const QRegularExpressionMatch fmtp = fmtpLine().match(line);
            fmtp.hasMatch() && opus.contains(fmtp.captured(1))) {
            tuned.append(QStringLiteral("a=fmtp:") + fmtp.captured(1) + QLatin1Char(' ')
                         + _withOpusParams(fmtp.captured(2)));
            continue;
        }
        tuned.append(line);
        if (const QRegularExpressionMatch rtpmap = opusRtpmap().match(line); rtpmap.hasMatch()) {
            const QString type = rtpmap.captured(1);
            const QString own = QStringLiteral("a=fmtp:") + type + QLatin1Char(' ');
            // The space at the end matters: without it the search for type 11 would also match a
            // line of type 111.
            const bool hasFmtp = std::any_of(lines.cbegin(), lines.cend(),
                                             [&own](const QString &other) { return other.startsWith(own); });
            if (!hasFmtp)
                tuned.append(own + _withOpusParams(QString()));
        }
    }
    tuned.append(QStringLiteral("a=ptime:20"));
    return tuned;
}

QString tuneOpus(const QString &sdp)
{
    const QString eol = sdp.contains(QLatin1String("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QStringList lines = sdp.split(eol);
    const bool endsWithBreak = sdp.endsWith(eol);
    // Splitting "a\r\n" gives "a" and an empty string. Left in, that empty line would belong to
    // the last section, and a=ptime would land after it.
    if (endsWithBreak)
        lines.removeLast();

    QStringList out;
    qsizetype at = 0;
    // Session lines before the first media line are copied untouched.
    while (at < lines.size() && !lines[at].startsWith(QLatin1String("m=")))
        out.append(lines[at++]);
    while (at < lines.size()) {
        qsizetype end = at + 1;
        while (end < lines.size() && !lines[end].startsWith(QLatin1String("m=")))
            ++end;
        const QStringList section = lines.mid(at, end - at);
        out.append(section.first().startsWith(QLatin1String("m=audio")) ? _tuneAudio(section) : section);
        at = end;
    }
    QString text = out.join(eol);
    if (endsWithBreak)
        text += eol;
    return text;
}

} // namespace doz
