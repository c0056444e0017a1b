/*
 * Turns the markup of message text into the text to show, with lists of marks and spans over it,
 * and runs the menus and the question that links and tokens lead to. richText starts a Reader,
 * which cuts the text at code fences; the prose between them goes through _paragraph and _lines,
 * which takes out headings, to _inline, which handles one mark at a time. They all append to one
 * result, and positions are read off its length, so text has to be added in reading order.
 * richCommands scans for commands separately, and the menus hand the picked value to a callback.
 */
#include "messages/ui/rich_text.h"

#include "appearance/doz_palette.h"
#include "widgets/open_link.h"
#include "l10n/l10n.h"
#include "models/plain_text.h"
#include "widgets/icons.h"
#include "widgets/controls/dialogs.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace doz {

namespace {

constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
constexpr int kMarkBudget = 1000;
constexpr int kMaxFences = 30;
constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

// White space as the message patterns read it; U+FEFF included, U+000B written out.
#define DOZ_MARK_SPACE                                                                                                 \
    "\\t\\n\\x0b\\f\\r\\x1c-\\x20\\x85\\xa0\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}"  \
    "\\x{feff}"

const QString &marksSource()
{
    // The alternatives fill groups that _inline tells apart by number: 1 inline code, 2 bold, 3
    // and 4 a label and its address, 5 a bare address. A labelled address may hold one level of
    // parentheses, so a path such as b_(c) stays whole; a bare address stops at the first
    // parenthesis.
    static const QString source = QStringLiteral(
        "`([^`\\n]+)`|\\*\\*([^*\\n]+)\\*\\*|\\[([^\\[\\]\\n]+)\\]\\((https?://"
        "(?:[^" DOZ_MARK_SPACE "()<>\\[\\]]|\\([^" DOZ_MARK_SPACE "()<>\\[\\]]*\\))+)\\)|(https?://[^" DOZ_MARK_SPACE
        "<>()\\]]+)");
    return source;
}

const QRegularExpression &marks()
{
    static const QRegularExpression re(marksSource(), kUnicode);
    return re;
}

const QRegularExpression &marksAndTokens()
{
    // Groups 6 (mention), 7 (command) and 8 (the command's bot) follow the five of marksSource();
    // a new group there would shift them. The doubled negative before "/" admits the start of the
    // text or a preceding space, opening bracket or quote: "(/start" matches, "a/start" does not.
    // The final look-ahead turns down "/usr/bin" and longer names instead of matching a part of
    // them.
    static const QRegularExpression re(
        marksSource()
            + QStringLiteral("|(?<![\\p{L}\\p{N}_@/.])@([A-Za-z][A-Za-z0-9_]{3,31})(?![\\p{L}\\p{N}_@])"
                             "|(?<![^" DOZ_MARK_SPACE "(\\[{\"'\\x{ab}\\x{201c}\\x{2018}])/([A-Za-z0-9_]{1,32})"
                             "(?:@([A-Za-z][A-Za-z0-9_]{3,31}))?(?![\\p{L}\\p{N}_@/])"),
        kUnicode);
    return re;
}

// A heading line: group 1 the number signs, group 2 the rest of the line.
const QRegularExpression &headingLine()
{
    // Derived from heading(), so the two agree on what a heading is. The literal "#{1,6}" has to
    // occur in that pattern, and 6 is its length; wrapping it in parentheses makes it group 1 as
    // long as no capturing group stands before it.
    static const QRegularExpression re = [] {
        QString source = heading().pattern();
        source.replace(source.indexOf(QStringLiteral("#{1,6}")), 6, QStringLiteral("(#{1,6})"));
        return QRegularExpression(source + QStringLiteral("([^\\n]*)"), kUnicode);
    }();
    return re;
}

const QRegularExpression &directing()
{
    // The isolates that _isolate adds belong to this set too, so a label has to be stripped before
    // they are put round it.
    static const QRegularExpression re(
        QStringLiteral("[\\x{061c}\\x{200e}\\x{200f}\\x{202a}-\\x{202e}\\x{2066}-\\x{2069}]"), kUnicode);
    return re;
}

const QRegularExpression &boldWords()
{
    // Link labels are cut by this pattern alone and do not go through _inline, so backticks in a
    // label stay as typed.
    static const QRegularExpression re(QStringLiteral("\\*\\*([^*\\n]+)\\*\\*"), kUnicode);
    return re;
}

// Without the scheme and one trailing "/", for telling a label that is its own address.
QString bareForm(QString text)
{
    // The trim comes first, since the scheme is looked for at the very start and the slash at the
    // very end. "host/" and "host" give the same form; "host//" keeps one slash and differs.
    text = text.trimmed();
    static const QRegularExpression scheme(QStringLiteral("^https?://"));
    static const QRegularExpression slash(QStringLiteral("/$"));
    const auto s = scheme.match(text);
    if (s.hasMatch())
        text.remove(0, s.capturedLength());
    const auto t = slash.match(text);
    if (t.hasMatch())
        text.chop(1);
    return text;
}

// The label cut into (text, bold) pieces; bold pieces without their asterisks.
QList<std::pair<QString, bool>> linkWords(const QString &label)
{
    // For "Pay **now**!" the pieces are ("Pay ", false), ("now", true) and ("!", false). Joined,
    // they give the label that _inline compares with the address.
    QList<std::pair<QString, bool>> pieces;
    qsizetype pos = 0;
    auto it = boldWords().globalMatch(label);
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.capturedStart() > pos)
            pieces.append({label.mid(pos, m.capturedStart() - pos), false});
        pieces.append({m.captured(1), true});
        pos = m.capturedEnd();
    }
    if (pos < label.size())
        pieces.append({label.mid(pos), false});
    return pieces;
}

