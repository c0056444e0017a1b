/*
 * Turns a message's marked-up text into a column of widgets. rebuild() cuts it into code blocks
 * and paragraphs, the parsing methods turn a paragraph's marks into spans, document() writes those
 * into a QTextDocument, and RichParagraph paints it and handles selection. A link or token carries
 * a key as its anchor in the document; a press looks the key up to find the SpanTap with its
 * handlers. These objects pass from one build to the next, so a gesture can survive a rebuild. The
 * parsing methods share _budget, _occurrences, _inGesture and _directed, which must be set before
 * they run.
 */
#include "conversation/ui/rich_message.h"

#include "appearance/doz_palette.h"
#include "appearance/wallpapers.h"
#include "base/detach.h"
#include "desktop/ui/open_link.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "models/chat_type.h"
#include "models/plain_text.h"
#include "ui/icons.h"
#include "widgets/controls/dialogs.h"
#include "conversation/ui/secondary_tap.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QTextEdit>
#include <QTextLayout>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QPixmap>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace doz {

namespace {

constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
// Counts headings and inline marks together over a whole rebuild, not per paragraph. Once 1000 are
// used the parsers stop and the remaining paragraph text is written plain, which bounds the work
// and the number of runs.
constexpr int kMarkBudget = 1000;
// From the 31st fence on, the text stays in the last text block, fence marks included.
constexpr int kMaxFences = 30;
constexpr qint64 kCopiedMs = 2000;
// _isolated() puts this pair around links and tokens in paragraphs with direction characters;
// selectedText() takes them out again.
constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

// White space as the message patterns read it; U+FEFF included, U+000B written out.
#define DOZ_MARK_SPACE                                                                                                 \
    "\\t\\n\\x0b\\f\\r\\x1c-\\x20\\x85\\xa0\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}"  \
    "\\x{feff}"

// The group numbers are a contract with _inline(): 1 is code, 2 bold, 3 and 4 a link's label and
// address, 5 a bare address. Matching runs from left to right, so the mark that opens first wins
// and asterisks inside backticks stay literal. A labelled address may hold one level of balanced
// parentheses, so a path such as a_(b) does not end at its own closing one.
const QString &marksSource()
{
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

// Adds group 6, a mention's name, and groups 7 and 8, a command and its optional bot. Names have 4
// to 32 characters and start with a letter. The look-arounds keep mail addresses and paths out: in
// me@home the @ follows a letter, and in /usr/bin the first part is followed by a slash while the
// second comes after a letter.
const QRegularExpression &marksAndTokens()
{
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
    static const QRegularExpression re = [] {
        QString source = heading().pattern();
        // heading() has to contain this exact text, whose length is the 6 here, with no capturing
        // group before it; otherwise the groups that _lines() reads would be wrong.
        source.replace(source.indexOf(QStringLiteral("#{1,6}")), 6, QStringLiteral("(#{1,6})"));
        return QRegularExpression(source + QStringLiteral("([^\\n]*)"), kUnicode);
    }();
    return re;
}

// One match makes the whole paragraph directed: its links ask before opening, and its links and
// tokens are isolated from the text around them.
const QRegularExpression &directing()
{
    static const QRegularExpression re(
        QStringLiteral("[\\x{061c}\\x{200e}\\x{200f}\\x{202a}-\\x{202e}\\x{2066}-\\x{2069}]"), kUnicode);
    return re;
}

// Wider than directing(): it also takes characters that show nothing and scripts read from right
// to left, since either can make an address look different from what it is. shownAddress() writes
// them as bytes, and a link whose address has one asks first.
const QRegularExpression &hidden()
{
    static const QRegularExpression re(
        QStringLiteral("[\\x00-\\x1f\\x7f-\\x9f\\xad\\x{061c}\\x{180e}\\x{200b}-\\x{200f}\\x{202a}-\\x{202e}"
                       "\\x{2060}-\\x{2064}\\x{2066}-\\x{2069}\\x{feff}\\x{0590}-\\x{08ff}\\x{fb1d}-\\x{fdff}"
                       "\\x{fe70}-\\x{fefe}\\x{10800}-\\x{10fff}\\x{1e800}-\\x{1efff}\\x{034f}\\x{115f}\\x{1160}"
                       "\\x{3164}\\x{ffa0}\\x{2800}\\x{fe00}-\\x{fe0f}\\x{e0000}-\\x{e007f}\\x{e0100}-\\x{e01ef}]"),
        kUnicode);
    return re;
}

const QRegularExpression &boldWords()
{
    static const QRegularExpression re(QStringLiteral("\\*\\*([^*\\n]+)\\*\\*"), kUnicode);
    return re;
}

// Id of the last press that landed on a link or token. The paragraph's own menu handler compares
// it with its tap, so one right-click does not open two menus.
quint64 gLastSpanPointer = 0;

// Chat sizes are logical pixels; text documents take points.
qreal pointsFor(qreal pixels)
{
    // At 96 dpi, 16 px become 12 pt. Without a screen, or with a dpi of zero, 96 is assumed, which
    // also rules out a division by zero.
    const QScreen *screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return pixels * 72.0 / (dpi > 0 ? dpi : 96.0);
}

QTextCharFormat sized(qreal pixels)
{
    QTextCharFormat format;
    format.setFontPointSize(pointsFor(pixels));
    return format;
}

SpanRef plainRun(const QString &text)
{
    return InlineSpan::text(text);
}

// Without the scheme and one trailing "/", for telling a label that is its own address.
QString bareForm(QString text)
{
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
QList<std::pair<QString, bool>> _linkWords(const QString &label)
{
    // For "a **b** c" the pieces are "a ", a bold "b" and " c".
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
    // Size 18 gives a 36 × 36 pixmap with ratio 2, so painting still uses coordinates from 0 to
    // 18. The painter has to end before the icon takes the pixmap, which must not be copied while
    // it is painted on.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintIcon(painter, icon, QRectF(0, 0, size, size), colour);
    painter.end();
    return QIcon(pixmap);
}

// value is what the chosen callback receives; key becomes the action's object name.
struct MenuEntry {
    QString text;
    QString value;
    QString key;
    Icon icon;
};

// A small menu at a screen position; chosen runs with the picked entry's value.
void popupMenu(QWidget *context, QPoint globalPosition, const QList<MenuEntry> &entries,
               std::function<void(const QString &)> chosen)
{
    // Parented to the window and not to context, so a rebuild that removes the clicked widget
    // leaves the menu open. popup() returns at once and chosen runs later, which is why the
    // callers capture guarded pointers.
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

// The framed code of a fenced block with its label and copy button.
class CodeBlock : public QWidget {
public:
    explicit CodeBlock(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("code-block"));
        // These 6 px above and below lie outside the frame, because paintEvent() draws within
        // contentsRect().
        setContentsMargins(0, 6, 0, 6);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(1, 1, 1, 1); // inside the border
        column->setSpacing(0);
        auto *header = new QHBoxLayout;
        header->setContentsMargins(12, 4, 4, 0);
        _label = new QLabel(this);
        _label->setObjectName(QStringLiteral("code-label"));
        QFont small = _label->font();
        small.setPixelSize(12);
        _label->setFont(small);
        _copy = new QToolButton(this);
        _copy->setObjectName(QStringLiteral("code-copy"));
        _copy->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        _copy->setIconSize(QSize(15, 15));
        _copy->setAutoRaise(true);
        _copy->setCursor(Qt::PointingHandCursor);
        _copy->setFont(small);
        header->addWidget(_label);
        header->addStretch(1);
        header->addWidget(_copy);
        column->addLayout(header);

        _body = new QTextEdit(this);
        _body->setObjectName(QStringLiteral("code-body"));
        _body->setReadOnly(true);
        _body->setTextInteractionFlags(Qt::TextSelectableByMouse);
        _body->setLineWrapMode(QTextEdit::NoWrap);
        _body->setFrameShape(QFrame::NoFrame);
        // fitBody() makes the body as high as its text, so there is nothing to scroll vertically.
        _body->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _body->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        _body->viewport()->setAutoFillBackground(false);
        _body->setAutoFillBackground(false);
        _body->document()->setDocumentMargin(0);
        auto *bodyRow = new QHBoxLayout;
        bodyRow->setContentsMargins(12, 0, 12, 12);
        bodyRow->addWidget(_body);
        column->addLayout(bodyRow);
        QObject::connect(_copy, &QToolButton::clicked, this, [this] { copy(); });
        refreshButton();
    }

    // Runs again on a reused widget at each rebuild, so text, colours and scroll position are all
    // set anew here. fitBody() comes last because it measures the text just inserted.
    void set(const QString &label, const QString &code)
    {
        _labelText = label;
        _code = code;
        const DozPalette &palette = DozPalette::of(this);
        _label->setText(label.isEmpty() ? doz::tr("mã") : label);
        QPalette lp = _label->palette();
        lp.setColor(QPalette::WindowText, QColor::fromRgba(palette.muted));
        _label->setPalette(lp);
        QPalette bp = _body->palette();
        bp.setColor(QPalette::Base, Qt::transparent);
        bp.setColor(QPalette::Text, QColor::fromRgba(palette.codeText));
        _body->setPalette(bp);

        auto *document = _body->document();
        document->clear();
        QTextCursor cursor(document);
        QTextBlockFormat block;
        block.setLineHeight(ChatType::of().codeSize * 1.4, QTextBlockFormat::MinimumHeight);
        // Set before insertText(): each line feed in the code starts a block that takes over the
        // current block's format, so setting it on the first block covers the rest.
        cursor.setBlockFormat(block);
        QTextCharFormat format;
        format.setFontFamilies({codeFontFamily()});
        format.setFontFixedPitch(true);
        format.setFontPointSize(pointsFor(ChatType::of().codeSize));
        format.setForeground(QColor::fromRgba(palette.codeText));
        cursor.setBlockCharFormat(format);
        cursor.insertText(code, format);
        _body->moveCursor(QTextCursor::Start);
        _body->horizontalScrollBar()->setValue(0);
        QPalette cp = _copy->palette();
        cp.setColor(QPalette::ButtonText, QColor::fromRgba(palette.muted));
        _copy->setPalette(cp);
        refreshButton();
        fitBody();
    }

    const QString &label() const { return _labelText; }
    const QString &code() const { return _code; }

    QSize sizeHint() const override
    {
        const QSize base = QWidget::sizeHint();
        // The 24 is the body row's 12 px on each side and the 2 the frame's 1 px on each side:
        // code 300.2 px wide adds up to 301 + 26 = 327. With that width no line needs sideways
        // scrolling.
        const int natural = int(std::ceil(_body->document()->idealWidth())) + 24 + 2;
        return {std::max(base.width(), natural), base.height()};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half a pixel inwards, so the 1 px outline falls on whole pixels and is not smeared over
        // two.
        const QRectF frame = QRectF(contentsRect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(frame, 10, 10);
        painter.fillPath(path, QColor::fromRgba(palette.code));
        painter.setPen(QPen(QColor::fromRgba(palette.line), 1));
        painter.drawPath(path);
    }

    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        fitBody();
    }

private:
    void copy()
    {
        copyText(_code);
        _copied = true;
        refreshButton();
        // Each press schedules its own reset: the first one ends the "copied" look.
        Clock::current().singleShot(kCopiedMs, this, [this] {
            _copied = false;
            refreshButton();
        });
    }

    void refreshButton()
    {
        _copy->setText(_copied ? doz::tr("Đã chép") : doz::tr("Chép"));
        _copy->setIcon(lineIcon(_copied ? Icon::check : Icon::copy, QColor::fromRgba(DozPalette::of(this).muted), 15));
    }

    // The body is as high as its lines plus the sideways scroll bar when the lines are wider.
    void fitBody()
    {
        // The result depends on the text and the width, not on the height. Setting the height from
        // resizeEvent() may cause one more resize, which finds the same value and ends there.
        const qreal height = _body->document()->size().height();
        const bool wide = _body->document()->idealWidth() > _body->viewport()->width();
        const int bar = wide ? _body->horizontalScrollBar()->sizeHint().height() : 0;
        _body->setFixedHeight(int(std::ceil(height)) + bar + 2);
    }

    QLabel *_label;
    QToolButton *_copy;
    QTextEdit *_body;
    QString _labelText;
    QString _code;
    bool _copied = false;
};

} // namespace

// ---------------------------------------------------------------------------------------------

const QRegularExpression &messageMarks(bool tokens)
{
    // Groups 1 to 5 mean the same in both patterns; 6 to 8 exist in the one with tokens.
    return tokens ? marksAndTokens() : marks();
}

// The parameters are taken by value because the coroutine goes on after its caller has returned.
// The question carries up to two warnings: one for hidden characters in the address, one for
// direction characters in the text around it.
QCoro::Task<> openLinkAsked(QPointer<QWidget> context, QString address, bool directed)
{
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

// Writes each hidden character as its UTF-8 bytes: U+200B becomes %E2%80%8B. In "%%1" the first
// sign stays literal and the second starts the placeholder. An address without such characters
// comes back unchanged, and openLinkAsked() relies on that to decide whether to warn.
QString shownAddress(const QString &address)
{
    QString out;
    out.reserve(address.size());
    qsizetype pos = 0;
    auto it = hidden().globalMatch(address);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(address).mid(pos, m.capturedStart() - pos);
        for (const char byte : m.captured(0).toUtf8())
            out += QStringLiteral("%%1").arg(uchar(byte), 2, 16, QLatin1Char('0')).toUpper();
        pos = m.capturedEnd();
    }
    out += QStringView(address).mid(pos);
    return out;
}

void showLinkMenu(QWidget *context, QPoint globalPosition, const QString &address, std::function<void()> open)
{
    // The menu can outlive the widget. Copying then still works, without the toast; open is called
    // unguarded, so it has to check its own target, as the closure made in _link() does.
    QPointer<QWidget> guard(context);
    popupMenu(context, globalPosition,
              {{doz::tr("Sao chép liên kết"), QStringLiteral("copy"), QStringLiteral("link-copy"), Icon::link},
               {doz::tr("Mở liên kết"), QStringLiteral("open"), QStringLiteral("link-open"), Icon::openInNew}},
              [guard, address, open = std::move(open)](const QString &value) {
                  if (value == QLatin1String("copy")) {
                      copyText(address);
                      if (guard)
                          toast(guard, doz::tr("Đã sao chép liên kết"));
                  } else if (value == QLatin1String("open") && open) {
                      open();
                  }
              });
}

QString linkBareForm(const QString &text)
{
    return bareForm(text);
}

bool changesDirection(const QString &text)
{
    return text.contains(directing());
}

quint64 lastSpanPointer()
{
    return gLastSpanPointer;
}

QString codeFontFamily()
{
    // The font file is loaded on the first call and the family kept for the whole process. If
    // loading yields no family, this name is returned and Qt looks for an installed font or a
    // substitute.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(assetPath(QStringLiteral("fonts/DejaVuSansMono.ttf")));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        return families.isEmpty() ? QStringLiteral("DejaVu Sans Mono") : families.first();
    }();
    return family;
}

// Ends a tap for anyone still holding it: a later release sees disposed and does nothing, and
// dropping the functions frees what they captured. It must not run while one of them is executing,
// hence the delay in rebuild().
void SpanTap::dispose()
{
    disposed = true;
    pointer.reset();
    onTap = nullptr;
    onSecondaryTap = nullptr;
}

// ---------------------------------------------------------------------------------------------

RichParagraph::RichParagraph(RichMessage *owner) : QWidget(owner), _owner(owner)
{
    // Moves without a pressed button have to arrive for the pointer to become a hand over links;
    // click focus lets the copy and select-all keys reach the paragraph.
    setMouseTracking(true);
    setCursor(Qt::IBeamCursor);
    setFocusPolicy(Qt::ClickFocus);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void RichParagraph::setContent(std::unique_ptr<QTextDocument> document, bool directed)
{
    // The selection offsets and the cached natural width below belong to the old text, so they are
    // reset. _pressed is left as it is, so a press begun before a rebuild can still end as a tap.
    _directed = directed;
    delete _document;
    _document = document.release();
    _document->setParent(this);
    _natural = -1;
    _anchor = _cursor = 0;
    updateGeometry();
    update();
}

// Plain is set while the message's selecting input is on: mouse events pass through to the widget
// beneath, and the selection is dropped.
void RichParagraph::setPlain(bool plain)
{
    if (_plain == plain)
        return;
    _plain = plain;
    setAttribute(Qt::WA_TransparentForMouseEvents, plain);
    setCursor(plain ? Qt::ArrowCursor : Qt::IBeamCursor);
    clearSelection();
    updateGeometry();
}

void RichParagraph::setMenu(std::function<void(QWidget *, QPoint)> menu)
{
    _menu = std::move(menu);
    // The listener is made once and kept. It tests _menu at the moment of the tap, so setting an
    // empty menu is enough to switch it off.
    if (_menu && !_listener) {
        _listener = new SecondaryTapListener(this);
        connect(_listener, &SecondaryTapListener::secondaryTapped, this, [this](const SecondaryTap &tap) {
            // A right-click taken by a link or token opens that one's menu instead.
            if (!_menu || _plain || tap.pointerId == lastSpanPointer())
                return;
            _menu(this, tap.globalPosition.toPoint());
        });
    }
}

qreal RichParagraph::textWidth(int width) const
{
    // sizeHint() adds the same 3 px in plain mode, so a paragraph that gets the width it asks for
    // does not start to wrap. The floor of 1 matters: a plain width of 2 would give -1, which
    // QTextDocument takes as no wrapping at all.
    return std::max(1, width - (_plain ? 3 : 0));
}

void RichParagraph::layOut(int width) const
{
    // heightForWidth() may have left the document at a width that was just being tried, so
    // painting and hit-testing call this first. setTextWidth() lays the text out again, so it is
    // skipped when the width has not changed.
    if (_document && !qFuzzyCompare(_document->textWidth(), textWidth(width)))
        _document->setTextWidth(textWidth(width));
}

QString RichParagraph::spanAt(QPoint position) const
{
    if (!_document)
        return {};
    layOut(width());
    // The anchor is the key that writeSpans() stored, such as "0 @name", and not an address. It is
    // empty away from links and tokens.
    return _document->documentLayout()->anchorAt(position);
}

int RichParagraph::positionAt(QPoint position) const
{
    if (!_document)
        return 0;
    layOut(width());
    // FuzzyHit takes the nearest character, so a drag outside the text still moves the selection;
    // a result of -1 becomes 0.
    return std::max(0, _document->documentLayout()->hitTest(position, Qt::FuzzyHit));
}

QRect RichParagraph::characterRect(int position) const
{
    if (!_document)
        return {};
    layOut(width());
    const QTextBlock block = _document->findBlock(position);
    const QTextLayout *layout = block.layout();
    const int inBlock = position - block.position();
    const QTextLine line = layout->lineForTextPosition(inBlock);
    if (!line.isValid())
        return {};
    const QPointF origin = layout->position();
    // In right-to-left text the next position lies further left, so x1 can be smaller than x0; min
    // and abs give the box either way. Where both are equal, as at the end of a line, the width
    // becomes 1.
    const qreal x0 = line.cursorToX(inBlock), x1 = line.cursorToX(inBlock + 1);
    return QRectF(origin.x() + std::min(x0, x1), origin.y() + line.y(), std::max<qreal>(1, std::abs(x1 - x0)),
                  line.height())
        .toAlignedRect();
}

QString RichParagraph::selectedText() const
{
    if (!_document || !hasSelection())
        return {};
    QTextCursor cursor(_document);
    // A selection dragged backwards has _anchor after _cursor; 8 and 3 select the same text as 3
    // and 8.
    cursor.setPosition(_anchor);
    cursor.setPosition(_cursor, QTextCursor::KeepAnchor);
    // Paragraph separators become line feeds; the isolates around links are not part of the text.
    QString text = cursor.selectedText();
    text.replace(QChar::ParagraphSeparator, u'\n');
    text.replace(QChar::LineSeparator, u'\n');
    text.remove(QChar(kFirstStrongIsolate));
    text.remove(QChar(kPopDirectionalIsolate));
    return text;
}

void RichParagraph::selectAll()
{
    if (!_document)
        return;
    _anchor = 0;
    // characterCount() includes the closing paragraph separator, so the last valid position is one
    // less. An empty document counts 1 and gives 0.
    _cursor = _document->characterCount() - 1;
    update();
}

void RichParagraph::clearSelection()
{
    _anchor = _cursor = 0;
    _dragging = false;
    update();
}

int RichParagraph::heightForWidth(int width) const
{
    if (!_document)
        return 0;
    layOut(width);
    return int(std::ceil(_document->size().height()));
}

QSize RichParagraph::sizeHint() const
{
    if (!_document)
        return {0, 0};
    // As wide as the longest line; a layout with less room wraps it. Measured once per content.
    if (_natural < 0) {
        const qreal kept = _document->textWidth();
        // A width of -1 turns wrapping off, so idealWidth() is that of the longest line. The extra
        // pixel keeps rounding from wrapping it: 120.3 gives 122, or 125 in plain mode. The former
        // width is then put back for the layout in use.
        _document->setTextWidth(-1);
        _natural = int(std::ceil(_document->idealWidth())) + 1;
        _document->setTextWidth(kept);
    }
    const int natural = _natural + (_plain ? 3 : 0);
    return {natural, heightForWidth(width() > 0 ? width() : natural)};
}

QSize RichParagraph::minimumSizeHint() const
{
    // Zero lets the layout make the paragraph narrower than its longest line, which then wraps.
    return {0, 0};
}

void RichParagraph::paintEvent(QPaintEvent *)
{
    if (!_document)
        return;
    layOut(width());
    QPainter painter(this);
    QAbstractTextDocumentLayout::PaintContext context;
    context.cursorPosition = -1;
    if (hasSelection()) {
        QAbstractTextDocumentLayout::Selection selection;
        selection.cursor = QTextCursor(_document);
        selection.cursor.setPosition(_anchor);
        selection.cursor.setPosition(_cursor, QTextCursor::KeepAnchor);
        QColor back = QColor::fromRgba(DozPalette::of(this).teal);
        back.setAlpha(90);
        selection.format.setBackground(back);
        context.selections.append(selection);
    }
    _document->documentLayout()->draw(&painter, context);
}

void RichParagraph::mousePressEvent(QMouseEvent *event)
{
    if (_plain) {
        event->ignore();
        return;
    }
    const QPoint at = event->position().toPoint();
    // The owner looks the key up among the taps of its latest build. Storing the press id in the
    // tap marks it as part of a gesture, so a rebuild before the release hands this same object to
    // a run with the same text.
    const SpanTapRef tap = _owner->tapFor(spanAt(at));
    if (tap) {
        const quint64 id = SecondaryTapListener::lastPressId();
        tap->pointer = id;
        tap->pressAt = at;
        tap->button = event->button();
        gLastSpanPointer = id;
        _pressed = tap;
    } else {
        _pressed.reset();
    }
    if (event->button() == Qt::LeftButton) {
        const int position = positionAt(at);
        // Shift moves the selection's end and keeps its old anchor. A press on a link starts a
        // selection too; the release clears it if the gesture turns out to be a tap.
        if (event->modifiers() & Qt::ShiftModifier)
            _cursor = position;
        else
            _anchor = _cursor = position;
        _dragging = true;
        update();
    }
    event->accept();
}

void RichParagraph::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Qt sends the second press of a double click here and not to mousePressEvent(), so other
    // buttons are passed on and a quick right-click on a link still registers. A left double click
    // selects a word and records no tap.
    if (_plain || event->button() != Qt::LeftButton || !_document) {
        mousePressEvent(event);
        return;
    }
    QTextCursor cursor(_document);
    cursor.setPosition(positionAt(event->position().toPoint()));
    cursor.select(QTextCursor::WordUnderCursor);
    _anchor = cursor.anchor();
    _cursor = cursor.position();
    // With dragging off, moving the mouse before the release leaves the whole word selected.
    _dragging = false;
    update();
    event->accept();
}

void RichParagraph::mouseMoveEvent(QMouseEvent *event)
{
    if (_plain)
        return;
    const QPoint at = event->position().toPoint();
    if (_dragging && (event->buttons() & Qt::LeftButton)) {
        _cursor = positionAt(at);
        update();
    }
    setCursor(spanAt(at).isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
}

void RichParagraph::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        _dragging = false;
    // This strong reference keeps the tap alive while its handler runs, even when the handler
    // rebuilds the message.
    const SpanTapRef tap = _pressed.lock();
    _pressed.reset();
    if (!tap || tap->disposed || !tap->pointer || tap->button != event->button())
        return;
    // Cleared before the handler runs, so a rebuild from inside it does not take this tap for one
    // still being pressed.
    tap->pointer.reset();
    const QPoint at = event->position().toPoint();
    // Horizontal and vertical movement are added up: with a drag distance of 10, moving 4 by 5 is
    // still a tap and 6 by 5 is a drag. The release must also hit the same tap object, which can
    // have another key after a rebuild.
    const bool still = (at - tap->pressAt).manhattanLength() <= QApplication::startDragDistance();
    if (!still || _owner->tapFor(spanAt(at)) != tap)
        return;
    // A tap on a link is not a selection.
    if (event->button() == Qt::LeftButton)
        clearSelection();
    if (event->button() == Qt::LeftButton && tap->onTap)
        tap->onTap();
    else if (event->button() == Qt::RightButton && tap->onSecondaryTap)
        tap->onSecondaryTap(event->globalPosition().toPoint());
}

void RichParagraph::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    // With the message's menu, or over a link or token (which opens its own), no text menu opens.
    if (_menu || _plain || !spanAt(event->pos()).isEmpty())
        return;
    QPointer<RichParagraph> self(this);
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copy = menu->addAction(doz::tr("Sao chép"), this, [self] {
        if (self)
            copyText(self->selectedText());
    });
    copy->setEnabled(hasSelection());
    menu->addAction(doz::tr("Chọn tất cả"), this, [self] {
        if (self)
            self->selectAll();
    });
    menu->popup(event->globalPos());
}

