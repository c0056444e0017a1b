// The English table as built into the program.
#include "l10n/l10n.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>

using namespace doz;

namespace {

// The one row whose English names its placeholder fewer times than the key does.
const char16_t kFewerPlaceholderUses[] = u"{bot} vẫn nhớ nội dung đã trao đổi trong phiên làm việc của {bot}.";

// Counts uses per placeholder, braces included: a text with {bot} twice gives one entry of 2. Two
// results compare equal when names and counts agree, wherever the placeholders stand in the
// sentence.
std::map<QString, int> placeholders(const QString &text)
{
    // A name starts with a letter or underscore, so {} and {1} are not counted.
    static const QRegularExpression re(QStringLiteral("\\{[A-Za-z_][A-Za-z0-9_]*\\}"));
    std::map<QString, int> counts;
    for (auto it = re.globalMatch(text); it.hasNext();)
        ++counts[it.next().captured()];
    return counts;
}

TEST(EnglishTable, SectionsHoldEveryKeyOnceInOrder)
{
    const std::span<const l10n::Section> sections = l10n::builtInSections();
    // Row counts in section order; they add up to the 1528 below. Adding or removing a row means
    // changing its section's number and both totals, and moving a row between sections changes two
    // numbers while the total stays.
    const std::vector<size_t> expected = {934, 42, 20, 118, 73, 100, 61, 20, 63, 33, 20, 4, 31, 9};
    // Has to stop the test on a mismatch, since the loop indexes expected by the section's
    // position.
    ASSERT_EQ(sections.size(), expected.size());
    size_t total = 0;
    for (size_t i = 0; i < sections.size(); ++i) {
        EXPECT_EQ(sections[i].rows.size(), expected[i]) << sections[i].name;
        total += sections[i].rows.size();
    }
    EXPECT_EQ(total, 1528u);
    // The rows were added up one by one above, while this is the size of the lookup table built
    // from them.
    EXPECT_EQ(l10n::builtInTable().size(), 1528); // no key stands twice
}

// The code passes these exact texts; any changed byte in a key (a retyped accent, another Unicode form)
// would leave a screen untranslated.
TEST(EnglishTable, KeysAreByteForByteTheOnesTheCodePasses)
{
    // Covers the keys in table order and leaves the English out, so a reworded translation does
    // not touch the digest. Adding, removing, editing or reordering keys does, and the constant
    // has to change with them.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const l10n::Section &section : l10n::builtInSections()) {
        for (const l10n::Row &row : section.rows) {
            hash.addData(QString::fromUtf16(row.key).toUtf8());
            // The zero byte marks where a key ends; without it the keys "ab", "c" and "a", "bc"
            // would give the same digest. The length is passed because the literal would otherwise
            // read as empty.
            hash.addData(QByteArrayView("\0", 1));
        }
    }
    EXPECT_EQ(hash.result().toHex().toStdString(), "5a5775c41ad04e97c60bb62f9359fa941cfb985cf02523a3c2e915e8a89613d7");
}

