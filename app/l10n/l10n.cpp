/*
 * Turns Vietnamese source texts into the text on screen and builds the service's web addresses.
 * The language in force is one process-wide string that tr reads: Vietnamese is cut from the
 * source itself, while English goes through a hash built from the section rows at the first
 * English lookup. trf fills placeholders after that translation, and the legal links take both the
 * origin and the language at the moment of the call.
 */
#include "l10n/l10n.h"

#include <QHash>
#include <QUrl>

namespace doz {

namespace {
QString g_language = QStringLiteral("vi");
}

QString appLanguage()
{
    return g_language;
}

void setAppLanguage(const QString &language)
{
    g_language = language == QLatin1String("en") ? QStringLiteral("en") : QStringLiteral("vi");
}

QString tr(const QString &source)
{
    if (g_language != QLatin1String("en")) {
        // For "Xem|nut" the bar is at index 3, so left(3) gives "Xem"; a source without a bar
        // comes back whole.
        const qsizetype bar = source.indexOf(QLatin1Char('|'));
        return bar < 0 ? source : source.left(bar);
    }
    const QString english = l10n::builtInTable().lookup(source);
    return english.isNull() ? source : english;
}

QString tr(const char *source)
{
    return tr(QString::fromUtf8(source));
}

QString trf(const QString &source, const TrValues &values)
{
    // Translation comes first because the table is keyed by the text with its placeholders still
    // unfilled.
    QString out = tr(source);
    for (const auto &[name, value] : values)
        out.replace(QLatin1Char('{') + name + QLatin1Char('}'), value.toString());
    return out;
}

QString trf(const char *source, const TrValues &values)
{
    return trf(QString::fromUtf8(source), values);
}

QString languageForLocale(const QString &languageCode)
{
    return languageCode.toLower().startsWith(QLatin1String("vi")) ? QStringLiteral("vi") : QStringLiteral("en");
}

QString serviceOrigin()
{
    const QString fromEnv = qEnvironmentVariable("ZAZAZID_ORIGIN");
    QString origin = fromEnv.isEmpty() ? QStringLiteral(DOZ_DEFAULT_ORIGIN) : fromEnv;
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    return origin;
}

// The legal pages always live on the service's web origin over https.
static QString legalPage(const QString &path)
{
    QUrl url(serviceOrigin());
    url.setScheme(QStringLiteral("https"));
    url.setPath(path);
    QString out = url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (appLanguage() == QLatin1String("en"))
        out += QStringLiteral("?lang=en");
    return out;
}

QString privacyUrl()
{
    return legalPage(QStringLiteral("/privacy"));
}

QString termsUrl()
{
    return legalPage(QStringLiteral("/terms"));
}

namespace l10n {

EnglishTable::EnglishTable(std::span<const Section> sections)
{
    for (const Section &section : sections) {
        for (const Row &row : section.rows) {
            const QString key = QString::fromUtf16(row.key);
            // insert would replace an entry already there, so this check is what keeps the earlier
            // section's English for a repeated key.
            if (!_index.contains(key))
                _index.insert(key, QString::fromUtf16(row.english));
        }
    }
}

QString EnglishTable::lookup(const QString &key) const
{
    const auto it = _index.constFind(key);
    return it == _index.cend() ? QString() : *it;
}

const EnglishTable &builtInTable()
{
    static const EnglishTable table(builtInSections());
    return table;
}

} // namespace l10n
} // namespace doz
