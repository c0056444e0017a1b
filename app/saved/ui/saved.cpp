/*
 * Provides the texts and widgets for a user's own saved messages: whether a search query means
 * them, the tile shown for it, the card for when there are none, and the line telling where a
 * saved message came from. Query and candidates go through the same folding in savedPrefix before
 * they are compared. The tile and the card are put together in their constructors from labels that
 * get their colours there, while the avatar and the card's frame read the palette at each paint.
 */
#include "saved/ui/saved.h"

#include "api/api_endpoints.h"
#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "search/fold.h"
#include "widgets/colors.h"
#include "widgets/display_settings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace doz {

namespace {

// The size follows the text scale, so 15 at a scale of 1.2 gives 18 px; the lower bound of 1 is
// there because QFont refuses a pixel size of zero. Bold text lifts lighter weights to 700 and
// leaves heavier ones as they are.
QFont savedFont(double px, int weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(std::max(1, int(std::lround(px * textScale()))));
    font.setWeight(QFont::Weight(boldText() ? std::max(weight, 700) : weight));
    return font;
}

// The colour goes into the label's own palette, and the parent owns the label.
QLabel *label(const QString &text, const QFont &font, QRgb colour, QWidget *parent)
{
    auto *made = new QLabel(text, parent);
    made->setFont(font);
    QPalette palette = made->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(colour));
    made->setPalette(palette);
    return made;
}

} // namespace

// ---- Matching and texts ----------------------------------------------------------------------

QString savedPrefix(const QString &text)
{
    // Trimmed first, so blanks around a query do not keep it from matching.
    const QString trimmed = text.trimmed();
    QString out;
    out.reserve(trimmed.size());
    for (qsizetype i = 0; i < trimmed.size();) {
        // A surrogate pair is folded as one character, since its halves mean nothing alone. The
        // bounds check keeps a lone high surrogate at the end from reaching past the text.
        const qsizetype units = trimmed.at(i).isHighSurrogate() && i + 1 < trimmed.size() ? 2 : 1;
        const QStringView one = QStringView(trimmed).mid(i, units);
        const QString folded = fold(one).text;
        // A separator folds to a blank: it stays as typed.
        if (folded == QLatin1String(" "))
            out.append(one);
        else
            out.append(folded);
        i += units;
    }
    return out;
}

bool savedMatches(const QString &query, const std::optional<Account> &account)
{
    // Without an account nothing matches.
    if (!account)
        return false;
    const QString q = savedPrefix(query);
    // Any text starts with an empty one, so a blank query would otherwise match.
    if (q.isEmpty())
        return false;
    // Only the start of a phrase is compared, which is why "luu tru" stands beside "tin nhan luu
    // tru", and "saved" is found by "sav" but not by "aved".
    const QString candidates[] = {QStringLiteral("tin nhan luu tru"),
                                  QStringLiteral("luu tru"),
                                  QStringLiteral("luu"),
                                  QStringLiteral("saved"),
                                  QStringLiteral("saved messages"),
                                  QStringLiteral("ghi chu"),
                                  QStringLiteral("notes"),
                                  account->username,
                                  QLatin1Char('@') + account->username,
                                  account->name};
    for (const QString &candidate : candidates) {
        // The username and the name come as typed, so the candidates are folded like the query.
        if (savedPrefix(candidate).startsWith(q))
            return true;
    }
    return false;
}

QString savedSubtitle(const std::optional<SavedInfo> &info)
{
    // An unknown count and a count of zero both fall through to the explaining text.
    if (info && info->count != 0)
        return doz::trf("{n} tin · {size}", {{"n", QString::number(info->count)}, {"size", sizeLabel(info->bytes)}});
    return doz::tr("Ghi chú, tệp, tin đã lưu — chỉ mình anh/chị thấy");
}

QString sizeLabel(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    // Units step by 1024 and keep one decimal, dropped when it is zero: 1023 gives "1023 B", 1536
    // "1.5 KB" and 2048 "2 KB".
    const auto [unit, divisor] = bytes < 1048576LL      ? std::pair{"KB", 1024.0}
                                 : bytes < 1073741824LL ? std::pair{"MB", 1048576.0}
                                                        : std::pair{"GB", 1073741824.0};
    QString number = QString::number(double(bytes) / divisor, 'f', 1);
    // QString::number writes a point whatever the locale, so this test holds for all languages.
    if (number.endsWith(QLatin1String(".0")))
        number.chop(2);
    return number + QLatin1Char(' ') + QLatin1String(unit);
}

// ---- The avatar ------------------------------------------------------------------------------

