/*
 * Builds the dialog that creates and manages one share link for a file or its album.
 * showShareLinkSheet settles the album numbers, puts the sheet in a dialog route and waits for
 * that route's result. The sheet keeps its state in fields, and _redraw discards the body and
 * builds a new one from them, carrying over only the password field. Creating a link, changing
 * expiry or password and turning off go through _write, which holds _busy so that one change runs
 * at a time. The sheet may be closed or deleted during a co_await, so code that uses it afterwards
 * first checks a QPointer and _shown.
 */
#include "share/ui/share_link_sheet.h"

#include "share/ui/share_glyphs.h"

#include "api/api.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "widgets/code_font.h"
#include "saved/ui/saved.h"
#include "files/picture_cache.h"
#include "share/ui/message_share.h"
#include "files/ui/picture_decode.h"
#include "l10n/l10n.h"
#include "share/share_client.h"
#include "share/share_password.h"
#include "state/share_state.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/state.h"
#include "widgets/display_settings.h"
#include "widgets/icons.h"
#include "widgets/back_claim.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/controls/text_fields.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

namespace doz {

// ---- Counts and addresses ----------------------------------------------------------------------

ShareAlbumCounts shareAlbumCounts(const AppState &state, const ChatFile &file, int albumCount,
                                  std::optional<qint64> albumBytes, const std::optional<ChatMessage> &albumMessage)
{
    // Prefers totals added up from the loaded chat messages, but only when they cover at least as
    // many files as the caller's count. With albumCount 5, three loaded files leave the caller's
    // numbers in place, while six give a count of 6 and their summed size.
    const QList<ChatMessage> &loaded = state.chatsState().window(file.botId);
    // Messages still pending and files already gone count neither as candidates nor in the totals.
    const auto usable = [](const ChatMessage &m) { return !m.pending && m.file && !m.file->gone; };
    QList<const ChatMessage *> candidates;
    for (const ChatMessage &m : loaded) {
        if (usable(m) && m.file->id == file.id && m.inAlbum())
            candidates.append(&m);
    }
    // The search starts from the caller's message, so a loaded one replaces it only with a higher
    // id.
    std::optional<ChatMessage> newest = albumMessage;
    QSet<QPair<QString, bool>> groups;
    for (const ChatMessage *m : std::as_const(candidates)) {
        if (!newest || m->id > newest->id)
            newest = *m;
        // The key includes the sender side, so the same album id from the bot and from the user
        // makes two groups.
        groups.insert({*m->album, m->fromBot});
    }
    // With a given message, the choice is ambiguous when a newer loaded send of the file sits in
    // another album. Without one, it is ambiguous when the file appears in more than one group.
    const bool ambiguous = albumMessage ? !(newest && newest->album == albumMessage->album
                                            && newest->fromBot == albumMessage->fromBot)
                                        : groups.size() > 1;
    // A count of 0 without bytes makes title() fall back to the link's title or the plain word,
    // and gives subtitle() no local size to show.
    if (ambiguous)
        return {0, std::nullopt};
    const std::optional<ChatMessage> chosen = albumMessage ? albumMessage : newest;
    // Files are tracked by id, so one that appears twice in the album adds its size once.
    QSet<QString> seen;
    qint64 bytes = 0;
    if (chosen && chosen->inAlbum()) {
        for (const ChatMessage &m : loaded) {
            if (!usable(m) || m.album != chosen->album || m.fromBot != chosen->fromBot || seen.contains(m.file->id))
                continue;
            seen.insert(m.file->id);
            bytes += m.file->size;
        }
    }
    // The loaded window may hold only part of the album, so a smaller total is not used.
    if (!seen.isEmpty() && seen.size() >= albumCount)
        return {int(seen.size()), bytes};
    return {albumCount, albumBytes};
}

QString shortShareAddress(const QString &address, int width)
{
    // Allows 8 pixels per character and at least 9 characters. The inner std::max keeps the upper
    // bound from dropping below 9 for a short address, which std::clamp does not permit.
    const int fit = std::clamp(width / 8, 9, std::max(9, int(address.size())));
    if (address.size() <= fit)
        return address;
    // One place is reserved for the ellipsis and the rest is split evenly. At width 240, 30
    // characters fit, so a longer address keeps 14 at each end and shows 29 in all.
    const int keep = (fit - 1) / 2;
    return address.left(keep) + QChar(0x2026) + address.right(keep);
}

namespace {

// ---- Looks -------------------------------------------------------------------------------------

QFont shareFont(double px, int weight = QFont::Normal)
{
    QFont font;
    // Qt needs a pixel size above zero, hence the lower bound of 1. A 13 px font at a text scale
    // of 1.3 comes to 16.9 and is rounded to 17.
    font.setPixelSize(std::max(1, int(std::lround(px * textScale()))));
    // The bold setting lifts lighter weights to 700 and leaves heavier ones as they are.
    font.setWeight(QFont::Weight(boldText() ? std::max(weight, 700) : weight));
    return font;
}

QLabel *shareLabel(const QString &text, const QFont &font, PaletteRole role, QWidget *parent,
                   const QString &key = QString())
{
    auto *made = new QLabel(text, parent);
    made->setTextFormat(Qt::PlainText); // titles and reasons come from the server
    made->setFont(font);
    made->setWordWrap(true);
    followPaletteRole(made, role);
    if (!key.isEmpty())
        made->setObjectName(key);
    return made;
}

// The glyph and the colour are captured by value, so the drawing closure does not depend on this
// call's arguments staying alive.
QIcon shareGlyphIcon(ShareGlyph glyph, const QColor &ink)
{
    return drawnIcon([glyph, ink](QPainter &p, const QRectF &box) { paintShareGlyph(p, glyph, box, ink); });
}

// An icon beside a line of text.
QWidget *shareIconLine(ShareGlyph glyph, const QString &text, PaletteRole role, QWidget *parent, const QString &key)
{
    auto *row = new QWidget(parent);
    row->setObjectName(key);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto *icon = new QLabel(row);
    // The icon is a pixmap in the role's colour at this moment, and it keeps that colour until the
    // row is built again.
    icon->setPixmap(shareGlyphIcon(glyph, rgba(DozPalette::of(parent).*role)).pixmap(16, 16));
    line->addWidget(icon);
    auto *words = shareLabel(text, shareFont(13), role, row, key + QStringLiteral("-text"));
    line->addWidget(words, 1);
    return row;
}

// A choice drawn as a tinted frame: the audience cards and the expiry chips.
class ShareChoice : public QAbstractButton {
public:
    // The radio flag picks the form: true gives an audience card with mark, glyph and detail,
    // false gives a chip with centred text. The selected state is fixed here; a click does not
    // change it, and the owner shows a new choice by rebuilding through _redraw.
    ShareChoice(const QString &key, const QString &title, const QString &detail, std::optional<ShareGlyph> glyph,
                bool radio, bool selected, QWidget *parent)
        : QAbstractButton(parent), _detail(detail), _glyph(glyph), _radio(radio), _selected(selected)
    {
        setObjectName(key);
        setText(title);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        // The detail is painted by hand and is not part of text(), so it is added to the name that
        // assistive tools read.
        setAccessibleName(detail.isEmpty() ? title : title + QStringLiteral(", ") + detail);
    }
    bool selected() const { return _selected; }
    QSize sizeHint() const override
    {
        if (!_radio) {
            // This must be the font the chip is painted with, or the measured width would not
            // match the text. The extra 24 leaves 12 pixels on each side.
            const QFontMetrics metrics(shareFont(13, 500));
            return {metrics.horizontalAdvance(text()) + 24, 32};
        }
        return {180, 70}; // the two audience cards stand equal
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor accent = rgba(palette.teal);
        QColor tint = accent;
        tint.setAlphaF(0.10);
        p.setPen(QPen(_selected ? accent : rgba(palette.line), _selected ? 1.5 : 1.0));
        p.setBrush(_selected ? tint : QColor(Qt::transparent));
        // A chip is 30 pixels high inside its one-pixel inset, so a radius of 16 is more than half
        // of that and rounds its ends completely.
        const double radius = _radio ? 12 : 16;
        // The stroke is at most 1.5 wide and reaches 0.75 outside the outline, so an inset of 1
        // keeps it from being cut at the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius, radius);
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()).adjusted(1, 1, -1, -1), radius, palette);
        // Only a selected chip gets the teal text; a selected card keeps the normal colour and
        // shows its state through the frame and the radio mark.
        const QColor ink = isEnabled() ? rgba(_selected && !_radio ? palette.tealText : palette.text)
                                       : rgba(palette.faint);
        if (!_radio) {
            p.setFont(shareFont(13, 500));
            p.setPen(ink);
            p.drawText(rect(), Qt::AlignCenter, text());
            // A chip is finished here; what follows is laid out for the taller card.
            return;
        }
        // Radio mark, icon, title and the second line.
        const QPointF mark(18, 20);
        p.setPen(QPen(_selected ? accent : rgba(palette.muted), 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(mark, 7, 7);
        if (_selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(accent);
            p.drawEllipse(mark, 3.5, 3.5);
        }
        if (_glyph)
            paintShareGlyph(p, *_glyph, QRectF(32, 11, 18, 18), ink);
        p.setPen(ink);
        p.setFont(shareFont(13, 600));
        p.drawText(QRectF(56, 8, width() - 62, 24), Qt::AlignVCenter | Qt::AlignLeft, text());
        if (!_detail.isEmpty()) {
            p.setPen(rgba(palette.muted));
            p.setFont(shareFont(12));
            // The detail wraps in the space under the title. A card 70 pixels high leaves it 32,
            // from y 34 to y 66.
            p.drawText(QRectF(12, 34, width() - 20, height() - 38), Qt::TextWordWrap | Qt::AlignLeft, _detail);
        }
    }

private:
    QString _detail;
    std::optional<ShareGlyph> _glyph;
    bool _radio;
    bool _selected;
};

// The small ring while the first lookup runs.
class ShareLoadingRing : public QWidget {
public:
    explicit ShareLoadingRing(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("share-loading"));
        setFixedSize(22, 22);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(rgba(DozPalette::of(this).teal), 2, Qt::SolidLine, Qt::RoundCap));
        // Starts at twelve o'clock and runs 270 degrees clockwise, as the negative span asks,
        // leaving the upper left quarter open. The inset keeps the 2-pixel stroke inside the
        // widget.
        p.drawArc(QRectF(rect()).adjusted(1, 1, -1, -1), 90 * 16, -270 * 16);
    }
};

