/*
 * Checks what can be learned from a picture's raw bytes without decoding it: its kind and size,
 * whether a PNG's header chunk is damaged, and whether a JPEG's coded data stops early. The last
 * check has three answers, where an empty optional means that it cannot tell and false means that
 * the data is whole. Inputs are either spelled out byte by byte or made by running cjpeg, which
 * therefore has to be installed. The final test throws cut and altered bytes at all three checks
 * and looks only for reads outside the data, not at the answers.
 */
#include "media/picture_fixtures.h"
#include "media/picture_size.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

using namespace doz;
using namespace doz::test;

namespace {

// Wrapped in an optional so that an expected size and std::nullopt can stand in the same table.
std::optional<PictureHeader> sized(const char *kind, quint32 width, quint32 height)
{
    return PictureHeader{QString::fromLatin1(kind), width, height};
}

// The header chunk of a 1x1 RGB PNG; its CRC (907753DE) comes from zlib, not from the code tested.
QByteArray pngHead()
{
    // 33 bytes in all, so first(32) in the integrity test cuts off just the last byte of the CRC.
    return QByteArray::fromHex("89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de");
}

QByteArray ftypAvif()
{
    // 28 bytes long: 8 for the box head, 4 for the brand, 4 zero bytes and 12 for three compatible
    // brands.
    return ftyp("avif", "mif1miafavif");
}

// A JPEG whose frame header (64x48, one component) follows two APP segments and fill bytes.
QByteArray jpegAfterAppSegments()
{
    // Byte 31 is the C0 of the frame marker: 2 + 18 + 3 + 6 bytes come first, then two FF. The
    // lossless case below replaces it by that index, so a segment of another length would move it.
    return QByteArray::fromHex("ffd8"
                               "ffe000104a46494600010100000100010000"
                               "ffffff"
                               "ffe1000400aa"
                               "ffffc0000b08003000400101110000"
                               "ffd9");
}

} // namespace

TEST(PictureHeader, ReadsEachKindFromItsFirstBytes)
{
    // One MiB of zeros, enough to push a size box out of the part that is searched.
    const QByteArray padding(1'048'576, '\0');
    // Some sizes fill their fields: 16'777'216 minus one is the largest 24-bit value, 16384 minus
    // one the largest 14-bit one. In the lossy form 0xC000 | 300 sets only scale bits, so 300
    // comes back. Of two ispe boxes the larger size wins in either order. A JPEG frame header
    // behind a start of scan (FFDA) or an end of image (FFD9) is not used.
    const std::vector<std::pair<QByteArray, std::optional<PictureHeader>>> cases = {
        {gif(10, 20), sized("gif", 10, 20)},
        {"GIF87a" + le16(300) + le16(2), sized("gif", 300, 2)},
        {pngHead(), sized("png", 1, 1)},
        {webpVp8x(640, 480).first(29), std::nullopt},
        {webpVp8x(640, 480), sized("webp", 640, 480)},
        {webpVp8x(16'777'216, 1), sized("webp", 16'777'216, 1)},
        {webpVp8l(1000, 700), sized("webp", 1000, 700)},
        {webpVp8l(16384, 16384), sized("webp", 16384, 16384)},
        {webpVp8l(1000, 700, '\x2E'), std::nullopt},
        {webpVp8(0xC000 | 300, 0x4000 | 200), sized("webp", 300, 200)},
        {riff("VP8Q" + QByteArray(20, '\0')), std::nullopt},
        {jpegAfterAppSegments(), sized("jpeg", 64, 48)},
        {QByteArray::fromHex("ffd8ffda000c03010002110311003f00ffc0000b08003000400101110000"), std::nullopt},
        {QByteArray::fromHex("ffd8ffd9ffc0000b08003000400101110000"), std::nullopt},
        // A frame header that ends early is not guessed at.
        {QByteArray::fromHex("ffd8ffc0000b080030"), std::nullopt},
        {ftypAvif() + ispe(512, 512) + ispe(4000, 3000), sized("avif", 4000, 3000)},
        {ftypAvif() + ispe(4000, 3000) + ispe(512, 512), sized("avif", 4000, 3000)},
        {ftyp("avis", "mif1") + ispe(64, 32), sized("avif", 64, 32)},
        {ftypAvif() + padding + ispe(512, 512), std::nullopt},
        {ftyp("heic", "mif1heic") + ispe(512, 512), std::nullopt},
        // The brand must sit inside the ftyp box.
        {ftyp("heic", "mif1") + "avif" + ispe(512, 512), std::nullopt},
        {ftypAvif(), std::nullopt},
        {"", std::nullopt},
        {"\xFF", std::nullopt},
        {"\xFF\xD8", std::nullopt},
        {"\xFF\xD8\xFF", std::nullopt},
        {"plain text, not a picture", std::nullopt},
    };
    // The message shows at most 40 bytes, since one case is longer than a MiB.
    for (const auto &[bytes, expected] : cases)
        EXPECT_EQ(pictureHeader(bytes), expected) << bytes.first(qMin<qsizetype>(bytes.size(), 40)).toHex().data();
}

