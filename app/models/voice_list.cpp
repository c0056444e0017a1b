/*
 * Supplies the text-to-speech voices and turns loosely typed voice preferences into usable ones.
 * VoiceList::fromJson filters the server's entries through VoiceChoice::tryParse and falls back to
 * the built-in list when none survives. The order of the built-in table matters, since the default
 * voice and the gender aliases are found by position in it. A preference goes through ttsVoiceOf,
 * which does not check that the id exists; VoiceList::chosen does that against a concrete list.
 */
#include "models/voice_list.h"

#include "l10n/l10n.h"
#include "models/json_read.h"
#include "models/plain_text.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>

namespace doz {

using namespace json;

const QList<VoiceChoice> &builtInVoices()
{
    // Reordering changes behaviour: the first entry is the default, and the first of each gender
    // is what "female" (ngoc_anh) and "male" (minh_quang) resolve to.
    static const QList<VoiceChoice> voices{
        {QStringLiteral("ngoc_anh"), QStringLiteral("Ngọc Ánh"), QStringLiteral("female"), QStringLiteral("bac"), {}},
        {QStringLiteral("thu_trang"), QStringLiteral("Thu Trang"), QStringLiteral("female"), QStringLiteral("bac"), {}},
        {QStringLiteral("my_linh"), QStringLiteral("Mỹ Linh"), QStringLiteral("female"), QStringLiteral("nam"), {}},
        {QStringLiteral("bao_tran"), QStringLiteral("Bảo Trân"), QStringLiteral("female"), QStringLiteral("nam"), {}},
        {QStringLiteral("minh_quang"), QStringLiteral("Minh Quang"), QStringLiteral("male"), QStringLiteral("bac"), {}},
        {QStringLiteral("duc_anh"), QStringLiteral("Đức Anh"), QStringLiteral("male"), QStringLiteral("bac"), {}},
        {QStringLiteral("gia_huy"), QStringLiteral("Gia Huy"), QStringLiteral("male"), QStringLiteral("nam"), {}},
        {QStringLiteral("thanh_phong"),
         QStringLiteral("Thanh Phong"),
         QStringLiteral("male"),
         QStringLiteral("nam"),
         {}},
    };
    return voices;
}

QString defaultVoiceId()
{
    return builtInVoices().first().id;
}

QString ttsVoiceOf(const QJsonValue &value)
{
    if (!value.isString() || value.toString().isEmpty())
        return defaultVoiceId();
    const QString v = value.toString();
    if (v == QLatin1String("female") || v == QLatin1String("male")) {
        for (const VoiceChoice &c : builtInVoices()) {
            if (c.gender == v)
                return c.id;
        }
    }
    return v;
}

double ttsRateOf(const QJsonValue &value)
{
    const double rate = value.isDouble() ? json::number(value) : 1.0;
    for (double allowed : {0.8, 1.0, 1.25, 1.5, 2.0}) {
        // The comparison is exact, without rounding to the nearest step: 1.25 passes, 1.3 becomes
        // 1.0.
        if (rate == allowed)
            return rate;
    }
    return 1.0;
}

std::optional<VoiceChoice> VoiceChoice::tryParse(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue id = at(o, "id"), name = at(o, "name"), gender = at(o, "gender");
    if (!id.isString() || id.toString().isEmpty() || !name.isString() || trimSpace(name.toString()).isEmpty())
        return std::nullopt;
    // toString() gives an empty text for a missing or non-text gender, so that fails here too.
    if (gender.toString() != QLatin1String("female") && gender.toString() != QLatin1String("male"))
        return std::nullopt;
    return VoiceChoice{id.toString(), trimSpace(name.toString()), gender.toString(), tolerantText(at(o, "region")),
                       tolerantText(at(o, "description"))};
}

QString VoiceChoice::subtitle() const
{
    const QString genderWord = female() ? doz::tr("Nữ|giọng") : doz::tr("Nam|giọng");
    QString regionWord;
    if (region == QLatin1String("bac"))
        regionWord = doz::tr("miền Bắc");
    else if (region == QLatin1String("nam"))
        regionWord = doz::tr("miền Nam");
    else if (region == QLatin1String("trung"))
        regionWord = doz::tr("miền Trung");
    // The description serves only when the region is unknown; with a known region it is not shown.
    if (regionWord.isEmpty())
        return description.isEmpty() ? genderWord : description;
    const QString joiner = appLanguage() == QLatin1String("en") ? QStringLiteral(" · ") : QStringLiteral(" ");
    return genderWord + joiner + regionWord;
}

QString VoiceChoice::initials() const
{
    // The Unicode option lets \s also split at spaces outside ASCII, such as the no-break space.
    const QStringList words = trimSpace(name).split(
        QRegularExpression(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption), Qt::SkipEmptyParts);
    QString out;
    // At most two words count: "Thu Trang" gives "TT", a single word one letter.
    for (qsizetype i = 0; i < words.size() && i < 2; ++i)
        out += leftCodePoints(words[i], 1).toUpper();
    return out;
}

VoiceList VoiceList::builtIn()
{
    return {builtInVoices(), defaultVoiceId()};
}

VoiceList VoiceList::fromJson(const QJsonObject &o)
{
    VoiceList list;
    QSet<QString> seen;
    for (const QJsonValue &e : at(o, "voices").toArray()) {
        auto voice = VoiceChoice::tryParse(e);
        // The first entry with an id wins, which keeps ids unique for find().
        if (!voice || seen.contains(voice->id))
            continue;
        seen.insert(voice->id);
        list.voices.append(*voice);
    }
    if (list.voices.isEmpty())
        return builtIn();
    // The server's "default" wins if it names a kept voice, else the built-in default if listed,
    // else the first voice. With voices a and b, a "default" of "b" gives b and "x" gives a.
    list.defaultId = seen.contains(defaultVoiceId()) ? defaultVoiceId() : list.voices.first().id;
    const QJsonValue wanted = at(o, "default");
    if (wanted.isString() && seen.contains(wanted.toString()))
        list.defaultId = wanted.toString();
    return list;
}

std::optional<VoiceChoice> VoiceList::find(const QString &id) const
{
    for (const VoiceChoice &v : voices) {
        if (v.id == id)
            return v;
    }
    return std::nullopt;
}

QString VoiceList::chosen(const QString &id) const
{
    return find(id) ? id : defaultId;
}

} // namespace doz