void RichParagraph::keyPressEvent(QKeyEvent *event)
{
    // Without a selection the copy key goes on to the base class, which leaves it to the parent
    // widget.
    if (event->matches(QKeySequence::Copy) && hasSelection()) {
        copyText(selectedText());
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void RichParagraph::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layOut(width());
}

// ---------------------------------------------------------------------------------------------

RichMessage::RichMessage(Inputs inputs, QWidget *parent) : QWidget(parent), _inputs(std::move(inputs))
{
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(0);
    rebuild();
}

RichMessage::~RichMessage()
{
    // Ended at once. Taps left over from earlier builds are not in _current but held by the
    // disposal queued in rebuild().
    for (const SpanTapRef &tap : std::as_const(_current))
        tap->dispose();
}

void RichMessage::setInputs(Inputs inputs)
{
    _inputs = std::move(inputs);
    rebuild();
}

void RichMessage::setSelecting(bool selecting)
{
    // No value means that the message takes no part in selecting, and the call is ignored.
    // Otherwise the paragraphs switch in place without a rebuild, so their documents and taps
    // stay.
    if (!_inputs.selecting)
        return;
    _inputs.selecting = selecting;
    for (QWidget *block : std::as_const(_blockWidgets)) {
        if (auto *paragraph = qobject_cast<RichParagraph *>(block)) {
            paragraph->setPlain(selecting);
            paragraph->setMenu(selecting ? nullptr : _inputs.menu);
        }
    }
}

QList<QWidget *> RichMessage::blocks() const
{
    return _blockWidgets;
}

void RichMessage::openAddress(const QString &address, bool ask, bool directed)
{
    if (!ask) {
        openLink(address);
        return;
    }
    // Returns before the user has answered; the coroutine works on its own copies of the
    // arguments.
    detach(openLinkAsked(QPointer<QWidget>(this), address, directed), "rich text link");
}

// Works in three stages: parse the text into built, settle which taps live on, then change the
// widgets. Parsing can throw, so the widgets are not touched until it has succeeded.
void RichMessage::rebuild()
{
    _next.clear();
    _occurrences.clear();
    _budget = 0;
    _inGesture.clear();
    // What every run of this build shares.
    _tokens = _inputs.tokens ? std::make_shared<const MessageTokens>(*_inputs.tokens) : nullptr;
    const DozPalette &palette = DozPalette::of(this);
    _codeFormat = QTextCharFormat();
    _codeFormat.setFontFamilies({codeFontFamily()});
    _codeFormat.setFontFixedPitch(true);
    _codeFormat.setBackground(palette.isLight() ? QColor::fromRgba(palette.code) : QColor::fromRgba(0x33000000));
    for (auto it = _current.cbegin(); it != _current.cend(); ++it) {
        // A key is a number, a space and the text. Cutting at the first space gives back the text
        // even if it has spaces itself, and _inGesture leads from that text to the old key.
        if (it.value()->pointer)
            _inGesture.insert(it.key().mid(it.key().indexOf(u' ') + 1), it.key());
    }

    struct Built {
        bool code;
        QString label;
        QString code_;
        std::unique_ptr<QTextDocument> document;
        bool directed;
    };
    std::vector<Built> built;
    try {
        for (const Block &block : _blocks(_inputs.text)) {
            if (block.code) {
                built.push_back({true, block.label, block.text, nullptr, false});
                continue;
            }
            QString text = block.text;
            // Line feeds around a paragraph are the gaps between blocks, not text.
            qsizetype from = 0, to = text.size();
            // Of "\n\nHi\n" just "Hi" is left. A piece made of line feeds alone becomes empty and
            // gets no widget.
            while (from < to && text[from] == u'\n')
                ++from;
            while (to > from && text[to - 1] == u'\n')
                --to;
            text = text.mid(from, to - from);
            if (text.isEmpty())
                continue;
            bool directed = false;
            QTextCharFormat base = sized(ChatType::of().bodySize);
            base.setForeground(_inputs.color);
            const QList<SpanRef> spans = _paragraph(text, directed);
            built.push_back({false, {}, {}, document(spans, base), directed});
        }
    } catch (...) {
        // The handlers of this build go with the others when they are let go.
        int n = 0;
        // Parsing has already moved taps from _current to _next. They go back under keys starting
        // with "!", which cannot clash with those of _tap(), as these start with a digit. The next
        // rebuild or the destructor then disposes of them.
        for (const SpanTapRef &tap : std::as_const(_next)) {
            while (_current.contains(QStringLiteral("! %1").arg(n)))
                ++n;
            _current.insert(QStringLiteral("! %1").arg(n), tap);
        }
        _next.clear();
        throw;
    }

    QList<SpanTapRef> leftover;
    // _tap() took the reused taps out of _current, so what is left there belongs to runs that no
    // longer exist. Comparing with _next keeps a tap that is still in use from being ended.
    for (const SpanTapRef &tap : std::as_const(_current)) {
        bool reused = false;
        for (const SpanTapRef &kept : std::as_const(_next))
            reused = reused || kept == tap;
        if (!reused)
            leftover.append(tap);
    }
    _current = std::move(_next);
    _next.clear();
    if (!leftover.isEmpty()) {
        // Disposal waits for the event loop because rebuild() can be called from inside a tap's
        // own handler, and clearing a std::function while it runs would destroy captures it still
        // uses. The lambda holds the taps itself and hangs on qApp, so it also runs if the message
        // is deleted first.
        QTimer::singleShot(0, qApp, [leftover] {
            for (const SpanTapRef &tap : leftover)
                tap->dispose();
        });
    }

    // Widgets of the same kind at the same place stay, so a press on a paragraph survives.
    QList<QWidget *> widgets;
    for (size_t i = 0; i < built.size(); ++i) {
        Built &b = built[i];
        QWidget *old = qsizetype(i) < _blockWidgets.size() ? _blockWidgets[qsizetype(i)] : nullptr;
        if (b.code) {
            // CodeBlock has no Q_OBJECT, so qobject_cast cannot find it. Blocks are of two kinds,
            // so one that is not a RichParagraph must be a CodeBlock; a third kind would break
            // this cast.
            auto *block = old && !qobject_cast<RichParagraph *>(old) ? static_cast<CodeBlock *>(old) : nullptr;
            if (!block)
                block = new CodeBlock(this);
            block->set(b.label, b.code_);
            widgets.append(block);
        } else {
            auto *paragraph = qobject_cast<RichParagraph *>(old);
            if (!paragraph)
                paragraph = new RichParagraph(this);
            paragraph->setContent(std::move(b.document), b.directed);
            const bool plain = _inputs.selecting.value_or(false);
            paragraph->setPlain(plain);
            paragraph->setMenu(plain ? nullptr : _inputs.menu);
            widgets.append(paragraph);
        }
    }
    // A rebuild may run from inside a block's own mouse handler (a tap that changed the message).
    for (QWidget *old : std::as_const(_blockWidgets)) {
        if (!widgets.contains(old)) {
            old->hide();
            old->deleteLater();
        }
    }
    // Deleting a layout item leaves its widget alone, so reused widgets survive while the column
    // is filled again in the new order.
    while (_layout->count() > 0)
        delete _layout->takeAt(0);
    for (QWidget *w : std::as_const(widgets)) {
        // With an alignment a paragraph gets the width it asks for; a code block, added without
        // one, stretches over the full width.
        if (qobject_cast<RichParagraph *>(w))
            _layout->addWidget(w, 0, Qt::AlignLeft | Qt::AlignTop);
        else
            _layout->addWidget(w);
        // A child created under a parent that is already visible stays hidden until it is shown.
        w->show();
    }
    _layout->addStretch(1);
    _blockWidgets = widgets;
    updateGeometry();
}

QList<RichMessage::Block> RichMessage::_blocks(const QString &text) const
{
    QList<Block> blocks;
    qsizetype pos = 0;
    int fences = 0;
    auto it = fencedCode().globalMatch(text);
    while (fences < kMaxFences && it.hasNext()) {
        const auto m = it.next();
        ++fences;
        if (m.capturedStart() > pos)
            blocks.append({false, text.mid(pos, m.capturedStart() - pos), {}});
        QString code = m.captured(2);
        qsizetype end = code.size();
        // Just the end is trimmed: white space at the start may be indentation, while blank lines
        // at the end would make the block taller.
        while (end > 0 && code[end - 1].isSpace())
            --end;
        code.truncate(end);
        blocks.append({true, code, m.captured(1).trimmed()});
        pos = m.capturedEnd();
    }
    if (pos < text.size())
        blocks.append({false, text.mid(pos), {}});
    return blocks;
}

QList<SpanRef> RichMessage::_paragraph(const QString &text, bool &directed)
{
    // Has to be set before _lines(), as the link and token methods read _directed. Highlighting
    // follows the parsing, so a highlighted word cannot change what counts as a mark.
    _directed = directed = text.contains(directing());
    const QList<SpanRef> runs = _lines(text, {});
    return highlightSpans(runs, _inputs.highlight, DozPalette::of(this));
}

QList<SpanRef> RichMessage::_lines(const QString &text, const QTextCharFormat &base)
{
    QList<SpanRef> runs;
    qsizetype pos = 0;
    auto it = headingLine().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        // pos still marks the end of the last heading written, so the append after the loop puts
        // out the rest and no text is lost.
        if (_budget >= kMarkBudget)
            break;
        ++_budget;
        if (m.capturedStart() > pos)
            runs.append(_inline(text.mid(pos, m.capturedStart() - pos), base));
        const qsizetype level = m.capturedLength(1);
        const ChatType &type = ChatType::of();
        // One number sign gives 18 px, two give 16.5, and three to six the body size; all are
        // bold.
        QTextCharFormat style = sized(level == 1 ? 18.0 : level == 2 ? 16.5 : type.bodySize);
        style.setFontWeight(700);
        // The number signs are left out. Group 2 is parsed for marks of its own, and these runs
        // become children of one that carries the heading's style.
        runs.append(InlineSpan::text(std::nullopt, style, _inline(m.captured(2), style)));
        pos = m.capturedEnd();
    }
    runs.append(_inline(text.mid(pos), base));
    return runs;
}

