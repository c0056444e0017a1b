// Draws the built-in preset avatar pictures: one flat 512-pixel square per preset id, a ground
// colour of the preset's theme, a lighter disc and the id's initials. The ids and themes are read
// from the client's built-in catalogue table, so the pictures always match it.
#include <QColor>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QStringList>

#include <cstdio>

namespace {

constexpr int kSide = 512;

// Hue and saturation of each theme; the lightness steps with the preset's place in it.
const QHash<QString, QPair<int, int>> kThemes = {
    {"animals", {28, 170}}, {"robots", {205, 150}}, {"people", {330, 120}},   {"nature", {140, 140}},
    {"shapes", {265, 130}}, {"work", {215, 110}},   {"study", {45, 150}},     {"family", {355, 130}},
    {"hobby", {175, 140}},  {"tech", {235, 120}},   {"halloween", {25, 220}}, {"christmas", {0, 180}},
    {"tet", {350, 200}},    {"holiday", {5, 210}},
};

QString initials(const QString &id)
{
    QStringList parts = id.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    // Theme prefixes say nothing of the picture itself.
    static const QStringList prefixes = {"g", "hw", "xm", "tet", "vn", "bot", "robot"};
    if (parts.size() > 1 && prefixes.contains(parts.first()))
        parts.removeFirst();
    if (parts.size() > 1)
        return (parts[0].left(1) + parts[1].left(1)).toUpper();
    const QString word = parts.value(0);
    return word.left(1).toUpper() + word.mid(1, 1);
}

QImage draw(const QString &id, const QString &theme, int place)
{
    const auto [hue, saturation] = kThemes.value(theme, {200, 100});
    const QColor ground = QColor::fromHsl((hue + place * 7) % 360, saturation, 118 + (place % 5) * 12);
    const QColor disc = ground.lighter(135);
    QImage image(kSide, kSide, QImage::Format_RGB32);
    image.fill(ground);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(QPointF(kSide / 2.0, kSide / 2.0), 186, 186);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(168);
    p.setFont(font);
    p.setPen(QColor(255, 255, 255));
    p.drawText(QRect(0, 0, kSide, kSide), Qt::AlignCenter, initials(id));
    p.end();
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_avatars <avatar_catalog.cpp> <folder>\n");
        return 2;
    }
    QFile table(QString::fromLocal8Bit(argv[1]));
    if (!table.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const QString source = QString::fromUtf8(table.readAll());
    const QString out = QString::fromLocal8Bit(argv[2]);
    // Rows of the preset table: {u"id", u"vi", u"en", u"group", u"set"},
    static const QRegularExpression row(
        QStringLiteral(R"re(\{u"([a-z0-9-]+)", u"[^"]*", u"[^"]*", u"([a-z]+)", u"([a-z]+)"\},)re"));
    QHash<QString, int> places;
    int count = 0;
    for (auto it = row.globalMatch(source); it.hasNext();) {
        const auto match = it.next();
        const QString id = match.captured(1);
        const QString theme = match.captured(2);
        const QImage image = draw(id, theme, places[theme]++);
        if (!image.save(out + QLatin1Char('/') + id + QStringLiteral(".png"))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(id));
            return 1;
        }
        ++count;
    }
    std::printf("%d pictures\n", count);
    return count > 0 ? 0 : 1;
}
