#include "people/ui/privacy_screen.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "home/ui/folder_screen_parts.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "people/ui/blocked_screen.h"
#include "people/ui/safety.h"
#include "state/blocks_state.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "widgets/controls/answer.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "widgets/panel.h"
#include "widgets/controls/rebuilt_column.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <coroutine>
#include <memory>
#include <QScopeGuard>

namespace doz {

namespace {

QLabel *privacyLabel(const QString &text, int pixelSize, PaletteRole colour, QWidget *parent, bool bold = false)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont f = label->font();
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    label->setFont(f);
    followPaletteRole(label, colour);
    return label;
}

// A small progress circle: three quarters of a ring in the accent colour.
class PrivacyRing : public QWidget {
public:
    explicit PrivacyRing(QWidget *parent) : QWidget(parent) { setFixedSize(20, 20); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(DozPalette::of(this).teal), 2, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
    }
};

// The single-choice dialog of one row: a tap on an entry closes it with that entry's value.
class PrivacyChoiceDialog : public SafetyDialog {
public:
    PrivacyChoiceDialog(QWidget *window, const PrivacyRow &row, const QJsonValue &current)
        : SafetyDialog(window, QStringLiteral("privacy-dialog-") + row.key, 380)
    {
        auto *column = new QVBoxLayout(content());
        column->setContentsMargins(24, 20, 24, 16);
        column->setSpacing(6);
        column->addWidget(privacyLabel(row.title, 17, &DozPalette::text, content(), true));
        auto *group = new QButtonGroup(this);
        for (const PrivacyChoice &choice : row.choices) {
            auto *entry = new RadioRow(choice.label, content());
            entry->setObjectName(QStringLiteral("privacy-opt-%1-%2").arg(row.key, privacyValueText(choice.value)));
            entry->setMinimumHeight(36);
            group->addButton(entry);
            entry->setChecked(choice.value == current);
            connect(entry, &QAbstractButton::clicked, this, [this, value = choice.value] {
                _chosen = value;
                finish(true);
            });
            column->addWidget(entry);
        }
        place();
        show();
        raise();
        setFocus(Qt::PopupFocusReason);
    }
    const std::optional<QJsonValue> &chosen() const { return _chosen; }

private:
    std::optional<QJsonValue> _chosen;
};

// The value picked in the dialog; none when it closed otherwise.
QCoro::Task<std::optional<QJsonValue>> askPrivacyChoice(QWidget *context, const PrivacyRow &row,
                                                        const QJsonValue &current)
{
    auto *dialog = new PrivacyChoiceDialog(context->window(), row, current);
    auto picked = std::make_shared<std::optional<QJsonValue>>();
    auto closed = awaitAnswer(
        [dialog](std::function<void(bool)> give) { QObject::connect(dialog, &SafetyDialog::finished, give); },
        [dialog, picked](bool result) {
            if (result)
                *picked = dialog->chosen();
        });
    co_await closed;
    co_return std::move(*picked); // the dialog is gone: nothing reads it after
}

} // namespace

