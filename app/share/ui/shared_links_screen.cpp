/*
 * Shows share links in two tabs as a paged list of painted rows, with a footer for progress,
 * errors and the empty text. _reload empties the list and starts a new generation in _gen;
 * _loadPage fetches pages by falling id, and a merge puts them into _rows, which LinkRows turns
 * into rows. Changes in AppState and ShareLinksState lead to a reload, to patched alerts, or to a
 * reconcile that reads the loaded pages again from the top. Code resuming after an await must
 * check the screen and its generation before touching members. A tapped row goes out through
 * linkOpened to the share sheet.
 */
#include "share/ui/shared_links_screen.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "files/picture_cache.h"
#include "share/ui/message_share.h"
#include "files/ui/picture_decode.h"
#include "widgets/page_kit.h"
#include "l10n/l10n.h"
#include "share/share_client.h"
#include "state/share_state.h"
#include "share/ui/share_glyphs.h"
#include "state/files.h"
#include "state/state.h"
#include "widgets/display_settings.h"
#include "widgets/controls/buttons.h"
#include "widgets/panel.h"
#include "widgets/visible_list.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QMap>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace doz {

// ---- Row texts ---------------------------------------------------------------------------------

namespace shared_links {

// The day is taken in local time, so a link made near midnight can show another day than its UTC
// date.
QString date(ShareInstant instant)
{
    return shareDateTime(instant).toLocalTime().toString(QStringLiteral("dd/MM"));
}

QString expiry(const ShareLink &link, qint64 nowMs)
{
    if (!link.expiresAt)
        return doz::tr("Không hết hạn");
    using namespace std::chrono;
    // Both sides are brought to microseconds, hence nowMs * 1000. A link that ends exactly now
    // gives 0 and already counts as expired.
    const qint64 leftUs = duration_cast<microseconds>(link.expiresAt->time_since_epoch()).count() - nowMs * 1000;
    if (leftUs <= 0)
        return doz::tr("Hết hạn");
    const qint64 seconds = leftUs / 1'000'000;
    // Rounds up to whole days: 90 000 seconds left give (90 000 + 86 399) / 86 400 = 2. With less
    // than a second left this yields 0, which the std::max below lifts to 1.
    const qint64 days = (seconds + 86'399) / 86'400;
    return doz::trf("Còn {n} ngày", {{QStringLiteral("n"), std::max<qint64>(days, 1)}});
}

// An ended link gets no expiry here. Its line starts with the dot because layoutFor puts the
// reason piece right before it.
QString dateLine(const ShareLink &link, bool ended, qint64 nowMs)
{
    const QString created = doz::trf("Tạo {date}", {{QStringLiteral("date"), date(link.createdAt)}});
    return ended ? QStringLiteral("· ") + created : expiry(link, nowMs) + QStringLiteral(" · ") + created;
}

// Decides both the colour in layoutFor and the first text in reason(), so the two cannot disagree.
bool reasonIsRose(const ShareLink &link)
{
    return link.offReason == QLatin1String("admin") || link.offReason == QLatin1String("banned");
}

// The first match wins, and offReason goes before status: a link with status expired that was
// turned off by "admin" still reads as a violation. An unknown or empty reason without that status
// ends at the plain "Đã tắt".
QString reason(const ShareLink &link)
{
    if (reasonIsRose(link))
        return doz::tr("Đã bị tắt do vi phạm");
    if (link.offReason == QLatin1String("gone"))
        return doz::tr("Tệp đã bị xoá hoặc thu hồi");
    if (link.offReason == QLatin1String("account_locked"))
        return doz::tr("Tài khoản đã bị khoá");
    if (link.offReason == QLatin1String("expired") || link.status == ShareStatus::expired)
        return doz::tr("Hết hạn");
    return doz::tr("Đã tắt");
}

// Any alert code other than "daily_cap" is read as the password lock, so callers must first check
// that alert is not empty. Without lockedUntil the text names one hour instead of a clock time.
QString alert(const ShareLink &link)
{
    if (link.alert == QLatin1String("daily_cap"))
        return doz::tr("Đã tải quá 100 GB hôm nay — tạm dừng tới 0:00.");
    if (!link.lockedUntil)
        return doz::tr("Có người nhập sai mật khẩu nhiều lần — đã khoá 1 giờ");
    const QString time = shareDateTime(*link.lockedUntil).toLocalTime().toString(QStringLiteral("HH:mm"));
    return doz::trf("Có người nhập sai mật khẩu nhiều lần — liên kết khoá tới {time}.",
                    {{QStringLiteral("time"), time}});
}

QString counters(const ShareLink &link)
{
    return doz::trf("{n} lượt xem · {downloads} lượt tải",
                    {{QStringLiteral("n"), link.views}, {QStringLiteral("downloads"), link.downloads}});
}

// An album wins over its title. Otherwise the end of the title decides, ignoring case: "Clip.MP4"
// is a video, "clip.mp4.zip" a plain file. The result also serves as an index into kGlyphs in
// SharedLinkRow::paint.
Icon icon(const ShareLink &link)
{
    if (link.isAlbum())
        return Icon::album;
    const QString name = link.title.toLower();
    const auto endsWithAny = [&name](std::initializer_list<const char *> extensions) {
        return std::any_of(extensions.begin(), extensions.end(),
                           [&name](const char *ext) { return name.endsWith(QLatin1Char('.') + QLatin1String(ext)); });
    };
    if (endsWithAny({"mp4", "mov", "webm", "mkv"}))
        return Icon::video;
    if (endsWithAny({"png", "jpg", "jpeg", "gif", "webp"}))
        return Icon::picture;
    return Icon::file;
}

// Builds a ChatFile from the link's own fields, with 0 as the size. hasThumb can be true here
// because ensurePicture asks for a picture only when link.thumb is set; openSharedLinks overwrites
// it with the real value.
ChatFile fileOf(const ShareLink &link)
{
    ChatFile file;
    file.id = link.fileId;
    file.botId = link.botId;
    file.name = link.title;
    file.kind = QStringLiteral("document");
    file.size = 0;
    file.hasThumb = true;
    file.gone = false;
    return file;
}

// The text comes back untranslated. _bindFooter sends it through doz::tr when it is shown, so an
// error already on screen can follow a change of language.
QString failureText(const std::exception_ptr &failure)
{
    static const QHash<QString, const char *> texts{
        {QStringLiteral("share_off"), "Tính năng chưa mở cho tài khoản này."},
        {QStringLiteral("share_banned"), "Tài khoản đã bị cấm tạo liên kết do vi phạm."},
        {QStringLiteral("bad_password"), "Mật khẩu phải có từ 4 đến 64 ký tự."},
        {QStringLiteral("bad_expiry"), "Hạn liên kết không hợp lệ."},
        {QStringLiteral("target_banned"), "Tệp này đã bị tắt chia sẻ do vi phạm."},
        {QStringLiteral("file_gone"), "Tệp không còn để chia sẻ."},
        {QStringLiteral("home_unreachable"), "Máy chủ giữ tệp chưa trả lời. Thử lại sau."},
        {QStringLiteral("too_many"), "Đã đạt giới hạn 5 000 liên kết đang chạy."},
        {QStringLiteral("no_link"), "Không có liên kết."},
    };
    const char *unreachable = "Không kết nối được máy chủ.";
    try {
        // A null failure throws nothing and falls through to the connection text at the end.
        if (failure)
            std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        // Status 429 skips the table whatever its code and ends at the connection text. A code
        // missing from the table and an exception of another type end there too.
        if (e.status != 429)
            return QString::fromUtf8(texts.value(e.code, unreachable));
    } catch (...) {
    }
    return QString::fromUtf8(unreachable);
}

} // namespace shared_links

namespace {

// ---- Looks -------------------------------------------------------------------------------------

constexpr int kSlPadX = 16;
constexpr int kSlPadY = 12;
constexpr int kSlThumb = 44;
// Width kept free at the right edge for the two counters. paint and layoutFor both subtract it
// from the text column.
constexpr int kSlCounters = 64;

// The pixel size follows the user's text scale and stays at least 1. With bold text on, the weight
// rises to at least 700. Measuring and painting must both go through here with the same arguments,
// or words stop fitting their boxes.
QFont slFont(double px, int weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(std::max(1, int(std::lround(px * textScale()))));
    font.setWeight(QFont::Weight(boldText() ? std::max(weight, 700) : weight));
    return font;
}

// Replaces the colour's alpha rather than multiplying it; 40 of 255 gives a tint of about 16
// percent.
QColor slSoft(QRgb colour, int alpha)
{
    QColor c = rgba(colour);
    c.setAlpha(alpha);
    return c;
}

// One piece of a row's wrapping line: an optional icon and words in a colour, maybe on a chip.
struct SlPiece {
    QString text;
    std::optional<ShareGlyph> glyph;
    // A pointer to a palette member, not a colour: paint resolves it against the current palette,
    // so a change of theme needs no new layout.
    QRgb DozPalette::*ink = &DozPalette::muted;
    bool chip = false;
    // x counts from the left of the text column and y from the top of the row; paint adds
    // textLeft.
    QRect rect; // laid out
};

// One link of the list, painted.
class SharedLinkRow : public VisibleRow {
public:
    // The row keeps its own copy of the link but only a reference to the AppState, which must
    // outlive it.
    SharedLinkRow(SharedLinksScreen &screen, AppState &app, ShareLink link, bool ended)
        : _screen(&screen), _app(app), _link(std::move(link)), _ended(ended)
    {
    }
    // LinkRows::lookup, rowTexts and the repaint after a decode find the row by this exact form,
    // so the prefix must stay the same in all of them.
    QString key() const override { return QStringLiteral("shared-link-%1").arg(_link.id); }
    bool focusable() const override { return true; }
    void activate() override
    {
        if (_screen)
            _screen->_open(_link);
    }
    // An unchanged link returns early and keeps the layout and its texts. Whatever else alters the
    // texts, such as the language, must therefore call invalidate() itself.
    void rebind(const ShareLink &link, bool ended)
    {
        if (link == _link && ended == _ended)
            return;
        _link = link;
        _ended = ended;
        invalidate();
    }
    const ShareLink &link() const { return _link; }
    // The title is elided when painted, so the tooltip gives it in full.
    QString toolTipAt(QPoint) const override { return _link.title; }
    // The texts the row shows, in order (tests read them).
    QStringList texts() const
    {
        // The pieces are filled by layoutFor; before the first layout just the title and a
        // possible alert come back.
        QStringList out{_link.title};
        for (const SlPiece &piece : _pieces)
            out.append(piece.text);
        if (!_link.alert.isEmpty())
            out.append(shared_links::alert(_link));
        return out;
    }
    bool showsAlert() const { return !_link.alert.isEmpty(); }
    bool showsPicture() const { return _picture && _picture->phase() == DecodedPicture::Phase::ready; }

