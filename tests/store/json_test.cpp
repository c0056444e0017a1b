/*
 * Compares the store's JSON encoder byte for byte with QJsonDocument's compact output, over
 * numbers, escapes, nesting and non-ASCII keys.
 */
#include "store/store_json.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace doz::store {
namespace {

// The store's encoder writes the same text as the toolkit's compact form.
TEST(StoreJson, MatchesTheToolkitsCompactText)
{
    // The first id is 2^53 + 1, which a double cannot hold: passed through one, it would come out
    // as 9007199254740992. The control characters cover both short escapes and numeric ones.
    const QJsonObject cases[] = {
        {},
        {{"id", 9007199254740993LL}, {"neg", -42}, {"zero", 0}},
        {{"text", QStringLiteral("Tiếng Việt đầy đủ 😀 \"quoted\" back\\slash /slash")}},
        {{"ctl", QStringLiteral("a\nb\tc\rd\be\ff") + QChar(0x01) + QChar(0x1f) + QChar(0x7f)}},
        {{"t", true}, {"f", false}, {"n", QJsonValue()}},
        {{"file", QJsonObject{{"id", "f1"}, {"voice", QJsonObject{{"listened", true}}}}},
         {"list", QJsonArray{1, "x", QJsonArray{}, QJsonObject{{"k", QJsonValue()}}}}},
        {{"fraction", 1.5}, {"id", 3}},
        {{QStringLiteral("khóa có dấu"), QStringLiteral("giá trị")}},
    };
    for (const QJsonObject &o : cases) {
        const QByteArray expected = QJsonDocument(o).toJson(QJsonDocument::Compact);
        EXPECT_EQ(encodeJson(o), expected) << expected.toStdString();
    }
}

} // namespace
} // namespace doz::store
