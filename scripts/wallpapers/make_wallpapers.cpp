// Draws the chat wallpaper tiles: 512-pixel squares of faint marks on a transparent ground,
// meant to be tiled at a device pixel ratio of 2 over the wallpaper's base colour. Every mark
// is drawn again shifted by one tile width/height so the edges join without a seam.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

namespace {

constexpr int kSide = 512;

using Draw = std::function<void(QPainter &, std::mt19937 &)>;

// Draws fn at the eight wrapped neighbours too, so marks crossing an edge continue on the other.
void wrapped(QPainter &p, const std::function<void()> &fn)
{
    for (int dx : {-kSide, 0, kSide}) {
        for (int dy : {-kSide, 0, kSide}) {
            p.save();
            p.translate(dx, dy);
            fn();
            p.restore();
        }
    }
}

double uniform(std::mt19937 &rng, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

void doodle(QPainter &p, std::mt19937 &rng)
{
    // A grid with jitter keeps the marks evenly spread.
    for (int gy = 0; gy < 8; ++gy) {
        for (int gx = 0; gx < 8; ++gx) {
            const double x = gx * 64 + 32 + uniform(rng, -14, 14);
            const double y = gy * 64 + 32 + uniform(rng, -14, 14);
            const double angle = uniform(rng, -30, 30);
            const int kind = int(uniform(rng, 0, 5));
            wrapped(p, [&] {
                p.save();
                p.translate(x, y);
                p.rotate(angle);
                QPainterPath path;
                switch (kind) {
                case 0: // a chat bubble
                    path.addRoundedRect(QRectF(-13, -9, 26, 17), 7, 7);
                    path.moveTo(-6, 8);
                    path.lineTo(-10, 14);
                    path.lineTo(-1, 8);
                    break;
                case 1: // a heart
                    path.moveTo(0, 9);
                    path.cubicTo(-16, -2, -8, -14, 0, -5);
                    path.cubicTo(8, -14, 16, -2, 0, 9);
                    break;
                case 2: // a ring
                    path.addEllipse(QPointF(0, 0), 8, 8);
                    break;
                case 3: // a plus
                    path.moveTo(-8, 0);
                    path.lineTo(8, 0);
                    path.moveTo(0, -8);
                    path.lineTo(0, 8);
                    break;
                default: // a squiggle
                    path.moveTo(-12, 0);
                    path.cubicTo(-6, -8, -2, 8, 4, 0);
                    path.cubicTo(8, -6, 10, 2, 13, -2);
                    break;
                }
                p.drawPath(path);
                p.restore();
            });
        }
    }
}

void waves(QPainter &p, std::mt19937 &)
{
    // Two whole periods across the tile, so the rows join at the edges.
    for (int row = 0; row < 16; ++row) {
        const double base = row * 32 + 16;
        const double amp = row % 2 ? 6 : 9;
        const double shift = row * 0.7;
        QPainterPath path;
        for (int x = -8; x <= kSide + 8; x += 4) {
            const double y = base + amp * std::sin(x * 2 * M_PI * 2 / kSide + shift);
            if (x == -8)
                path.moveTo(x, y);
            else
                path.lineTo(x, y);
        }
        wrapped(p, [&] { p.drawPath(path); });
    }
}

void stars(QPainter &p, std::mt19937 &rng)
{
    const QColor ink = p.pen().color();
    for (int i = 0; i < 140; ++i) {
        const double x = uniform(rng, 0, kSide), y = uniform(rng, 0, kSide);
        const double r = uniform(rng, 0.8, 2.2);
        wrapped(p, [&] {
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            p.drawEllipse(QPointF(x, y), r, r);
        });
    }
    for (int i = 0; i < 12; ++i) {
        const double x = uniform(rng, 0, kSide), y = uniform(rng, 0, kSide);
        const double r = uniform(rng, 6, 11);
        wrapped(p, [&] {
            QPainterPath sparkle;
            sparkle.moveTo(x, y - r);
            sparkle.quadTo(x, y, x + r, y);
            sparkle.quadTo(x, y, x, y + r);
            sparkle.quadTo(x, y, x - r, y);
            sparkle.quadTo(x, y, x, y - r);
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            p.drawPath(sparkle);
        });
    }
}

void leaves(QPainter &p, std::mt19937 &rng)
{
    for (int gy = 0; gy < 6; ++gy) {
        for (int gx = 0; gx < 6; ++gx) {
            const double x = gx * (kSide / 6.0) + 42 + uniform(rng, -16, 16);
            const double y = gy * (kSide / 6.0) + 42 + uniform(rng, -16, 16);
            const double angle = uniform(rng, 0, 360);
            const double len = uniform(rng, 16, 26);
            wrapped(p, [&] {
                p.save();
                p.translate(x, y);
                p.rotate(angle);
                QPainterPath leaf;
                leaf.moveTo(-len, 0);
                leaf.quadTo(0, -len * 0.55, len, 0);
                leaf.quadTo(0, len * 0.55, -len, 0);
                leaf.moveTo(-len - 5, 0);
                leaf.lineTo(len * 0.7, 0); // stem and midrib
                p.drawPath(leaf);
                p.restore();
            });
        }
    }
}

void deco(QPainter &p, std::mt19937 &)
{
    // Rows of fans, every other row shifted by half a fan: the classic scallop.
    const double r = 32;
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            const double cx = col * 64 + (row % 2 ? 32 : 0);
            const double cy = row * 64;
            wrapped(p, [&] {
                for (int k = 1; k <= 3; ++k) {
                    const double rr = r * k / 3.0;
                    p.drawArc(QRectF(cx - rr, cy - rr, 2 * rr, 2 * rr), 0, 180 * 16);
                }
                p.drawLine(QPointF(cx, cy), QPointF(cx, cy - r));
            });
        }
    }
}

QImage make(const Draw &draw, QColor ink, unsigned seed)
{
    QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    std::mt19937 rng(seed);
    draw(p, rng);
    p.end();
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("assets/wallpapers");
    struct Kind {
        const char *id;
        Draw draw;
    };
    const Kind kinds[] = {{"doodle", doodle}, {"waves", waves}, {"stars", stars}, {"leaves", leaves}, {"deco", deco}};
    unsigned seed = 7;
    for (const auto &k : kinds) {
        // Light marks on the dark bases, dark marks on the light ones, both faint.
        const QImage dark = make(k.draw, QColor(255, 255, 255, 22), seed);
        const QImage light = make(k.draw, QColor(27, 30, 34, 24), seed);
        ++seed;
        const QString base = out + QLatin1Char('/') + QLatin1String(k.id);
        if (!dark.save(base + QStringLiteral(".png")) || !light.save(base + QStringLiteral("-light.png"))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(base));
            return 1;
        }
    }
    return 0;
}
