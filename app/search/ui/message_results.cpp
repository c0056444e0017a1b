/*
 * Turns the snapshot of a message search into list rows, and measures and paints those rows.
 * MessageResults::plan() decides from the view and the flags which rows exist and in what order;
 * keys(), child() and through it children() and rebind() read that plan, so an index means the
 * same row in all of them while the fields stay unchanged. A row does its measuring in
 * layoutFor(), which stores text layouts, positions and part boxes; paintRow() and the click test
 * use those stored values, so layout has to come first. When a list keeps a row, rebind() moves
 * the content of a newly made row into it, which lets a hit row fade its selection instead of
 * jumping.
 */
#include "search/ui/message_results.h"
#include "appearance/doz_palette.h"

#include "avatars/ui/avatar_paint.h"
#include "l10n/l10n.h"
#include "models/plain_text.h"
#include "search/short_date.h"
#include "search/ui/search_icons.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QUrl>

#include <algorithm>
#include <typeinfo>
#include <cmath>

namespace doz {

namespace {

constexpr double kPad = 16;
constexpr double kIcon = 18;
constexpr double kLineText = 13;
constexpr double kLineHeight = 1.35;
constexpr double kHitPad = 12;
constexpr double kResultAvatar = 44;
// 12 + 44 + 12 = 68: title and snippet start 12 to the right of the avatar.
constexpr double kHitTextLeft = kHitPad + kResultAvatar + 12;
constexpr double kSnippetText = 14;
constexpr double kSnippetLine = 19;
// A double, so that the division in HitRow::shown() keeps its fraction; with whole numbers the
// fade would stay at 0 until it ended.
constexpr double kSelectMs = 200;

// Sizes are pixels, rounded to a whole number because setPixelSize() takes an int.
QFont resultsFont(double size, int weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(int(std::lround(size)));
    font.setWeight(QFont::Weight(weight));
    return font;
}

// The host part of a server text when it parses as an address with a host, else the text itself.
QString hostOf(const QString &server)
{
    const QUrl url(server);
    if (url.isValid() && !url.host().isEmpty())
        return url.host();
    return server;
}

// Only the host part goes into the sentence; row keys and retries keep the full server text.
QString noteText(const ServerNote &note)
{
    const TrValues host{{QStringLiteral("host"), hostOf(note.host)}};
    switch (note.kind) {
    case NoteKind::unsupported:
        return doz::trf("Máy chủ {host} chưa hỗ trợ tìm tin, tin ở các chat trên máy đó chưa có trong kết quả.", host);
    case NoteKind::slow:
        return doz::trf("Chưa tìm được ở máy chủ {host}", host);
    case NoteKind::unfinished:
        return doz::trf("Chưa tìm được hết ở máy chủ {host}", host);
    case NoteKind::timeout:
        return doz::trf("Máy chủ {host} chưa tìm xong câu này, thêm từ để thu hẹp.", host);
    case NoteKind::building:
        return doz::trf("Máy chủ {host} đang chuẩn bị tìm kiếm, tin cũ có thể chưa hiện.", host);
    case NoteKind::offline:
        break;
    }
    // Reached by the offline kind, whose sentence names no server because it is about the device's
    // own connection.
    return doz::tr("Không có mạng. Tìm lại khi có kết nối.");
}

// These words become part of the note row keys. Two kinds must not share a word, or two notes of
// one server would get the same key.
QString kindName(NoteKind kind)
{
    switch (kind) {
    case NoteKind::unsupported:
        return QStringLiteral("unsupported");
    case NoteKind::slow:
        return QStringLiteral("slow");
    case NoteKind::unfinished:
        return QStringLiteral("unfinished");
    case NoteKind::timeout:
        return QStringLiteral("timeout");
    case NoteKind::building:
        return QStringLiteral("building");
    case NoteKind::offline:
        break;
    }
    return QStringLiteral("offline");
}

// A paragraph laid out once per width: lines of at most maxLines, the last cut with an ellipsis.
struct Paragraph {
    // Null until the first set(), which is why draw() checks it. Each lay() replaces the whole
    // layout.
    std::shared_ptr<QTextLayout> layout;
    // The text after cutting, ellipsis included; HitRow::text() reports this and not the full
    // text.
    QString shown;
    double height = 0;