QList<SpanRef> RichMessage::_inline(const QString &text, const QTextCharFormat &style)
{
    QList<SpanRef> runs;
    if (text.isEmpty())
        return runs;
    qsizetype pos = 0;
    auto it = messageMarks(_inputs.tokens.has_value()).globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (_budget >= kMarkBudget)
            break;
        ++_budget;
        if (m.capturedStart() > pos)
            runs.append(plainRun(text.mid(pos, m.capturedStart() - pos)));
        pos = m.capturedEnd();
        // A group that took no part in the match starts at -1, which tells the alternatives apart.
        // Code is written as it stands, with no marks parsed inside it.
        if (m.capturedStart(1) >= 0) {
            runs.append(InlineSpan::text(m.captured(1), _codeFormat));
        } else if (m.capturedStart(2) >= 0) {
            QTextCharFormat bold;
            bold.setFontWeight(700);
            QTextCharFormat inner = style;
            inner.merge(bold);
            // The recursion lets code, links and tokens stand inside bold text and draws on the
            // same budget. It ends because group 2 holds no asterisk and so cannot contain another
            // bold mark.
            runs.append(InlineSpan::text(std::nullopt, bold, _inline(m.captured(2), inner)));
        } else if (m.capturedStart(3) >= 0) {
            const QString address = m.captured(4);
            const auto pieces = _linkWords(m.captured(3));
            QString label;
            for (const auto &piece : pieces)
                label += piece.first;
            // A label that equals the address apart from the scheme or one closing slash opens at
            // once. A label that says something else asks first, so the user sees where the link
            // leads.
            const bool ask = _directed || bareForm(label) != bareForm(address) || address.contains(hidden());
            runs.append(_link(m.captured(0), address, pieces, ask, style));
        } else if (m.capturedStart(5) >= 0) {
            QString address = m.captured(5);
            qsizetype end = address.size();
            // Punctuation that closes a sentence is not part of the address: from one ending in
            // "b?!" the link keeps "b", and "?!" follows as plain text. The loop stops at the
            // slashes of the scheme at the latest.
            while (end > 0 && QStringView(u".,;:!?").contains(address[end - 1]))
                --end;
            const QString rest = address.mid(end);
            address.truncate(end);
            const bool ask = _directed || address.contains(hidden());
            runs.append(_link(address, address, {{shownAddress(address), false}}, ask, style));
            if (!rest.isEmpty())
                runs.append(plainRun(rest));
        } else if (m.capturedStart(6) >= 0) {
            const QString name = m.captured(6);
            runs.append(_token(
                QStringLiteral("@") + name,
                [tokens = _tokens, name] {
                    if (tokens->openMention)
                        tokens->openMention(name);
                },
                true, style));
        } else if (m.capturedStart(7) >= 0) {
            // _tokens is not null here: groups 6 to 8 belong to the pattern used when
            // _inputs.tokens has a value, and rebuild() fills _tokens from that same input.
            const std::shared_ptr<const MessageTokens> tokens = _tokens;
            const std::optional<QString> bot = m.capturedStart(8) >= 0 ? std::optional<QString>(m.captured(8))
                                                                       : std::nullopt;
            // Asked while building, not at the tap. Without an answer the command stays plain
            // text; with one, the answer is what a tap sends, whatever the text shown.
            const std::optional<QString> answer = tokens->commandFor ? tokens->commandFor(m.captured(7), bot)
                                                                     : std::nullopt;
            if (!answer) {
                runs.append(plainRun(m.captured(0)));
                continue;
            }
            runs.append(_token(
                m.captured(0),
                [tokens, text = *answer] {
                    if (tokens->send)
                        tokens->send(text);
                },
                false, style));
        }
    }
    if (pos < text.size())
        runs.append(plainRun(text.mid(pos)));
    return runs;
}