// One line of text cut with an ellipsis at whatever width it is given.
class ShareElidedLabel : public QLabel {
public:
    ShareElidedLabel(const QString &text, QWidget *parent) : QLabel(parent), _full(text)
    {
        setTextFormat(Qt::PlainText);
        setToolTip(text);
        setAccessibleName(text);
        setMinimumWidth(10);
        // With the Ignored policy the layout disregards the text's own width, so a long name
        // cannot widen the row and the shortened text cannot shrink it.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(text);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        // Cuts from _full and not from the text now shown, so words come back when the label grows
        // wider.
        setText(fontMetrics().elidedText(_full, Qt::ElideRight, width()));
    }

private:
    QString _full;
};

// The 48 × 48 picture of the header: the file's thumbnail, else its kind's icon.
class ShareThumb : public QWidget {
public:
    ShareThumb(AppState &state, const ChatFile &file, QWidget *parent) : QWidget(parent), _file(file)
    {
        setObjectName(QStringLiteral("share-sheet-thumb"));
        setFixedSize(48, 48);
        // A file that is gone is not looked up, even if it had a thumbnail; paintEvent then draws
        // the icon for its kind.
        if (file.hasThumb && !file.gone) {
            _picture = fileImage(state.files().fileImage(file, true, 96));
            // Only a picture still loading needs the signals, since one that is already decoded is
            // drawn by the first paint. Failure repaints as well and leaves the icon in place.
            if (_picture->phase() == DecodedPicture::Phase::loading) {
                connect(_picture.get(), &DecodedPicture::ready, this, [this] { update(); });
                connect(_picture.get(), &DecodedPicture::failed, this, [this] { update(); });
            }
        }
    }
    bool showsPicture() const { return _picture && _picture->phase() == DecodedPicture::Phase::ready; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 10, 10);
        p.setClipPath(clip);
        if (showsPicture()) {
            const QImage &image = _picture->image();
            // Fills the square and lets the clip cut off the overflow. A 96 × 54 picture becomes
            // about 85 × 48 and starts near x -19, so equal parts are lost left and right.
            const QSizeF fill = QSizeF(image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
            const QRectF target((width() - fill.width()) / 2, (height() - fill.height()) / 2, fill.width(),
                                fill.height());
            p.drawImage(target, image);
            return;
        }
        // Reached while the picture is loading, after it failed, or when there is none.
        p.fillRect(rect(), rgba(palette.panelHigh));
        // Video is tested first. The mime test also gives the picture icon to images that
        // isImage() does not report as such.
        const ShareGlyph glyph = _file.isVideo() ? ShareGlyph::video
                                 : (_file.isImage() || _file.mime.startsWith(QLatin1String("image/")))
                                     ? ShareGlyph::picture
                                     : ShareGlyph::document;
        paintShareGlyph(p, glyph, QRectF(12, 12, 24, 24), rgba(palette.muted));
    }

private:
    ChatFile _file;
    std::shared_ptr<DecodedPicture> _picture;
};

// The tinted box with the address in the monospace face, shortened in the middle to its width.
class ShareAddressBox : public QWidget {
public:
    ShareAddressBox(const QString &url, QWidget *parent) : QWidget(parent), _url(url)
    {
        setObjectName(QStringLiteral("share-address"));
        setToolTip(url);
        setAccessibleName(url);
        setFixedHeight(40);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The inner width the address is fitted to.
    int available() const { return std::max(0, width() - 2 * kPad); }
    // Worked out afresh at each paint, so a resize refits the address without any stored text to
    // update.
    QString shown() const { return shortShareAddress(_url, available()); }
    // Asks for 240 inner pixels, which shortShareAddress turns into room for 30 characters.
    QSize sizeHint() const override { return {240 + 2 * kPad, 40}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor tint = rgba(palette.teal);
        tint.setAlphaF(0.08);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawRoundedRect(QRectF(rect()), 10, 10);
        QFont mono(codeFontFamily());
        // The size is fixed and ignores the text scale, in keeping with the 8 pixels per character
        // that shortShareAddress assumes.
        mono.setPixelSize(12);
        p.setFont(mono);
        p.setPen(rgba(palette.text));
        p.drawText(rect().adjusted(kPad, 0, -kPad, 0), Qt::AlignVCenter | Qt::AlignLeft, shown());
    }

private:
    static constexpr int kPad = 12;
    QString _url;
};

// Converts to the user's local time. With date set, the day and month come first, without the
// year.
QString shareTime(ShareInstant at, bool date = false)
{
    const QDateTime local = shareDateTime(at).toLocalTime();
    return local.toString(date ? QStringLiteral("dd/MM HH:mm") : QStringLiteral("HH:mm"));
}

} // namespace