    // Lays out the full text first and cuts only when it takes more than maxLines; a maxLines of 0
    // means no limit. The format ranges count positions in the text as passed in.
    void set(QString text, const QList<QTextLayout::FormatRange> &formats, const QFont &font, double width,
             double lineHeight, int maxLines, double firstIndent = 0, Qt::Alignment align = Qt::AlignLeft)
    {
        // One character replaces one character, so the positions in formats still fit.
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        lay(text, formats, font, width, lineHeight, firstIndent, align);
        if (maxLines > 0 && layout->lineCount() > maxLines) {
            // Cut in the last line that shows: what follows its start goes into that line's width.
            const QTextLine last = layout->lineAt(maxLines - 1);
            // Everything from this position on has to fit into one line. The 4 units held back
            // below leave some room, since the metrics know only the base font and bold pieces can
            // be wider.
            const int start = last.textStart();
            const QFontMetricsF metrics(font);
            const QString rest = metrics.elidedText(text.mid(start), Qt::ElideRight, last.width() - 4);
            QString cut = text.left(start) + rest;
            QList<QTextLayout::FormatRange> kept;
            for (QTextLayout::FormatRange range : formats) {
                // Ranges are clipped to the cut text. With 60 characters left, a range at 50 of
                // length 20 shrinks to 10, and one starting at 60 or later drops out.
                range.length = std::min<int>(range.length, int(cut.size()) - range.start);
                if (range.length > 0)
                    kept.append(range);
            }
            lay(cut, kept, font, width, lineHeight, firstIndent, align);
            // Bold pieces may still push the text onto an extra line. Each pass removes the
            // ellipsis and one character before it, then puts the ellipsis back, so the text gets
            // one shorter until it fits or a single character is left.
            while (layout->lineCount() > maxLines && cut.size() > 1) {
                cut.chop(2);
                cut += QChar(0x2026);
                lay(cut, kept, font, width, lineHeight, firstIndent, align);
            }
        }
        // Counts whole line heights, matching the line positions set in lay(), not the font's own
        // height.
        height = layout->lineCount() * lineHeight;
    }

    void draw(QPainter &painter, const QPointF &at, const QColor &colour) const
    {
        if (!layout)
            return;
        painter.setPen(colour);
        layout->draw(&painter, at);
    }

private:
    // Builds a new layout from scratch, as set() may call it several times with ever shorter text.
    void lay(const QString &text, const QList<QTextLayout::FormatRange> &formats, const QFont &font, double width,
             double lineHeight, double firstIndent, Qt::Alignment align)
    {
        shown = text;
        layout = std::make_shared<QTextLayout>(text, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setAlignment(align);
        layout->setTextOption(option);
        // Formats have to be in place before the lines are made, because bold text changes where a
        // line breaks.
        layout->setFormats(formats);
        // Half of the space the font leaves free in the line height, which centres the text in its
        // line. It is negative when the font is taller than the line.
        const double ascentGap = (lineHeight - QFontMetricsF(font).height()) / 2;
        layout->beginLayout();
        for (int i = 0;; ++i) {
            QTextLine line = layout->createLine();
            if (!line.isValid())
                break;
            const double indent = i == 0 ? firstIndent : 0;
            // A very narrow row can make the remaining width zero or negative, so it is held at 1.
            line.setLineWidth(std::max(1.0, width - indent));
            line.setPosition(QPointF(indent, i * lineHeight + ascentGap));
        }
        layout->endLayout();
    }
};

// A span tree as plain text with a format range for every piece that carries a format.
void flatten(const SpanRef &span, const QTextCharFormat &inherited, QString &text,
             QList<QTextLayout::FormatRange> &formats)
{
    // The span's own format is merged over the inherited one, so it wins where both set the same
    // property.
    QTextCharFormat format = inherited;
    format.merge(span->format());
    // A span that is not text still takes one position, as the object replacement character
    // U+FFFC.
    const QString own = span->isText() ? span->ownText().value_or(QString()) : QString(QChar(0xFFFC));
    if (!own.isEmpty()) {
        if (!format.isEmpty()) {
            QTextLayout::FormatRange range;
            // Taken before the text is appended, so it is the position where this piece begins.
            // After "Lan: ", a marked piece "hello" gets start 5 and length 5.
            range.start = int(text.size());
            range.length = int(own.size());
            range.format = format;
            formats.append(range);
        }
        text += own;
    }
    // Children come after the span's own text and inherit the merged format, so the text ends up
    // in reading order.
    for (const SpanRef &child : span->children())
        flatten(child, format, text, formats);
}

// --- Icon rows: notes, the error and the offline line -----------------------------------------

class LineRow final : public MessageResultRow {
public:
    // Without an action the row has no button, and the action key is not used.
    LineRow(QString key, bool dim, SearchIcon icon, QString text, bool warn, QString actionKey = {},
            std::function<void()> action = {})
        : MessageResultRow(std::move(key), dim), _icon(icon), _text(std::move(text)), _warn(warn),
          _actionKey(std::move(actionKey)), _action(std::move(action))
    {
    }