SpanRef RichMessage::_link(const QString &key, const QString &address, const QList<std::pair<QString, bool>> &pieces,
                           bool ask, const QTextCharFormat &)
{
    QString spanKey;
    const SpanTapRef tap = _tap(key, spanKey);
    const bool directed = _directed;
    QPointer<RichMessage> self(this);
    // A menu can hold this closure after the message is gone. In that case an address that needs
    // no question still opens, while one that does is dropped.
    auto open = [self, address, ask, directed] {
        if (self)
            self->openAddress(address, ask, directed);
        else if (!ask)
            openLink(address);
    };
    // Set again on each build, so a reused tap runs the handler of the new run even if the press
    // began on the old one.
    tap->onTap = open;
    tap->onSecondaryTap = [self, address, open](QPoint at) {
        if (self)
            showLinkMenu(self, at, address, open);
    };

    QList<SpanRef> runs;
    for (const auto &[text, bold] : pieces) {
        QTextCharFormat format;
        format.setForeground(_inputs.linkColor);
        format.setFontUnderline(true);
        format.setUnderlineColor(_inputs.linkColor);
        if (bold)
            format.setFontWeight(700);
        QString shown = text;
        // A closing isolate character in the label would end the isolate that is put around the
        // link below. The address itself is not changed.
        if (directed)
            shown.remove(directing());
        runs.append(InlineSpan::text(shown, format, {}, spanKey, Qt::PointingHandCursor));
    }
    // The pieces share one key, so a press on a bold word released on a plain one is still one
    // tap.
    SpanRef run = runs.size() == 1 ? runs.first()
                                   : InlineSpan::text(std::nullopt, {}, runs, spanKey, Qt::PointingHandCursor);
    if (!directed)
        return run;
    return InlineSpan::text(std::nullopt, {}, _isolated(run, {}));
}