QList<PrivacyRow> privacyRows(bool calls)
{
    const auto text = [](const char *value, const char *label) {
        return PrivacyChoice{QString::fromUtf8(value), doz::tr(label)};
    };
    QList<PrivacyRow> rows{
        {QStringLiteral("find"),
         doz::tr("Ai tìm thấy tôi bằng @tên"),
         {text("everyone", "Mọi người"), text("nobody", "Không ai (chỉ người có liên kết hoặc mã QR)")}},
        {QStringLiteral("message"),
         doz::tr("Ai nhắn tin cho tôi"),
         {text("everyone", "Mọi người"), text("contacts", "Liên hệ của tôi")}},
        {QStringLiteral("last_seen"),
         doz::tr("Lần truy cập cuối"),
         {text("everyone", "Mọi người"), text("contacts", "Liên hệ"), text("nobody", "Không ai")}},
        {QStringLiteral("read_receipts"),
         doz::tr("Đã xem (✓✓)"),
         {{true, doz::tr("Bật|trạng thái")}, {false, doz::tr("Tắt|trạng thái")}}},
        {QStringLiteral("avatar"),
         doz::tr("Ảnh đại diện"),
         {text("everyone", "Mọi người"), text("contacts", "Liên hệ")}},
    };
    if (calls) {
        rows.append({QStringLiteral("call"),
                     doz::tr("Ai gọi cho tôi"),
                     {text("everyone", "Mọi người"), text("contacts_chatted", "Liên hệ + người tôi đã nhắn qua lại"),
                      text("nobody", "Không ai")}});
        rows.append({QStringLiteral("p2p"),
                     doz::tr("Gọi thẳng máy-tới-máy (lộ địa chỉ IP)"),
                     {text("everyone", "Mọi người"), text("contacts", "Liên hệ"),
                      text("nobody", "Không ai (luôn qua máy chuyển tiếp)")}});
    }
    return rows;
}

QString privacyValueText(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return value.toString();
}

QCoro::Task<> openPrivacy(QWidget *context, AppState &state)
{
    AppState *s = &state;
    auto shown = showPanel(context, [s](bool inPanel) { return new PrivacyScreen(*s, inPanel); });
    co_await shown;
}

// ---------------------------------------------------------------------------------- a row

PrivacyRowButton::PrivacyRowButton(const QString &key, const QString &title, const QString &detail, bool saving,
                                   QWidget *parent)
    : QAbstractButton(parent), _detail(detail), _saving(saving)
{
    setObjectName(key);
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    if (saving) {
        auto *ring = new PrivacyRing(this);
        ring->setObjectName(key + QStringLiteral("-saving"));
    }
}

QSize PrivacyRowButton::sizeHint() const
{
    return {320, 60};
}

void PrivacyRowButton::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    if (underMouse() || hasFocus())
        p.fillRect(rect(), QColor(palette.selected));
    const int right = _saving ? 52 : 20;
    QFont title = font();
    title.setPixelSize(15);
    p.setFont(title);
    p.setPen(QColor(palette.text));
    const QRect top(20, 10, width() - 20 - right, 20);
    p.drawText(top, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(title).elidedText(text(), Qt::ElideRight, top.width()));
    QFont detail = font();
    detail.setPixelSize(13);
    p.setFont(detail);
    p.setPen(QColor(palette.muted));
    const QRect below(20, 31, width() - 20 - right, 18);
    p.drawText(below, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(detail).elidedText(_detail, Qt::ElideRight, below.width()));
    if (auto *ring = findChild<QWidget *>())
        ring->move(width() - 40, (height() - ring->height()) / 2);
}

// ---------------------------------------------------------------------------------- the page

