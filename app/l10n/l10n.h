#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <initializer_list>
#include <span>
#include <utility>

namespace doz {

// The language in force, "vi" or "en". tr reads it on every call.
QString appLanguage();
void setAppLanguage(const QString &language);

// The text to show for a Vietnamese source text. A source text may end in "|marker" to tell
// apart equal words; the marker is never shown in Vietnamese and is part of the English key.
QString tr(const QString &source);
QString tr(const char *source);

// Placeholder values, applied in this order.
using TrValues = QList<std::pair<QString, QVariant>>;

// tr, then every "{name}" filled in, in the order of the values.
QString trf(const QString &source, const TrValues &values);
QString trf(const char *source, const TrValues &values);

// "vi" when the language code begins with "vi" (any case), otherwise "en".
QString languageForLocale(const QString &languageCode);

// The service's web origin: the built-in default, or ZAZAZID_ORIGIN when set.
QString serviceOrigin();
QString privacyUrl();
QString termsUrl();

namespace l10n {

struct Row {
    const char16_t *key;
    const char16_t *english;
};

struct Section {
    const char *name;
    std::span<const Row> rows;
};

// The English table: sections searched in order, the first that holds a key wins.
class EnglishTable {
public:
    explicit EnglishTable(std::span<const Section> sections);
    // The English text, or a null string when no section holds the key.
    QString lookup(const QString &key) const;
    qsizetype size() const { return _index.size(); }

private:
    QHash<QString, QString> _index;
};

// The sections built into the program.
std::span<const Section> builtInSections();
const EnglishTable &builtInTable();

} // namespace l10n
} // namespace doz
