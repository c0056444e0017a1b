/*
 * Shows the user's privacy settings and saves them one at a time. _load() fetches the record into
 * _privacy, and rebuild() draws a spinner, a retry or the rows from that and _failed. A tap on a
 * row runs _choose(), which asks through a dialog, sends the one changed key and replaces _privacy
 * with the server's answer. privacyRows() is the table behind it all: its keys are the JSON
 * fields, and its values are what the dialog offers and the request carries. _saving holds the key
 * being saved and keeps a second save from starting.
 */
#include "people/ui/privacy_screen.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "widgets/page_kit.h"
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
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include <coroutine>
#include <memory>
#include <QScopeGuard>

namespace doz {

namespace {

// The single-choice dialog of one row: a tap on an entry closes it with that entry's value.
class PrivacyChoiceDialog : public SafetyDialog {
public:
    PrivacyChoiceDialog(QWidget *window, const PrivacyRow &row, const QJsonValue &current)
        : SafetyDialog(window, QStringLiteral("privacy-dialog-") + row.key, 380)
    {
        auto *column = new QVBoxLayout(content());
        column->setContentsMargins(24, 20, 24, 16);
        column->setSpacing(6);
        column->addWidget(pageLabel(row.title, {.type = TypeScale::dialogTitle, .wrap = true}, content()));
        auto *group = new QButtonGroup(this);
        for (const PrivacyChoice &choice : row.choices) {
            auto *entry = new RadioRow(choice.label, content());
            entry->setObjectName(QStringLiteral("privacy-opt-%1-%2").arg(row.key, privacyValueText(choice.value)));
            entry->setMinimumHeight(36);
            group->addButton(entry);
            // Setting the mark from code doesn't emit clicked, so it can't close the dialog.
            // Tapping the entry already marked does emit it and returns the same value, which
            // _choose() then ignores.
            entry->setChecked(choice.value == current);
            connect(entry, &QAbstractButton::clicked, this, [this, value = choice.value] {
                // The value is stored before finish(), because whoever receives the answer reads
                // it through chosen().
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
    // row, current and context are references into the caller's data and are used in this
    // statement only, before the coroutine suspends.
    auto *dialog = new PrivacyChoiceDialog(context->window(), row, current);
    // Shared storage for the result: the value is copied out of the dialog while the answer is
    // delivered, so nothing needs the dialog after the await. It stays empty when the answer is
    // false.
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
    // Pairs the wire value, which must match the server's text exactly, with a translated label
    // that can change freely.
    const auto text = [](const char *value, const char *label) {
        return PrivacyChoice{QString::fromUtf8(value), doz::tr(label)};
    };
    // Each key is used as the JSON field to read and to send, and as part of the widgets' object
    // names. Read receipts carry real booleans; the text "true" would not compare equal to the
    // JSON value true and no entry would be marked.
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
    // The rows about calls appear only where calls are available, so the page has 5 settings
    // without them and 7 with them.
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
    // toString() gives an empty string for a boolean, which would leave both read receipt options
    // with the same object name. Spelled out, they end in "-true" and "-false".
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return value.toString();
}

QCoro::Task<> openPrivacy(QWidget *context, AppState &state)
{
    // The factory captures this pointer, and the page keeps a reference to the same state, so the
    // state must outlive the open panel.
    AppState *s = &state;
    auto shown = showPanel(context, [s](bool inPanel) { return new PrivacyScreen(*s, inPanel); });
    co_await shown;
}

// ---------------------------------------------------------------------------------- the page

PrivacyScreen::PrivacyScreen(AppState &state, bool inPanel, QWidget *parent)
    : QWidget(parent), _state(state), _inPanel(inPanel)
{
    setObjectName(QStringLiteral("privacy-screen"));
    const PageShell shell = buildPage(this, doz::tr("Quyền riêng tư"), {0, 4, 0, 16}, 0);
    _back = shell.back;
    shell.title->setObjectName(QStringLiteral("privacy-title"));
    _body = shell.body;

    // The block count follows the list.
    connect(&_state, &AppState::userChanged, this, &PrivacyScreen::rebuild);
    // Signals only redraw from what is held; the settings themselves are not fetched again. The
    // user signal matters because the user's features decide whether the call rows are shown.
    connect(&_state.blocks(), &BlocksState::blocksChanged, this, &PrivacyScreen::rebuild);
    rebuild();
    detach(_load(), "privacy load");
}

QJsonValue PrivacyScreen::_valueOf(const PrivacyRow &row) const
{
    // Null until the record has arrived. A key the record lacks gives an undefined value, which
    // equals none of the choices.
    return _privacy ? _privacy->toJson().value(row.key) : QJsonValue();
}

QCoro::Task<> PrivacyScreen::_load()
{
    QPointer<PrivacyScreen> self(this);
    // Cleared before the build, so that pressing retry swaps the error text for the spinner.
    _failed = false;
    rebuild();
    try {
        auto fetch = _state.api->privacy();
        const Privacy loaded = co_await fetch;
        // Checked on both paths before a member is written, since the page may have been closed
        // during the request.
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

// row is taken by value: the button whose handler passed it is replaced by the rebuild() below,
// while this coroutine still needs the key.
QCoro::Task<> PrivacyScreen::_choose(PrivacyRow row)
{
    if (!_privacy || !_saving.isEmpty())
        co_return;
    QPointer<PrivacyScreen> self(this);
    const QJsonValue current = _valueOf(row);
    auto asked = askPrivacyChoice(this, row, current);
    const std::optional<QJsonValue> picked = co_await asked;
    // _saving is tested again because a save may have started while the dialog was open. A dialog
    // closed without a pick, or the old value picked again, sends nothing.
    if (!self || !picked || *picked == current || !_saving.isEmpty())
        co_return;
    _saving = row.key;
    rebuild();
    try {
        // Sends just the changed field, for example "last_seen" with "nobody". The answer is a
        // whole record and replaces the old one.
        auto save = _state.preferences().putPrivacy(QJsonObject{{row.key, *picked}});
        const Privacy saved = co_await save;
        if (self)
            _privacy = saved;
    } catch (const ApiException &e) {
        // After a refusal _privacy is still the old record, so the rebuild() below shows the
        // former value again.
        if (self)
            toast(this, e.message, ToastKind::refusal);
    }
    if (!self)
        co_return;
    // Reached after success and refusal alike; if the key stayed set, no further choice would be
    // accepted.
    _saving.clear();
    rebuild();
}

void PrivacyScreen::rebuild()
{
    retireItems(_body);
    // A guard, because there are two ways out: the early return without a record, and the end of
    // the function.
    const auto showRows = qScopeGuard([this] { showItems(_body); });
    QWidget *page = _body->parentWidget();
    // Decided by the record, not by _failed: once a record is held, the rows are shown.
    if (!_privacy) {
        if (_failed) {
            auto *line = pageLabel(doz::tr("Chưa tải được, thử lại"),
                                   {.role = &DozPalette::muted, .wrap = true, .align = Qt::AlignCenter}, page);
            line->setObjectName(QStringLiteral("privacy-failed"));
            auto *retry = new DozButton(DozButton::Kind::text, doz::tr("Thử lại"), page);
            retry->setObjectName(QStringLiteral("privacy-retry"));
            connect(retry, &QPushButton::clicked, this, [this] { detach(_load(), "privacy load"); });
            _body->addSpacing(40);
            _body->addWidget(line);
            _body->addWidget(retry, 0, Qt::AlignHCenter);
        } else {
            auto *ring = new BusyRing(20, 2, page);
            ring->setObjectName(QStringLiteral("privacy-loading"));
            _body->addSpacing(40);
            _body->addWidget(ring, 0, Qt::AlignHCenter);
        }
        _body->addStretch(1);
        return;
    }
    // There may be no user yet, which counts as no calls. The row list is made anew at each build,
    // so it follows the current user.
    const bool calls = _state.user() && _state.user()->features.calls;
    for (const PrivacyRow &row : privacyRows(calls)) {
        const QJsonValue value = _valueOf(row);
        // Starts from the first choice, so a value that matches none still gives the row a label.
        // The dialog, which compares in the same way, would then have no entry marked.
        QString label = row.choices.first().label;
        for (const PrivacyChoice &choice : row.choices)
            if (choice.value == value) {
                label = choice.label;
                break;
            }
        // The flag is true just for the row whose key is being saved. The others can still be
        // pressed, but _choose() returns at once until the save is done.
        auto *button = new ValueRow(QStringLiteral("privacy-") + row.key, row.title, label, _saving == row.key, page);
        connect(button, &QAbstractButton::clicked, this, [this, row] { detach(_choose(row), "privacy choice"); });
        _body->addWidget(button);
    }
    // The count comes from the block list in the state and not from the privacy record, which is
    // why the page listens to blocksChanged.
    auto *blocked = new ValueRow(QStringLiteral("privacy-blocked"), doz::tr("Người đã chặn"),
                                 QString::number(_state.blocks().blockList().size()), false, page);
    connect(blocked, &QAbstractButton::clicked, this, [this] { detach(openBlocked(this, _state), "blocked page"); });
    _body->addWidget(blocked);
    auto *footnote = pageLabel(
        doz::tr("Ai tắt \"Lần truy cập cuối\" hay \"Đã xem\" thì cũng không thấy của người khác"),
        {.type = TypeScale::note, .role = &DozPalette::muted, .wrap = true}, page);
    footnote->setObjectName(QStringLiteral("privacy-footnote"));
    footnote->setContentsMargins(20, 12, 20, 0);
    _body->addWidget(footnote);
    _body->addStretch(1);
}

void PrivacyScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The result replaces _back, because the next resize hands it in again.
    _back = placePanelBack(this, _back, _inPanel, QStringLiteral("privacy-back"));
}

} // namespace doz