    void press(QMouseEvent *) override { _pressed = true; }
    void release(QMouseEvent *event) override
    {
        // The press must have begun on this row and the release must fall inside it, so dragging
        // off the row cancels the tap. _width is the width of the last layout.
        const bool inside = QRect(0, 0, _width, height()).contains(event->position().toPoint());
        if (_pressed && inside && event->button() == Qt::LeftButton)
            activate();
        _pressed = false;
    }

    void paint(QPainter &p, int width) override
    {
        const DozPalette &palette = DozPalette::current();
        p.setRenderHint(QPainter::Antialiasing);
        const QRect content = contentRect(width);
        p.fillRect(QRect(0, 0, width, height()), rgba(palette.panel));
        p.fillRect(QRect(content.left(), height() - 1, content.width(), 1), rgba(palette.line));

        // Thumbnail or icon box.
        const QRectF thumb(content.left() + kSlPadX, kSlPadY, kSlThumb, kSlThumb);
        // The rounded clip is for the thumbnail alone; without the matching restore() it would cut
        // off the title and everything after it.
        p.save();
        QPainterPath clip;
        clip.addRoundedRect(thumb, 9, 9);
        p.setClipPath(clip);
        // The picture is asked for while painting, so a row that is never painted starts no
        // request.
        ensurePicture();
        if (showsPicture()) {
            const QImage &image = _picture->image();
            // Scales the picture to cover the box and centres it; the clip cuts the rest. A 200 x
            // 100 picture becomes 88 x 44 and loses 22 px on each side.
            const QSizeF fill = QSizeF(image.size()).scaled(thumb.size(), Qt::KeepAspectRatioByExpanding);
            p.drawImage(QRectF(thumb.center().x() - fill.width() / 2, thumb.center().y() - fill.height() / 2,
                               fill.width(), fill.height()),
                        image);
        } else {
            p.fillRect(thumb, rgba(palette.panelHigh));
            // Indexed by the integer value of Icon, so the order here must match the order of its
            // enumerators.
            static constexpr ShareGlyph kGlyphs[] = {ShareGlyph::album, ShareGlyph::video, ShareGlyph::picture,
                                                     ShareGlyph::document};
            paintShareGlyph(p, kGlyphs[int(shared_links::icon(_link))], thumb.adjusted(10, 10, -10, -10),
                            rgba(palette.teal));
        }
        p.restore();

        // Title and the wrapping line.
        const int textLeft = int(thumb.right()) + 12;
        // Must equal textWidth in layoutFor, since the pieces were wrapped to that width. With
        // content 400 px wide starting at 0, textLeft is 72 and the width is 399 - 16 - 64 - 72 =
        // 247.
        const int textWidth = std::max(10, content.right() - kSlPadX - kSlCounters - textLeft);
        p.setFont(slFont(15, QFont::DemiBold));
        p.setPen(rgba(palette.text));
        const QFontMetrics titleMetrics(p.font());
        p.drawText(QRect(textLeft, kSlPadY, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   titleMetrics.elidedText(_link.title, Qt::ElideRight, textWidth));
        p.setFont(slFont(13));
        for (const SlPiece &piece : _pieces) {
            QRect r = piece.rect.translated(textLeft, 0);
            if (piece.chip) {
                p.setPen(Qt::NoPen);
                p.setBrush(slSoft(palette.teal, 40));
                p.drawRoundedRect(r, 11, 11);
                // The 8 px on both sides and the 18 px for the glyph below are the same 16 and 18
                // that layoutFor added to the piece's width.
                r.adjust(8, 0, -8, 0);
            }
            if (piece.glyph) {
                paintShareGlyph(p, *piece.glyph, QRectF(r.left(), r.center().y() - 7, 14, 14),
                                rgba(palette.*piece.ink));
                r.adjust(18, 0, 0, 0);
            }
            p.setPen(rgba(palette.*piece.ink));
            p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, piece.text);
        }

        // Counters, right-aligned.
        const int right = content.right() - kSlPadX;
        // The painter still has the 13 px font of the pieces, so the counters and the alert use it
        // too. Changing the font in between would make the alert differ from its measured box.
        const QFontMetrics small(p.font());
        // Right-aligns the number and sets its glyph 18 px to the left of it, so the glyph moves
        // left as the number gains digits.
        const auto counter = [&](ShareGlyph glyph, qint64 n, int top) {
            const QString number = QString::number(n);
            const int w = small.horizontalAdvance(number);
            p.setPen(rgba(palette.muted));
            p.drawText(QRect(right - w, top, w, 18), Qt::AlignRight | Qt::AlignVCenter, number);
            paintShareGlyph(p, glyph, QRectF(right - w - 18, top + 2, 14, 14), rgba(palette.muted));
        };
        counter(ShareGlyph::eye, _link.views, kSlPadY + 2);
        counter(ShareGlyph::download, _link.downloads, kSlPadY + 22);

        // The alert box under everything.
        if (!_alertRect.isNull()) {
            const QRect box = _alertRect.translated(content.left(), 0);
            p.setPen(Qt::NoPen);
            p.setBrush(rgba(palette.amberFill));
            p.drawRoundedRect(box, 8, 8);
            p.setPen(rgba(palette.amberText));
            p.drawText(box.adjusted(10, 8, -10, -8), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter,
                       shared_links::alert(_link));
        }
    }

protected:
    // Builds the pieces and places them in wrapping lines, then adds the alert box below. paint
    // reads _pieces and _alertRect as left here, so what changes them needs invalidate() to show.
    int layoutFor(int width) override
    {
        _width = width;
        const QRect content = contentRect(width);
        const int textLeft = content.left() + kSlPadX + kSlThumb + 12;
        const int textWidth = std::max(10, content.right() - kSlPadX - kSlCounters - textLeft);
        _pieces.clear();
        if (_link.isProtected)
            _pieces.push_back({doz::tr("Có mật khẩu"), ShareGlyph::lock, &DozPalette::tealText, true});
        else
            _pieces.push_back({doz::tr("Công khai"), ShareGlyph::globe, &DozPalette::tealText, true});
        if (_ended)
            _pieces.push_back({shared_links::reason(_link), std::nullopt,
                               shared_links::reasonIsRose(_link) ? &DozPalette::rose : &DozPalette::muted});
        // The days left are worked out at layout time; a row that stays laid out keeps its text
        // until it is invalidated.
        _pieces.push_back({shared_links::dateLine(_link, _ended, Clock::current().nowMs())});
        const QFontMetrics metrics(slFont(13));
        const int titleHeight = QFontMetrics(slFont(15, QFont::DemiBold)).height();
        int x = 0;
        int y = kSlPadY + titleHeight + 4;
        const int lineHeight = 22;
        for (SlPiece &piece : _pieces) {
            // Text, 18 px for a glyph with its gap, 16 px of chip padding and 2 px to spare: a 70
            // px text on a chip with a glyph takes 106 px. The next line caps it at the column's
            // width.
            int w = metrics.horizontalAdvance(piece.text) + (piece.glyph ? 18 : 0) + (piece.chip ? 16 : 0) + 2;
            w = std::min(w, textWidth);
            // Testing x > 0 keeps a piece as wide as the column on its line when it comes first,
            // instead of leaving an empty line above it.
            if (x > 0 && x + w > textWidth) {
                x = 0;
                y += lineHeight + 4;
            }
            piece.rect = QRect(x, y, w, lineHeight);
            x += w + 8;
        }
        // The row is at least as high as the thumbnail with its padding, 12 + 44 + 12 = 68 px.
        // With a 20 px title and one line of pieces it is 36 + 22 + 12 = 70.
        int bottom = std::max(kSlPadY + kSlThumb, y + lineHeight) + kSlPadY;
        _alertRect = {};
        if (!_link.alert.isEmpty()) {
            const int boxWidth = content.width() - 2 * kSlPadX;
            // Measured with the 13 px font and 20 px less than the box, which is the 10 px inset
            // paint leaves on both sides. The 8 px insets above and below make up the 16 added to
            // the height.
            const QRect text = metrics.boundingRect(QRect(0, 0, boxWidth - 20, 10'000), Qt::TextWordWrap,
                                                    shared_links::alert(_link));
            _alertRect = QRect(kSlPadX, bottom - 4, boxWidth, text.height() + 16);
            // QRect::bottom() is the last pixel inside the box, hence the + 1 before the padding.
            bottom = _alertRect.bottom() + 1 + kSlPadY;
        }
        return bottom;
    }

private:
    // A centred column of at most kMaxWidth. Its height is 0, so use just its left, right and
    // width.
    static QRect contentRect(int width)
    {
        const int w = std::min(width, SharedLinksScreen::kMaxWidth);
        return QRect((width - w) / 2, 0, w, 0);
    }
    void ensurePicture()
    {
        // The picture is requested once and then kept. If decoding fails, the row stays on its
        // icon and does not ask again.
        if (!_link.thumb || _picture)
            return;
        _picture = fileImage(_app.files().fileImage(shared_links::fileOf(_link), true, kSlThumb));
        if (_picture->phase() == DecodedPicture::Phase::loading && list()) {
            // The row may be gone by the time decoding ends, so the callback holds the list weakly
            // and looks the row up by key instead of keeping this. With the list as context, the
            // connections end together with it.
            QPointer<VisibleListView> owner = list();
            const QString rowKey = key();
            const auto repaint = [owner, rowKey] {
                if (VisibleRow *row = owner ? owner->rowByKey(rowKey) : nullptr)
                    row->update();
            };
            QObject::connect(_picture.get(), &DecodedPicture::ready, owner, repaint);
            QObject::connect(_picture.get(), &DecodedPicture::failed, owner, repaint);
        }
    }

    QPointer<SharedLinksScreen> _screen;
    AppState &_app;
    ShareLink _link;
    bool _ended;
    bool _pressed = false;
    int _width = 0;
    std::vector<SlPiece> _pieces;
    QRect _alertRect;
    std::shared_ptr<DecodedPicture> _picture;
};

// The item under the rows: a progress ring, the error with "Thử lại", the empty text, or nothing.
class SharedLinksFooter : public VisibleRow {
public:
    enum class Shows { nothing, loading, error, empty };
    SharedLinksFooter(SharedLinksScreen &screen) : _screen(&screen) {}
    QString key() const override { return QStringLiteral("shared-links-footer"); }
    // Compares before storing, so the frequent _redraw calls do not lay the footer out again when
    // nothing changed.
    void rebind(Shows shows, const QString &text)
    {
        if (shows == _shows && text == _text)
            return;
        _shows = shows;
        _text = text;
        invalidate();
    }
    Shows shows() const { return _shows; }
    const QString &text() const { return _text; }
    QRect retryRect() const { return _retry; }
    // The footer takes the focus just while it offers a retry; activate() checks the same state.
    bool focusable() const override { return _shows == Shows::error; }
    void activate() override
    {
        if (_shows == Shows::error && _screen)
            _screen->_retry();
    }
    // Press and release must both hit the button. In the other states _retry is empty and contains
    // nothing, so a click there does nothing.
    void press(QMouseEvent *event) override { _pressed = _retry.contains(event->position().toPoint()); }
    void release(QMouseEvent *event) override
    {
        if (_pressed && _retry.contains(event->position().toPoint()))
            activate();
        _pressed = false;
    }