    QString text() const override { return _text; }

    void release(QMouseEvent *event) override
    {
        // Only the button reacts, not the whole row. The box comes from the last layout; without
        // one, partRect() is empty and contains no point.
        if (event->button() == Qt::LeftButton && _action && partRect(_actionKey).contains(event->position()))
            _action();
    }

    void takeFrom(MessageResultRow &fresh) override
    {
        // The cast relies on rebind(), which compares the exact types of both rows before calling
        // this.
        auto &other = static_cast<LineRow &>(fresh);
        _icon = other._icon;
        _text = std::move(other._text);
        _warn = other._warn;
        _actionKey = std::move(other._actionKey);
        _action = std::move(other._action);
    }

protected:
    int layoutFor(int width) override
    {
        // Old boxes have to go first, or a row that lost its action would still report a button.
        _parts.clear();
        const double lineHeight = kLineText * kLineHeight;
        double actionWidth = 0;
        if (_action) {
            const QFontMetricsF metrics(actionFont());
            // The added 20 is the button's side padding, 10 on each side as the label is centred.
            actionWidth = metrics.horizontalAdvance(doz::tr("Thử lại")) + 20;
        }
        const double textLeft = kPad + kIcon + 10;
        // At width 400 the text starts at 16 + 18 + 10 = 44 and gets 400 - 44 - 16 = 340. A button
        // takes its own width plus a gap of 8 from that.
        const double textWidth = width - textLeft - kPad - (_action ? actionWidth + 8 : 0);
        _line.set(_text, {}, resultsFont(kLineText), textWidth, lineHeight, 0);
        // The tallest of icon, text and button sets the height. One line of 17.55 gives 18 + 16 =
        // 34, or 28 + 16 = 44 with a button; two lines give 35.1 + 16, rounded up to 52.
        const double body = std::max({kIcon, _line.height, _action ? 28.0 : 0.0});
        const double height = std::ceil(body + 16);
        _textAt = QPointF(textLeft, (height - _line.height) / 2);
        _iconBox = QRectF(kPad, (height - kIcon) / 2, kIcon, kIcon);
        if (_action)
            _parts.insert(_actionKey, QRectF(width - kPad - actionWidth, (height - 28) / 2, actionWidth, 28));
        return int(height);
    }

    void paintRow(QPainter &painter, int) override
    {
        const DozPalette &palette = DozPalette::current();
        const QColor colour = rgba(_warn ? palette.amberText : palette.muted);
        paintSearchIcon(painter, _icon, _iconBox, colour);
        _line.draw(painter, _textAt, colour);
        if (_action) {
            const QRectF box = partRect(_actionKey);
            // The same font as in layoutFor(), so that the label fits the box measured for it.
            painter.setFont(actionFont());
            painter.setPen(rgba(palette.tealText));
            painter.drawText(box, Qt::AlignCenter, doz::tr("Thử lại"));
        }
    }

private:
    static QFont actionFont() { return resultsFont(13, QFont::DemiBold); }

