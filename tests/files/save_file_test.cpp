// Safe file names: every name from elsewhere stays one entry of the folder it is joined to.
#include "files/save_file.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

using namespace doz;

namespace {

// The limit is in UTF-8 bytes, while QString::size counts UTF-16 units: U+1EC7 is one unit but
// three bytes.
int bytes(const QString &text)
{
    return int(text.toUtf8().size());
}

// Rules that hold for any input. The backslash is refused on each platform, and refusing a leading
// dot also rules out "." and "..".
void expectSafe(const QString &result, const QString &input)
{
    const std::string shown = input.toStdString();
    EXPECT_FALSE(result.isEmpty()) << shown;
    EXPECT_FALSE(result.contains('/')) << shown;
    EXPECT_FALSE(result.contains('\\')) << shown;
    EXPECT_FALSE(result.contains(QChar(0))) << shown;
    EXPECT_FALSE(result.startsWith('.')) << shown;
    EXPECT_LE(bytes(result), kSafeNameMaxBytes) << shown;
}

} // namespace

TEST(SafeFileName, Table)
{
    // Reserved device names get a "_" in any letter case and with or without an extension; COM10
    // and console only look alike. Separators turn into "_" before leading dots go: "../x" becomes
    // ".._x", then "_x". Invisible direction and zero-width characters vanish, whereas control
    // characters become "_".
    const std::pair<QString, QString> cases[] = {
        {"CON.txt", "_CON.txt"},
        {"lpt¹", "_lpt¹"},
        {"com9 .log", "_com9 .log"},
        {"Aux", "_Aux"},
        {"console.txt", "console.txt"},
        {"COM10", "COM10"},
        {QString("a") + QChar(0x202E) + "b.pdf", "ab.pdf"},
        {QString("x") + QChar(0x200B) + QChar(0x2066) + "y", "xy"},
        {"x/y:z", "x_y_z"},
        {"a*b?c\"d<e>f|g\\h", "a_b_c_d_e_f_g_h"},
        {"...", "tep"},
        {"..", "tep"},
        {"", "tep"},
        {" . ", "tep"},
        {"../x", "_x"},
        {"..\\..\\boot.ini", "_.._boot.ini"},
        {QString("a") + QChar(0) + "b", "a_b"},
        {QString("tab\there") + QChar(0x85), "tab_here_"},
        {"  report.pdf. ", "report.pdf"},
        {"Ảnh đẹp.jpg", "Ảnh đẹp.jpg"},
    };
    for (const auto &[input, expected] : cases) {
        const QString result = safeFileName(input);
        EXPECT_EQ(result, expected) << input.toStdString();
        expectSafe(result, input);
    }
}

TEST(SafeFileName, LongNamesKeepTheirExtensionInWholeCodePoints)
{
    // 291 bytes of three-byte letters and a 10-byte extension: the stem fits 170 bytes, 56 letters.
    const QString stem = QString(97, QChar(0x1EC7));
    const QString cut = safeFileName(stem + ".abcdefghi");
    // 56 letters are 168 bytes and a 57th would make 171, over the 170 left. With the extension
    // the name has 178 bytes.
    EXPECT_EQ(cut, QString(56, QChar(0x1EC7)) + ".abcdefghi");
    EXPECT_LE(bytes(cut), kSafeNameMaxBytes);

    // The cut lands after dots and a space: they go, the extension stays.
    const QString dotted = QString(167, 'a') + ". ." + QString(130, 'b') + ".abcdefghi";
    // The first 170 bytes of the stem end in ". .", and trimming that leaves 167 letters before
    // the extension.
    EXPECT_EQ(safeFileName(dotted), QString(167, 'a') + ".abcdefghi");

    // A four-byte letter that does not fit whole is left out.
    const QString emoji = QString(169, 'a') + QString::fromUtf8("😀") + QString(200, 'c') + ".abcdefghi";
    // 169 + 4 is 173, over 170, so the stem stops at 169 instead of keeping part of the letter.
    EXPECT_EQ(safeFileName(emoji), QString(169, 'a') + ".abcdefghi");

    // An extension of 200 bytes: the whole name is cut to 180 bytes.
    const QString longExtension = "name." + QString(199, 'x');
    // 5 bytes of "name." and 175 of the extension make 180.
    EXPECT_EQ(safeFileName(longExtension), "name." + QString(175, 'x'));

    // Nothing of the stem fits beside a 179-byte extension.
    EXPECT_EQ(safeFileName("stem." + QString(178, 'e')), "s." + QString(178, 'e'));
    // One byte is left for the stem and the first letter needs three, so "_" stands in; an empty
    // stem would give a name with a leading dot.
    EXPECT_EQ(safeFileName(QChar(0x1EC7) + QString("tem.") + QString(178, 'e')), "_." + QString(178, 'e'));
    // Exactly 180 bytes is not cut.
    EXPECT_EQ(safeFileName(QString(180, 'n')), QString(180, 'n'));
}

TEST(SafeFileName, RandomHostileNamesStayInsideTheirFolder)
{
    // 0xD83D and 0xDE00 form one emoji when they meet in this order and are broken halves
    // otherwise, so both cases reach the byte cut.
    const QChar alphabet[] = {'.', '/', '\\',          QChar(0),      ' ',           'a',           'C',  'O',
                              'N', ':', QChar(0x202E), QChar(0x1EC7), QChar(0xD83D), QChar(0xDE00), '\t', QChar(0x9F)};
    // A fixed seed gives the same names in each run, so a failure can be repeated.
    QRandomGenerator random(20261216);
    for (int round = 0; round < 3000; ++round) {
        QString name;
        // The upper bound is exclusive: lengths run to 11, and in each tenth round to 399, enough
        // to reach the cut.
        const int length = random.bounded(0, round % 10 == 0 ? 400 : 12);
        for (int i = 0; i < length; ++i)
            name.append(alphabet[random.bounded(int(std::size(alphabet)))]);
        const QString result = safeFileName(name);
        expectSafe(result, name);
        EXPECT_NE(result, "..");
        EXPECT_EQ(safeFileName(result), result) << name.toStdString(); // already safe stays as it is
    }
}

TEST(SafeFileName, ExtensionsAndPrefixes)
{
    // Only the part after the last "/" or "\" counts, so the dot in "a.b/final" is ignored. A
    // leading dot or a trailing one starts no extension, and letter case is kept.
    const std::pair<QString, QString> extensions[] = {
        {"report.pdf", ".pdf"}, {"/tmp/a.b/final", ""}, {"C:\\x\\y.tar.gz", ".gz"},
        {".bashrc", ""},        {"dir/.profile", ""},   {"trail.", ""},
        {"a.b/", ""},           {"d.x\\n.Y", ".Y"},
    };
    for (const auto &[path, extension] : extensions)
        EXPECT_EQ(_fileExtension(path), extension) << path.toStdString();

    // "ab" takes two bytes and the emoji four, so five bytes hold only "ab" and six hold it all.
    EXPECT_EQ(_utf8Prefix(QString::fromUtf8("ab😀"), 5), "ab");
    EXPECT_EQ(_utf8Prefix(QString::fromUtf8("ab😀"), 6), QString::fromUtf8("ab😀"));
    // Four bytes are "ab. ", and the space and dot left at the end are trimmed.
    EXPECT_EQ(_utf8Prefix("ab. .c", 4), "ab");
    EXPECT_EQ(_utf8Prefix("abc", 0), "");
}