// ---- The route and its guard -------------------------------------------------------------------

// Refuses a pop while a password is typed, and asks the sheet to close (with its question) right
// after the refused pop has returned.
class SharePasswordGuard : public PopGuard {
public:
    // Works together with _close: a refused pop leads to _close, which asks the question. A yes
    // sets _closed, hasUnsavedPassword turns false, and canPop stops refusing.
    explicit SharePasswordGuard(ShareLinkSheet *sheet) : sheetKey(sheet) {}
    bool canPop() const override { return !(sheetKey && sheetKey->hasUnsavedPassword()); }
    void popInvoked(bool didPop) override
    {
        // Nothing is left to ask when the pop went through or the sheet is already deleted.
        if (didPop || !sheetKey)
            return;
        QMetaObject::invokeMethod(
            sheetKey,
            [sheet = sheetKey] {
                // The sheet may have been closed between queuing and running, so this is checked
                // again here.
                if (sheet && sheet->_shown())
                    detach(sheet->_close(), "share sheet close");
            },
            Qt::QueuedConnection);
    }

    // Becomes null when the sheet is deleted, after which canPop no longer refuses.
    const QPointer<ShareLinkSheet> sheetKey;
};

namespace {

// Ties the sheet to its dialog route: it supplies the placement and owns the guard that holds back
// a pop while a password is typed.
class ShareDialogRoute : public DialogRoute {
public:
    ShareDialogRoute(QWidget *context, ShareLinkSheet *sheet)
        : DialogRoute(context, sheet,
                      [sheet = QPointer<ShareLinkSheet>(sheet)](const QSize &window) {
                          // The route may ask for a placement after the sheet is deleted; it then
                          // gets an empty rectangle.
                          return sheet ? sheet->placement(window) : QRect();
                      }),
          _guard(sheet)
    {
        setObjectName(QStringLiteral("share-dialog-route"));
        // The guard is registered by address, so it has to be removed before this object goes.
        addPopGuard(&_guard);
    }
    // The destructor body runs before members are destroyed, so the guard is unregistered while it
    // still exists.
    ~ShareDialogRoute() override { removePopGuard(&_guard); }

private:
    SharePasswordGuard _guard;
};

} // namespace

// Opens the sheet and finishes when the route delivers its result. The sheet and the route are
// both set up before the first suspension, so context is not used after it. Without a context or a
// window nothing is opened.
QCoro::Task<> showShareLinkSheet(QWidget *context, AppState &state, bool album, std::optional<ShareLink> link,
                                 ChatFile file, std::function<void()> openChat, int albumCount,
                                 std::optional<qint64> albumBytes, std::optional<ChatMessage> albumMessage)
{
    if (!context || !context->window())
        co_return;
    // Has to run before file is moved into the config below.
    const ShareAlbumCounts counts = shareAlbumCounts(state, file, albumCount, albumBytes, albumMessage);
    ShareLinkSheet::Config config;
    config.state = &state;
    config.file = std::move(file);
    config.album = album;
    config.albumCount = counts.count;
    config.albumBytes = counts.bytes;
    config.link = std::move(link);
    config.onOpenChat = std::move(openChat);
    auto *sheet = new ShareLinkSheet(std::move(config));
    auto *route = new ShareDialogRoute(context, sheet);
    co_await route->result();
}

// ---- The sheet ---------------------------------------------------------------------------------

