/*
 * Shows a bot's account quota as a card that loads its own data and slides open once there is
 * something to show. The constructor starts _load, which fetches a report and calls _redraw;
 * _redraw has _card build a fresh widget tree, swaps it for the old one and passes the measured
 * height to _heightTo for the animation. The refresh button, a repeating timer and a palette
 * change lead back to the same rebuild, so widgets are not edited in place. _report and _loading
 * are the state that a rebuild draws from. The free functions turn seconds, percentages and server
 * keys into texts, icons and colours.
 */
#include "bots/ui/bot_usage_card.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "state/bot_usage_request.h"
#include "bots/ui/bot_look.h"
#include "l10n/l10n.h"
#include "widgets/colors.h"
#include "widgets/display_settings.h"
#include "widgets/controls/motion.h"

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

QColor usageAlpha(const QColor &colour, double alpha)
{
    QColor c = colour;
    c.setAlphaF(alpha);
    return c;
}

QLabel *usageLabel(const QString &key, const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(key);
    label->setTextFormat(Qt::PlainText); // server texts are plain text
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

// A label on one line that cuts its text with an ellipsis at its width.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString &key, const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
        : QLabel(parent), _full(text)
    {
        setObjectName(key);
        setTextFormat(Qt::PlainText);
        setFont(font);
        QPalette palette = this->palette();
        palette.setColor(QPalette::WindowText, colour);
        setPalette(palette);
        setMinimumWidth(10);
        // With the width hint ignored, the layout decides the width and the text follows.
        // Otherwise setting a shorter text on resize would change the hint and with it the layout.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setAccessibleName(text);
        setText(text);
    }
    const QString &fullText() const { return _full; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        // Cut from _full each time and not from the shown text, so a label that grows wider gets
        // its lost words back.
        setText(fontMetrics().elidedText(_full, Qt::ElideRight, width()));
    }

private:
    QString _full;
};

// A small pill: an optional icon and a text in one colour on a tint of it.
class UsagePill : public QWidget {
public:
    UsagePill(const QString &key, const QString &icon, const QString &text, const QColor &ink, const QColor &fill,
              QWidget *parent)
        : QWidget(parent), _fill(fill)
    {
        setObjectName(key);
        setAccessibleName(text);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(8, 3, 9, 3);
        row->setSpacing(4);
        // The icon goes in before the text, so it sits at the left; a pill without an icon leaves
        // no gap for one.
        if (!icon.isEmpty())
            row->addWidget(new BotIconView(icon, ink, 13, this));
        _text = usageLabel(key + QStringLiteral("-text"), text, botFont(font(), 12, QFont::DemiBold), ink, this);
        row->addWidget(_text);
    }
    QLabel *textLabel() const { return _text; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(_fill);
        // A radius of half the height gives round ends at any font size: a 24 px high pill has 12
        // px corners.
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    }

private:
    QColor _fill;
    QLabel *_text;
};

// The provider's icon on a tint of its colour.
class ProviderBadge : public QWidget {
public:
    ProviderBadge(const UsageLook &look, QWidget *parent) : QWidget(parent), _look(look)
    {
        setObjectName(QStringLiteral("usage-provider-badge"));
        setFixedSize(34, 34);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(usageAlpha(_look.colour, 0.35), 1));
        p.setBrush(usageAlpha(_look.colour, 0.14));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        // The 18 px icon is centred in the fixed 34 px badge, with 8 px on either side.
        paintBotIcon(p, _look.icon, QRectF(8, 8, 18, 18), _look.colour);
    }

private:
    UsageLook _look;
};