TEST(PictureHeader, AvifLooksAtTheFirstMebibyteOnly)
{
    // An "ispe" box is found by its type, 4 bytes in; its size must end within the first MiB.
    const QByteArray head = ftypAvif();
    // typeAt is where the letters "ispe" start. The box itself starts 4 bytes earlier with its
    // length, so zeros fill the gap from the end of the ftyp box up to there.
    const auto withIspeAt = [&](qsizetype typeAt) {
        return head + QByteArray(typeAt - 4 - head.size(), '\0') + ispe(512, 512);
    };
    // From its type on the box takes 16 bytes: 4 of type, 4 of zeros, 4 of width and 4 of height.
    // At 1'048'576 - 16 it ends exactly on the limit; one byte later the last byte of the height
    // lies beyond it.
    EXPECT_EQ(pictureHeader(withIspeAt(1'048'576 - 16)), sized("avif", 512, 512));
    EXPECT_EQ(pictureHeader(withIspeAt(1'048'576 - 15)), std::nullopt);
}

TEST(PictureHeader, SizesOfJpegsWithEveryCoding)
{
    // These codings use different frame markers, C0, C2 and C9 among them, and each has to be
    // recognised as carrying the size.
    for (const QStringList &options :
         {QStringList{}, QStringList{"-progressive"}, QStringList{"-arithmetic"}, QStringList{"-restart", "1B"}})
        EXPECT_EQ(pictureHeader(cjpeg(options)), sized("jpeg", 96, 64)) << options.join(' ').toStdString();
}

// True means that no damage was found, not that the file is complete: other kinds, an empty input
// and a PNG cut inside its header chunk all pass.
TEST(PictureIntact, FailsOnlyAPngWhoseHeaderChunkIsDamaged)
{
    QByteArray damaged = pngHead();
    // The CRC is left as it was, so it no longer matches the data.
    damaged[20] = '\x02'; // the height, inside the header chunk's data
    const std::vector<std::pair<QByteArray, bool>> cases = {
        {pngHead(), true}, {pngHead().first(32), true},
        {damaged, false},  {cjpeg({}), true},
        {gif(1, 1), true}, {"", true},
        {"\x89", true},    {"\x89PN", true},
    };
    for (const auto &[bytes, expected] : cases)
        EXPECT_EQ(pictureIntact(bytes), expected) << bytes.toHex().data();
}