TEST(EnglishTable, FixedRowsReadExactly)
{
    // The part after | belongs to the key: "Xong" and "Xong|trạng thái" are two rows, looked up
    // with the marker in place, even though both read Done.
    const std::pair<const char16_t *, const char16_t *> rows[] = {
        {u"Nữ|giọng", u"Female"},
        {u"Nam|giọng", u"Male"},
        {u"Huỷ|trạng thái", u"Cancelled"},
        {u"Xong|trạng thái", u"Done"},
        {u"Tạm dừng|trạng thái", u"Paused"},
        {u"Bật|trạng thái", u"On"},
        {u"Tắt|trạng thái", u"Off"},
        {u"Chữ|nút chuyển chữ", u"Text"},
        {u"Anh|người nói", u"You"},
        {u"Máy|loa trong", u"Phone"},
        {u"iPhone|loa trong", u"iPhone"},
        {u"Không giới hạn|limit", u"No limit"},
        {u"{bytes} · {n} tin|one", u"{bytes} · {n} message"},
        {u"Đang chạy|liên kết", u"Active"},
        {u"Bỏ chọn", u"Clear pick"},
        {u"Âm thanh", u"Sound"},
        {u"Tin thoại", u"Voice message"},
        {u"Tin nhắn lưu trữ", u"Saved Messages"},
        {u"{n} tin chưa đọc · lên đầu", u"{n} unread · jump up"},
        {kFewerPlaceholderUses, u"{bot} still remembers the conversation in its own session."},
        {u"DOZ Chat đã có bản mới", u"A new version of DOZ Chat is available"},
        {u"Xong", u"Done"},
        {u"Không lưu được phiên đăng nhập vào kho bí mật của hệ thống (Secret Service): lần mở sau sẽ phải đăng "
         u"nhập lại. Mở ứng dụng quản lý mật khẩu và khoá của máy (như Mật khẩu và Khoá, hoặc KWallet) và mở khoá "
         u"chuỗi khoá “Login”.",
         u"Couldn't save your sign-in to the system's secret store (Secret Service): you'll need to sign in again "
         u"next time. Open your password and key manager (such as Passwords and Keys, or KWallet) and unlock the "
         u"“Login” keyring."},
    };
    // The key is added to the message because a failure in the loop points to the same source line
    // for each row.
    for (const auto &[key, english] : rows)
        EXPECT_EQ(l10n::builtInTable().lookup(QString::fromUtf16(key)), QString::fromUtf16(english))
            << QString::fromUtf16(key).toStdString();
}

TEST(EnglishTable, EveryEnglishTextKeepsThePlaceholdersOfItsKey)
{
    const QString exempt = QString::fromUtf16(kFewerPlaceholderUses);
    for (const l10n::Section &section : l10n::builtInSections()) {
        for (const l10n::Row &row : section.rows) {
            const QString key = QString::fromUtf16(row.key);
            const QString english = QString::fromUtf16(row.english);
            const auto inKey = placeholders(key);
            const auto inEnglish = placeholders(english);
            // The exempt row still has to use the same set of names: equal sizes and each key name
            // found in the English. Just the number of uses may be lower, here {bot} once instead
            // of twice.
            if (key == exempt) {
                ASSERT_EQ(inEnglish.size(), inKey.size());
                for (const auto &[name, uses] : inKey)
                    EXPECT_TRUE(inEnglish.count(name) && inEnglish.at(name) <= uses) << name.toStdString();
                continue;
            }
            // The order may differ between the languages, but a renamed, dropped or repeated
            // placeholder fails.
            EXPECT_EQ(inEnglish, inKey) << key.toStdString() << " -> " << english.toStdString();
        }
    }
}

TEST(EnglishTable, EnglishTextsAreShownAsTheyStand)
{
    for (const l10n::Section &section : l10n::builtInSections()) {
        for (const l10n::Row &row : section.rows) {
            const QString english = QString::fromUtf16(row.english);
            // Trimmed first, so a text of nothing but spaces counts as empty.
            EXPECT_FALSE(english.trimmed().isEmpty()) << QString::fromUtf16(row.key).toStdString();
            // A marker only tells keys apart; English never carries one.
            EXPECT_FALSE(english.contains(QLatin1Char('|'))) << english.toStdString();
        }
    }
}

TEST(EnglishTable, QuotesAndLineBreaksSurviveTheRoundTrip)
{
    // The language outlives the test, so it is put back at the end for the tests that follow. The
    // checks in between are EXPECTs, which do not return early and so cannot skip that last step.
    const QString previous = appLanguage();
    setAppLanguage(QStringLiteral("en"));
    // The quotes are part of the key and {q} is filled in after the lookup, so the key has to be
    // passed with its placeholder untouched.
    EXPECT_EQ(trf("Không tìm thấy bot nào cho \"{q}\".", {{"q", "abc"}}), QStringLiteral("No bots found for \"abc\"."));
    EXPECT_EQ(doz::tr("Chưa có cuộc trò chuyện nào.\nGõ tên hoặc username của bot vào ô tìm kiếm ở trên để bắt đầu."),
              QStringLiteral("No chats yet.\nType a bot's name or username in the search box above to start."));
    setAppLanguage(previous);
}

} // namespace