// The box that says the provider's numbers could not be read.
class ReadErrorBox : public QWidget {
public:
    explicit ReadErrorBox(const QColor &rose, QWidget *parent) : QWidget(parent), _rose(rose)
    {
        setObjectName(QStringLiteral("usage-read-error"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(usageAlpha(_rose, 0.30), 1));
        p.setBrush(usageAlpha(_rose, 0.08));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }

private:
    QColor _rose;
};

class RefreshButton : public QAbstractButton {
public:
    RefreshButton(const QColor &ink, QWidget *parent) : QAbstractButton(parent), _ink(ink)
    {
        setObjectName(QStringLiteral("usage-refresh"));
        setToolTip(doz::tr("Làm mới"));
        setAccessibleName(doz::tr("Làm mới"));
        setCursor(Qt::PointingHandCursor);
        // The same size as the spinner that takes its place during a load, so the footer does not
        // shift when they swap.
        setFixedSize(32, 32);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintBotIcon(p, QStringLiteral("refresh"), QRectF(7, 7, 18, 18), _ink);
    }

private:
    QColor _ink;
};

// The small ring shown in place of the refresh button while a load runs.
class UsageSpinner : public QWidget {
public:
    UsageSpinner(const QColor &ink, QWidget *parent) : QWidget(parent), _ink(ink)
    {
        setObjectName(QStringLiteral("usage-loading"));
        setFixedSize(32, 32);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(_ink, 2, Qt::SolidLine, Qt::RoundCap));
        // Angles count in sixteenths of a degree. The arc starts at twelve o'clock and the
        // negative span runs clockwise through 270 degrees to nine o'clock, leaving the upper left
        // quarter open.
        p.drawArc(QRectF(9, 9, 14, 14), 90 * 16, -270 * 16);
    }

private:
    QColor _ink;
};

} // namespace

// ---- Rules -----------------------------------------------------------------------------------

QString updatedAgo(qint64 seconds)
{
    if (seconds < 60)
        return doz::tr("vừa xong");
    if (seconds < 3600)
        return doz::trf("{m} phút trước", {{"m", QString::number(seconds / 60)}});
    if (seconds >= 86400)
        return doz::trf("{d} ngày trước", {{"d", QString::number(seconds / 86400)}});
    return doz::trf("{h} giờ trước", {{"h", QString::number(seconds / 3600)}});
}

// Gives the two largest units, rounded down. 90000 s is 25 hours, so 1 day and 25 % 24 = 1 hour;
// 5400 s is 90 minutes, so 1 hour and 90 % 60 = 30 minutes. Below an hour there are minutes alone,
// and below a minute a fixed phrase instead of a zero.
QString resetsIn(qint64 seconds)
{
    if (seconds >= 86400)
        return doz::trf("{d} ngày {h} giờ",
                        {{"d", QString::number(seconds / 86400)}, {"h", QString::number(seconds / 3600 % 24)}});
    if (seconds < 3600) {
        if (seconds < 60)
            return doz::tr("dưới 1 phút");
        return doz::trf("{m} phút", {{"m", QString::number(seconds / 60)}});
    }
    return doz::trf("{h} giờ {m} phút",
                    {{"h", QString::number(seconds / 3600)}, {"m", QString::number(seconds / 60 % 60)}});
}

// Tests the unrounded percentage, and both limits belong to the higher step: 80 is amber and 100
// is rose. A value of 99.7 is still amber, in line with the 99 that _shownPercent gives for it.
QRgb usageColor(double usedPercent, const DozPalette &palette)
{
    if (usedPercent >= 100)
        return palette.rose;
    if (usedPercent >= 80)
        return palette.amber;
    return palette.teal;
}

// Keeps 100 for a quota that is really used up: 62.5 shows as 63, but 99.6, which would round to
// 100, shows as 99. Anything above 100 shows as 100.
int _shownPercent(double usedPercent)
{
    if (usedPercent >= 100)
        return 100;
    const double r = std::round(usedPercent); // halves away from zero
    return r < 100 ? int(r) : 99;
}

// Server texts may join several phrases with a spaced dot. Each phrase is translated by itself and
// the pieces are joined again with the same dot, so the translations need entries for the phrases
// and not for each combination.
QString _said(const QString &text)
{
    const QString dot = QStringLiteral(" · ");
    QStringList pieces = text.split(dot);
    for (QString &piece : pieces)
        piece = doz::tr(piece);
    return pieces.join(dot);
}

