/*
 * Holds decoded pictures and drawn tiles in one least-recently-used store, loads missing pictures
 * in the background and repaints the widgets that wait for them. picture() answers from the store
 * or starts load(), which fetches the bytes, decodes them in a pool job and ends in settle().
 * There the key leaves _loading and goes either to the store or to _failedAt. Tiles are drawn on
 * the spot and enter the same store. _order, _index and _bytes describe the same entries and must
 * change together; none of the maps has a lock, and the pool job touches no member.
 */
#include "avatars/ui/avatar_pictures.h"

#include "appearance/doz_palette.h"
#include "avatars/avatar_book.h"
#include "avatars/avatar_files.h"
#include "avatars/ui/avatar_glyphs.h"
#include "base/detach.h"
#include "base/pool_job.h"
#include "engine/clock.h"
#include "media/picture_size.h"

#include <QBuffer>
#include <QFont>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <optional>

namespace doz {

namespace {

// Past this many remembered ids the memory of owners and last pictures starts afresh: rows that
// scrolled away long ago need neither, and views on screen register again at their next paint.
constexpr qsizetype kRememberedIds = 4096;

qint64 imageBytes(const QImage &image)
{
    return qint64(image.sizeInBytes());
}

} // namespace

// Covers the same fields as the defaulted equality. Fields a kind does not use keep their
// defaults, so equal requests build equal keys.
size_t qHash(const AvatarPictures::Key &key, size_t seed) noexcept
{
    return qHashMulti(seed, quint8(key.kind), key.text, key.variant, key.pixels, key.fill, key.ring, key.ink, key.size,
                      key.ratio);
}

AvatarPictures::AvatarPictures()
{
    AvatarBook &book = AvatarBook::instance();
    connect(&book, &AvatarBook::learned, this, &AvatarPictures::bookChanged);
    connect(&book, &AvatarBook::cleared, this, &AvatarPictures::bookCleared);
}

AvatarPictures &AvatarPictures::instance()
{
    static AvatarPictures *pictures = new AvatarPictures(); // lives as long as the process
    return *pictures;
}

// The pixel ratio is left out on purpose of sharing: views with the same decoded edge use one
// image, which keeps the ratio of the request that loaded it.
AvatarPictures::Key AvatarPictures::pictureKey(const AvatarImage &image, int pixels)
{
    Key key;
    key.kind = Key::Kind::picture;
    key.text = image.key;
    key.variant = image.size;
    key.pixels = pixels;
    return key;
}

// The pointer stays valid until the entry is replaced, evicted or cleared, so callers copy the
// image at once.
const QImage *AvatarPictures::find(const Key &key)
{
    const auto at = _index.constFind(key);
    if (at == _index.cend())
        return nullptr;
    const auto entry = *at;
    _order.splice(_order.end(), _order, entry); // now the most recently used; iterators stay valid
    return &entry->image;
}

void AvatarPictures::hold(const Key &key, const QImage &image)
{
    if (const auto at = _index.constFind(key); at != _index.cend()) {
        // The replaced entry's bytes come off first, or the key would be counted twice.
        _bytes -= (*at)->bytes;
        _order.erase(*at);
        _index.erase(at);
    }
    _order.push_back({key, image, imageBytes(image)});
    _index.insert(key, std::prev(_order.end()));
    _bytes += _order.back().bytes;
    // The newest always stays, even alone above the budget.
    while (_bytes > kLimitBytes && _order.size() > 1) {
        // This refers into the list node, so its bytes and key are used before pop_front()
        // destroys it. Images already handed out share their pixels and survive the eviction.
        const Held &oldest = _order.front();
        _bytes -= oldest.bytes;
        _index.remove(oldest.key);
        _order.pop_front();
    }
}

QImage AvatarPictures::picture(const AvatarImage &image, int pixels, double ratio)
{
    if (image.key.isEmpty() || pixels <= 0)
        return {};
    const Key key = pictureKey(image, pixels);
    if (const QImage *held = find(key))
        return *held;
    if (_loading.contains(key))
        return {};
    // Within kRetryMs the failure stands. After that the record is erased, so failed() turns false
    // and views wait for the new load.
    if (const auto failed = _failedAt.constFind(key); failed != _failedAt.cend()) {
        if (Clock::current().nowMs() - *failed < kRetryMs)
            return {};
        _failedAt.erase(failed);
    }
    // Marked before the coroutine starts, because settle() discards a result whose key is not in
    // _loading.
    _loading.insert(key);
    detach(load(image, pixels, ratio), "avatar picture");
    return {};
}

QImage AvatarPictures::peek(const AvatarImage &image, int pixels) const
{
    const auto at = _index.constFind(pictureKey(image, pixels));
    return at == _index.cend() ? QImage() : (*at)->image;
}

bool AvatarPictures::loading(const AvatarImage &image, int pixels) const
{
    return _loading.contains(pictureKey(image, pixels));
}

// Passing time alone does not end a failure: the record stays until picture() is asked again after
// kRetryMs, or until clear().
bool AvatarPictures::failed(const AvatarImage &image, int pixels) const
{
    return _failedAt.contains(pictureKey(image, pixels));
}

// The parameters are taken by value because the coroutine outlives the call that started it.
QCoro::Task<> AvatarPictures::load(AvatarImage image, int pixels, double ratio)
{
    QImage round;
    try {
        auto fetch = avatarBytes(image.key, image.size);
        const std::optional<QByteArray> bytes = co_await fetch;
        if (bytes) {
            auto decode = poolJob<QImage>([bytes = *bytes, pixels] { return decodeRound(bytes, pixels); });
            round = co_await decode;
            if (!round.isNull() && ratio > 0)
                round.setDevicePixelRatio(ratio);
        }
    } catch (...) {
        // An exception counts as a failed load. If it escaped, settle() would not run and the key
        // would stay in _loading, blocking further loads of this picture.
        round = QImage();
    }
    instance().settle(image, pixels, round);
}

void AvatarPictures::settle(const AvatarImage &image, int pixels, const QImage &round)
{
    const Key key = pictureKey(image, pixels);
    if (!_loading.remove(key))
        return; // forgotten meanwhile (tests)
    // Taken on failure too, though those owners are not repainted: they already show a tile or an
    // older picture.
    const QList<Owner> owners = _waiting.take(key);
    if (round.isNull()) {
        _failedAt.insert(key, Clock::current().nowMs());
        emit failedToLoad(image, pixels);
        return;
    }
    ++_decodes;
    // Held before the repaints and the signal, so whoever asks in response finds the picture.
    hold(key, round);
    for (const Owner &owner : owners) {
        if (!owner.widget)
            continue;
        if (owner.rect.isEmpty())
            owner.widget->update();
        else
            owner.widget->update(owner.rect);
    }
    emit landed(image, pixels);
}

QImage AvatarPictures::decodeRound(const QByteArray &bytes, int edge)
{
    if (edge <= 0 || edge > kMaxSide)
        return {};
    QSize full;
    if (const std::optional<PictureHeader> header = pictureHeader(bytes)) {
        // Compared as unsigned before the cast: a claimed width of 3,000,000,000 would turn
        // negative as an int and pass the limit.
        if (header->width > quint32(kMaxSide) || header->height > quint32(kMaxSide))
            return {};
        full = QSize(int(header->width), int(header->height));
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The crop below is computed from the stored width and height, so no orientation is applied.
    reader.setAutoTransform(false);
    if (!full.isValid())
        full = reader.size(); // a kind the header reader does not know
    // Repeats the limit for sizes that came from the reader, and rejects a zero side from either
    // source.
    if (!full.isValid() || full.isEmpty() || full.width() > kMaxSide || full.height() > kMaxSide)
        return {};
    // The middle square of the picture, scaled to the edge: the circle is covered, and an extreme
    // shape cannot make the scaled picture larger than the square.
    const int side = std::min(full.width(), full.height());
    // For 300 × 200 the side is 200 and the clip starts at (50, 0).
    reader.setClipRect(QRect((full.width() - side) / 2, (full.height() - side) / 2, side, side));
    reader.setScaledSize(QSize(edge, edge));
    const QImage square = reader.read();
    if (square.isNull())
        return {};
    QImage round(edge, edge, QImage::Format_ARGB32_Premultiplied);
    round.fill(Qt::transparent);
    QPainter painter(&round);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.setPen(Qt::NoPen);
    // A texture brush gives the circle a smooth edge. It repeats when smaller than the shape, so
    // an image that came back in another size is scaled to the edge first.
    painter.setBrush(QBrush(square.size() == QSize(edge, edge) ? square : square.scaled(edge, edge)));
    painter.drawEllipse(QRectF(0, 0, edge, edge));
    painter.end();
    return round;
}

QImage AvatarPictures::letterTile(quint32 colour, const QString &letter, double size, double ratio)
{
    Key key;
    key.kind = Key::Kind::letter;
    key.text = letter;
    key.fill = colour;
    key.size = size;
    key.ratio = ratio;
    if (const QImage *held = find(key))
        return *held;
    // The same rounding as in avatarFace, so tile and picture cover the same number of device
    // pixels.
    const int edge = std::max(1, int(std::ceil(size * ratio - 1e-9)));
    QImage tile(edge, edge, QImage::Format_ARGB32_Premultiplied);
    tile.setDevicePixelRatio(ratio);
    tile.fill(Qt::transparent);
    QPainter painter(&tile);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(colour));
    // Logical units: the ratio set on the tile makes the painter scale them to device pixels.
    const QRectF box(0, 0, size, size);
    painter.drawEllipse(box);
    QFont font = QGuiApplication::font();
    font.setWeight(QFont::Bold);
    // Size 44 gives 18.48, so an 18-pixel letter.
    font.setPixelSize(std::max(1, int(std::lround(size * 0.42))));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, letter);
    // Painting ends before hold() copies the image, so the store and the caller can share the
    // pixels.
    painter.end();
    hold(key, tile);
    return tile;
}