// The menus' and the copy button's icons, drawn at twice the size for sharp high-density screens.
QIcon lineIcon(Icon icon, const QColor &colour, int size)
{
    // At size 18 the pixmap has 36 by 36 device pixels; the ratio of 2, set before painting
    // starts, lets the painter go on using 18 by 18 coordinates.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintIcon(painter, icon, QRectF(0, 0, size, size), colour);
    painter.end();
    return QIcon(pixmap);
}

struct MenuEntry {
    QString text;
    QString value;
    // Becomes the action's object name; only value reaches the callback.
    QString key;
    Icon icon;
};

// A small menu at a screen position; chosen runs with the picked entry's value.
void popupMenu(QWidget *context, QPoint globalPosition, const QList<MenuEntry> &entries,
               std::function<void(const QString &)> chosen)
{
    // popup() below returns at once and the choice arrives later, so the callback is moved into
    // the connection and the menu deletes itself when it closes.
    auto *menu = new QMenu(context ? context->window() : nullptr);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("rich-menu"));
    menu->setCursor(Qt::PointingHandCursor);
    const DozPalette &palette = DozPalette::of(context);
    QPalette colours = menu->palette();
    colours.setColor(QPalette::Window, QColor::fromRgba(palette.panelHigh));
    menu->setPalette(colours);
    for (const MenuEntry &entry : entries) {
        QAction *action = menu->addAction(lineIcon(entry.icon, QColor::fromRgba(palette.text), 18), entry.text);
        action->setObjectName(entry.key);
        action->setData(entry.value);
    }
    QObject::connect(menu, &QMenu::triggered, menu,
                     [chosen = std::move(chosen)](QAction *action) { chosen(action->data().toString()); });
    menu->popup(globalPosition);
}

// One reading of a text: the marks budget is shared by all its paragraphs, headings and nested marks.
class Reader {
public:
    explicit Reader(const RichTokens *tokens) : _tokens(tokens) {}

