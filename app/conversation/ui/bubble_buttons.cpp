#include "conversation/ui/bubble_buttons.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "conversation/ui/bot_consent.h"
#include "conversation/ui/bubble.h"
#include "desktop/ui/open_link.h"
#include "l10n/l10n.h"
#include "state/accounts_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/flow_layout.h"
#include "conversation/ui/rich_message.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {
namespace {

constexpr int kButtonPadX = 18;
constexpr int kButtonPadY = 12;
constexpr qreal kRadius = 14;
constexpr int kGap = 6;
constexpr int kMinBlockWidth = 220;

QFont buttonFont(const QFont &base, bool picked)
{
    QFont font = base;
    font.setPixelSize(14);
    font.setWeight(picked ? QFont::Bold : QFont::Normal);
    return font;
}

} // namespace

bool isChoiceButton(const ChatButton &button)
{
    return button.callbackData && button.callbackData->startsWith(kChoicePrefix);
}

QList<QList<ChatButton>> shownButtonRows(const ChatMessage &last, const ChoiceDisplay &display)
{
    if (display.stale)
        return {};
    QList<QList<ChatButton>> rows;
    for (const QList<ChatButton> &row : last.buttons) {
        QList<ChatButton> kept;
        for (const ChatButton &button : row) {
            const bool repeated = display.choice && button.callbackData
                                  && std::any_of(display.choice->options.cbegin(), display.choice->options.cend(),
                                                 [&](const ChoiceOption &o) { return o.data == *button.callbackData; });
            if (!repeated)
                kept.append(button);
        }
        if (!kept.isEmpty())
            rows.append(kept);
    }
    return rows;
}

bool buttonLinkOpens(const QString &address)
{
    const QUrl url(address.trimmed());
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
           && !url.host().isEmpty();
}

// ---- One button ----

InlineButton::InlineButton(const QString &text, bool picked, QWidget *parent) : QAbstractButton(parent), _picked(picked)
{
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(text);
}

QSize InlineButton::sizeHint() const
{
    ensurePolished();
    // A pixel to spare: a text measured exactly as wide as its room is elided.
    const QFontMetricsF metrics(buttonFont(font(), _picked));
    return {int(std::ceil(metrics.horizontalAdvance(text()))) + 1 + 2 * kButtonPadX,
            int(std::ceil(metrics.height())) + 2 * kButtonPadY};
}

QSize InlineButton::minimumSizeHint() const
{
    ensurePolished();
    const QFontMetrics metrics(buttonFont(font(), _picked));
    return {2 * kButtonPadX + metrics.averageCharWidth() * 3, metrics.height() + 2 * kButtonPadY};
}

void InlineButton::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor::fromRgba(palette.tealText), 1));
    QColor fill = QColor::fromRgba(_picked ? palette.teal : palette.panel);
    if (isDown())
        fill = fill.darker(110);
    p.setBrush(fill);
    p.drawRoundedRect(frame, kRadius, kRadius);
    p.setFont(buttonFont(font(), _picked));
    p.setPen(QColor::fromRgba(_picked ? palette.onTeal : palette.text));
    const QRect inside = rect().adjusted(kButtonPadX, 0, -kButtonPadX, 0);
    const QString shown = QFontMetrics(p.font()).elidedText(text(), Qt::ElideRight, inside.width());
    p.drawText(inside, Qt::AlignCenter, shown);
}

// ---- The bubble's part ----

bool Bubble::_isChoice(const ChatMessage &message)
{
    for (const QList<ChatButton> &row : message.buttons)
        if (std::any_of(row.cbegin(), row.cend(), isChoiceButton))
            return true;
    return false;
}

ChoiceDisplay Bubble::_choiceDisplay() const
{
    ChoiceDisplay display;
    if (_messages.isEmpty())
        return display;
    const ChatMessage &last = _messages.last();
    display.stale = _inputs.answeredAfter && _isChoice(last);
    // The answer panel and its rules are not part of the client yet: no choice is drawn, so the
    // buttons stay the only way to answer.
    return display;
}

QWidget *Bubble::_inlineButton(const ChatButton &button)
{
    const bool picked = button.callbackData && _inputs.chosenData && *button.callbackData == *_inputs.chosenData;
    auto *view = new InlineButton(button.text, picked);
    QPointer<Bubble> self(this);
    connect(view, &QAbstractButton::clicked, view, [self, button] {
        if (self)
            detach(_activate(self, button), "bot button");
    });
    return view;
}

QCoro::Task<> Bubble::_activate(QPointer<Bubble> self, ChatButton button)
{
    if (!self || self->_messages.isEmpty() || !self->_inputs.state)
        co_return;
    const ChatMessage last = self->_messages.last();
    if (!button.url && self->_inputs.onChoose && isChoiceButton(button)) {
        self->_inputs.onChoose(last, button);
        co_return;
    }
    auto pressing = pressChatButton(QPointer<QWidget>(self.data()), QPointer<AppState>(self->_inputs.state), last,
                                    button);
    co_await pressing;
}