ShareLinkSheet::ShareLinkSheet(Config config, QWidget *parent) : QWidget(parent), _config(std::move(config))
{
    setObjectName(QStringLiteral("share-sheet"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_StyledBackground, false);
    // Also set for an existing album link, even if the caller did not ask for an album. _accept
    // can only turn it on, so the target does not fall back to the single file.
    _albumTarget = _config.album || (_config.link && _config.link->isAlbum());

    AppTextFieldSettings settings;
    settings.fieldKey = QStringLiteral("share-password");
    settings.decoration.hint = doz::tr("Mật khẩu");
    settings.obscure = true;
    settings.autocorrect = false;
    settings.suggestions = false;
    settings.autofocus = false;
    // Created once and moved from body to body by _redraw, so the typed text, the cursor and this
    // connection survive each rebuild.
    _passwordController = new AppTextField(settings, this);
    _passwordController->setObjectName(QStringLiteral("share-password-field"));
    _passwordController->hide();
    connect(_passwordController, &AppTextField::textChanged, this, [this] { _passwordEdited(); });

    auto *outer = new QVBoxLayout(this);
    // Leaves one pixel on each side for the border drawn by paintEvent; placement() adds the
    // matching 2 pixels back.
    outer->setContentsMargins(1, 1, 1, 1);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("share-sheet-scroll"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(_scroll);

    // A link handed in is shown at once without a lookup. Otherwise both flags are set before the
    // first _redraw, so that it shows the ring, and _load clears them when it ends.
    if (_config.link) {
        _accept(*_config.link);
    } else {
        _loading = true;
        _busy = true;
    }
    _redraw();
    if (!_config.link)
        detach(_load(), "share sheet lookup");
}

ShareLinkSheet::~ShareLinkSheet()
{
    // Set first, so that _shown and _redraw refuse whatever still reaches the sheet during
    // teardown.
    _disposed = true;
    _copiedTimer.cancel();
    // The typed password goes with the sheet.
    _passwordController->disconnect(this);
    // The disconnect above has to come first: clearing emits textChanged, which would run
    // _passwordEdited on a sheet being destroyed.
    _passwordController->clear();
}

// Centres the sheet and caps its height at the window's height less 48. In a window 700 high, a
// body of 500 gives a sheet of 502 at y 99; a body taller than the cap scrolls. The std::max calls
// keep a tiny window from producing negative sizes.
QRect ShareLinkSheet::placement(const QSize &window) const
{
    const int width = std::min(kWidth, std::max(0, window.width() - 2 * kInset));
    const int most = std::max(0, window.height() - 48);
    int wanted = _body ? _body->sizeHint().height() + 2 : most;
    // Wrapped labels grow taller as the sheet narrows, so the height is asked for at the real
    // inner width, without the two border pixels.
    if (_body && _body->hasHeightForWidth())
        wanted = _body->heightForWidth(width - 2) + 2;
    const int height = std::min(most, wanted);
    return QRect((window.width() - width) / 2, (window.height() - height) / 2, width, height);
}

bool ShareLinkSheet::hasUnsavedPassword() const
{
    // _close sets _closed once the user has agreed, so text still in the field no longer holds up
    // the pop.
    return !_passwordController->text().isEmpty() && !_closed;
}

bool ShareLinkSheet::_shown() const
{
    // Once its route has closed the sheet takes in nothing more, even before it is deleted.
    return !_disposed && _route();
}

DialogRoute *ShareLinkSheet::_route() const
{
    return DialogRoute::of(this);
}

bool ShareLinkSheet::_routeCurrent() const
{
    DialogRoute *route = _route();
    // False while another popup lies on top, which keeps _close from popping the wrong one.
    return route && topPopup() == route;
}

int ShareLinkSheet::_passwordLength() const
{
    return sharePasswordLength(_passwordController->text());
}

bool ShareLinkSheet::_validPassword() const
{
    const int n = _passwordLength();
    // Both ends are included. The length comes from sharePasswordLength, the same count the hint
    // shows, and not from QString::size().
    return n >= 4 && n <= 64;
}

// Takes the count stored in the link first, and reads it out of the title otherwise: "Album · 12
// tệp" gives 12. Without a link or a matching title there is no count.
std::optional<qint64> ShareLinkSheet::_serverAlbumCount() const
{
    if (!_link)
        return std::nullopt;
    if (_link->count)
        return _link->count;
    static const QRegularExpression titled(QStringLiteral("^Album · (\\d+) tệp$"));
    const QRegularExpressionMatch match = titled.match(_link->title);
    if (!match.hasMatch())
        return std::nullopt;
    // A number too large for qint64 clears ok and counts as no number.
    bool ok = false;
    const qint64 n = match.captured(1).toLongLong(&ok);
    return ok ? std::optional(n) : std::nullopt;
}

// Refuses when the file is gone, when sharing is disabled, or when the link was ended for one of
// the three reasons below. Any other reason, account_locked included, still allows a new link.
bool ShareLinkSheet::_canRecreate() const
{
    if (_config.file.gone || !_app().shares().enabled())
        return false;
    const QString reason = _link ? _link->offReason : QString();
    return reason != QLatin1String("gone") && reason != QLatin1String("admin") && reason != QLatin1String("banned");
}

QString ShareLinkSheet::_endedText() const
{
    // The stated reason goes before the status, so a link that has both shows why it was ended. An
    // unknown or empty reason falls through to expired or off.
    const QString reason = _link ? _link->offReason : QString();
    if (reason == QLatin1String("gone"))
        return doz::tr("Tệp đã bị xoá hoặc thu hồi");
    if (reason == QLatin1String("admin") || reason == QLatin1String("banned"))
        return doz::tr("Đã bị tắt do vi phạm");
    if (reason == QLatin1String("account_locked"))
        return doz::tr("Tài khoản đã bị khoá");
    return _link && _link->status == ShareStatus::expired ? doz::tr("Hết hạn") : doz::tr("Đã tắt");
}

QString ShareLinkSheet::title() const
{
    if (_albumTarget) {
        // The server's count wins over the local one: 12 from the link and 9 from the chat gives
        // 12. A count of 0 means that neither is known.
        const qint64 count = _serverAlbumCount().value_or(_config.albumCount);
        if (count >= 1)
            return doz::trf("Album · {n} tệp", {{QStringLiteral("n"), count}});
        return _link ? _link->title : doz::tr("Album");
    }
    return _link ? _link->title : _config.file.name;
}

std::optional<QString> ShareLinkSheet::subtitle() const
{
    if (_albumTarget) {
        if (_link && _link->bytes)
            return sizeLabel(*_link->bytes);
        if (!_config.albumBytes)
            return std::nullopt;
        // The local size belongs to the local count. If the server counts 12 files and the chat
        // 10, no size is shown, since it would describe a different set.
        const std::optional<qint64> server = _serverAlbumCount();
        if (server && *server != _config.albumCount)
            return std::nullopt;
        return sizeLabel(*_config.albumBytes);
    }
    const ChatFile &f = _config.file;
    const TrValues size{{QStringLiteral("size"), sizeLabel(f.size)}};
    if (f.isVideo())
        return doz::trf("Video · {size}", size);
    if (f.isImage() || f.mime.startsWith(QLatin1String("image/")))
        return doz::trf("Ảnh · {size}", size);
    return doz::trf("Tệp · {size}", size);
}

// ---- Taking links in ---------------------------------------------------------------------------

void ShareLinkSheet::_accept(const ShareLink &link)
{
    // Answers from lookup, create, expiry and password changes all enter here, so the fields the
    // controls read stay in step with the link. The caller redraws afterwards.
    _link = link;
    if (link.isAlbum())
        _albumTarget = true;
    _needsPassword = link.isProtected;
    if (!link.expiresAt) {
        _expiryDays.reset();
    } else {
        using namespace std::chrono;
        const microseconds now = milliseconds(Clock::current().nowMs());
        // Whole hours left, worked out in microseconds and cut down by the integer division.
        const qint64 hours = (link.expiresAt->time_since_epoch() - now).count() / 3'600'000'000LL;
        // Picks the chip nearest above the remaining time: 20 hours gives 1, 167 hours gives 7 and
        // 480 hours gives 30. A time already past is negative and gives 1.
        _expiryDays = hours <= 24 ? 1 : hours <= 168 ? 7 : 30;
    }
    if (!link.alert.isEmpty()) {
        // A separate copy, so the banner stays up when a later answer carries no alert. _startOver
        // removes it.
        _alertLink = link;
        if (!_seenAlerts.contains(link.id)) {
            // Recorded before the request starts, so further answers for the same link do not send
            // it again.
            _seenAlerts.insert(link.id);
            detach(_acknowledge(link.id), "share sheet seen");
        }
    }
}

QCoro::Task<> ShareLinkSheet::_acknowledge(qint64 linkId)
{
    // No QPointer to the sheet is needed, because nothing of the sheet is touched after the wait.
    QPointer<Api> api = _app().api;
    try {
        auto seen = shareLinkSeen(*api, linkId);
        co_await std::move(seen);
    } catch (...) {
        // A failed acknowledgement changes nothing here; the alert shows again next time.
    }
}

QCoro::Task<> ShareLinkSheet::_copy()
{
    if (!_link)
        co_return;
    QPointer<ShareLinkSheet> self(this);
    try {
        copyText(_link->url);
    } catch (...) {
        if (self && _shown())
            toast(this, doz::tr("Có lỗi ngoài dự kiến, anh/chị thử lại."), ToastKind::refusal);
        co_return;
    }
    if (!self || !_shown())
        co_return;
    // A second click restarts the full period; with the old timer still running, the label would
    // change back too early.
    _copiedTimer.cancel();
    _copied = true;
    _redraw();
    _copiedTimer.start(kCopiedMs, [self] {
        // The timer may fire after the sheet has closed, when there is no label left to restore.
        if (self && self->_shown()) {
            self->_copied = false;
            self->_redraw();
        }
    });
}

void ShareLinkSheet::_startOver()
{
    // Clears local state only and sends nothing to the server. With _link empty, _redraw shows the
    // create form again, and _albumTarget is kept, so the new link covers the same target.
    if (_busy)
        return;
    _link.reset();
    _alertLink.reset();
    _needsPassword = false;
    _expiryDays.reset();
    _editingPassword = false;
    _passwordController->clear();
    _error.reset();
    _errorAction.reset();
    _redraw();
}

// ---- Closing -----------------------------------------------------------------------------------

QCoro::Task<> ShareLinkSheet::_close(std::function<void()> afterClose)
{
    // A second Escape or click while the question is open ends here, and so does a call while
    // another popup is on top.
    if (_confirmingClose || !_routeCurrent())
        co_return;
    QPointer<ShareLinkSheet> self(this);
    if (hasUnsavedPassword()) {
        _confirmingClose = true;
        auto asking = confirmInApp(this, doz::tr("Bỏ thay đổi?"), doz::tr("Những gì vừa sửa sẽ không được lưu."),
                                   doz::tr("Bỏ"), {.cancel = doz::tr("Ở lại"), .danger = true});
        const bool sure = co_await std::move(asking);
        // The sheet can be deleted while the question is open, so self is tested before any field
        // is touched.
        if (!self)
            co_return;
        _confirmingClose = false;
        if (!sure || !_shown())
            co_return;
    }
    // Checked again because the wait gave other popups time to open or the route time to close.
    if (!_shown() || !_routeCurrent())
        co_return;
    // Set before the pop, so that hasUnsavedPassword returns false and the guard has no reason to
    // refuse.
    _closed = true;
    _route()->pop();
    // Runs after the pop and uses only this coroutine's own parameter, so it works even if the
    // sheet is gone by then.
    if (afterClose)
        afterClose();
}

void ShareLinkSheet::keyPressEvent(QKeyEvent *event)
{
    // Auto-repeat is left out, so holding Escape down does not ask to close again and again.
    if (event->key() == Qt::Key_Escape && !event->isAutoRepeat()) {
        event->accept();
        detach(_close(), "share sheet close");
        return;
    }
    QWidget::keyPressEvent(event);
}

void ShareLinkSheet::mousePressEvent(QMouseEvent *event)
{
    // Accepting each press keeps clicks on the panel from travelling on to the widget behind it.
    event->accept();
    if ((event->buttons() & Qt::BackButton) && claimOverlayMouseBack(*event))
        detach(_close(), "share sheet close");
}

void ShareLinkSheet::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(rgba(palette.line), 1.0));
    p.setBrush(rgba(palette.panel));
    // The half-pixel inset puts the one-pixel border exactly on a row of pixels, so it is not
    // smeared over two.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), DialogCard::kRadius, DialogCard::kRadius);
}