    RichText read(const QString &text)
    {
        // pos is the end of the last fence taken, so each stretch between two fences becomes one
        // paragraph, however many lines it has.
        qsizetype pos = 0;
        int fences = 0;
        auto it = fencedCode().globalMatch(text);
        while (fences < kMaxFences && it.hasNext()) {
            const auto m = it.next();
            ++fences;
            if (m.capturedStart() > pos)
                _paragraph(text.mid(pos, m.capturedStart() - pos));
            // Only the end is trimmed: white space at the start may be the first line's
            // indentation.
            QString code = m.captured(2);
            qsizetype end = code.size();
            while (end > 0 && code[end - 1].isSpace())
                --end;
            code.truncate(end);
            _block(m.captured(1).trimmed(), code);
            pos = m.capturedEnd();
        }
        // Past the 30th fence the rest is prose, its fences ordinary text.
        if (pos < text.size())
            _paragraph(text.mid(pos));
        // A heading or bold run is appended after the marks inside it, so starts can be out of
        // order. The sort is stable: in a heading that is bold throughout, the bold mark was added
        // first and stays before the heading with the same start. Spans are appended in reading
        // order and need no sort.
        std::stable_sort(_out.marks.begin(), _out.marks.end(),
                         [](const RichMark &a, const RichMark &b) { return a.start < b.start; });
        // Moves the result out, so a Reader serves for one read.
        return std::move(_out);
    }

private:
    int _at() const { return int(_out.shown.size()); }

    void _separate()
    {
        if (!_out.shown.isEmpty())
            _out.shown += QLatin1Char('\n');
    }

    void _block(const QString &label, const QString &code)
    {
        // The line feed goes in before the start is taken, so it stays outside the block's run.
        _separate();
        RichMark mark;
        mark.kind = RichMark::Kind::block;
        mark.start = _at();
        mark.label = label;
        mark.code = code;
        // An empty block still shows its panel: it holds one blank line.
        _out.shown += code.isEmpty() ? QStringLiteral(" ") : code;
        mark.length = _at() - mark.start;
        _out.marks.append(mark);
    }

    void _paragraph(const QString &text)
    {
        // Line feeds around a paragraph are the gaps between blocks, not text.
        qsizetype from = 0, to = text.size();
        while (from < to && text[from] == u'\n')
            ++from;
        while (to > from && text[to - 1] == u'\n')
            --to;
        // Returning before _separate() keeps a gap of nothing but line feeds, as between two code
        // blocks, from adding a blank line.
        if (from == to)
            return;
        const QString paragraph = text.mid(from, to - from);
        _separate();
        // Set before any link or token is read, and for the paragraph as a whole: one control
        // character affects even the links that stand before it.
        _directed = paragraph.contains(directing());
        _lines(paragraph);
    }