    void paint(QPainter &p, int width) override
    {
        const DozPalette &palette = DozPalette::current();
        p.setRenderHint(QPainter::Antialiasing);
        switch (_shows) {
        case Shows::nothing:
            return;
        case Shows::loading: {
            p.setPen(QPen(rgba(palette.teal), 2.5, Qt::SolidLine, Qt::RoundCap));
            // Angles are in sixteenths of a degree: from twelve o'clock, three quarters of a turn
            // clockwise. The ring does not move.
            p.drawArc(QRectF(width / 2.0 - 11, 16, 22, 22), 90 * 16, -270 * 16);
            return;
        }
        case Shows::error:
        case Shows::empty: {
            p.setFont(slFont(14));
            p.setPen(rgba(_shows == Shows::error ? palette.rose : palette.muted));
            p.drawText(_textRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, _text);
            if (_shows == Shows::error) {
                p.setPen(Qt::NoPen);
                p.setBrush(rgba(palette.teal));
                p.drawRoundedRect(_retry, _retry.height() / 2.0, _retry.height() / 2.0);
                p.setFont(slFont(14, QFont::DemiBold));
                p.setPen(rgba(palette.onTeal));
                p.drawText(_retry, Qt::AlignCenter, doz::tr("Thử lại"));
            }
            return;
        }
        }
    }

protected:
    // Both rects are cleared first, so a footer that leaves the error state keeps no clickable
    // button behind.
    int layoutFor(int width) override
    {
        _retry = {};
        _textRect = {};
        switch (_shows) {
        case Shows::nothing:
            return 24;
        case Shows::loading:
            return 54;
        case Shows::error:
        case Shows::empty:
            break;
        }
        // Leaves 32 px free on both sides of the text column.
        const int w = std::min(width, SharedLinksScreen::kMaxWidth) - 64;
        const QFontMetrics metrics(slFont(14));
        const QRect text = metrics.boundingRect(QRect(0, 0, std::max(40, w), 10'000),
                                                Qt::AlignHCenter | Qt::TextWordWrap, _text);
        _textRect = QRect((width - w) / 2, 24, w, text.height());
        int bottom = _textRect.bottom() + 1;
        if (_shows == Shows::error) {
            // Measured with the same semibold font paint uses for the label, plus 20 px on both
            // sides.
            const int bw = QFontMetrics(slFont(14, QFont::DemiBold)).horizontalAdvance(doz::tr("Thử lại")) + 40;
            _retry = QRect((width - bw) / 2, bottom + 12, bw, 40);
            bottom = _retry.bottom() + 1;
        }
        return bottom + 32;
    }

private:
    QPointer<SharedLinksScreen> _screen;
    Shows _shows = Shows::nothing;
    QString _text;
    QRect _retry;
    QRect _textRect;
    bool _pressed = false;
};

// A pill of the two tabs: teal while it is the current tab.
class SharedLinksTab : public QAbstractButton {
public:
    SharedLinksTab(const QString &key, QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(key);
        // A click toggles a checkable button by itself, so the pill may briefly disagree with the
        // current tab. _redraw sets both pills from _tab again.
        setCheckable(true);
        setAutoExclusive(false);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    QSize sizeHint() const override
    {
        return {QFontMetrics(slFont(14, QFont::DemiBold)).horizontalAdvance(text()) + 32, 36};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF shape = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.setPen(isChecked() ? Qt::NoPen : QPen(rgba(palette.line), 1));
        p.setBrush(isChecked() ? slSoft(palette.teal, 46) : rgba(palette.panel));
        p.drawRoundedRect(shape, shape.height() / 2, shape.height() / 2);
        if (hasFocus()) {
            p.setPen(QPen(rgba(palette.teal), 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(shape, shape.height() / 2, shape.height() / 2);
        }
        p.setFont(slFont(14, QFont::DemiBold));
        p.setPen(rgba(isChecked() ? palette.tealText : palette.text));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// The small ring of a pull to refresh, beside the title.
class SharedLinksRing : public QWidget {
public:
    explicit SharedLinksRing(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("shared-links-refreshing"));
        setFixedSize(20, 20);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(rgba(DozPalette::of(this).teal), 2, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
    }
};

} // namespace

// ---- The screen --------------------------------------------------------------------------------

void SharedLinksScreen::_bindFooter(VisibleRow &row) const
{
    // The cast is unchecked, so callers must pass a SharedLinksFooter.
    auto &footer = static_cast<SharedLinksFooter &>(row);
    using Shows = SharedLinksFooter::Shows;
    // The order matters: progress hides an error, and an error hides the empty text. With rows
    // present and no load or error, the footer is just blank space.
    if (_loading)
        footer.rebind(Shows::loading, {});
    else if (_error)
        footer.rebind(Shows::error, doz::tr(*_error));
    else if (_rows.isEmpty())
        footer.rebind(Shows::empty,
                      doz::tr("Chưa chia sẻ tệp nào. Nhấn giữ một ảnh, video hay tệp trong chat → Chia sẻ liên kết."));
    else
        footer.rebind(Shows::nothing, {});
}

// The tab's links, one row each and the footer after them, found again by link id.
class SharedLinksScreen::LinkRows final : public VisibleRowSource {
public:
    explicit LinkRows(SharedLinksScreen *screen) : _screen(screen) {}
    // The extra one is the footer, whose index is therefore _rows.size().
    int count() const override { return int(_screen->_rows.size()) + 1; }
    std::unique_ptr<VisibleRow> build(int index) override
    {
        if (index >= _screen->_rows.size()) {
            auto footer = std::make_unique<SharedLinksFooter>(*_screen);
            _screen->_bindFooter(*footer);
            return footer;
        }
        return std::make_unique<SharedLinkRow>(*_screen, _screen->_app, _screen->_rows.at(index), _ended());
    }
    void rebind(VisibleRow &row, int index) override
    {
        // The index check keeps a link row from reading past _rows after the list has become
        // shorter.
        if (auto *link = dynamic_cast<SharedLinkRow *>(&row); link && index < _screen->_rows.size())
            link->rebind(_screen->_rows.at(index), _ended());
        if (auto *footer = dynamic_cast<SharedLinksFooter *>(&row))
            _screen->_bindFooter(*footer);
    }
    // Turns a key back into an index after _rows has changed. The footer has no id and sits after
    // the last row; a link that has left the list gives nullopt.
    std::optional<int> lookup(const QString &key) const override
    {
        const QList<ShareLink> &rows = _screen->_rows;
        if (key == QLatin1String("shared-links-footer"))
            return int(rows.size());
        static const QString prefix = QStringLiteral("shared-link-");
        if (!key.startsWith(prefix))
            return std::nullopt;
        const qint64 id = key.mid(prefix.size()).toLongLong();
        for (qsizetype i = 0; i < rows.size(); ++i) {
            if (rows.at(i).id == id)
                return int(i);
        }
        return std::nullopt;
    }

private:
    bool _ended() const { return _screen->_tab == QLatin1String("ended"); }
    SharedLinksScreen *_screen;
};

SharedLinksScreen::SharedLinksScreen(AppState &app, QWidget *parent) : QWidget(parent), _app(app)
{
    setObjectName(QStringLiteral("shared-links"));
    setPanelKind(this, PanelKind::other);
    setFocusPolicy(Qt::StrongFocus);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    header->setFixedHeight(60);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(8, 0, 12, 0);
    headerRow->setSpacing(8);
    _back = new HeaderButton(HeaderButton::Glyph::back, doz::tr("Quay lại"), header);
    _back->setObjectName(QStringLiteral("shared-links-back"));
    connect(_back, &HeaderButton::clicked, this, [this] { closeOwnRoute(this); });
    headerRow->addWidget(_back);
    _title = new QLabel(header);
    _title->setObjectName(QStringLiteral("shared-links-title"));
    _title->setTextFormat(Qt::PlainText);
    _title->setFont(slFont(17, QFont::DemiBold));
    followPaletteRole(_title, &DozPalette::text);
    headerRow->addWidget(_title, 1);
    _refreshRing = new SharedLinksRing(header);
    _refreshRing->hide();
    headerRow->addWidget(_refreshRing);
    column->addWidget(header);

    auto *tabs = new QWidget(this);
    auto *tabRow = new QHBoxLayout(tabs);
    tabRow->setContentsMargins(16, 4, 16, 10);
    tabRow->setSpacing(8);
    _activeTab = new SharedLinksTab(QStringLiteral("shared-links-tab-active"), tabs);
    _endedTab = new SharedLinksTab(QStringLiteral("shared-links-tab-ended"), tabs);
    connect(_activeTab, &QAbstractButton::clicked, this, [this] { _switchTab(QStringLiteral("active")); });
    connect(_endedTab, &QAbstractButton::clicked, this, [this] { _switchTab(QStringLiteral("ended")); });
    tabRow->addStretch(1);
    tabRow->addWidget(_activeTab);
    tabRow->addWidget(_endedTab);
    tabRow->addStretch(1);
    column->addWidget(tabs);

    // LinkRows keeps a bare pointer to the screen, and the list that owns it is a child of the
    // screen.
    _list = new VisibleListView(std::make_unique<LinkRows>(this), QString(), nullptr, 24, this);
    _list->setObjectName(QStringLiteral("shared-links-list"));
    _list->viewport()->setAutoFillBackground(false);
    column->addWidget(_list, 1);
    connect(_list, &VisibleListView::scrolled, this, [this] { _onScroll(); });

    // The order is needed: _retranslate sets the tab texts that _redraw copies into the accessible
    // names, and _listen sets _owner, without which _reload cannot tell whether sharing is on.
    // _reload redraws at once, so the widgets must exist by now.
    _retranslate();
    _listen();
    detach(_reload(true), "shared links first load");
}

// Coroutines may still be waiting. The new generation and _disposed make them stop when they
// resume, and disconnecting keeps late signals from a half-destroyed screen.
SharedLinksScreen::~SharedLinksScreen()
{
    ++_gen;
    _disposed = true;
    _unlisten();
}

// The account id, or nullopt when signed out, together with whether sharing is on. A change in
// either counts as a new owner and reloads the list.
SharedLinksScreen::Owner SharedLinksScreen::_currentOwner() const
{
    std::optional<qint64> account;
    if (const auto &user = _app.user())
        account = user->id;
    return {account, _app.shares().enabled()};
}

// Compares with the live owner, not with _owner, so an answer that lands after an account change
// but before its signal is still thrown away.
bool SharedLinksScreen::_current(qint64 gen, const Owner &owner) const
{
    return !_disposed && gen == _gen && owner == _currentOwner();
}

// The owner, language and revision are noted before connecting, so the first signal is compared
// with what the screen really started from.
void SharedLinksScreen::_listen()
{
    _owner = _currentOwner();
    _language = appLanguage();
    _seenRevision = _app.shares().revision();
    _listening.append(connect(&_app, &AppState::changed, this, [this] { _onAccountChanged(); }));
    _listening.append(connect(&_app.shares(), &ShareLinksState::changed, this, [this] { _onSharesChanged(); }));
}

void SharedLinksScreen::_unlisten()
{
    for (const QMetaObject::Connection &c : std::as_const(_listening))
        disconnect(c);
    _listening.clear();
}

void SharedLinksScreen::_retranslate()
{
    _back->setToolTip(doz::tr("Quay lại"));
    _title->setText(doz::tr("Liên kết đã chia sẻ"));
    _activeTab->setText(doz::tr("Đang chạy|liên kết"));
    _endedTab->setText(doz::tr("Đã tắt hoặc hết hạn"));
    for (QAbstractButton *tab : {_activeTab, _endedTab})
        tab->updateGeometry();
}

// setChecked does not emit clicked, so setting the pills here cannot call back into _switchTab.
// The ring follows the count of running refreshes.
void SharedLinksScreen::_redraw()
{
    ++_redraws;
    const bool active = _tab == QLatin1String("active");
    _activeTab->setChecked(active);
    _endedTab->setChecked(!active);
    _activeTab->setAccessibleName(_activeTab->text());
    _endedTab->setAccessibleName(_endedTab->text());
    _refreshRing->setVisible(_refreshRuns > 0);
    _list->rowsChanged();
    _list->viewport()->update();
}

// Drops everything shown and starts from the first page. refreshShares also renews the share
// state, alongside the first page rather than before it.
QCoro::Task<> SharedLinksScreen::_reload(bool refreshShares)
{
    // Makes loads and refreshes still under way outdated. They return without clearing their
    // flags, which is why _loading and _refreshingShares are reset here.
    const qint64 gen = ++_gen;
    _syncQueued = false;
    _errorFromReconcile = false;
    _refreshingShares = false;
    _fills = 0;
    _seenRevision = _app.shares().revision();
    _rows.clear();
    _pages.clear();
    _cursor.reset();
    _more = true;
    _loading = false;
    _error.reset();
    _redraw();
    _list->setScrollOffset(0);
    // With sharing off the list stays empty and nothing is requested.
    if (!_owner.second)
        co_return;
    std::optional<QCoro::Task<>> refresh;
    // A QCoro task starts running when it is called, so the refresh is already under way, with
    // _refreshingShares set, while the first page loads. It is awaited after the page.
    if (refreshShares)
        refresh.emplace(_refreshShares(gen));
    co_await _loadPage();
    if (refresh)
        co_await std::move(*refresh);
}

// Loads the next page after _cursor, or with reconcile reads as many pages as are loaded again
// from the top. One load runs at a time. A reconcile is also allowed when no further pages exist,
// since loaded rows may have changed.
QCoro::Task<> SharedLinksScreen::_loadPage(bool reconcile)
{
    if (_loading || (!reconcile && !_more) || !_owner.second)
        co_return;
    QPointer<SharedLinksScreen> self(this);
    const qint64 gen = _gen;
    const Owner owner = _owner;
    const std::optional<qint64> start = _cursor;
    const int pages = reconcile && !_pages.isEmpty() ? int(_pages.size()) : 1;
    const ShareTab tab = _tab == QLatin1String("ended") ? ShareTab::ended : ShareTab::active;
    // Cleared at the start and not at the end, so a change arriving during this read sets it again
    // and leads to another pass.
    if (reconcile)
        _syncQueued = false;
    _loading = true;
    _error.reset();
    _redraw();
    QPointer<Api> api = _app.api;
    try {
        std::optional<qint64> before = reconcile ? std::nullopt : start;
        QList<ShareLink> fetched;
        bool more = false;
        bool stale = false;
        for (int read = 0; read < pages; ++read) {
            // With the Api gone this takes the same way as a failed request and ends as the
            // footer's error.
            if (!api)
                throw ApiException::noConnection();
            const ShareLinksPage page = co_await shareLinks(*api, tab, before);
            // Tested after each page, self first, because the screen may have been destroyed
            // during the wait. A stale read drops the pages it already has.
            if (!self || !self->_current(gen, owner)) {
                stale = true;
                break;
            }
            fetched.append(page.links);
            more = page.more;
            if (!page.more || page.links.isEmpty())
                break;
            const qint64 last = page.links.last().id;
            // The last id must fall from page to page. After a page ending at 101, another ending
            // at 101 or higher stops the loop instead of reading the same links again.
            if (before && last >= *before)
                break;
            before = last;
        }
        if (!stale) {
            // Merging waits until the reading is finished, so a failure on a later page leaves the
            // rows as they were.
            if (reconcile)
                _mergeReconcile(fetched, more, start);
            else
                _mergePlain(fetched, more, start);
            _redraw();
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (self && self->_current(gen, owner)) {
            // Remembers which kind of load failed, so that _retry repeats the same kind.
            _errorFromReconcile = reconcile;
            _error = shared_links::failureText(failure);
            _redraw();
        }
    }
    // If the generation has moved on, _loading belongs to a newer load and must be left alone. The
    // owner is not tested here: a load dropped for that reason alone must still clear the flag, or
    // no further page could load.
    if (!self || self->_disposed || gen != self->_gen)
        co_return;
    _loading = false;
    _redraw();
    // Takes up a reconcile requested during this load. While the share state is being refreshed it
    // stays queued, and _refreshShares starts it at its end.
    if (_syncQueued && !_refreshingShares)
        _queueSync();
    _fillViewport(gen);
}

// Appends the page and skips ids already listed, since links can shift between two requests.
void SharedLinksScreen::_mergePlain(const QList<ShareLink> &fetched, bool more, std::optional<qint64> start)
{
    QSet<qint64> ids;
    for (const ShareLink &row : std::as_const(_rows))
        ids.insert(row.id);
    for (const ShareLink &link : fetched) {
        if (ids.contains(link.id))
            continue;
        ids.insert(link.id);
        _rows.append(_withCurrentAlert(link));
    }
    // Just the number of entries matters to a reconcile, so a start read twice must not be counted
    // twice.
    if (!_pages.contains(start))
        _pages.append(start);
    const std::optional<qint64> lastId = fetched.isEmpty() ? std::nullopt : std::optional(fetched.last().id);
    // Goes on only while the ids fall: from start 80, a page ending at 61 leaves _more set and
    // moves the cursor to 61, while one ending at 80 stops paging. An empty page stops it too and
    // keeps the old cursor.
    _more = more && lastId && (!start || *lastId < *start);
    _cursor = lastId ? lastId : start;
}

// Fits a fresh read of the top into the rows. With rows 90, 80, 70, 60 and a read of 95, 90, 70
// with more to come, 80 is dropped, 60 stays because the read did not reach it, and 95 is added.
void SharedLinksScreen::_mergeReconcile(const QList<ShareLink> &fetched, bool more, std::optional<qint64> start)
{
    QMap<qint64, ShareLink> byId; // order does not matter: the rows are sorted below
    for (const ShareLink &link : fetched)
        byId.insert(link.id, _withCurrentAlert(link));
    const std::optional<qint64> lastId = fetched.isEmpty() ? std::nullopt : std::optional(fetched.last().id);
    QList<ShareLink> kept;
    for (const ShareLink &row : std::as_const(_rows)) {
        // The read covers ids down to its last one, or the whole list when nothing follows. A row
        // missing inside that range has left this tab.
        const bool inRange = !more || (lastId && row.id >= *lastId);
        if (!byId.contains(row.id)) {
            if (!inRange)
                kept.append(row);
            continue;
        }
        // take() removes the link from the map, so what remains after the loop are links the list
        // did not have yet.
        kept.append(byId.take(row.id));
    }
    for (const ShareLink &fresh : std::as_const(byId))
        kept.append(fresh);
    std::stable_sort(kept.begin(), kept.end(), [](const ShareLink &a, const ShareLink &b) { return a.id > b.id; });
    _rows = kept;
    _more = more && lastId;
    // The cursor moves down but not back up: if older pages reach id 60 and this read ended at 70,
    // it stays at 60 and paging continues below the kept rows.
    if (lastId && (!start || *lastId < *start))
        _cursor = lastId;
}

// Several changes during a load or refresh fold into this one flag, and the running work starts
// the reconcile when it ends.
void SharedLinksScreen::_queueSync()
{
    _syncQueued = true;
    if (!_loading && !_refreshingShares)
        detach(_loadPage(true), "shared links reconcile");
}

// Renews the share state for one generation. While it runs, _onSharesChanged ignores changes of
// the same owner, and this method deals with them together at its end.
QCoro::Task<> SharedLinksScreen::_refreshShares(qint64 gen)
{
    QPointer<SharedLinksScreen> self(this);
    _refreshingShares = true;
    const qint64 before = _seenRevision;
    try {
        co_await _app.shares().refresh();
    } catch (...) {
        // The screen's own rows do not depend on it; the next change tries again.
    }
    if (!self || self->_disposed || gen != self->_gen)
        co_return;
    _refreshingShares = false;
    _seenRevision = _app.shares().revision();
    _patchAlerts();
    // Reconciles just when the refresh moved the revision or someone asked meanwhile, which spares
    // a second read of the first page when nothing changed.
    if (_seenRevision != before || _syncQueued)
        _queueSync();
}

ShareLink SharedLinksScreen::_withCurrentAlert(const ShareLink &link) const
{
    const std::optional<QString> alert = _app.shares().alertFor(link.id);
    // nullopt means the share state has no say on this link, so its own alert stays. A value
    // replaces it, and an empty one clears it.
    if (!alert || *alert == link.alert)
        return link;
    ShareLink copy = link;
    copy.alert = *alert;
    return copy;
}

// Brings the alerts of loaded rows up to date without a request, and redraws once, if some row
// changed.
void SharedLinksScreen::_patchAlerts()
{
    bool replaced = false;
    for (ShareLink &row : _rows) {
        ShareLink patched = _withCurrentAlert(row);
        if (!(patched == row)) {
            row = std::move(patched);
            replaced = true;
        }
    }
    if (replaced)
        _redraw();
}

// A list shorter than its viewport cannot be scrolled, so _onScroll would not ask for more. This
// loads further pages until the rows overflow; each finished load comes back here.
void SharedLinksScreen::_fillViewport(qint64 gen)
{
    QPointer<SharedLinksScreen> self(this);
    // After the next frame: the rows just merged are laid out by then.
    QTimer::singleShot(0, this, [self, gen] {
        // A hidden screen loads nothing further; showEvent calls this again once it is visible.
        if (!self || self->_disposed || gen != self->_gen || !self->isVisible())
            return;
        self->_list->relayout();
        const int maxExtent = std::max(0, self->_list->contentHeight() - self->_list->viewport()->height());
        // maxExtent is the distance the list can scroll, so anything but 0 means the viewport is
        // full. kMaxFills limits these extra loads between two reloads.
        if (self->_loading || self->_error || !self->_more || self->_fills >= kMaxFills || maxExtent != 0)
            return;
        ++self->_fills;
        detach(self->_loadPage(), "shared links fill");
    });
}

void SharedLinksScreen::_onScroll()
{
    // Pixels left below the visible part: content 2000, viewport 600 and offset 1200 leave 200. An
    // error stops paging from here, so scrolling does not repeat a failed request over and over.
    const int below = _list->contentHeight() - _list->viewport()->height() - _list->scrollOffset();
    // Before the first page of a reload has come there is nothing to page on from.
    if (below < kLoadWithinPx && !_error && !_pages.isEmpty())
        detach(_loadPage(), "shared links page");
}

void SharedLinksScreen::_onSharesChanged()
{
    // Signing out or turning sharing off can arrive through this signal first, so the owner is
    // checked before the rows are touched.
    if (_owner != _currentOwner()) {
        _onAccountChanged();
        return;
    }
    if (_refreshingShares)
        return;
    // Alerts can be patched on the spot, but a new revision may mean links added or ended, which
    // takes a read from the server. Noting the revision first keeps the next signal from asking
    // for the same change.
    _patchAlerts();
    if (_app.shares().revision() != _seenRevision) {
        _seenRevision = _app.shares().revision();
        _queueSync();
    }
}

// Also runs on a change of language. With the same owner the rows stay and just their words are
// renewed; a new owner starts over.
void SharedLinksScreen::_onAccountChanged()
{
    if (_owner == _currentOwner()) {
        if (appLanguage() != _language) {
            _language = appLanguage();
            _retranslate();
            _list->rowsChanged();
            // The words of a row are made in layoutFor, and rebind() skips an unchanged link, so
            // the live rows must be invalidated by hand to be translated.
            for (VisibleRow *row : _list->liveRows())
                row->invalidate();
            _redraw();
        }
        return;
    }
    _language = appLanguage();
    _owner = _currentOwner();
    detach(_reload(), "shared links account");
}

// A real switch loads the other tab from its first page, because _rows, _pages and _cursor hold a
// single tab at a time.
void SharedLinksScreen::_switchTab(const QString &tab)
{
    if (tab == _tab) {
        _redraw(); // a click unchecks the pill: draw it checked again
        return;
    }
    _tab = tab;
    detach(_reload(), "shared links tab");
}

// After a failed reconcile this reads from the top again; after a failed page it continues from
// _cursor, which the failure left as it was.
void SharedLinksScreen::_retry()
{
    detach(_loadPage(_errorFromReconcile), "shared links retry");
}

// Lays the list out first, since the row's pieces do not exist before that. Without a row for this
// link the list is empty.
QStringList SharedLinksScreen::rowTexts(qint64 linkId) const
{
    _list->relayout();
    const auto *row = dynamic_cast<const SharedLinkRow *>(
        _list->rowByKey(QStringLiteral("shared-link-%1").arg(linkId)));
    return row ? row->texts() : QStringList();
}

QString SharedLinksScreen::footerText() const
{
    _list->relayout();
    const auto *footer = dynamic_cast<const SharedLinksFooter *>(
        _list->rowByKey(QStringLiteral("shared-links-footer")));
    return footer ? footer->text() : QString();
}

// The footer holds the button in its own coordinates, so it is moved by the row's position in the
// list. Outside the error state the result is a null rect.
QRect SharedLinksScreen::retryRect() const
{
    _list->relayout();
    VisibleRow *row = _list->rowByKey(QStringLiteral("shared-links-footer"));
    const auto *footer = dynamic_cast<const SharedLinksFooter *>(row);
    return footer && !footer->retryRect().isNull() ? footer->retryRect().translated(_list->rowRect(row).topLeft())
                                                   : QRect();
}

void SharedLinksScreen::_open(const ShareLink &link)
{
    emit linkOpened(link);
}

QCoro::Task<> SharedLinksScreen::_pullToRefresh()
{
    QPointer<SharedLinksScreen> self(this);
    // A count and not a flag: pressing F5 twice runs two refreshes, and the ring must stay until
    // the second has ended too.
    ++_refreshRuns;
    _refreshRing->show();
    co_await _reload(true);
    // The screen may have been closed during the reload, so no member may be touched before this
    // test.
    if (!self)
        co_return;
    --_refreshRuns;
    _refreshRing->setVisible(_refreshRuns > 0);
}

void SharedLinksScreen::keyPressEvent(QKeyEvent *event)
{
    // The desktop's pull-down: F5 or Ctrl+R reload the list and the share state.
    if (event->key() == Qt::Key_F5 || (event->key() == Qt::Key_R && event->modifiers() == Qt::ControlModifier)) {
        detach(_pullToRefresh(), "shared links refresh");
        return;
    }
    QWidget::keyPressEvent(event);
}

// The base class handles the event first. A LanguageChange then goes through _onAccountChanged,
// whose comparison with _language makes a second notice of the same change harmless.
void SharedLinksScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        _onAccountChanged();
}

void SharedLinksScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Page loads that ended while the screen was hidden skipped their fill, so it is made up for
    // here.
    _fillViewport(_gen);
}

// ---- Opening it --------------------------------------------------------------------------------

QCoro::Task<> openSharedLinks(QWidget *context, AppState &state)
{
    QPointer<AppState> app(&state);
    co_await showPanel(context, [app](bool) -> QWidget * {
        // The handler is made before the screen, so it gets a shared slot that is filled below.
        // The slot holds a QPointer, so it does not keep the screen alive and reads as null once
        // the screen is gone.
        auto from = std::make_shared<QPointer<SharedLinksScreen>>();
        // A row opens the share-link sheet of its link over the screen.
        auto open = [from, app](const ShareLink &link) {
            if (!*from || !app)
                return;
            ShareSheetRequest request;
            request.album = link.isAlbum();
            request.link = link;
            request.file = shared_links::fileOf(link);
            // fileOf claims a thumbnail in every case; the sheet needs the link's real value.
            request.file.hasThumb = link.thumb;
            request.identity = ShareIdentity::of(*app);
            detach(ShareLinksPart::plain().showShareLinkSheet(*from, *app, std::move(request)), "shared links sheet");
        };
        auto *screen = new SharedLinksScreen(*app);
        // The screen is also the context of the connection, so the handler goes away together with
        // it.
        QObject::connect(screen, &SharedLinksScreen::linkOpened, screen, std::move(open));
        *from = screen;
        return screen;
    });
}

} // namespace doz