    SearchIcon _icon;
    QString _text;
    bool _warn;
    QString _actionKey;
    std::function<void()> _action;
    Paragraph _line;
    QPointF _textAt;
    QRectF _iconBox;
};

// --- The empty block and the footer -------------------------------------------------------------

class CentredRow final : public MessageResultRow {
public:
    // large chooses the empty block with its icon; otherwise the row is the small footer line
    // without one.
    CentredRow(QString key, bool dim, QString text, bool large)
        : MessageResultRow(std::move(key), dim), _text(std::move(text)), _large(large)
    {
    }

    QString text() const override { return _text; }

    void takeFrom(MessageResultRow &fresh) override
    {
        auto &other = static_cast<CentredRow &>(fresh);
        _text = std::move(other._text);
        _large = other._large;
    }

protected:
    // The large form with one line puts the text at 32 + 48 + 12 = 92 and is 92 + 19 + 32 = 143
    // high. The small form with one line is 10 + 17 + 10 = 37 high.
    int layoutFor(int width) override
    {
        const double size = _large ? 14 : 12;
        const double lineHeight = std::ceil(size * 1.35);
        const double side = _large ? 32 : kPad;
        _line.set(_text, {}, resultsFont(size), width - 2 * side, lineHeight, 0, 0, Qt::AlignHCenter);
        const double top = _large ? 32 : 10;
        _iconBox = _large ? QRectF((width - 48) / 2.0, top, 48, 48) : QRectF();
        _textAt = QPointF(side, _large ? top + 48 + 12 : top);
        return int(std::ceil(_textAt.y() + _line.height + (_large ? 32 : 10)));
    }

    void paintRow(QPainter &painter, int) override
    {
        const QColor muted = rgba(DozPalette::current().muted);
        if (_large)
            paintSearchIcon(painter, SearchIcon::search, _iconBox, muted);
        _line.draw(painter, _textAt, muted);
    }

private:
    QString _text;
    bool _large;
    Paragraph _line;
    QPointF _textAt;
    QRectF _iconBox;
};

// --- A found message -------------------------------------------------------------------------

class HitRow final : public MessageResultRow {
public:
    // The selection is set directly here, so a newly built row shows its final state without a
    // fade.
    HitRow(QString key, bool dim, SearchHit hit, std::optional<BotInfo> chat,
           std::function<void(const SearchHit &)> open, bool selected)
        : MessageResultRow(std::move(key), dim), _hit(std::move(hit)), _chat(std::move(chat)), _open(std::move(open)),
          _selected(selected)
    {
    }

    // Reads the laid out text, so it holds no words before the first layoutFor(), and a cut title
    // or snippet shows its ellipsis here too.
    QString text() const override { return _title.shown + QLatin1Char('\n') + _snippet.shown; }

    void takeFrom(MessageResultRow &fresh) override
    {
        auto &other = static_cast<HitRow &>(fresh);
        _hit = std::move(other._hit);
        _chat = std::move(other._chat);
        _open = std::move(other._open);
        // Goes through the setter, not a plain assignment, so that a changed selection starts the
        // fade.
        setSelected(other._selected);
    }

    void setSelected(bool selected)
    {
        if (selected == _selected)
            return;
        // Must run before the next lines, since shown() depends on _selected, _fadeStart and the
        // timer. A row deselected halfway through its fade starts back from 0.5 and not from 1.
        _from = shown();
        _selected = selected;
        _fadeStart = Clock::current().nowMs();
        _fade.startRepeating(16, [this] { step(); });
        VisibleRow::update();
    }