SpanRef RichMessage::_token(const QString &text, std::function<void()> action, bool mention, const QTextCharFormat &)
{
    QString spanKey;
    const SpanTapRef tap = _tap(text, spanKey);
    QPointer<RichMessage> self(this);
    tap->onTap = action;
    tap->onSecondaryTap = [self, text, mention, action](QPoint at) {
        if (self)
            self->_tokenMenu(at, text, mention, action);
    };
    QTextCharFormat format;
    format.setForeground(tokenColor());
    SpanRef run = InlineSpan::text(text, format, {}, spanKey, Qt::PointingHandCursor);
    if (!_directed)
        return run;
    return InlineSpan::text(std::nullopt, {}, _isolated(run, {}));
}

QList<SpanRef> RichMessage::_isolated(SpanRef run, const QTextCharFormat &) const
{
    if (!_directed)
        return {run};
    return {InlineSpan::text(QString(QChar(kFirstStrongIsolate))), run,
            InlineSpan::text(QString(QChar(kPopDirectionalIsolate)))};
}

SpanTapRef RichMessage::_tap(const QString &text, QString &key)
{
    const int n = _occurrences.value(text, 0);
    _occurrences.insert(text, n + 1);
    // The number tells equal texts apart: the second "@name" in a message gets "1 @name".
    key = QString::number(n) + u' ' + text;
    QString reuse = key;
    // The first run of the new build with a pressed text takes over the pressed tap, whatever its
    // number. With "1 @name" pressed and the earlier mention edited away, the one left is "0
    // @name" and gets that tap, so the release still finds it.
    if (_inGesture.contains(text))
        reuse = _inGesture.take(text);
    // Taken out and not copied, so that two runs cannot share a tap; null means that the old build
    // had no such key.
    SpanTapRef tap = _current.take(reuse);
    if (!tap)
        tap = std::make_shared<SpanTap>();
    _next.insert(key, tap);
    return tap;
}

