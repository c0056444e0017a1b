#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace doz::store {

// The full-text text of a message: its text, then a space and the file's name when there is one,
// with "đ"/"Đ" folded to "d"/"D" (the tokenizer strips other diacritics itself, not these).
QString ftsText(const QString &text, const std::optional<QString> &fileName);
// The same, taken from a message's JSON form.
QString ftsTextOf(const QJsonObject &message);

} // namespace doz::store