    // The whole row is the target, so the position is not checked.
    void release(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && _open)
            _open(_hit);
    }

protected:
    int layoutFor(int width) override
    {
        _parts.clear();
        const DozPalette &palette = DozPalette::current();
        const double textWidth = width - kHitTextLeft - kHitPad;

        // The date is measured before the title because the title gets what the date leaves. At
        // width 400 the text column is 320; a date 40 wide leaves 320 - 40 - 8 = 272 for the
        // title.
        _date = shortDate(_hit.message.date);
        const QFont dateFont = resultsFont(12);
        const double dateWidth = QFontMetricsF(dateFont).horizontalAdvance(_date);
        _dateAt = QPointF(width - kHitPad - dateWidth, kHitPad);
        // The 2 extra units keep rounding from wrapping or cutting the date, which was measured at
        // its exact width.
        _dateLine.set(_date, {}, dateFont, dateWidth + 2, 20, 1);
        const QString name = _chat ? _chat->name() : QString();
        _title.set(name, {}, resultsFont(15, QFont::Medium), textWidth - dateWidth - 8, 20, 1);
        _titleAt = QPointF(kHitTextLeft, kHitPad);

        // The second line: what matched, the sender in a group, then the marked snippet.
        QList<SpanRef> pieces;
        double indent = 0;
        // Centred on the first snippet line: 12 + 22 + (19 - 16) / 2 = 35.5 from the top.
        const QRectF iconBox(kHitTextLeft, kHitPad + 22 + (kSnippetLine - 16) / 2, 16, 16);
        // A voice match without a file gets neither icon nor label, only the snippet.
        if (_hit.field == QLatin1String("voice") && _hit.message.file) {
            const auto &voice = _hit.message.file->voice;
            const std::optional<qint64> duration = voice ? std::optional<qint64>(voice->durationMs) : std::nullopt;
            _parts.insert(QStringLiteral("voice-icon"), iconBox);
            // 16 for the icon and 4 for the gap after it.
            indent = 20;
            pieces.append(InlineSpan::text(
                QStringLiteral(" ") + doz::trf("Tin thoại {d}", {{QStringLiteral("d"), formatVoiceDuration(duration)}})
                + QStringLiteral(" · ")));
        } else if (_hit.field == QLatin1String("file")) {
            _parts.insert(QStringLiteral("file-icon"), iconBox);
            indent = 20;
        }
        // The sender is named only in groups, and only when the hit carries one.
        if (_hit.kind == QLatin1String("group") && _hit.sender) {
            QTextCharFormat sender;
            sender.setForeground(rgba(palette.text));
            sender.setFontWeight(QFont::DemiBold);
            pieces.append(InlineSpan::text(*_hit.sender + QStringLiteral(": "), sender));
        }
        // The highlight ranges count from the start of the snippet, so they are applied before the
        // label and sender go in front; flatten() then shifts the positions. The mark and sender
        // colours become part of the layout here, unlike the colours passed in paintRow().
        pieces.append(markedText(_hit.snippet, _hit.hl, palette));
        QString text;
        QList<QTextLayout::FormatRange> formats;
        flatten(InlineSpan::text(std::nullopt, {}, pieces), {}, text, formats);
        _snippet.set(text, formats, resultsFont(kSnippetText), textWidth, kSnippetLine, 2, indent);
        _snippetAt = QPointF(kHitTextLeft, kHitPad + 22);

        // The avatar with its padding sets a minimum of 44 + 24 = 68. One snippet line needs 34 +
        // 19 + 12 = 65 and stays at 68; two lines need 34 + 38 + 12 = 84.
        const double height = std::max(kResultAvatar + 2 * kHitPad, _snippetAt.y() + _snippet.height + kHitPad);
        _avatarBox = QRectF(kHitPad, (height - kResultAvatar) / 2, kResultAvatar, kResultAvatar);
        return int(std::ceil(height));
    }

