#include "store/store_text.h"

namespace doz::store {

QString ftsText(const QString &text, const std::optional<QString> &fileName)
{
    QString t = text;
    if (fileName) {
        t += QLatin1Char(' ');
        t += *fileName;
    }
    t.replace(QChar(0x0111), QLatin1Char('d'));
    t.replace(QChar(0x0110), QLatin1Char('D'));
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