void ShareLinkSheet::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The sheet takes the keyboard when it opens, so that Escape reaches it.
    if (!_passwordController->lineEdit()->hasFocus())
        setFocus(Qt::PopupFocusReason);
}

// ---- Server actions ----------------------------------------------------------------------------

QCoro::Task<> ShareLinkSheet::_write(ShareSheetAction action, std::function<QCoro::Task<>()> work)
{
    // Runs one server change at a time; a call that comes while another is running does nothing.
    // Each action passes its request as work, and this method handles the flag, the error and the
    // redraws around it.
    if (_busy)
        co_return;
    QPointer<ShareLinkSheet> self(this);
    _busy = true;
    _error.reset();
    _errorAction.reset();
    // Draws the controls disabled before the request goes out.
    _redraw();
    std::exception_ptr failure;
    try {
        // The lambda's captures live in work, which this coroutine owns, so they stay valid until
        // the inner task has finished.
        auto running = work();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    // A successful turn-off has normally closed the sheet by now, and then nothing more is drawn.
    if (!self || !_shown())
        co_return;
    if (failure)
        _setError(failure, action);
    if (!self || !_shown())
        co_return;
    // Cleared after success and failure alike, so the controls come back and the user can try
    // again.
    _busy = false;
    _redraw();
}

void ShareLinkSheet::_setError(const std::exception_ptr &failure, ShareSheetAction action)
{
    if (!_shown())
        return;
    _error = _shareWarningText(failure);
    // Stored beside the text so that _addError can place the message under the control that caused
    // it.
    _errorAction = action;
    _redraw();
    // Queued because _write and _load redraw once more after this call. Scrolling waits until the
    // last rebuild, when _errorLine points to the label that stays.
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<ShareLinkSheet>(this)] {
            if (self && self->_shown())
                self->_showErrorLine();
        },
        Qt::QueuedConnection);
}

void ShareLinkSheet::_showErrorLine()
{
    // There is no line when the current body has no place for the failed action.
    if (!_errorLine || !_body)
        return;
    // The body may be freshly built, and its labels have their final positions only after the
    // layout has run.
    if (_body->layout())
        _body->layout()->activate();
    const int bottom = _errorLine->mapTo(_body, QPoint(0, _errorLine->height())).y();
    const int top = _errorLine->mapTo(_body, QPoint(0, 0)).y();
    QScrollBar *bar = _scroll->verticalScrollBar();
    const int viewport = _scroll->viewport()->height();
    if (top >= bar->value() && bottom <= bar->value() + viewport)
        return;
    // Brings the end of the line to the lower edge of the view. With bottom at 620 and a view of
    // 400, the bar goes to 220, or to its maximum if that is less.
    bar->setValue(std::clamp(bottom - viewport, 0, bar->maximum()));
}

QCoro::Task<> ShareLinkSheet::_load()
{
    // The first lookup, run when the sheet opened without a link. An existing link is shown
    // through _accept. An empty answer leads to the create form, and so does a failure, with the
    // error below it.
    QPointer<ShareLinkSheet> self(this);
    QPointer<Api> api = _app().api;
    std::optional<ShareLink> found;
    std::exception_ptr failure;
    try {
        auto asking = shareLinkFor(*api, _config.file.botId, _config.file.id, _albumTarget);
        found = co_await std::move(asking);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !_shown())
        co_return;
    if (failure)
        _setError(failure, ShareSheetAction::lookup);
    else if (found)
        _accept(*found);
    // The constructor set both flags, so they are cleared here whatever the outcome.
    _busy = false;
    _loading = false;
    _redraw();
}

QCoro::Task<> ShareLinkSheet::_create()
{
    QPointer<ShareLinkSheet> self(this);
    // Read before the request starts. Text left in the field is not sent when the public card is
    // chosen.
    const std::optional<QString> password = _needsPassword ? std::optional(_passwordController->text()) : std::nullopt;
    return _write(ShareSheetAction::create, [self, password]() -> QCoro::Task<> {
        QPointer<Api> api = self->_app().api;
        const ChatFile file = self->_config.file;
        auto creating = createShareLink(*api, file.botId, file.id, self->_albumTarget, password, self->_expiryDays);
        const CreatedShareLink made = co_await std::move(creating);
        // The link has been made by now, but a closed sheet takes nothing in.
        if (!self || !self->_shown())
            co_return;
        self->_accept(made.link);
        // Once the password is used, the field is emptied, so closing no longer asks about unsaved
        // changes.
        self->_passwordController->clear();
        self->_editingPassword = false;
    });
}

QCoro::Task<> ShareLinkSheet::_setExpiry(std::optional<int> days)
{
    QPointer<ShareLinkSheet> self(this);
    // The id is taken now, so the request is for the link the user was looking at when they
    // clicked.
    const qint64 id = _link ? _link->id : 0;
    return _write(ShareSheetAction::expiry, [self, id, days]() -> QCoro::Task<> {
        QPointer<Api> api = self->_app().api;
        auto updating = updateShareLink(*api, id, {.expiresDays = days});
        const ShareLink link = co_await std::move(updating);
        if (!self || !self->_shown())
            co_return;
        self->_accept(link);
        // Puts back the chip the user chose, over the one _accept worked out from the clock. If
        // the local clock is an hour behind, a one-day link seems to have 25 hours left and would
        // light up the 7-day chip.
        self->_expiryDays = days;
    });
}

QCoro::Task<> ShareLinkSheet::_savePassword()
{
    QPointer<ShareLinkSheet> self(this);
    const qint64 id = _link ? _link->id : 0;
    // Copied before the request, so what is sent does not depend on the field afterwards.
    const QString password = _passwordController->text();
    return _write(ShareSheetAction::password, [self, id, password]() -> QCoro::Task<> {
        QPointer<Api> api = self->_app().api;
        auto updating = updateShareLink(*api, id, {.password = std::optional(password)});
        const ShareLink link = co_await std::move(updating);
        if (!self || !self->_shown())
            co_return;
        self->_accept(link);
        self->_passwordController->clear();
        self->_editingPassword = false;
        // The next edit starts with hidden characters, even if this one was made with them
        // visible.
        self->_obscure = true;
    });
}