    void paintRow(QPainter &painter, int width) override
    {
        const DozPalette &palette = DozPalette::current();
        if (const double selectedShown = shown(); selectedShown > 0) {
            QColor back = rgba(palette.selected);
            // Scales the palette colour's own alpha, so a translucent colour keeps its strength
            // once the fade is over.
            back.setAlphaF(back.alphaF() * selectedShown);
            painter.fillRect(QRectF(0, 0, width, height()), back);
        }
        AvatarSpec spec;
        spec.id = _hit.chat;
        spec.name = _chat ? _chat->name() : QString();
        spec.key = _chat ? _chat->avatar : QString();
        // Without a chat record, the kind of the hit decides whether the avatar is drawn as a
        // group.
        spec.group = _chat ? _chat->isGroup : _hit.kind == QLatin1String("group");
        paintAvatar(painter, _avatarBox, spec);

        const QColor muted = rgba(palette.muted);
        _title.draw(painter, _titleAt, rgba(palette.text));
        _dateLine.draw(painter, _dateAt, muted);
        // layoutFor() decided whether there is an icon by storing its box, so the field is not
        // tested again here.
        if (const QRectF box = partRect(QStringLiteral("voice-icon")); !box.isEmpty())
            paintSearchIcon(painter, SearchIcon::mic, box, muted);
        if (const QRectF box = partRect(QStringLiteral("file-icon")); !box.isEmpty())
            paintSearchIcon(painter, SearchIcon::document, box, muted);
        _snippet.draw(painter, _snippetAt, muted);
    }

private:
    // How much of the selected background shows: the change runs over 200 ms from where it was.
    double shown() const
    {
        const double to = _selected ? 1 : 0;
        // With no fade running the target is returned exactly, whatever _from and _fadeStart still
        // hold.
        if (!_fade.isActive())
            return to;
        // Clamped, so a late frame cannot overshoot. At 50 ms a fade from 0 to 1 shows 0.25; at
        // 100 ms a fade from 0.5 to 0 shows 0.25.
        const double t = std::clamp((Clock::current().nowMs() - _fadeStart) / kSelectMs, 0.0, 1.0);
        return _from + (to - _from) * t;
    }

    void step()
    {
        // Cancelled before the repaint is asked for, so the last frame sees an inactive timer and
        // shows the exact end value.
        if (Clock::current().nowMs() - _fadeStart >= kSelectMs)
            _fade.cancel();
        VisibleRow::update();
    }