// Any status other than the three tested, an empty one included, gets the normal look, so a new
// server status that needs attention must be added here.
UsageLook _status(const QString &status, const DozPalette &palette)
{
    if (status == QLatin1String("warning"))
        return {doz::tr("Gần hết"), QStringLiteral("warning"), QColor::fromRgba(palette.amber)};
    if (status == QLatin1String("exhausted"))
        return {doz::tr("Đã hết"), QStringLiteral("block"), QColor::fromRgba(palette.rose)};
    if (status == QLatin1String("error"))
        return {doz::tr("Lỗi đọc"), QStringLiteral("error"), QColor::fromRgba(palette.rose)};
    return {doz::tr("Bình thường"), QStringLiteral("check-circle"), QColor::fromRgba(palette.teal)};
}

// Names and icons for the known provider keys, matched exactly and with case. An unknown key still
// gives a complete look, with a general label and the muted colour, so the card can be drawn for
// providers added later on the server.
UsageLook _provider(const QString &provider, const DozPalette &palette)
{
    if (provider == QLatin1String("claude"))
        return {QStringLiteral("Claude"), QStringLiteral("sparkles"), QColor(0xD9, 0x77, 0x57)};
    if (provider == QLatin1String("codex"))
        return {QStringLiteral("Codex"), QStringLiteral("terminal"), QColor(0x10, 0xA3, 0x7F)};
    if (provider == QLatin1String("grok"))
        return {QStringLiteral("Grok"), QStringLiteral("bolt"),
                tone(QColor(0xE5, 0xE7, 0xEB), QColor(0x37, 0x41, 0x51))};
    if (provider == QLatin1String("antigravity"))
        return {QStringLiteral("Antigravity"), QStringLiteral("rocket"), QColor(0x60, 0xA5, 0xFA)};
    if (provider == QLatin1String("gemini"))
        return {QStringLiteral("Gemini"), QStringLiteral("diamond"), QColor(0xA7, 0x8B, 0xFA)};
    if (provider == QLatin1String("doz"))
        return {QStringLiteral("DOZ"), QStringLiteral("hub"), QColor::fromRgba(palette.teal)};
    return {doz::tr("Nhà cung cấp khác"), QStringLiteral("memory"), QColor::fromRgba(palette.muted)};
}

// The fraction is held to 0 to 1, so a usage of 130 percent fills the bar and does not run past
// its end.
UsageBar::UsageBar(double fraction, QColor colour, QWidget *parent)
    : QWidget(parent), _fraction(std::clamp(fraction, 0.0, 1.0)), _colour(colour)
{
    setFixedHeight(6);
}

void UsageBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double r = height() / 2.0;
    p.setBrush(QColor::fromRgba(DozPalette::of(this).line));
    p.drawRoundedRect(QRectF(rect()), r, r);
    // The track is painted across the full width first and the fill over it. At zero no fill is
    // painted.
    if (_fraction > 0) {
        p.setBrush(_colour);
        p.drawRoundedRect(QRectF(0, 0, width() * _fraction, height()), r, r);
    }
}

// ---- Card ------------------------------------------------------------------------------------