QImage AvatarPictures::groupTile(const DozPalette &palette, double size, double ratio)
{
    Key key;
    key.kind = Key::Kind::group;
    // The palette colours are part of the key, so another palette gets its own tile and the old
    // one ages out.
    key.fill = palette.panelHigh;
    key.ring = palette.line;
    key.ink = palette.teal;
    key.size = size;
    key.ratio = ratio;
    if (const QImage *held = find(key))
        return *held;
    const int edge = std::max(1, int(std::ceil(size * ratio - 1e-9)));
    QImage tile(edge, edge, QImage::Format_ARGB32_Premultiplied);
    tile.setDevicePixelRatio(ratio);
    tile.fill(Qt::transparent);
    QPainter painter(&tile);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor::fromRgba(palette.panelHigh));
    painter.setPen(QPen(QColor::fromRgba(palette.line), 1.0));
    // A pen of width 1 is centred on the outline; the half-unit inset keeps the whole ring inside
    // the tile.
    painter.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
    const double glyph = size * 0.55;
    paintGroupGlyph(painter, QRectF((size - glyph) / 2, (size - glyph) / 2, glyph, glyph),
                    QColor::fromRgba(palette.teal));
    painter.end();
    hold(key, tile);
    return tile;
}

void AvatarPictures::notifyOnLanding(const AvatarImage &image, int pixels, QWidget *owner, const QRect &rect)
{
    if (!owner)
        return;
    QList<Owner> &owners = _waiting[pictureKey(image, pixels)];
    for (Owner &known : owners) {
        if (known.widget == owner) {
            // One widget may paint the same picture in several rows, so their rects are joined. An
            // empty rect means the whole widget and stays that way when merged.
            known.rect = known.rect.isEmpty() || rect.isEmpty() ? QRect() : known.rect.united(rect);
            return;
        }
    }
    owners.append({owner, rect});
}

