/*
 * Lets the user pick chats and hands the choice back to an awaiting caller. The picker keeps three
 * lists: the chats read once when it is built, the rows that match the current query, and the
 * chosen ids in the order of choosing. Typing refilters the rows, while a tap on a row or on a
 * chip's remove button changes the choice; both paths end in the same refresh of counter, notes,
 * chips and list. The painted rows hold no choice of their own but ask the picker whenever they
 * draw, so a repaint is enough to show a change.
 */
#include "home/ui/chat_picker.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "widgets/page_kit.h"
#include "home/ui/folders_screen.h"
#include "l10n/l10n.h"
#include "state/chat_list_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/flow_layout.h"
#include "widgets/controls/text_fields.h"
#include "widgets/panel.h"
#include "widgets/visible_list.h"
#include "widgets/icons.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace doz {

namespace {

// Reported by both the row's layout and the source's extent, and used to centre the avatar and the
// mark; the text offsets in the painting are fixed numbers that fit 64 and have to move with it.
constexpr int kPickerRowHeight = 64;

// The kind comes first, then the username when there is one: a bot with the username "lan" gives
// "Bot · @lan", one without gives just "Bot".
QString subtitleOf(const BotInfo &chat)
{
    QString line = chat.isGroup ? doz::tr("Nhóm") : doz::tr("Bot");
    if (!chat.username.isEmpty())
        line += QStringLiteral(" · @") + chat.username;
    return line;
}

// One chat of the picker, painted: avatar, name, subtitle and the chosen mark.
class PickerRow : public VisibleRow {
public:
    // The row copies the chat but not whether it is chosen, which lives in the picker; the picker
    // therefore has to outlive its rows.
    PickerRow(ChatPicker *picker, BotInfo chat) : _picker(picker), _chat(std::move(chat)) {}

    // Has to stay the same text that the row source builds in its lookup, or a row can't be found
    // again by its key.
    QString key() const override { return QStringLiteral("picker-chat-%1").arg(_chat.id); }
    void rebind(BotInfo chat)
    {
        _chat = std::move(chat);
        invalidate();
    }