QCoro::Task<> ShareLinkSheet::_removePassword()
{
    // Checked before the question so that it does not open during another change; _write checks
    // again once the user has answered.
    if (_busy)
        co_return;
    QPointer<ShareLinkSheet> self(this);
    auto asking = confirmInApp(this, doz::tr("Xoá mật khẩu?"), doz::tr("Ai có liên kết sẽ xem được ngay."),
                               doz::tr("Xoá mật khẩu"));
    const bool sure = co_await std::move(asking);
    // The question can stay open for long, so the link, the route and the sheet are all tested
    // again before the id is read.
    if (!sure || !self || !_shown() || !_link)
        co_return;
    const qint64 id = _link->id;
    auto writing = _write(ShareSheetAction::removePassword, [self, id]() -> QCoro::Task<> {
        QPointer<Api> api = self->_app().api;
        // Passes an explicitly empty password, where _savePassword passes a filled one.
        auto updating = updateShareLink(*api, id, {.password = std::optional<QString>()});
        const ShareLink link = co_await std::move(updating);
        if (!self || !self->_shown())
            co_return;
        self->_accept(link);
        self->_passwordController->clear();
        self->_editingPassword = false;
    });
    co_await std::move(writing);
}

QCoro::Task<> ShareLinkSheet::_turnOff()
{
    // Asks first, then sends the request through _write, like _removePassword, but it ends by
    // closing the sheet instead of showing the new state.
    if (_busy)
        co_return;
    QPointer<ShareLinkSheet> self(this);
    auto asking = confirmInApp(this, doz::tr("Tắt liên kết?"),
                               doz::tr("Ai đang giữ liên kết sẽ không mở được nữa. Tạo lại sẽ ra liên kết mới."),
                               doz::tr("Tắt liên kết"), {.danger = true});
    const bool sure = co_await std::move(asking);
    if (!sure || !self || !_shown() || !_link)
        co_return;
    const qint64 id = _link->id;
    auto writing = _write(ShareSheetAction::turnOff, [self, id]() -> QCoro::Task<> {
        QPointer<Api> api = self->_app().api;
        auto turning = turnOffShareLink(*api, id);
        co_await std::move(turning);
        if (!self || !self->_shown() || !self->_link)
            co_return;
        // The link is taken in as ended before the pop: a pop refused for a typed password leaves
        // the sheet open on the ended link, not on a dead one with its write controls.
        ShareLink ended = *self->_link;
        ended.status = ShareStatus::off;
        self->_link = ended;
        // Pops only if the sheet is still on top, so a popup opened in the meantime is not closed
        // in its place.
        if (self->_routeCurrent())
            self->_route()->maybePop();
    });
    co_await std::move(writing);
}

// ---- Building ----------------------------------------------------------------------------------

void ShareLinkSheet::_passwordEdited()
{
    // Runs on each change of the text, including the clear() calls. Without an error it updates
    // the labels and buttons in place and rebuilds nothing.
    if (_error) {
        // Every edit clears the error line.
        _error.reset();
        _errorAction.reset();
        _redraw();
        return;
    }
    const int n = _passwordLength();
    if (_passwordHint) {
        _passwordHint->setText(doz::trf("{n}/4 ký tự", {{QStringLiteral("n"), n}}));
        // At three characters the hint reads "3/4 ký tự" and the button is off; at four the hint
        // disappears and the button turns on. The other message appears from 65 characters.
        _passwordHint->setVisible(n < 4);
    }
    if (_passwordError)
        _passwordError->setVisible(n > 64);
    for (const QPointer<QWidget> &button : std::as_const(_needValidPassword)) {
        // Uses the same condition as the buttons get when built, so typing and rebuilding agree.
        if (button)
            button->setEnabled(!_busy && _validPassword());
    }
}

void ShareLinkSheet::_redraw()
{
    if (_disposed)
        return;
    // Focus and scroll position are read first, because taking the old body apart loses both.
    const bool typing = _passwordController->lineEdit()->hasFocus();
    const int scrolled = _scroll->verticalScrollBar()->value();
    _passwordController->hide();
    // Moved out of the old body, which would otherwise delete the field together with the typed
    // password.
    _passwordController->setParent(this);
    // These pointers lead into the old body and are set again only if the new one contains such
    // widgets.
    _errorLine = nullptr;
    _passwordHint = nullptr;
    _passwordError = nullptr;
    _needValidPassword.clear();
    // Deleted later because _redraw often runs from the click of a button inside this very body,
    // and that button must outlive its own signal.
    if (_body)
        _body->deleteLater();
    // Takes the body back from the scroll area, whose setWidget would otherwise delete it at once.
    if (QWidget *old = _scroll->takeWidget())
        old->hide();

    _body = new QWidget;
    _body->setObjectName(QStringLiteral("share-sheet-body"));
    _body->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(_body);
    column->setContentsMargins(20, 18, 20, 20);
    column->setSpacing(10);
    _buildHeader(column);
    if (_alertLink) {
        // Any alert other than daily_cap is shown as wrong password attempts, with the end of the
        // lock if the link carries one and a general text if not.
        const bool cap = _alertLink->alert == QLatin1String("daily_cap");
        const QString text = cap ? doz::tr("Đã tải quá 100 GB hôm nay — tạm dừng tới 0:00.")
                             : !_alertLink->lockedUntil
                                 ? doz::tr("Có người nhập sai mật khẩu nhiều lần — đã khoá 1 giờ")
                                 : doz::trf("Có người nhập sai mật khẩu nhiều lần — liên kết khoá tới {time}.",
                                            {{QStringLiteral("time"), shareTime(*_alertLink->lockedUntil)}});
        auto *banner = new QWidget(_body);
        banner->setObjectName(QStringLiteral("share-alert"));
        banner->setAutoFillBackground(true);
        QPalette tinted = banner->palette();
        tinted.setColor(QPalette::Window, rgba(DozPalette::of(this).amberFill));
        banner->setPalette(tinted);
        auto *line = new QHBoxLayout(banner);
        line->setContentsMargins(12, 10, 12, 10);
        auto *icon = new QLabel(banner);
        icon->setPixmap(shareGlyphIcon(ShareGlyph::warning, rgba(DozPalette::of(this).amberText)).pixmap(18, 18));
        line->addWidget(icon, 0, Qt::AlignTop);
        line->addWidget(
            shareLabel(text, shareFont(13), &DozPalette::amberText, banner, QStringLiteral("share-alert-text")), 1);
        column->addWidget(banner);
    }
    // The body takes one of three forms: the ring during the first lookup, the create form without
    // a link, and the link view with one.
    if (_loading) {
        column->addWidget(new ShareLoadingRing(_body), 0, Qt::AlignHCenter);
    } else if (!_link) {
        _buildCreate(column);
    } else {
        _buildLink(column);
    }
    // The lookup belongs to no control, so its error goes below everything else.
    _addError(column, ShareSheetAction::lookup);
    column->addStretch(1);

    _scroll->setWidget(_body);
    _body->setAutoFillBackground(false); // the sheet paints the panel under its rounded corners
    // The scroll bar limits the value to its new range, so a shorter body simply ends up at its
    // end.
    _scroll->verticalScrollBar()->setValue(scrolled);
    // The new body may differ in height, and placement() derives the sheet's height from it.
    // During construction there is no route yet.
    if (DialogRoute *route = _route())
        route->relayout();
    // If the user was typing, focus returns to the field, or to the sheet when the field is no
    // longer shown, so that Escape still arrives.
    if (typing && _passwordController->isVisible())
        _passwordController->lineEdit()->setFocus(Qt::OtherFocusReason);
    else if (typing)
        setFocus(Qt::OtherFocusReason);
}