    void _lines(const QString &text)
    {
        qsizetype pos = 0;
        auto it = headingLine().globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            // pos has not moved past this heading, so the last _inline call gets it with its
            // number signs and, the budget being spent, copies the text unchanged.
            if (_budget >= kMarkBudget)
                break;
            ++_budget;
            if (m.capturedStart() > pos)
                _inline(text.mid(pos, m.capturedStart() - pos));
            RichMark mark;
            mark.kind = RichMark::Kind::heading;
            mark.heading = int(m.capturedLength(1));
            mark.start = _at();
            _inline(m.captured(2));
            // A heading without text still gets its mark, with length 0, whereas _mark drops empty
            // runs.
            mark.length = _at() - mark.start;
            _out.marks.append(mark);
            pos = m.capturedEnd();
        }
        _inline(text.mid(pos));
    }

    void _mark(RichMark::Kind kind, int start)
    {
        RichMark mark;
        mark.kind = kind;
        mark.start = start;
        mark.length = _at() - start;
        // A bold piece of a label can come out empty once _link has removed its direction
        // controls.
        if (mark.length > 0)
            _out.marks.append(mark);
    }

    void _inline(const QString &text)
    {
        if (text.isEmpty())
            return;
        qsizetype pos = 0;
        auto it = messageMarks(_tokens != nullptr).globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            if (_budget >= kMarkBudget)
                break;
            // Nested matches count too: bold round inline code uses two.
            ++_budget;
            _out.shown += QStringView(text).mid(pos, m.capturedStart() - pos);
            pos = m.capturedEnd();
            // A group that took no part in the match starts at -1, and one alternative matches at
            // a time, so the group that is set tells the kind.
            if (m.capturedStart(1) >= 0) {
                const int start = _at();
                _out.shown += m.captured(1);
                _mark(RichMark::Kind::code, start);
            } else if (m.capturedStart(2) >= 0) {
                const int start = _at();
                _inline(m.captured(2));
                _mark(RichMark::Kind::bold, start);
            } else if (m.capturedStart(3) >= 0) {
                const QString address = m.captured(4);
                const auto pieces = linkWords(m.captured(3));
                QString label;
                for (const auto &piece : pieces)
                    label += piece.first;
                // Both sides are compared without asterisks, scheme and final slash: for an
                // address that reduces to "host", the label "**host**" is no reason to ask, but
                // "other" is.
                const bool asks = _directed || bareForm(label) != bareForm(address)
                                  || address.contains(hiddenInAddresses());
                _link(address, pieces, asks);
            } else if (m.capturedStart(5) >= 0) {
                QString address = m.captured(5);
                qsizetype end = address.size();
                // Closing punctuation comes off the address and is put back as plain text after
                // the link: of "host/a?!" the link takes "host/a", and "?!" follows it.
                while (end > 0 && QStringView(u".,;:!?").contains(address[end - 1]))
                    --end;
                const QString rest = address.mid(end);
                address.truncate(end);
                _link(address, {{shownAddress(address), false}}, _directed || address.contains(hiddenInAddresses()));
                _out.shown += rest;
            } else if (m.capturedStart(6) >= 0) {
                _token(RichSpan::Kind::mention, m.captured(6), QLatin1Char('@') + m.captured(6));
            } else if (m.capturedStart(7) >= 0) {
                const std::optional<QString> bot = m.capturedStart(8) >= 0 ? std::optional<QString>(m.captured(8))
                                                                           : std::nullopt;
                // Group 7 exists only in the pattern used when _tokens is set, so the pointer is
                // not null here. With an answer, the span shows the command as typed and carries
                // the answer as its target.
                const std::optional<QString> answer = _tokens->commandFor(m.captured(7), bot);
                if (answer)
                    _token(RichSpan::Kind::command, *answer, m.captured(0));
                else
                    _out.shown += m.captured(0);
            }
        }
        _out.shown += QStringView(text).mid(pos);
    }

    void _link(const QString &address, const QList<std::pair<QString, bool>> &pieces, bool asks)
    {
        // The isolates lie outside the span. If a directed paragraph begins with a link labelled
        // "abc", the opening isolate is at 0, the span starts at 1 with length 3, and the closing
        // isolate is at 4.
        _isolate(kFirstStrongIsolate);
        RichSpan span;
        span.kind = RichSpan::Kind::link;
        span.start = _at();
        span.target = span.written = address;
        span.asks = asks;
        span.directed = _directed;
        for (const auto &[text, bold] : pieces) {
            QString shown = text;
            // A control inside the label could end the isolate early, so it is taken out of the
            // shown text; target and written keep the address unchanged.
            if (_directed)
                shown.remove(directing());
            const int start = _at();
            _out.shown += shown;
            if (bold)
                _mark(RichMark::Kind::bold, start);
        }
        span.length = _at() - span.start;
        _out.spans.append(span);
        _isolate(kPopDirectionalIsolate);
    }

    void _token(RichSpan::Kind kind, const QString &target, const QString &written)
    {
        _isolate(kFirstStrongIsolate);
        RichSpan span;
        span.kind = kind;
        span.start = _at();
        span.target = target;
        span.written = written;
        span.directed = _directed;
        // Nothing is stripped here as in _link: the patterns let only ASCII letters, digits, "_",
        // "@" and "/" into a token.
        _out.shown += written;
        span.length = _at() - span.start;
        _out.spans.append(span);
        _isolate(kPopDirectionalIsolate);
    }

    // In a paragraph that changes direction, a link or token keeps its own between isolates.
    void _isolate(char16_t mark)
    {
        if (_directed)
            _out.shown += QChar(mark);
    }

    const RichTokens *_tokens;
    RichText _out;
    // Runs over the whole read without a reset, unlike _directed, which _paragraph sets anew.
    int _budget = 0;
    bool _directed = false;
};

const QRegularExpression &commandPattern()
{
    // The same rule as the command alternative of marksAndTokens(), with groups 1 and 2 in place
    // of 7 and 8. Change both together, or the commands listed in advance and those read in the
    // text drift apart.
    static const QRegularExpression re(QStringLiteral("(?<![^" DOZ_MARK_SPACE
                                                      "(\\[{\"'\\x{ab}\\x{201c}\\x{2018}])/([A-Za-z0-9_]{1,32})"
                                                      "(?:@([A-Za-z][A-Za-z0-9_]{3,31}))?(?![\\p{L}\\p{N}_@/])"),
                                       kUnicode);
    return re;
}

} // namespace