SavedAvatar::SavedAvatar(double size, QWidget *parent) : QWidget(parent)
{
    const int edge = int(std::lround(size));
    setFixedSize(edge, edge);
    // Clicks pass through to the widget beneath, so a press on the avatar counts as one on the
    // search tile.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Draws into any painter and leaves its state as it was. In a 44 px circle the mark's square is 22
// px; the bookmark takes the middle 13.2 px of its width, and the notch rises 5.5 px from its
// lower edge.
void paintSavedAvatar(QPainter &p, const QRectF &rect, const DozPalette &palette)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(palette.teal));
    p.drawEllipse(rect);
    // A bookmark of half the avatar's size in its centre.
    const QRectF mark(rect.x() + rect.width() * 0.25, rect.y() + rect.height() * 0.25, rect.width() * 0.5,
                      rect.height() * 0.5);
    QPainterPath path;
    path.moveTo(mark.left() + mark.width() * 0.2, mark.top());
    path.lineTo(mark.right() - mark.width() * 0.2, mark.top());
    path.lineTo(mark.right() - mark.width() * 0.2, mark.bottom());
    path.lineTo(mark.center().x(), mark.bottom() - mark.height() * 0.25);
    path.lineTo(mark.left() + mark.width() * 0.2, mark.bottom());
    path.closeSubpath();
    // Palettes that are not light take the dark palette's ink for the bookmark, not their own.
    const QRgb colour = palette.isLight() ? palette.onTeal : DozPalette::dark().ink;
    p.setBrush(QColor::fromRgba(colour));
    p.drawPath(path);
    p.restore();
}

void SavedAvatar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintSavedAvatar(p, QRectF(rect()), DozPalette::of(this));
}

// ---- The search row --------------------------------------------------------------------------

SavedSearchTile::SavedSearchTile(const std::optional<SavedInfo> &info, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("search-saved"));
    setCursor(Qt::PointingHandCursor);
    const DozPalette &palette = DozPalette::current();
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(12);
    row->addWidget(new SavedAvatar(44, this));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(doz::tr("Tin nhắn lưu trữ"), savedFont(15, QFont::DemiBold), palette.text, this));
    auto *subtitle = label(savedSubtitle(info), savedFont(13), palette.muted, this);
    subtitle->setObjectName(QStringLiteral("search-saved-subtitle"));
    texts->addWidget(subtitle);
    // The stretch gives the texts the width the avatar leaves.
    row->addLayout(texts, 1);
    // The tile is a plain widget whose words sit in child labels, so a screen reader needs the
    // name set on the tile itself.
    setAccessibleName(doz::tr("Tin nhắn lưu trữ"));
}

void SavedSearchTile::mousePressEvent(QMouseEvent *event)
{
    // Accepting the left press makes Qt send the matching release here; other buttons are passed
    // on to the parent.
    event->setAccepted(event->button() == Qt::LeftButton);
}

void SavedSearchTile::mouseReleaseEvent(QMouseEvent *event)
{
    // The release arrives even when the pointer has left the tile, so dragging off before letting
    // go cancels the tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit tapped();
}

// ---- The empty card --------------------------------------------------------------------------

namespace {

// The card's background and border. The half-pixel inset puts the 1 px line on whole pixels and
// keeps it within the widget.
class CardFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        p.setPen(QPen(QColor::fromRgba(palette.line), 1));
        p.setBrush(QColor::fromRgba(palette.panel));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }
};

} // namespace

SavedEmptyCard::SavedEmptyCard(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("saved-empty"));
    const DozPalette &palette = DozPalette::current();
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    // Equal stretches here and after the card centre it vertically, and the Maximum policy keeps
    // it from growing taller than its content.
    outer->addStretch(1);
    auto *card = new CardFrame(this);
    card->setMaximumWidth(kMaxCardWidth);
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(10);
    column->addWidget(new SavedAvatar(56, card), 0, Qt::AlignHCenter);
    auto *title = label(doz::tr("Tin nhắn lưu trữ"), savedFont(20, QFont::Bold), palette.text, card);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    // These strings are the keys for doz::tr, looked up in the loop below, so a changed wording
    // needs its translations changed too.
    const char *const hints[] = {
        "Gửi tin cho chính mình để ghi nhớ", "Lưu tin từ các cuộc trò chuyện khác (nhấn giữ → Lưu)",
        "Gửi ảnh, tệp, tin thoại để mở trên mọi thiết bị", "Mở lại từ ô tìm kiếm hoặc Tài khoản"};
    for (const char *hint : hints) {
        auto *line = new QHBoxLayout;
        line->setSpacing(8);
        // Aligned to the top, so the bullet stays beside the first line when a hint wraps.
        line->addWidget(label(QStringLiteral("•"), savedFont(14, QFont::Bold), palette.teal, card), 0, Qt::AlignTop);
        auto *text = label(doz::tr(hint), savedFont(14), palette.muted, card);
        text->setWordWrap(true);
        line->addWidget(text, 1);
        column->addLayout(line);
    }
    outer->addWidget(card, 0, Qt::AlignHCenter);
    outer->addStretch(1);
}

// ---- The source line -------------------------------------------------------------------------

QString savedFromText(const SavedFrom &from)
{
    // For the user's own message in a group the sender is already known, so the line names the
    // group, as in "Từ anh/chị · " and its name. If the source is marked deleted, a fixed text
    // takes the place of the name.
    if (from.kind == QLatin1String("group") && from.sender == QLatin1String("me")) {
        const QString group = from.deleted ? doz::tr("Tài khoản đã xoá") : from.name;
        return doz::trf("Từ anh/chị · {group}", {{"group", group}});
    }
    // Other sources, among them group messages from somebody else, are named by shownName().
    return doz::trf("Từ {name}", {{"name", from.shownName()}});
}

} // namespace doz