void ShareLinkSheet::_buildHeader(QVBoxLayout *column)
{
    auto *row = new QWidget(_body);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(new ShareThumb(_app(), _config.file, row));
    auto *words = new QVBoxLayout;
    words->setSpacing(2);
    auto *titleLabel = new ShareElidedLabel(title(), row);
    titleLabel->setObjectName(QStringLiteral("share-sheet-title"));
    // Set after construction, before the row gets its width; the resize then cuts the title with
    // this font.
    titleLabel->setFont(shareFont(15, 700));
    followPaletteRole(titleLabel, &DozPalette::text);
    words->addWidget(titleLabel);
    if (const std::optional<QString> sub = subtitle())
        words->addWidget(
            shareLabel(*sub, shareFont(12), &DozPalette::muted, row, QStringLiteral("share-sheet-subtitle")));
    line->addLayout(words, 1);
    auto *close = new DozButton(DozButton::Kind::icon, QString(), row);
    close->setObjectName(QStringLiteral("share-sheet-close"));
    close->setToolTip(doz::tr("Đóng"));
    close->setAccessibleName(doz::tr("Đóng"));
    close->setIconMaker([](const QColor &ink) { return shareGlyphIcon(ShareGlyph::close, ink); });
    // Goes through _close and not straight to the route, so a typed password is asked about first.
    connect(close, &QAbstractButton::clicked, this, [this] { detach(_close(), "share sheet close"); });
    line->addWidget(close, 0, Qt::AlignTop);
    column->addWidget(row);
}

void ShareLinkSheet::_buildPasswordField(QVBoxLayout *column)
{
    // Puts the shared field into this body; the next _redraw takes it out again before the body is
    // deleted.
    _passwordController->setParent(_body);
    _passwordController->setEnabled(!_busy);
    _passwordController->lineEdit()->setEchoMode(_obscure ? QLineEdit::Password : QLineEdit::Normal);
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    row->addWidget(_passwordController, 1);
    auto *eye = new DozButton(DozButton::Kind::icon, QString(), _body);
    eye->setObjectName(QStringLiteral("share-password-eye"));
    const QString eyeTip = _obscure ? doz::tr("Hiện mật khẩu") : doz::tr("Ẩn mật khẩu");
    eye->setToolTip(eyeTip);
    eye->setAccessibleName(eyeTip);
    // The maker keeps this copy, so the icon matches the state at build time. Toggling changes
    // _obscure and rebuilds the button.
    const bool hidden = _obscure;
    eye->setIconMaker(
        [hidden](const QColor &ink) { return shareGlyphIcon(hidden ? ShareGlyph::eye : ShareGlyph::eyeOff, ink); });
    eye->setEnabled(!_busy);
    connect(eye, &QAbstractButton::clicked, this, [this] {
        if (_busy)
            return;
        _obscure = !_obscure;
        _redraw();
    });
    row->addWidget(eye);
    column->addLayout(row);
    // Needed because _redraw hid the field, and a change of parent hides a widget too.
    _passwordController->show();

    const int n = _passwordLength();
    _passwordHint = shareLabel(doz::trf("{n}/4 ký tự", {{QStringLiteral("n"), n}}), shareFont(12), &DozPalette::muted,
                               _body, QStringLiteral("share-password-hint"));
    // _passwordEdited applies the same limits while typing; here they cover text kept from before
    // a rebuild.
    _passwordHint->setVisible(n < 4);
    column->addWidget(_passwordHint);
    _passwordError = shareLabel(doz::tr("Mật khẩu phải có từ 4 đến 64 ký tự."), shareFont(12), &DozPalette::danger,
                                _body, QStringLiteral("share-password-error"));
    _passwordError->setVisible(n > 64);
    column->addWidget(_passwordError);
    column->addWidget(shareLabel(doz::tr("Mật khẩu không xem lại được. Quên thì đặt mật khẩu mới."), shareFont(12),
                                 &DozPalette::muted, _body, QStringLiteral("share-password-note")));
}

void ShareLinkSheet::_addError(QVBoxLayout *column, ShareSheetAction action)
{
    // Each section calls this with its own action, and only the one that matches the failure adds
    // the line, so the message appears beside its control.
    if (!_error || _errorAction != action)
        return;
    _errorLine = shareLabel(*_error, shareFont(13), &DozPalette::danger, _body, QStringLiteral("share-error"));
    column->addWidget(_errorLine);
}

void ShareLinkSheet::_buildExpiry(QVBoxLayout *column)
{
    column->addWidget(shareLabel(doz::tr("Hạn"), shareFont(13, 600), &DozPalette::muted, _body));
    auto *chips = new QHBoxLayout;
    chips->setSpacing(8);
    const std::pair<std::optional<int>, QString> choices[] = {
        {std::nullopt, doz::tr("Không hết hạn")},
        {1, doz::tr("1 ngày")},
        {7, doz::tr("7 ngày")},
        {30, doz::tr("30 ngày")},
    };
    // Comparing the optionals also covers the first chip: an empty _expiryDays equals its empty
    // value, so a link without expiry selects it.
    for (const auto &[days, text] : choices) {
        const QString key = QStringLiteral("share-expiry-") + (days ? QString::number(*days) : QStringLiteral("none"));
        auto *chip = new ShareChoice(key, text, QString(), std::nullopt, false, _expiryDays == days, _body);
        chip->setEnabled(!_busy);
        // The days are copied into the slot, because the choices array is gone by the time of a
        // click.
        connect(chip, &QAbstractButton::clicked, this, [this, days = days] {
            if (_busy || _expiryDays == days)
                return;
            // Before a link exists the choice is only remembered and goes out with _create;
            // afterwards each click is sent to the server.
            if (!_link) {
                _expiryDays = days;
                _redraw();
                return;
            }
            detach(_setExpiry(days), "share sheet expiry");
        });
        chips->addWidget(chip);
    }
    chips->addStretch(1);
    column->addLayout(chips);
    _addError(column, ShareSheetAction::expiry);
    // The chips show a rounded period, so the exact end is written out: 20 days left still selects
    // the 30-day chip.
    if (_link && _link->expiresAt)
        column->addWidget(
            shareLabel(doz::trf("Hết hạn {time}", {{QStringLiteral("time"), shareTime(*_link->expiresAt, true)}}),
                       shareFont(12), &DozPalette::muted, _body, QStringLiteral("share-expires-at")));
}