TEST(PictureIntact, Crc32GivesTheStandardCheckValue)
{
    EXPECT_EQ(_crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(_crc32(""), 0u);
}

TEST(JpegScanShort, BaselineCutInItsCodedDataIsShort)
{
    // The options vary what the scan walk depends on: the Huffman tables, the number of components
    // and the blocks per unit.
    expectCutsTold(cjpeg({}));
    expectCutsTold(cjpeg({"-optimize"}));
    expectCutsTold(cjpeg({"-grayscale"}));
    expectCutsTold(cjpeg({"-sample", "1x1"}));
}

TEST(JpegScanShort, ProgressiveIsToldByItsFirstDcScan)
{
    const QByteArray jpeg = cjpeg({"-progressive"});
    const auto [start, end] = scanData(jpeg, 0);
    // With more than 8 bytes the loop below, in steps of 7, makes at least two cuts.
    ASSERT_GT(end - start, 8);
    EXPECT_EQ(jpegScanShort(jpeg), std::optional<bool>(false));
    // Cut right behind the first scan, the file lacks all later ones and still does not count as
    // short. The same holds when it ends just as the second scan's data would begin.
    EXPECT_EQ(jpegScanShort(jpeg.first(end)), std::optional<bool>(false));
    EXPECT_EQ(jpegScanShort(jpeg.first(scanData(jpeg, 1).first)), std::optional<bool>(false));
    for (qsizetype cut = start; cut < end; cut += 7)
        EXPECT_EQ(jpegScanShort(jpeg.first(cut)), std::optional<bool>(true)) << "cut at " << cut;
}

TEST(JpegScanShort, RestartMarkersMustComeWhereDue)
{
    const QByteArray jpeg = cjpeg({"-restart", "1B"});
    EXPECT_EQ(jpegScanShort(jpeg), std::optional<bool>(false));
    const auto [start, end] = scanData(jpeg);
    // The first restart marker inside the scan; the two assertions make sure that it was found
    // there and not behind the scan's end.
    const qsizetype marker = jpeg.indexOf("\xFF\xD0", start);
    ASSERT_GT(marker, start);
    ASSERT_LT(marker, end);
    // Works on a copy, so the next check starts from the undamaged picture again. Without the
    // marker the data counts as short although the file still has its proper end.
    EXPECT_EQ(jpegScanShort(QByteArray(jpeg).remove(marker, 2)), std::optional<bool>(true));
    // The marker's number is not checked against its turn.
    EXPECT_EQ(jpegScanShort(QByteArray(jpeg).replace(marker + 1, 1, "\xD5")), std::optional<bool>(false));
}

TEST(JpegScanShort, CannotTellWhatItDoesNotCheck)
{
    // Each of these must give an empty optional and not false, which would claim that the data is
    // whole.
    const std::vector<std::pair<const char *, QByteArray>> cases = {
        {"arithmetic", cjpeg({"-arithmetic"})},
        {"lossless", jpegAfterAppSegments().replace(31, 1, "\xC3")},
        {"no scan", jpegAfterAppSegments()},
        {"scan before frame", QByteArray::fromHex("ffd8ffda000803010011003f00aabbcc")},
        {"png", pngHead()},
        {"empty", ""},
        {"one byte", "\xFF"},
        {"start of image only", "\xFF\xD8"},
        {"three bytes", "\xFF\xD8\xFF"},
    };
    for (const auto &[name, bytes] : cases)
        EXPECT_EQ(jpegScanShort(bytes), std::nullopt) << name;
}

TEST(JpegScanShort, ScanOfAFrameWithoutItsTablesCannotBeTold)
{
    // The scan names Huffman tables 1 that were never defined.
    QByteArray jpeg = cjpeg({"-grayscale"});
    const qsizetype sos = jpeg.indexOf("\xFF\xDA");
    ASSERT_GT(sos, 0);
    // Behind the 2-byte marker come 2 bytes of length, the component count and the component's id,
    // so byte 6 holds its table numbers. 0x11 picks table 1 for both DC and AC.
    jpeg[sos + 6] = '\x11';
    EXPECT_EQ(jpegScanShort(jpeg), std::nullopt);
}

TEST(PictureChecks, DamagedAndCutFilesNeverReadOutside)
{
    // Every prefix of a JPEG walks its scan again, so these are kept small.
    const QByteArray small = ppm(48, 32);
    // runDamaged tries each prefix and each flipped byte of the small fixtures, so the work grows
    // with the square of their length. The one padded with a MiB exceeds 65536 bytes and is only
    // sampled.
    const std::vector<QByteArray> fixtures = {
        gif(10, 20),
        pngHead(),
        webpVp8x(640, 480),
        webpVp8l(1000, 700),
        webpVp8(300, 200),
        ftypAvif() + ispe(512, 512) + ispe(4000, 3000),
        ftypAvif() + QByteArray(1'048'576, '\0') + ispe(512, 512),
        jpegAfterAppSegments(),
        cjpeg({}, small),
        cjpeg({"-grayscale"}, small),
        cjpeg({"-progressive"}, small),
        cjpeg({"-restart", "1B"}, small),
        cjpeg({"-arithmetic"}, small),
        cjpeg({"-optimize", "-sample", "1x1"}, ppm(17, 9)),
    };
    for (const QByteArray &bytes : fixtures)
        runDamaged(bytes);
}