void RichMessage::_tokenMenu(QPoint globalPosition, const QString &text, bool mention, std::function<void()> action)
{
    QPointer<RichMessage> self(this);
    popupMenu(this, globalPosition,
              {{mention ? doz::tr("Mở cuộc trò chuyện") : doz::tr("Gửi lệnh"), QStringLiteral("open"),
                QStringLiteral("token-open"), mention ? Icon::chatBubble : Icon::send},
               {mention ? doz::tr("Sao chép tên") : doz::tr("Sao chép lệnh"), QStringLiteral("copy"),
                QStringLiteral("token-copy"), Icon::copy}},
              [self, text, action = std::move(action)](const QString &value) {
                  // Unlike in the link menu, neither choice does anything once the message is
                  // gone.
                  if (!self)
                      return;
                  if (value == QLatin1String("copy"))
                      self->_copy(text);
                  else if (value == QLatin1String("open") && action)
                      action();
              });
}

void RichMessage::_copy(const QString &text)
{
    copyText(text);
    toast(this, doz::trf("Đã sao chép {text}", {{QStringLiteral("text"), text}}));
}

namespace {
void writeSpans(QTextCursor &cursor, const QList<SpanRef> &spans, const QTextCharFormat &inherited)
{
    for (const SpanRef &span : spans) {
        // Formats merge on the way down, so a child keeps what it does not set itself: a bold word
        // in a heading has the heading's size. The anchor goes down too, unless the child brings
        // its own key.
        QTextCharFormat format = inherited;
        format.merge(span->format());
        if (!span->key().isEmpty()) {
            format.setAnchor(true);
            format.setAnchorHref(span->key());
        }
        if (span->isText()) {
            if (span->ownText() && !span->ownText()->isEmpty())
                cursor.insertText(*span->ownText(), format);
        } else {
            // A run that is not text gets one object replacement character, so it takes up exactly
            // one position in the document.
            cursor.insertText(QString(QChar(0xFFFC)), format);
        }
        writeSpans(cursor, span->children(), format);
    }
}
} // namespace

std::unique_ptr<QTextDocument> RichMessage::document(const QList<SpanRef> &spans, const QTextCharFormat &base) const
{
    auto document = std::make_unique<QTextDocument>();
    document->setDocumentMargin(0);
    // The document is written once here and then just shown, so an undo history would be wasted.
    document->setUndoRedoEnabled(false);
    QFont font = this->font();
    font.setPointSizeF(pointsFor(ChatType::of().bodySize));
    document->setDefaultFont(font);
    QTextCursor cursor(document.get());
    // One edit block: outside of one, every insertion lays the whole line out again to place the cursor.
    cursor.beginEditBlock();
    QTextBlockFormat block;
    // The line height of chat text is a share of the font size; lines of larger headings grow past it.
    const ChatType &type = ChatType::of();
    block.setLineHeight(type.bodySize * type.bodyLineHeight, QTextBlockFormat::MinimumHeight);
    cursor.setBlockFormat(block);
    cursor.setBlockCharFormat(base);
    writeSpans(cursor, spans, base);
    cursor.endEditBlock();
    return document;
}

} // namespace doz