void AvatarPictures::notifyOnBookChange(qint64 id, QWidget *owner)
{
    if (!owner)
        return;
    // Only an id not yet known triggers the reset, so repaints of known rows do not wipe the
    // registrations.
    if (_bookOwners.size() > kRememberedIds && !_bookOwners.contains(id))
        _bookOwners.clear();
    QList<QPointer<QWidget>> &owners = _bookOwners[id];
    // Views register at each paint, so destroyed widgets are dropped here and a widget is listed
    // once per id.
    owners.removeIf([](const QPointer<QWidget> &widget) { return widget.isNull(); });
    if (!owners.contains(owner))
        owners.append(owner);
}

void AvatarPictures::bookChanged(qint64 id)
{
    // take() makes the registration one-shot; the repaint registers the widget again through
    // avatarFace.
    for (const QPointer<QWidget> &owner : _bookOwners.take(id))
        if (owner)
            owner->update();
}

void AvatarPictures::bookCleared()
{
    // The map is emptied first and the loop runs over a local copy, so new registrations start
    // clean.
    const auto owners = std::exchange(_bookOwners, {});
    for (const QList<QPointer<QWidget>> &list : owners)
        for (const QPointer<QWidget> &owner : list)
            if (owner)
                owner->update();
}

AvatarImage AvatarPictures::lastShown(qint64 id, int pixels, bool follow) const
{
    // Size and follow flag share one int: 88 pixels give 177 when following and 176 when not. The
    // two are kept apart because they can show different keys for one id.
    return _lastShown.value({id, pixels * 2 + (follow ? 1 : 0)});
}

void AvatarPictures::setLastShown(qint64 id, int pixels, bool follow, const AvatarImage &image)
{
    const std::pair<qint64, int> key{id, pixels * 2 + (follow ? 1 : 0)};
    // Repaints mostly store the same picture again, so the unchanged case leaves the map alone.
    if (const auto at = _lastShown.constFind(key); at != _lastShown.cend() && *at == image)
        return;
    if (_lastShown.size() > kRememberedIds && !_lastShown.contains(key))
        _lastShown.clear();
    _lastShown.insert(key, image);
}

void AvatarPictures::clear()
{
    // _index holds iterators into _order, so both are emptied together. Running loads are not
    // cancelled; settle() drops their results unless the same picture was requested again.
    _order.clear();
    _index.clear();
    _bytes = 0;
    _loading.clear();
    _failedAt.clear();
    _waiting.clear();
    _bookOwners.clear();
    _lastShown.clear();
}

} // namespace doz