void ShareLinkSheet::_buildCreate(QVBoxLayout *column)
{
    column->addWidget(shareLabel(doz::tr("Ai xem được"), shareFont(13, 600), &DozPalette::muted, _body));
    auto *cards = new QHBoxLayout;
    cards->setSpacing(10);
    // The password flag links a card to _needsPassword: it decides which card is drawn selected
    // and what a click on it stores.
    const struct {
        bool password;
        const char *key;
        QString title;
        QString detail;
        ShareGlyph glyph;
    } audiences[] = {
        {false, "share-audience-public", doz::tr("Ai có liên kết"), doz::tr("Xem và tải không cần mật khẩu"),
         ShareGlyph::globe},
        {true, "share-audience-password", doz::tr("Cần mật khẩu"), QString(), ShareGlyph::lock},
    };
    for (const auto &a : audiences) {
        auto *card = new ShareChoice(QString::fromLatin1(a.key), a.title, a.detail, a.glyph, true,
                                     _needsPassword == a.password, _body);
        card->setEnabled(!_busy);
        connect(card, &QAbstractButton::clicked, this, [this, password = a.password] {
            if (_busy)
                return;
            // Changes the form only; nothing is sent until the create button is pressed.
            _needsPassword = password;
            _error.reset();
            _errorAction.reset();
            _redraw();
            // The tapped card was rebuilt: the password is what comes next, else the sheet keeps the keys.
            if (_needsPassword && _passwordController->isVisible())
                _passwordController->lineEdit()->setFocus(Qt::OtherFocusReason);
            else
                setFocus(Qt::OtherFocusReason);
        });
        cards->addWidget(card, 1);
    }
    column->addLayout(cards);
    if (_needsPassword)
        _buildPasswordField(column);
    _buildExpiry(column);
    auto *create = new DozButton(DozButton::Kind::filled, doz::tr("Tạo liên kết"), _body);
    create->setObjectName(QStringLiteral("share-create"));
    create->setFill(&DozPalette::teal);
    create->setEnabled(!_busy && (!_needsPassword || _validPassword()));
    // A public link needs no password. If the button were listed then, _passwordEdited would turn
    // it off for an empty field.
    if (_needsPassword)
        _needValidPassword.append(create);
    connect(create, &QAbstractButton::clicked, this, [this] {
        // The condition is tested again at the click, against the state at that moment and not the
        // one at build time.
        if (!_busy && (!_needsPassword || _validPassword()))
            detach(_create(), "share sheet create");
    });
    column->addWidget(create);
    _addError(column, ShareSheetAction::create);
}

void ShareLinkSheet::_buildLink(QVBoxLayout *column)
{
    // Used only while building. The slots below read _link or other fields, because this reference
    // does not outlive a replaced link.
    const ShareLink &link = *_link;
    auto *addressRow = new QHBoxLayout;
    addressRow->setSpacing(8);
    addressRow->addWidget(new ShareAddressBox(link.url, _body), 1);
    // _copy sets _copied and its timer clears it, each with a redraw, so the label changes for a
    // short while only.
    auto *copy = new DozButton(DozButton::Kind::text, _copied ? doz::tr("Đã chép") : doz::tr("Sao chép"), _body);
    copy->setObjectName(QStringLiteral("share-copy"));
    // Copying changes nothing on the server, so this button stays enabled while a request runs,
    // and on an ended link too.
    connect(copy, &QAbstractButton::clicked, this, [this] { detach(_copy(), "share sheet copy"); });
    addressRow->addWidget(copy);
    column->addLayout(addressRow);

    column->addWidget(link.isProtected
                          ? shareIconLine(ShareGlyph::lock, doz::tr("Cần mật khẩu"), &DozPalette::text, _body,
                                          QStringLiteral("share-audience-line"))
                          : shareIconLine(ShareGlyph::globe, doz::tr("Ai có liên kết đều xem được"), &DozPalette::text,
                                          _body, QStringLiteral("share-audience-line")));
    column->addWidget(
        shareLabel(doz::trf("{n} lượt xem · {downloads} lượt tải",
                            {{QStringLiteral("n"), link.views}, {QStringLiteral("downloads"), link.downloads}}),
                   shareFont(12), &DozPalette::muted, _body, QStringLiteral("share-counters")));

    const auto quiet = [this](const QString &key, const QString &text, ShareGlyph glyph) {
        auto *button = new DozButton(DozButton::Kind::text, text, _body);
        button->setObjectName(key);
        button->setIconMaker([glyph](const QColor &ink) { return shareGlyphIcon(glyph, ink); });
        button->setEnabled(!_busy);
        return button;
    };

    // An ended link gets the reason and perhaps a way to make a new one; the controls that change
    // a link are built only for an active one.
    if (link.status != ShareStatus::active) {
        const bool violation = link.offReason == QLatin1String("admin") || link.offReason == QLatin1String("banned");
        column->addWidget(shareLabel(_endedText(), shareFont(13, 600),
                                     violation ? &DozPalette::danger : &DozPalette::muted, _body,
                                     QStringLiteral("share-ended")));
        if (_canRecreate()) {
            auto *again = new DozButton(DozButton::Kind::filled, doz::tr("Tạo liên kết mới"), _body);
            again->setObjectName(QStringLiteral("share-recreate"));
            again->setFill(&DozPalette::teal);
            again->setEnabled(!_busy);
            // Only returns to the create form; the new link is made when the user confirms it
            // there.
            connect(again, &QAbstractButton::clicked, this, [this] { _startOver(); });
            column->addWidget(again);
        }
    } else {
        auto *toggle = quiet(QStringLiteral("share-password-toggle"),
                             link.isProtected ? doz::tr("Đổi mật khẩu") : doz::tr("Đặt mật khẩu"), ShareGlyph::key);
        connect(toggle, &QAbstractButton::clicked, this, [this] {
            if (_busy)
                return;
            _editingPassword = !_editingPassword;
            // Opening and closing both begin with an empty, hidden field. Closing the editor
            // therefore drops the typed text, and the sheet can then be closed without a question.
            _passwordController->clear();
            _obscure = true;
            _error.reset();
            _errorAction.reset();
            _redraw();
        });
        column->addWidget(toggle, 0, Qt::AlignLeft);
        if (_editingPassword) {
            _buildPasswordField(column);
            auto *save = new DozButton(DozButton::Kind::filled, doz::tr("Lưu"), _body);
            save->setObjectName(QStringLiteral("share-password-save"));
            save->setFill(&DozPalette::teal);
            save->setEnabled(!_busy && _validPassword());
            // Listed so that _passwordEdited can switch it as the length crosses the limits,
            // without a rebuild.
            _needValidPassword.append(save);
            connect(save, &QAbstractButton::clicked, this, [this] {
                if (!_busy && _validPassword())
                    detach(_savePassword(), "share sheet password");
            });
            column->addWidget(save);
            // Only reached with the editor open, so the message appears under the save button it
            // belongs to.
            _addError(column, ShareSheetAction::password);
        }
        if (link.isProtected) {
            auto *remove = quiet(QStringLiteral("share-password-remove"), doz::tr("Xoá mật khẩu"), ShareGlyph::globe);
            connect(remove, &QAbstractButton::clicked, this,
                    [this] { detach(_removePassword(), "share sheet remove password"); });
            column->addWidget(remove, 0, Qt::AlignLeft);
            _addError(column, ShareSheetAction::removePassword);
        }
        _buildExpiry(column);
    }

    auto *open = new DozButton(DozButton::Kind::text, doz::tr("Mở chat chứa tệp"), _body);
    open->setObjectName(QStringLiteral("share-open-chat"));
    // The callback is handed to _close, so the chat opens after the sheet has gone, and not at all
    // if the user decides to stay.
    connect(open, &QAbstractButton::clicked, this, [this] { detach(_close(_config.onOpenChat), "share sheet open"); });
    column->addWidget(open, 0, Qt::AlignLeft);

    // Kept last, below the button that opens the chat, and left out once the link has ended.
    if (link.status == ShareStatus::active) {
        auto *off = quiet(QStringLiteral("share-turn-off"), doz::tr("Tắt liên kết"), ShareGlyph::block);
        off->setInk(&DozPalette::danger);
        connect(off, &QAbstractButton::clicked, this, [this] { detach(_turnOff(), "share sheet turn off"); });
        column->addWidget(off, 0, Qt::AlignLeft);
        _addError(column, ShareSheetAction::turnOff);
        column->addWidget(shareLabel(doz::tr("Mật khẩu không xem lại được. Quên thì đặt mật khẩu mới."), shareFont(12),
                                     &DozPalette::muted, _body, QStringLiteral("share-note")));
    }
}

} // namespace doz