PrivacyScreen::PrivacyScreen(AppState &state, bool inPanel, QWidget *parent)
    : QWidget(parent), _state(state), _inPanel(inPanel)
{
    setObjectName(QStringLiteral("privacy-screen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new QWidget(this);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 16, 8);
    _back = new QWidget(bar);
    barRow->addWidget(_back);
    auto *title = privacyLabel(doz::tr("Quyền riêng tư"), 18, &DozPalette::text, bar, true);
    title->setObjectName(QStringLiteral("privacy-title"));
    barRow->addWidget(title, 1);
    outer->addWidget(bar);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *page = new QWidget;
    _body = new QVBoxLayout(page);
    _body->setContentsMargins(0, 4, 0, 16);
    _body->setSpacing(0);
    scroll->setWidget(page);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);

    // The block count follows the list.
    connect(&_state, &AppState::changed, this, &PrivacyScreen::rebuild);
    rebuild();
    detach(_load(), "privacy load");
}

QJsonValue PrivacyScreen::_valueOf(const PrivacyRow &row) const
{
    return _privacy ? _privacy->toJson().value(row.key) : QJsonValue();
}

QCoro::Task<> PrivacyScreen::_load()
{
    QPointer<PrivacyScreen> self(this);
    _failed = false;
    rebuild();
    try {
        auto fetch = _state.api->privacy();
        const Privacy loaded = co_await fetch;
        if (!self)
            co_return;
        _privacy = loaded;
    } catch (const ApiException &) {
        if (!self)
            co_return;
        _failed = true;
    }
    rebuild();
}

QCoro::Task<> PrivacyScreen::_choose(PrivacyRow row)
{
    if (!_privacy || !_saving.isEmpty())
        co_return;
    QPointer<PrivacyScreen> self(this);
    const QJsonValue current = _valueOf(row);
    auto asked = askPrivacyChoice(this, row, current);
    const std::optional<QJsonValue> picked = co_await asked;
    if (!self || !picked || *picked == current || !_saving.isEmpty())
        co_return;
    _saving = row.key;
    rebuild();
    try {
        auto save = _state.preferences().putPrivacy(QJsonObject{{row.key, *picked}});
        const Privacy saved = co_await save;
        if (self)
            _privacy = saved;
    } catch (const ApiException &e) {
        if (self)
            toast(this, e.message, std::nullopt, true);
    }
    if (!self)
        co_return;
    _saving.clear();
    rebuild();
}

void PrivacyScreen::rebuild()
{
    retireItems(_body);
    const auto showRows = qScopeGuard([this] { showItems(_body); });
    QWidget *page = _body->parentWidget();
    if (!_privacy) {
        if (_failed) {
            auto *line = privacyLabel(doz::tr("Chưa tải được, thử lại"), 14, &DozPalette::muted, page);
            line->setObjectName(QStringLiteral("privacy-failed"));
            line->setAlignment(Qt::AlignCenter);
            auto *retry = new DozButton(DozButton::Kind::text, doz::tr("Thử lại"), page);
            retry->setObjectName(QStringLiteral("privacy-retry"));
            connect(retry, &QPushButton::clicked, this, [this] { detach(_load(), "privacy load"); });
            _body->addSpacing(40);
            _body->addWidget(line);
            _body->addWidget(retry, 0, Qt::AlignHCenter);
        } else {
            auto *ring = new PrivacyRing(page);
            ring->setObjectName(QStringLiteral("privacy-loading"));
            _body->addSpacing(40);
            _body->addWidget(ring, 0, Qt::AlignHCenter);
        }
        _body->addStretch(1);
        return;
    }
    const bool calls = _state.user() && _state.user()->features.calls;
    for (const PrivacyRow &row : privacyRows(calls)) {
        const QJsonValue value = _valueOf(row);
        QString label = row.choices.first().label;
        for (const PrivacyChoice &choice : row.choices)
            if (choice.value == value) {
                label = choice.label;
                break;
            }
        auto *button = new PrivacyRowButton(QStringLiteral("privacy-") + row.key, row.title, label, _saving == row.key,
                                            page);
        connect(button, &QAbstractButton::clicked, this, [this, row] { detach(_choose(row), "privacy choice"); });
        _body->addWidget(button);
    }
    auto *blocked = new PrivacyRowButton(QStringLiteral("privacy-blocked"), doz::tr("Người đã chặn"),
                                         QString::number(_state.blocks().blockList().size()), false, page);
    connect(blocked, &QAbstractButton::clicked, this, [this] { detach(openBlocked(this, _state), "blocked page"); });
    _body->addWidget(blocked);
    auto *footnote = privacyLabel(
        doz::tr("Ai tắt \"Lần truy cập cuối\" hay \"Đã xem\" thì cũng không thấy của người khác"), 12,
        &DozPalette::muted, page);
    footnote->setObjectName(QStringLiteral("privacy-footnote"));
    footnote->setContentsMargins(20, 12, 20, 0);
    _body->addWidget(footnote);
    _body->addStretch(1);
}

void PrivacyScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _back = placePanelBack(this, _back, _inPanel, QStringLiteral("privacy-back"));
}

} // namespace doz