RichTokens::~RichTokens() = default;

RichText richText(const QString &text, const RichTokens *tokens)
{
    return Reader(tokens).read(text);
}

QString RichCommand::key() const
{
    return bot ? command + QLatin1Char('@') + *bot : command;
}

QList<RichCommand> richCommands(const QString &text)
{
    QList<RichCommand> found;
    if (!text.contains(QLatin1Char('/')))
        return found;
    // This scans the raw text, so a command inside a fenced block can be listed too. Duplicates
    // are judged by name and bot together, case included: "/start" and "/Start" are two entries.
    auto it = commandPattern().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        RichCommand command{m.captured(1), m.capturedStart(2) >= 0 ? std::optional(m.captured(2)) : std::nullopt};
        if (!found.contains(command))
            found.append(command);
    }
    return found;
}

const QRegularExpression &messageMarks(bool tokens)
{
    return tokens ? marksAndTokens() : marks();
}

QCoro::Task<> openLinkAsked(QPointer<QWidget> context, QString address, bool directed)
{
    // The parameters are the coroutine's own copies and last through the wait for the answer. The
    // widget may go meanwhile; opening the link does not need it.
    const QString shown = shownAddress(address);
    QStringList warnings;
    if (shown != address)
        warnings.append(doz::tr("Địa chỉ có ký tự ẩn, ký tự đảo chiều chữ hoặc chữ viết từ phải sang trái (hiện "
                                "dạng %…): nó có thể không như bạn đọc thấy."));
    if (directed)
        warnings.append(doz::tr("Chữ quanh liên kết có ký tự đảo chiều chữ: liên kết có thể không như bạn đọc thấy."));
    const QString message = warnings.isEmpty() ? address : shown + QStringLiteral("\n\n") + warnings.join(u'\n');
    const bool open = co_await confirmInApp(context.data(), doz::tr("Mở liên kết này?"), message, doz::tr("Mở"));
    // Always the real address, never the shown one.
    if (open)
        openLink(address);
}

void showLinkMenu(QWidget *context, QPoint globalPosition, const QString &address, std::function<void()> open)
{
    QPointer<QWidget> guard(context);
    popupMenu(context, globalPosition,
              {{doz::tr("Sao chép liên kết"), QStringLiteral("copy"), QStringLiteral("link-copy"), Icon::link},
               {doz::tr("Mở liên kết"), QStringLiteral("open"), QStringLiteral("link-open"), Icon::openInNew}},
              [guard, address, open = std::move(open)](const QString &value) {
                  // The copy is made even if the widget has gone by now; only the toast needs it.
                  if (value == QLatin1String("copy")) {
                      copyText(address);
                      if (guard)
                          toast(guard, doz::tr("Đã sao chép liên kết"), ToastKind::success);
                  } else if (value == QLatin1String("open") && open) {
                      open();
                  }
              });
}

void showTokenMenu(QWidget *context, QPoint globalPosition, const QString &written, bool mention,
                   std::function<void()> open)
{
    QPointer<QWidget> guard(context);
    popupMenu(
        context, globalPosition,
        {{mention ? doz::tr("Mở cuộc trò chuyện") : doz::tr("Gửi lệnh"), QStringLiteral("open"),
          QStringLiteral("token-open"), mention ? Icon::chatBubble : Icon::send},
         {mention ? doz::tr("Sao chép tên") : doz::tr("Sao chép lệnh"), QStringLiteral("copy"),
          QStringLiteral("token-copy"), Icon::copy}},
        [guard, written, open = std::move(open)](const QString &value) {
            // Unlike in the link menu, a widget that has gone stops everything here, the copy
            // included.
            if (!guard)
                return;
            if (value == QLatin1String("copy")) {
                copyText(written);
                toast(guard, doz::trf("Đã sao chép {text}", {{QStringLiteral("text"), written}}), ToastKind::success);
            } else if (value == QLatin1String("open") && open) {
                open();
            }
        });
}

} // namespace doz