BotUsageCard::BotUsageCard(AppState &state, qint64 chatId, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId)
{
    setObjectName(QStringLiteral("bot-usage-card"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(0);
    _height = new Motion(kHeightMs, this);
    connect(_height, &Motion::changed, this, [this](double) {
        const double t = _height->value();
        // Blends between the two heights: from 120 to 200, a progress of 0.5 gives 160.
        setFixedHeight(int(std::lround(_fromHeight + (_toHeight - _fromHeight) * t)));
    });
    // Ages and countdowns are worked out while the card is built, so they move on just when it is
    // rebuilt. A hidden or empty card skips the work.
    _redrawTimer.startRepeating(kRedrawMs, [this] {
        if (isVisible() && _report && _report->usage)
            _redraw();
    });
    // Must come last: the coroutine runs at once up to its first wait, and on that stretch it
    // redraws, which needs the column and the motion to exist.
    detach(_load(), "bot usage load");
}

BotUsageCard::~BotUsageCard() = default;

// One load at a time. _loading is set before the load first waits, so a second request made
// meanwhile is dropped.
void BotUsageCard::refresh()
{
    if (!_loading)
        detach(_load(), "bot usage refresh");
}

// Reports the current height, animated or at rest, and not the content's, so a layout that asks
// follows the slide step by step.
QSize BotUsageCard::sizeHint() const
{
    return {QWidget::sizeHint().width(), height()};
}

// Redraws twice: first to swap the refresh button for the spinner on a card already shown, then
// with the outcome. During the very first load there is no report, so nothing is visible yet.
QCoro::Task<> BotUsageCard::_load()
{
    QPointer<BotUsageCard> self(this);
    _loading = true;
    _redraw();
    std::optional<UsageReport> result;
    try {
        auto task = botUsage(_state, _chatId);
        result = co_await std::move(task);
    } catch (...) {
        // Every failure keeps the report held before.
    }
    // The card may have been closed while the request ran; from here on fields are used, so this
    // test has to come first.
    if (!self)
        co_return;
    // After a failure result is empty and the old numbers stay. A report that arrives without
    // usage does replace the old one, and the card then closes.
    if (result)
        _report = std::move(result);
    // Reached after success and failure alike; if it stayed set, refresh would refuse each later
    // request.
    _loading = false;
    _redraw();
}

// Replaces the whole content with one built from the present state, or with nothing when there is
// no usage to show, in which case the wanted height is 0 and the card slides shut.
void BotUsageCard::_redraw()
{
    QWidget *next = nullptr;
    if (_report && _report->usage)
        next = _card(*_report, *_report->usage);
    if (_content) {
        // Out of the tree at once, deleted later: the refresh button that asked may sit in it.
        _column->removeWidget(_content);
        _content->hide();
        _content->setParent(nullptr);
        _content->deleteLater();
    }
    _content = next;
    int wanted = 0;
    if (_content) {
        _column->addWidget(_content);
        _content->show();
        // Before the first layout the card has no usable width, so 360 px stands in for it.
        // Wrapped notes make the height depend on the width, hence the question for a height at a
        // given width.
        const int width = this->width() > 0 ? this->width() : 360;
        wanted = _content->hasHeightForWidth() ? _content->heightForWidth(width) : _content->sizeHint().height();
    }
    _heightTo(wanted);
}

void BotUsageCard::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The card's parts take their colours when they are made: a theme switch makes them again.
    if (event->type() == QEvent::PaletteChange && _content)
        _redraw();
}

// Slides from the present height to the wanted one. While a slide runs, its end is compared and
// not the passing height: with a slide to 180 now at 90, another redraw wanting 180 changes
// nothing, while one wanting 200 starts a new slide from 90 without a jump.
void BotUsageCard::_heightTo(int wanted)
{
    const int target = _height->isRunning() ? _toHeight : height();
    if (wanted == target)
        return;
    // Both ends are set before the motion is touched, because its change handler computes the
    // height from them.
    _fromHeight = height();
    _toHeight = wanted;
    if (reducedMotion()) {
        // Stopping a running motion first keeps it from overwriting the height set here.
        _height->stop();
        setFixedHeight(wanted);
        return;
    }
    _height->setValue(0);
    _height->animateTo(1.0, kHeightMs, easeOutCubic);
}

// Builds the card without a parent; the caller takes it over by adding it to its layout. The age
// and each window's countdown use the same now, so the times on one card agree.
QWidget *BotUsageCard::_card(const UsageReport &report, const BotUsage &usage)
{
    const DozPalette &palette = DozPalette::of(this);
    const QColor muted = QColor::fromRgba(palette.muted);
    const QColor amber = QColor::fromRgba(palette.amber);
    const Timestamp now = report.now();
    const qint64 age = (now.toMSecsSinceEpoch() - usage.updatedAt.toMSecsSinceEpoch()) / 1000;
    const bool stale = age > kStaleAfterSeconds;

    auto *card = new QWidget;
    card->setObjectName(QStringLiteral("bot-usage"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(8);
    column->addWidget(usageLabel(QStringLiteral("usage-header"), doz::tr("Hạn mức tài khoản đang chạy"),
                                 botFont(font(), 13, QFont::DemiBold), muted, card));

    auto *body = new QWidget(card);
    body->setObjectName(QStringLiteral("usage-body"));
    // The fading is put on the body alone, so the header and the footer, which says that the
    // numbers are old, stay at full strength.
    if (stale) {
        auto *dim = new QGraphicsOpacityEffect(body);
        dim->setOpacity(0.55);
        body->setGraphicsEffect(dim);
    }
    auto *bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(10);

    // Head: badge, provider and plan, account, status.
    const UsageLook provider = _provider(usage.provider, palette);
    auto *head = new QHBoxLayout;
    head->setSpacing(10);
    head->addWidget(new ProviderBadge(provider, body), 0, Qt::AlignTop);
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    auto *providerName = usageLabel(QStringLiteral("usage-provider"), provider.label,
                                    botFont(font(), 15, QFont::DemiBold), QColor::fromRgba(palette.text), body);
    nameRow->addWidget(providerName);
    if (!usage.plan.isEmpty()) {
        const QColor violet = QColor::fromRgba(palette.violet);
        nameRow->addWidget(new UsagePill(QStringLiteral("usage-plan"), QString(), usage.plan,
                                         tone(QColor(0xC4, 0xB5, 0xFD), violet), usageAlpha(violet, 0.16), body));
    }
    nameRow->addStretch(1);
    names->addLayout(nameRow);
    if (!usage.account.isEmpty())
        names->addWidget(
            new ElidedLabel(QStringLiteral("usage-account"), usage.account, botFont(font(), 12.5), muted, body));
    head->addLayout(names, 1);
    const UsageLook status = _status(usage.status, palette);
    // The pill's fill is the status colour itself at 12 percent, so a new status needs just one
    // colour.
    head->addWidget(new UsagePill(QStringLiteral("usage-status"), status.icon, status.label, status.colour,
                                  usageAlpha(status.colour, 0.12), body),
                    0, Qt::AlignTop);
    bodyColumn->addLayout(head);

    // With an error the note is shown inside the error box, so the plain note is left out and the
    // text does not appear twice. The windows below are added in either case.
    if (usage.status == QLatin1String("error"))
        bodyColumn->addWidget(_readError(usage, body));
    else if (!usage.note.isEmpty()) {
        auto *note = usageLabel(QStringLiteral("usage-note"), _said(usage.note), botFont(font(), 13), muted, body);
        note->setWordWrap(true);
        bodyColumn->addWidget(note);
    }
    for (int i = 0; i < usage.windows.size(); ++i)
        bodyColumn->addWidget(_window(usage.windows[i], i, now, body));
    column->addWidget(body);

    auto *rule = new QWidget(card);
    rule->setObjectName(QStringLiteral("usage-rule"));
    rule->setFixedHeight(1);
    // A plain widget does not paint its background by itself; this makes it fill its 1 px with the
    // palette colour set below.
    rule->setAutoFillBackground(true);
    QPalette rulePalette = rule->palette();
    rulePalette.setColor(QPalette::Window, QColor::fromRgba(palette.line));
    rule->setPalette(rulePalette);
    column->addWidget(rule);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(6);
    footer->addWidget(new BotIconView(stale ? QStringLiteral("history-off") : QStringLiteral("update"),
                                      stale ? amber : muted, 15, card));
    const QString ago = updatedAgo(age);
    if (stale)
        footer->addWidget(usageLabel(QStringLiteral("usage-stale"), doz::trf("Số liệu cũ · cập nhật {t}", {{"t", ago}}),
                                     botFont(font(), 12.5, QFont::DemiBold), amber, card));
    else
        footer->addWidget(usageLabel(QStringLiteral("usage-updated"), doz::trf("Cập nhật {t}", {{"t", ago}}),
                                     botFont(font(), 12.5), muted, card));
    footer->addStretch(1);
    // While a load runs there is no button to press, and the redraw at the end of _load brings it
    // back.
    if (_loading) {
        footer->addWidget(new UsageSpinner(muted, card));
    } else {
        auto *refresh = new RefreshButton(muted, card);
        connect(refresh, &QAbstractButton::clicked, this, &BotUsageCard::refresh);
        footer->addWidget(refresh);
    }
    column->addLayout(footer);
    return card;
}

// The fixed title says that the quota could not be read; the server's note, if there is one, goes
// below it in a quieter colour. Both wrap, as their length depends on the language and the server.
QWidget *BotUsageCard::_readError(const BotUsage &usage, QWidget *parent)
{
    const DozPalette &palette = DozPalette::of(this);
    const QColor rose = QColor::fromRgba(palette.rose);
    auto *box = new ReadErrorBox(rose, parent);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);
    row->addWidget(new BotIconView(QStringLiteral("error"), rose, 18, box), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *title = usageLabel(QStringLiteral("usage-read-error-text"),
                             doz::tr("Bot không đọc được hạn mức của tài khoản lúc này."),
                             botFont(font(), 13, QFont::DemiBold), QColor::fromRgba(palette.text), box);
    title->setWordWrap(true);
    texts->addWidget(title);
    if (!usage.note.isEmpty()) {
        auto *note = usageLabel(QStringLiteral("usage-read-error-note"), _said(usage.note), botFont(font(), 12.5),
                                QColor::fromRgba(palette.muted), box);
        note->setWordWrap(true);
        texts->addWidget(note);
    }
    row->addLayout(texts, 1);
    return box;
}

// One quota window: label and percentage on a line, the bar below, then an optional line on the
// reset time or the note. The index ends each object name, which keeps the windows apart.
QWidget *BotUsageCard::_window(const UsageWindow &window, int index, const Timestamp &now, QWidget *parent)
{
    const DozPalette &palette = DozPalette::of(this);
    const QString i = QString::number(index);
    auto *box = new QWidget(parent);
    box->setObjectName(QStringLiteral("usage-window-") + i);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    auto *row = new QHBoxLayout;
    // The stretch gives the label the width that the percentage leaves, and a long label is cut so
    // that the figure stays whole.
    row->addWidget(new ElidedLabel(QStringLiteral("usage-label-") + i, _said(window.label),
                                   botFont(font(), 13.5, QFont::DemiBold), QColor::fromRgba(palette.text), box),
                   1);
    const QColor colour = QColor::fromRgba(usageColor(window.usedPercent, palette));
    QFont figures = botFont(font(), 13.5, QFont::Bold);
    row->addWidget(usageLabel(QStringLiteral("usage-percent-") + i,
                              QString::number(_shownPercent(window.usedPercent)) + QStringLiteral("%"), figures, colour,
                              box));
    column->addLayout(row);
    // The bar takes a fraction, so 45 percent becomes 0.45. It keeps the unrounded value, while
    // the figure above it is rounded.
    auto *bar = new UsageBar(window.usedPercent / 100, colour, box);
    bar->setObjectName(QStringLiteral("usage-bar-") + i);
    column->addWidget(bar);
    const QColor muted = QColor::fromRgba(palette.muted);
    QString line;
    QString key;
    if (window.resetsAt) {
        const qint64 ms = window.resetsAt->toMSecsSinceEpoch() - now.toMSecsSinceEpoch();
        // A reset 500 ms away divides to 0 s and reads as under a minute; at 0 ms or later than
        // the reset, the text says that the time has come until newer numbers arrive.
        line = ms > 0 ? doz::trf("Đặt lại sau {t}", {{"t", resetsIn(ms / 1000)}}) : doz::tr("Đã tới giờ đặt lại");
        // A note follows the reset time on the same line, joined by the dot that _said also splits
        // on.
        if (!window.note.isEmpty())
            line += QStringLiteral(" · ") + _said(window.note);
        key = QStringLiteral("usage-reset-") + i;
    } else if (!window.note.isEmpty()) {
        line = _said(window.note);
        key = QStringLiteral("usage-note-") + i;
    }
    // The key also tells whether there is a line at all: a window with neither reset time nor note
    // leaves it empty and gets no label, so no blank gap appears under its bar.
    if (!key.isEmpty()) {
        auto *under = usageLabel(key, line, botFont(font(), 12.5), muted, box);
        under->setWordWrap(true);
        column->addWidget(under);
    }
    return box;
}

} // namespace doz
