#include "store/store_text.h"

namespace doz::store {

QString ftsText(const QString &text, const std::optional<QString> &fileName)
{
    QString t = text;
    if (fileName) {
        t += QLatin1Char(' ');
        t += *fileName;
    }
    // One pass for both letters; the copy is made only when one is there.
    QChar *w = nullptr;
    for (qsizetype i = 0; i < t.size(); ++i) {
        const char16_t c = t.at(i).unicode();
        if (c != 0x0111 && c != 0x0110)
            continue;
        if (!w)
            w = t.data();
        w[i] = QLatin1Char(c == 0x0111 ? 'd' : 'D');
    }
    return t;
}

QString ftsTextOf(const QJsonObject &message)
{
    const QJsonValue text = message.value(QLatin1String("text"));
    const QJsonValue file = message.value(QLatin1String("file"));
    std::optional<QString> name;
    // The name counts only for a file the row records (an object with a text id).
    if (file.isObject() && file.toObject().value(QLatin1String("id")).isString()) {
        const QJsonValue n = file.toObject().value(QLatin1String("name"));
        if (n.isString())
            name = n.toString();
    }
    return ftsText(text.isString() ? text.toString() : QString(), name);
}

} // namespace doz::store