    void paint(QPainter &painter, int width) override
    {
        const DozPalette &palette = DozPalette::of(list());
        const bool chosen = _picker->isChosen(_chat.id);
        const bool enabled = _picker->rowEnabled(_chat.id);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        // The opacity holds until the restore at the end, so avatar, texts and mark all fade
        // together when the limit blocks this row.
        if (!enabled)
            painter.setOpacity(0.45);
        paintAvatar(painter, QRectF(16, (kPickerRowHeight - 44) / 2.0, 44, 44),
                    {.id = _chat.id, .name = _chat.name(), .key = _chat.avatar});
        const double textLeft = 16 + 44 + 12;
        // Keeps 56 px free on the right for the mark. At a width of 440 the text starts at 72 and
        // is 312 wide, so it ends at 384, while the mark's circle around 410 begins at 399.
        const double textWidth = width - textLeft - 56;
        QFont nameFont = list()->font();
        nameFont.setPixelSize(15);
        nameFont.setWeight(QFont::DemiBold);
        painter.setFont(nameFont);
        painter.setPen(QColor::fromRgba(palette.text));
        painter.drawText(QRectF(textLeft, 12, textWidth, 20), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(nameFont).elidedText(_chat.name(), Qt::ElideRight, textWidth));
        QFont subFont = list()->font();
        subFont.setPixelSize(13);
        painter.setFont(subFont);
        painter.setPen(QColor::fromRgba(palette.muted));
        painter.drawText(QRectF(textLeft, 34, textWidth, 18), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(subFont).elidedText(subtitleOf(_chat), Qt::ElideRight, textWidth));
        const QPointF mark(width - 30, kPickerRowHeight / 2.0);
        if (chosen) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor::fromRgba(palette.teal));
            painter.drawEllipse(mark, 11, 11);
            painter.setPen(QPen(QColor::fromRgba(palette.onTeal), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.drawPolyline(QPolygonF({mark + QPointF(-5, 0), mark + QPointF(-1.5, 3.5), mark + QPointF(5, -4)}));
        } else {
            // Radius 10.5 plus half of the 1.5 pen reaches about as far out as the filled circle
            // of 11, so the mark hardly changes size when toggled.
            painter.setPen(QPen(QColor::fromRgba(palette.muted), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(mark, 10.5, 10.5);
        }
        painter.restore();
    }

    void press(QMouseEvent *event) override { _pressed = event->button() == Qt::LeftButton; }
    void release(QMouseEvent *event) override
    {
        // Only a left press that began on this row and ends with a left release counts as a tap; a
        // press with another button has already reset the flag.
        if (!_pressed || event->button() != Qt::LeftButton)
            return;
        _pressed = false;
        if (_picker->rowEnabled(_chat.id))
            _picker->toggle(_chat.id);
    }

protected:
    int layoutFor(int) override { return kPickerRowHeight; }

private:
    ChatPicker *_picker;
    BotInfo _chat;
    bool _pressed = false;
};

// The picker's chats, one row each, found again by chat.
class PickerRows final : public VisibleRowSource {
public:
    explicit PickerRows(ChatPicker *picker) : _picker(picker) {}
    // Read from the picker's filtered rows each time, so the list view has to be told with
    // rowsChanged whenever those rows are replaced.
    int count() const override { return int(_picker->rows().size()); }
    std::unique_ptr<VisibleRow> build(int index) override
    {
        return std::make_unique<PickerRow>(_picker, _picker->rows().at(index).chat);
    }
    void rebind(VisibleRow &row, int index) override
    {
        // The cast holds because build makes no other kind of row.
        static_cast<PickerRow &>(row).rebind(_picker->rows().at(index).chat);
    }
    std::optional<int> lookup(const QString &key) const override
    {
        // Searches only the filtered rows: a chat the query hides gives none, even when it is
        // chosen.
        const QList<ChatSummary> &rows = _picker->rows();
        for (qsizetype i = 0; i < rows.size(); ++i)
            if (QStringLiteral("picker-chat-%1").arg(rows.at(i).chat.id) == key)
                return int(i);
        return std::nullopt;
    }
    // Gives the height without a row having to be built.
    std::optional<int> extent(int, int) const override { return kPickerRowHeight; }

private:
    ChatPicker *_picker;
};

// A chosen chat's chip: avatar, name and a remove button.
QWidget *chip(ChatPicker *picker, const BotInfo &chat, QWidget *parent)
{
    auto *box = new PaletteBox(&DozPalette::panelHigh, nullptr, 15, parent);
    box->setObjectName(QStringLiteral("picker-chip-%1").arg(chat.id));
    box->setFixedHeight(30);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(3, 0, 2, 0);
    row->setSpacing(6);
    row->addWidget(new Avatar(chat.id, chat.name(), chat.avatar, 24, chat.isGroup, true, box));
    auto *name = pageLabel({}, {.type = TypeScale::detail}, box);
    // The text is set after the label exists because the cut to 180 px is measured with the
    // label's own font.
    name->setText(QFontMetricsF(name->font()).elidedText(chat.name(), Qt::ElideRight, 180));
    name->setMaximumWidth(180);
    row->addWidget(name);
    auto *remove = new HeaderButton(HeaderButton::Glyph::remove,
                                    doz::trf("Bỏ {name}", {{QStringLiteral("name"), chat.name()}}), box);
    remove->setObjectName(QStringLiteral("picker-chip-remove-%1").arg(chat.id));
    remove->setFixedSize(24, 24);
    // The id is copied for the click handler, since the chat reference is only sure to hold during
    // this call.
    const qint64 id = chat.id;
    QObject::connect(remove, &HeaderButton::clicked, picker, [picker, id] { picker->toggle(id); });
    row->addWidget(remove);
    return box;
}

} // namespace

// Opens the picker in a panel and waits for it to close. The state is held by reference across
// that wait, so it has to outlive the panel.
QCoro::Task<std::optional<QList<qint64>>> pickChats(QWidget *context, AppState &state, QList<qint64> chosen)
{
    AppState *s = &state;
    auto shown = showPanel(context, [s, chosen](bool) -> QWidget * {
        auto *picker = new ChatPicker(*s, chosen);
        setPanelKind(picker, PanelKind::picker);
        return picker;
    });
    const QVariant result = co_await shown;
    // An invalid result means the picker was left without "Xong". Pressing "Xong" with nothing
    // chosen still yields a valid, empty list, so callers can tell "no chats" from "dismissed".
    if (!result.isValid())
        co_return std::nullopt;
    co_return result.value<QList<qint64>>();
}

ChatPicker::ChatPicker(AppState &state, QList<qint64> chosen, QWidget *parent)
    : QWidget(parent), _state(state), _chosen(std::move(chosen))
{
    setObjectName(QStringLiteral("chat-picker"));
    // The chats of the list in order, every section, pinned first; no made-up Saved chat.
    _all = _state.chatList().orderedChats();

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    header->setFixedHeight(60);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(8, 0, 12, 0);
    auto *back = new HeaderButton(HeaderButton::Glyph::back, doz::tr("Quay lại"), header);
    back->setObjectName(QStringLiteral("picker-back"));
    connect(back, &HeaderButton::clicked, this, [this] { closeOwnRoute(this); });
    headerRow->addWidget(back);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->addWidget(pageLabel(doz::tr("Chọn chat"), {.type = {17, QFont::DemiBold}}, header));
    _count = pageLabel({}, {.type = TypeScale::detail, .role = &DozPalette::muted}, header);
    _count->setObjectName(QStringLiteral("picker-count"));
    titles->addWidget(_count);
    headerRow->addLayout(titles, 1);
    auto *done = new DozButton(DozButton::Kind::text, doz::tr("Xong"), header);
    done->setObjectName(QStringLiteral("picker-done"));
    done->setInk(&DozPalette::tealText);
    // Reads the choice at the moment of the click and passes it as the panel's result, which
    // pickChats unpacks as the same list type.
    connect(done, &QAbstractButton::clicked, this, [this] { closeOwnRoute(this, QVariant::fromValue(_chosen)); });
    headerRow->addWidget(done);
    column->addWidget(header);

    _chipsArea = new QScrollArea(this);
    _chipsArea->setObjectName(QStringLiteral("picker-chips"));
    _chipsArea->setFrameShape(QFrame::NoFrame);
    _chipsArea->setFocusPolicy(Qt::NoFocus); // the chips' buttons take the keyboard
    _chipsArea->setWidgetResizable(true);
    _chipsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _chipsArea->setMaximumHeight(kChipsHeight);
    _chipsArea->viewport()->setAutoFillBackground(false);
    _chipsArea->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    _chips = new QWidget;
    _chips->setAutoFillBackground(false);
    _chipFlow = new FlowLayout(_chips, 8, 8);
    // Three rows of 30 with gaps of 8 fill the band's 106 exactly: no row is cut before it scrolls.
    _chipFlow->setContentsMargins(12, 0, 12, 0);
    _chipsArea->setWidget(_chips);
    column->addWidget(_chipsArea);

    auto *searchBox = new QWidget(this);
    auto *searchRow = new QHBoxLayout(searchBox);
    searchRow->setContentsMargins(12, 6, 12, 6);
    _search = new AppTextField({.fieldKey = QStringLiteral("picker-search"),
                                .decoration = {.hint = doz::tr("Tìm chat")},
                                .inputAction = InputAction::search},
                               searchBox);
    if (auto *line = _search->lineEdit())
        addSearchIcon(*line);
    searchRow->addWidget(_search);
    column->addWidget(searchBox);
    connect(_search, &AppTextField::textChanged, this, [this](const QString &text) { setQuery(text); });

    _limit = pageLabel(doz::tr("Tối đa 200 chat"), {.type = TypeScale::detail, .role = &DozPalette::amberText}, this);
    _limit->setObjectName(QStringLiteral("picker-limit"));
    _limit->setContentsMargins(16, 0, 16, 4);
    column->addWidget(_limit);
    _caption = pageLabel(doz::tr("Kết quả"), {.type = {13, QFont::DemiBold}, .role = &DozPalette::muted}, this);
    _caption->setObjectName(QStringLiteral("picker-results-caption"));
    _caption->setContentsMargins(16, 4, 16, 4);
    column->addWidget(_caption);

    _list = new VisibleListView(std::make_unique<PickerRows>(this), QString(), nullptr, 12, this);
    _list->setObjectName(QStringLiteral("picker-list"));
    _list->setFrameShape(QFrame::NoFrame);
    column->addWidget(_list, 1);

    _note = pageLabel(doz::tr("Xoá chữ tìm để thấy lại mọi chat (thứ tự như danh sách chính)."),
                      {.type = TypeScale::detail, .role = &DozPalette::muted}, this);
    _note->setObjectName(QStringLiteral("picker-results-note"));
    _note->setWordWrap(true);
    _note->setContentsMargins(16, 6, 16, 12);
    column->addWidget(_note);

    // Has to come last: it fills the rows for the first time and touches the list, the labels and
    // the chips made above.
    setQuery({});
}

// At the limit, chosen rows stay enabled so that the user can take one out and make room.
bool ChatPicker::rowEnabled(qint64 chatId) const
{
    return _chosen.contains(chatId) || _chosen.size() < kMaxChosen;
}

void ChatPicker::toggle(qint64 chatId)
{
    // The limit is checked here as well as in the row, so no caller can push the choice past it.
    // At the limit, a chat that isn't chosen leaves the list as it was. A chat taken out and added
    // again moves to the end.
    if (_chosen.contains(chatId))
        _chosen.removeAll(chatId);
    else if (_chosen.size() < kMaxChosen)
        _chosen.append(chatId);
    // The choice doesn't affect which rows match, so the filter needn't run again.
    refresh();
}

// Matches the query anywhere in the name or username, ignoring case; an empty query keeps all
// chats. The first "@" is dropped because usernames are held without it: "  @LAN " becomes "lan".
// The choice is untouched, so chosen chats that no longer match keep their chips.
void ChatPicker::setQuery(const QString &text)
{
    QString query = text.trimmed();
    if (const qsizetype at = query.indexOf(u'@'); at >= 0)
        query.remove(at, 1);
    _query = query.toLower();
    _rows.clear();
    for (const ChatSummary &summary : std::as_const(_all)) {
        if (!_query.isEmpty() && !summary.chat.name().toLower().contains(_query)
            && !summary.chat.username.toLower().contains(_query))
            continue;
        _rows.append(summary);
    }
    _list->rowsChanged();
    refresh();
}

void ChatPicker::refresh()
{
    // Counts all chosen ids, including ones no longer in the chat list, which get no chip but are
    // still handed back. The 200 is written out in this text and in the limit label, so both have
    // to change along with kMaxChosen.
    _count->setText(doz::trf("{n}/200 đã chọn", {{QStringLiteral("n"), QString::number(_chosen.size())}}));
    _limit->setVisible(_chosen.size() >= kMaxChosen);
    _caption->setVisible(!_query.isEmpty());
    _note->setVisible(!_query.isEmpty());
    rebuildChips();
    // The rows ask for their chosen and enabled state while painting; at the limit this one
    // repaint also fades all the others that aren't chosen.
    _list->viewport()->update();
}

// Throws the old chips away and makes new ones in the order of choosing.
void ChatPicker::rebuildChips()
{
    while (QLayoutItem *item = _chipFlow->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // The old chips live on until the event loop deletes them, while the new ones take the
            // same object names; clearing the names keeps a search by name from finding a dying
            // chip.
            widget->setObjectName({});
            for (QWidget *child : widget->findChildren<QWidget *>())
                child->setObjectName({});
            widget->hide();
            // Deletion is deferred because this often runs inside the click of a chip's own remove
            // button, which must survive until its handler returns.
            widget->deleteLater();
        }
        // takeAt hands over the layout item, and deleting it doesn't delete the widget it held.
        delete item;
    }
    // Points into the full chat list, which stays unchanged after construction, and not into the
    // filtered rows, so chips don't depend on the query.
    QList<const BotInfo *> listed;
    for (qint64 id : std::as_const(_chosen)) {
        for (const ChatSummary &summary : std::as_const(_all)) {
            if (summary.chat.id == id) {
                listed.append(&summary.chat);
                break;
            }
        }
    }
    for (qsizetype i = 0; i < listed.size() && i < kChips; ++i)
        _chipFlow->addWidget(chip(this, *listed.at(i), _chips));
    // With 23 chats listed, 20 get chips and the label reads "+3"; with exactly 20 there is no
    // label.
    if (listed.size() > kChips) {
        const qsizetype rest = listed.size() - kChips;
        auto *more = pageLabel(QStringLiteral("+%1").arg(rest), {.type = {13, QFont::DemiBold}}, _chips);
        more->setObjectName(QStringLiteral("picker-chip-more"));
        more->setAccessibleName(doz::trf("và {n} chat nữa", {{QStringLiteral("n"), QString::number(rest)}}));
        more->setFixedHeight(30);
        more->setContentsMargins(10, 0, 10, 0);
        _chipFlow->addWidget(more);
    }
    _chipsArea->setVisible(!listed.isEmpty());
    fitChips();
}

void ChatPicker::fitChips()
{
    // Before the first layout the viewport may have no useful width, so the picker's own width
    // stands in, and never less than 1.
    const int width = std::max(1,
                               _chipsArea->viewport()->width() > 1 ? _chipsArea->viewport()->width() : this->width());
    // One row of chips takes 30 px; four rows would need 4 × 30 + 3 × 8 = 144, so the band stops
    // at 106 and scrolls.
    _chipsArea->setFixedHeight(std::min(kChipsHeight, _chipFlow->heightForWidth(width)));
}

void ChatPicker::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A new width can wrap the chips into more or fewer rows, so the band's height is worked out
    // again.
    fitChips();
}

} // namespace doz