    SearchHit _hit;
    std::optional<BotInfo> _chat;
    std::function<void(const SearchHit &)> _open;
    bool _selected;
    // The share of the background that was showing when the current fade began.
    double _from = 0;
    qint64 _fadeStart = 0;
    Timer _fade;
    QString _date;
    Paragraph _title;
    Paragraph _dateLine;
    Paragraph _snippet;
    QPointF _titleAt;
    QPointF _dateAt;
    QPointF _snippetAt;
    QRectF _avatarBox;
};

} // namespace

// ---------------------------------------------------------------------------------- marking

SpanRef markedText(const QString &snippet, const QList<std::pair<int, int>> &ranges, const DozPalette &palette)
{
    QTextCharFormat marked;
    marked.setFontWeight(700);
    marked.setForeground(rgba(palette.text));
    marked.setBackground(rgba(palette.mark));
    QList<SpanRef> pieces;
    // cursor is the end of the text already handed out. It never goes back or passes n, so the
    // pieces joined together give the snippet exactly.
    const qsizetype n = snippet.size();
    qsizetype cursor = 0;
    for (const auto &[start, length] : ranges) {
        // With 10 characters and the ranges (2, 3) and (4, 4), the first marks 2 to 5. The second
        // would start at 4 but is moved to 5 and marks 5 to 8, leaving 8 to 10 plain.
        const qsizetype s = std::clamp<qsizetype>(start, cursor, n);
        // An end before s, as from a negative length, becomes s and marks nothing. Widening start
        // first lets the sum be made in qsizetype.
        const qsizetype e = std::clamp<qsizetype>(qsizetype(start) + length, s, n);
        if (cursor < s)
            pieces.append(InlineSpan::text(snippet.sliced(cursor, s - cursor)));
        cursor = e;
        if (s < e)
            pieces.append(InlineSpan::text(snippet.sliced(s, e - s), marked));
    }
    if (cursor < n)
        pieces.append(InlineSpan::text(snippet.sliced(cursor)));
    return InlineSpan::text(std::nullopt, {}, std::move(pieces));
}

// ------------------------------------------------------------------------------------- rows

void MessageResultRow::setDim(bool dim)
{
    if (dim == _dim)
        return;
    _dim = dim;
    // Dimming changes no sizes, so a repaint is enough and the layout stays.
    VisibleRow::update();
}

void MessageResultRow::paint(QPainter &painter, int width)
{
    if (!_dim) {
        paintRow(painter, width);
        return;
    }
    // The row as one layer at 60 %, so that overlapping strokes do not add up.
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Sized in device pixels to stay sharp: a row of 400 by 68 at ratio 2 needs 800 by 136. The
    // ratio set on the image lets paintRow() go on using row coordinates.
    QImage layer(QSize(width, height()) * ratio, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    // A new QImage has undefined pixels, so it has to be cleared before drawing.
    layer.fill(Qt::transparent);
    {
        // The block ends this painter before the image is drawn, so the painting on the layer is
        // complete by then.
        QPainter inner(&layer);
        inner.setFont(painter.font());
        paintRow(inner, width);
    }
    painter.save();
    // Multiplied with the opacity already set: a painter at 0.5 draws the layer at 0.3.
    painter.setOpacity(painter.opacity() * kDimOpacity);
    painter.drawImage(QPointF(0, 0), layer);
    painter.restore();
}

// ---------------------------------------------------------------------------------- results

struct MessageResults::Plan {
    enum class Kind { note, error, offline, hit, empty, more };
    struct Row {
        Kind kind;
        // Stays -1 for rows that stand for the whole search and not for one entry.
        int index = -1; // into notes or hits
        QString key;
    };
    // A copy of the view's notes, while the hits are not copied: child() looks up a hit row's
    // index in view->hits.
    QList<ServerNote> notes;
    QList<Row> rows;
};

// Sets the order from top to bottom: server notes, error, offline line, hits, unfinished notes,
// empty block, footer. With two hits, a slow and an unfinished server and more to load, the rows
// are slow note, hit, hit, unfinished note, footer.
MessageResults::Plan MessageResults::plan() const
{
    Plan plan;
    // Gives the reference below something to point at when there is no view, without copying the
    // hits when there is one.
    static const QList<SearchHit> none;
    const QList<SearchHit> &hits = view ? view->hits : none;
    if (view)
        plan.notes = view->notes;
    // Being offline is reported only when there are no hits to show, and then by one line, however
    // many servers have such a note.
    const bool offlineOnly = hits.isEmpty()
                             && std::any_of(plan.notes.cbegin(), plan.notes.cend(),
                                            [](const ServerNote &n) { return n.kind == NoteKind::offline; });
    // "Nothing found" is claimed only for a finished search with no error and no offline line.
    // Without a view there is no such row, so a search not yet begun does not look like an empty
    // one.
    const bool empty = view && !view->busy && !failed && !offlineOnly && hits.isEmpty() && view->done && !view->allOff;
    const auto noteRow = [&plan](int i) {
        const ServerNote &note = plan.notes.at(i);
        plan.rows.append({Plan::Kind::note, i, QStringLiteral("msg-note-") + kindName(note.kind) + u'-' + note.host});
    };

    for (int i = 0; i < plan.notes.size(); ++i) {
        const NoteKind kind = plan.notes.at(i).kind;
        // Unfinished notes wait until after the hits, and offline ones are covered by the single
        // offline line.
        if (kind != NoteKind::unfinished && kind != NoteKind::offline)
            noteRow(i);
    }
    if (failed)
        plan.rows.append({Plan::Kind::error, -1, QStringLiteral("msg-error")});
    if (offlineOnly)
        plan.rows.append({Plan::Kind::offline, -1, QStringLiteral("msg-offline")});
    for (int i = 0; i < hits.size(); ++i) {
        const SearchHit &hit = hits.at(i);
        // The server is part of the key because hits of several servers share this list, and a
        // message id is looked up together with its server.
        plan.rows.append({Plan::Kind::hit, i, QStringLiteral("msg-hit-%1-%2").arg(hit.server).arg(hit.message.id)});
    }
    for (int i = 0; i < plan.notes.size(); ++i) {
        if (plan.notes.at(i).kind == NoteKind::unfinished)
            noteRow(i);
    }
    if (empty)
        plan.rows.append({Plan::Kind::empty, -1, QStringLiteral("msg-empty")});
    // Hits can only come from a view, so a list that is not empty means view can be read here.
    if (!hits.isEmpty() && !view->done)
        plan.rows.append({Plan::Kind::more, -1, QStringLiteral("msg-more")});
    return plan;
}

QStringList MessageResults::keys() const
{
    QStringList keys;
    for (const Plan::Row &row : plan().rows)
        keys.append(row.key);
    return keys;
}

std::vector<std::unique_ptr<VisibleRow>> MessageResults::children() const
{
    const Plan rows = plan();
    std::vector<std::unique_ptr<VisibleRow>> out;
    out.reserve(std::size_t(rows.rows.size()));
    for (int i = 0; i < rows.rows.size(); ++i)
        out.push_back(child(i));
    return out;
}

// Makes the plan anew on each call, so index counts in the rows as the fields are now. An index
// remembered from before a change may mean another row.
std::unique_ptr<VisibleRow> MessageResults::child(int index) const
{
    const Plan rows = plan();
    // The null result also makes rebind() answer false for an index out of range.
    if (index < 0 || index >= rows.rows.size())
        return nullptr;
    const Plan::Row &row = rows.rows.at(index);
    switch (row.kind) {
    case Plan::Kind::note: {
        const ServerNote &note = rows.notes.at(row.index);
        // Only these two kinds get a button that asks the one server again.
        const bool retries = note.kind == NoteKind::slow || note.kind == NoteKind::unfinished;
        std::function<void()> again;
        // The lambda owns copies of the host pointer and the server text. The plan and its notes
        // are gone when the button is pressed, and the pointer keeps the host alive as long as the
        // row.
        if (retries)
            again = [host = host, server = note.host] {
                if (host)
                    host->retryHost(server);
            };
        return std::make_unique<LineRow>(
            row.key, dim, SearchIcon::info, noteText(note), note.kind == NoteKind::unsupported,
            retries ? QStringLiteral("msg-note-retry-") + note.host : QString(), std::move(again));
    }
    case Plan::Kind::error:
        return std::make_unique<LineRow>(row.key, dim, SearchIcon::error, doz::tr("Không tìm được, thử lại"), false,
                                         QStringLiteral("msg-retry"), [host = host] {
                                             if (host)
                                                 host->retry();
                                         });
    case Plan::Kind::offline:
        return std::make_unique<LineRow>(row.key, dim, SearchIcon::cloudOff,
                                         doz::tr("Không có mạng. Tìm lại khi có kết nối."), false);
    case Plan::Kind::hit: {
        // Hit rows are planned only from a view, so view is set here.
        const SearchHit &hit = view->hits.at(row.index);
        // Server and id both have to match, as the id alone does not say which server's message is
        // meant.
        const bool isSelected = selected && selected->first == hit.server && selected->second == hit.message.id;
        std::function<void(const SearchHit &)> open;
        // Without a host, open stays empty and HitRow::release() does nothing.
        if (host)
            open = [host = host](const SearchHit &found) { host->open(found); };
        return std::make_unique<HitRow>(row.key, dim, hit, host ? host->chatOf(hit.chat) : std::nullopt,
                                        std::move(open), isSelected);
    }
    case Plan::Kind::empty:
        return std::make_unique<CentredRow>(
            row.key, dim, doz::trf("Không thấy tin nào có đủ các từ “{q}”.", {{QStringLiteral("q"), query}}), true);
    case Plan::Kind::more:
        return std::make_unique<CentredRow>(row.key, dim, doz::tr("Cuộn xuống để tải thêm"), false);
    }
    return nullptr;
}

bool MessageResults::rebind(VisibleRow &row, int index) const
{
    auto *kept = dynamic_cast<MessageResultRow *>(&row);
    std::unique_ptr<VisibleRow> fresh = child(index);
    auto *made = dynamic_cast<MessageResultRow *>(fresh.get());
    // Both the key and the exact class have to match: the key shows it is the same row, and the
    // class makes the static_cast in takeFrom() valid.
    if (!kept || !made || made->key() != kept->key() || typeid(*made) != typeid(*kept))
        return false;
    // Moves content out of the new row, but its key and dim flag are not touched, so dim() can
    // still be read afterwards.
    kept->takeFrom(*made);
    kept->setDim(made->dim());
    // The kept row's text layouts and part boxes still describe the old content until layoutFor()
    // runs again.
    kept->invalidate();
    kept->VisibleRow::update();
    return true;
}

// The rows are made once from the present fields; later changes to view or query do not reach this
// widget by themselves.
QWidget *MessageResults::build(QWidget *parent) const
{
    return new VisibleListView(children(), 0, parent);
}

} // namespace doz