QCoro::Task<> pressChatButton(QPointer<QWidget> context, QPointer<AppState> state, ChatMessage last, ChatButton button)
{
    if (!context || !state)
        co_return;
    if (button.url) {
        const QString address = button.url->trimmed();
        if (!buttonLinkOpens(address))
            co_return;
        if (shownAddress(address) != address) {
            auto asking = openLinkAsked(context, address);
            co_await asking;
        } else {
            openLink(address);
        }
        co_return;
    }
    auto asking = consentFirst(context.data(), state.data(), last.botId);
    const bool agreed = co_await asking;
    if (!agreed || !state || !button.callbackData)
        co_return;
    QString problem;
    try {
        auto pressing = state->origins().apiFor(last.botId).pressButton(last.botId, last.id, *button.callbackData);
        co_await pressing;
        co_return;
    } catch (const ApiException &e) {
        const bool consent = e.code == QLatin1String("consent_required");
        if (consent && state)
            state->accounts().forgetConsent(last.botId);
        if (!consent)
            problem = e.message;
        else if (isGroupChat(last.botId))
            problem = doz::tr("Chưa gửi: cần đồng ý thì mới nhắn được vào nhóm này.");
        else
            problem = doz::tr("Chưa gửi: cần đồng ý thì mới nhắn được cho bot này.");
    }
    if (context)
        TopNotice::show(context, problem, {.warning = true});
}

void Bubble::_tapCard(int index)
{
    if (_messages.isEmpty())
        return;
    const ChatMessage &last = _messages.last();
    if (!last.choice || last.choice->state == QLatin1String("picked") || index < 0
        || index >= last.choice->options.size())
        return;
    const ChoiceOption &option = last.choice->options[index];
    std::optional<ChatButton> found;
    for (const QList<ChatButton> &row : last.buttons) {
        for (const ChatButton &button : row) {
            if (button.callbackData == option.data) {
                found = button;
                break;
            }
        }
        if (found)
            break;
    }
    const ChatButton button = found ? *found : ChatButton{option.label, option.data, std::nullopt};
    detach(_activate(QPointer<Bubble>(this), button), "answer card");
}

QWidget *Bubble::_choicesKeepKeyboard(QWidget *view) const
{
    // The buttons take no focus, so a tap on them leaves the composer's field focused; the views
    // under them must not take it either.
    view->setFocusPolicy(Qt::NoFocus);
    for (QWidget *child : view->findChildren<QWidget *>())
        child->setFocusPolicy(Qt::NoFocus);
    return view;
}

namespace {

// The rows' block: as wide as its widest row wants (its buttons side by side), at least 220 px and
// at most the bubble's width, measured whenever the layout asks, with the fonts in force then.
class ButtonBlock : public QWidget {
public:
    int maxWidth = kMinBlockWidth;

    QSize sizeHint() const override
    {
        int widest = 0;
        for (QWidget *line : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (auto *button = qobject_cast<InlineButton *>(line)) {
                widest = std::max(widest, button->sizeHint().width());
                continue;
            }
            int natural = 0;
            for (InlineButton *button : line->findChildren<InlineButton *>(QString(), Qt::FindDirectChildrenOnly))
                natural += button->sizeHint().width() + (natural > 0 ? kGap : 0);
            widest = std::max(widest, natural);
        }
        const int width = std::clamp(widest, kMinBlockWidth, std::max(kMinBlockWidth, maxWidth));
        const int height = hasHeightForWidth() ? heightForWidth(width) : layout()->sizeHint().height();
        return {width, height};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

} // namespace

QWidget *Bubble::_buttonRows(const QList<QList<ChatButton>> &rows)
{
    auto *block = new ButtonBlock;
    block->maxWidth = widths().maxBubble;
    block->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    block->setObjectName(QStringLiteral("bubble-buttons"));
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (int r = 0; r < rows.size(); ++r) {
        const QList<ChatButton> &row = rows[r];
        QWidget *line = nullptr;
        if (row.size() == 1) {
            line = _inlineButton(row.first());
            line->setObjectName(QStringLiteral("inline-button-%1-0").arg(r));
        } else {
            line = new QWidget;
            line->setObjectName(QStringLiteral("inline-row-%1").arg(r));
            auto *flow = new FlowLayout(line, kGap, kGap);
            flow->setContentsMargins(0, 0, 0, 0);
            for (int c = 0; c < row.size(); ++c) {
                QWidget *button = _inlineButton(row[c]);
                button->setObjectName(QStringLiteral("inline-button-%1-%2").arg(r).arg(c));
                flow->addWidget(button);
            }
        }
        column->addWidget(line);
        column->addSpacing(kGap);
    }
    return _choicesKeepKeyboard(block);
}

void Bubble::_buttonsBelow()
{
    QList<QList<ChatButton>> rows;
    if (lastSegment() && !_messages.isEmpty())
        rows = shownButtonRows(_messages.last(), _choiceDisplay());
    if (rows.isEmpty()) {
        delete _below.widget.data();
        _below = {};
        return;
    }
    QString fingerprint = _inputs.chosenData.value_or(QString()) + QLatin1Char('\x1d')
                          + QString::number(widths().maxBubble);
    for (const QList<ChatButton> &row : rows) {
        fingerprint += QLatin1Char('\x1e');
        for (const ChatButton &b : row)
            fingerprint += b.text + QLatin1Char('\x1f') + b.callbackData.value_or(QStringLiteral("\x01"))
                           + QLatin1Char('\x1f') + b.url.value_or(QStringLiteral("\x01")) + QLatin1Char('\x1f');
    }
    if (_below.widget && _below.fingerprint == fingerprint)
        return;
    delete _below.widget.data();
    QWidget *block = _buttonRows(rows);
    block->setParent(this);
    _below = {fingerprint, block};
}

} // namespace doz
