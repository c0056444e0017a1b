/*
 * Offers the places selected messages can go and returns the chosen chat id to a waiting
 * coroutine. Typing rebuilds at once, while state signals only ask a once-per-frame object; both
 * end in rebuild(), which recomputes the candidates and then tells the list. The row source keeps
 * no copy and reads the screen's _rows, so these must be replaced before the list hears of a
 * change. A left click goes through _pick, whose signal fills the slot that pickForwardTarget
 * reads once the panel has closed.
 */
#include "forward/ui/forward_picker.h"

#include "api/api.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar_paint.h"
#include "widgets/page_kit.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "state/blocks_state.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/display_settings.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/text_fields.h"
#include "widgets/panel.h"
#include "saved/ui/saved.h"
#include "widgets/visible_list.h"
#include "widgets/once_per_frame.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <memory>

namespace doz {

namespace {

// Shared by paint, layoutFor and extent, which have to agree on the height of a row.
constexpr int kRowHeight = 64;
constexpr int kAvatar = 44;

// The query must already be in lower case and without its "@", as queryOf leaves it, since only
// the chat's side is lowered here. An empty query matches every chat.
bool matches(const BotInfo &chat, const QString &query)
{
    return query.isEmpty() || chat.name().toLower().contains(query) || chat.username.toLower().contains(query);
}

// One target, painted: avatar, name in semi-bold and the second line.
class TargetRow : public VisibleRow {
public:
    TargetRow(ForwardPickerScreen *screen, ForwardCandidate candidate)
        : _screen(screen), _candidate(std::move(candidate))
    {
    }

    QString key() const override { return _candidate.key(); }
    // The name, avatar or member count may have changed under the same key, so the row is
    // invalidated after taking the new record.
    void rebind(ForwardCandidate candidate)
    {
        _candidate = std::move(candidate);
        invalidate();
    }

    void paint(QPainter &painter, int width) override
    {
        const DozPalette &palette = DozPalette::of(list());
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        // The avatar starts (64 - 44) / 2 = 10 pixels down and ends at x = 16 + 44 = 60. The text
        // then begins at 72, and a row 400 wide leaves it 400 - 72 - 16 = 312.
        const QRectF face(16, (kRowHeight - kAvatar) / 2.0, kAvatar, kAvatar);
        const BotInfo &chat = _candidate.chat;
        QString title = chat.name();
        QString subtitle;
        switch (_candidate.kind) {
        case ForwardCandidate::Kind::saved:
            paintSavedAvatar(painter, face, palette);
            // The row shows this fixed title, not the record's own name, and has no second line.
            title = doz::tr("Tin nhắn lưu trữ");
            break;
        case ForwardCandidate::Kind::person:
            paintAvatar(painter, face, {.id = chat.id, .name = chat.name(), .key = chat.avatar});
            if (!chat.username.isEmpty())
                subtitle = QStringLiteral("@") + chat.username;
            break;
        case ForwardCandidate::Kind::group:
            paintAvatar(painter, face, {.id = chat.id, .name = chat.name(), .key = chat.avatar, .group = true});
            subtitle = doz::trf("{n} thành viên", {{QStringLiteral("n"), QString::number(chat.memberCount)}});
            break;
        }
        const double left = face.right() + 12;
        const double textWidth = width - left - 16;
        QFont titleFont = list()->font();
        titleFont.setPixelSize(15);
        titleFont.setWeight(QFont::DemiBold);
        painter.setFont(titleFont);
        painter.setPen(QColor::fromRgba(palette.text));
        // A title alone is centred at (64 - 20) / 2 = 22. With a subtitle it takes 12 to 32 and
        // the subtitle 34 to 52, which leaves 12 pixels above and below.
        const double titleTop = subtitle.isEmpty() ? (kRowHeight - 20) / 2.0 : 12;
        painter.drawText(QRectF(left, titleTop, textWidth, 20), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(titleFont).elidedText(title, Qt::ElideRight, textWidth));
        if (!subtitle.isEmpty()) {
            QFont subFont = list()->font();
            subFont.setPixelSize(13);
            painter.setFont(subFont);
            painter.setPen(QColor::fromRgba(palette.muted));
            painter.drawText(QRectF(left, 34, textWidth, 18), Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetricsF(subFont).elidedText(subtitle, Qt::ElideRight, textWidth));
        }
        painter.restore();
    }

    void press(QMouseEvent *event) override { _pressed = event->button() == Qt::LeftButton; }
    void release(QMouseEvent *event) override
    {
        // The flag is cleared even when the release is refused, so a press gives at most one pick
        // and a release without a left press on this row gives none.
        if (!std::exchange(_pressed, false) || event->button() != Qt::LeftButton)
            return;
        _screen->_pick(_candidate.chat.id);
    }

protected:
    // The width does not matter: long text is elided, not wrapped.
    int layoutFor(int) override { return kRowHeight; }

private:
    ForwardPickerScreen *_screen;
    ForwardCandidate _candidate;
    bool _pressed = false;
};

// The screen's candidates, one row each, found again by key.
class TargetRows final : public VisibleRowSource {
public:
    explicit TargetRows(ForwardPickerScreen *screen) : _screen(screen) {}
    int count() const override { return int(_screen->rows().size()); }
    std::unique_ptr<VisibleRow> build(int index) override
    {
        // The row copies its candidate, so it does not point into _rows, which a rebuild replaces.
        return std::make_unique<TargetRow>(_screen, _screen->rows().at(index));
    }
    void rebind(VisibleRow &row, int index) override
    {
        // The cast holds because build() makes no other kind of row.
        static_cast<TargetRow &>(row).rebind(_screen->rows().at(index));
    }
    // Finds the row of a key after the candidates changed; nothing is returned when that chat has
    // dropped out of them.
    std::optional<int> lookup(const QString &key) const override
    {
        const QList<ForwardCandidate> &rows = _screen->rows();
        for (qsizetype i = 0; i < rows.size(); ++i)
            if (rows.at(i).key() == key)
                return int(i);
        return std::nullopt;
    }
    std::optional<int> extent(int, int) const override { return kRowHeight; }

private:
    ForwardPickerScreen *_screen;
};

} // namespace

// The kind is part of the key, so a person and a group with the same id would still be two rows:
// id 42 gives "forward-target-42" or "forward-target-group-42". The saved row needs no id because
// candidates() adds at most one.
QString ForwardCandidate::key() const
{
    switch (kind) {
    case Kind::saved:
        return QStringLiteral("forward-target-saved");
    case Kind::group:
        return QStringLiteral("forward-target-group-%1").arg(chat.id);
    case Kind::person:
        break;
    }
    return QStringLiteral("forward-target-%1").arg(chat.id);
}

QCoro::Task<std::optional<qint64>> pickForwardTarget(QWidget *context, AppState &state, bool offerSaved)
{
    AppState *s = &state;
    // The slot is owned by both this coroutine and the connection below, so a pick has somewhere
    // to go whichever ends first. It stays empty when the panel closes without a pick.
    auto picked = std::make_shared<std::optional<qint64>>();
    auto shown = showPanel(context, [s, offerSaved, picked](bool inPanel) -> QWidget * {
        auto *screen = new ForwardPickerScreen(*s, inPanel, offerSaved);
        QObject::connect(screen, &ForwardPickerScreen::picked, screen, [picked](qint64 chatId) { *picked = chatId; });
        return screen;
    });
    co_await shown;
    co_return std::move(*picked);
}

ForwardPickerScreen::ForwardPickerScreen(AppState &state, bool inPanel, bool offerSaved, QWidget *parent)
    : QWidget(parent), _state(state), _inPanel(inPanel), _offerSaved(offerSaved)
{
    setObjectName(QStringLiteral("forward-picker"));
    setPanelKind(this, PanelKind::picker);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    header->setFixedHeight(60);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(8, 0, 12, 0);
    _back = new QWidget(header); // the real button once the width is known
    headerRow->addWidget(_back);
    auto *title = new QLabel(doz::tr("Chuyển tiếp tới"), header);
    title->setObjectName(QStringLiteral("forward-title"));
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = title->font();
    titleFont.setPixelSize(17);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    followPaletteRole(title, &DozPalette::text);
    headerRow->addWidget(title, 1);
    column->addWidget(header);

    _search = addPageSearch(*column, QStringLiteral("forward-search"), doz::tr("Tìm"), this);
    // rebuild() uses _list and _empty, which are made further down, so the search text must not
    // change before they exist.
    connect(_search, &AppTextField::textChanged, this, [this] { rebuild(); });

    _list = new VisibleListView(std::make_unique<TargetRows>(this), QString(), nullptr, safeAreaBottom() + 24, this);
    _list->setObjectName(QStringLiteral("forward-list"));
    _list->setFrameShape(QFrame::NoFrame);
    // The panel's own colour shows through the list.
    _list->viewport()->setAutoFillBackground(false);
    _list->setStyleSheet(QStringLiteral("QAbstractScrollArea { background: transparent; }"));
    column->addWidget(_list, 1);

    _empty = new QLabel(this);
    _empty->setObjectName(QStringLiteral("forward-empty"));
    _empty->setTextFormat(Qt::PlainText);
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setWordWrap(true);
    _empty->setContentsMargins(24, 24, 24, 24);
    QFont noteFont = _empty->font();
    noteFont.setPixelSize(14);
    _empty->setFont(noteFont);
    followPaletteRole(_empty, &DozPalette::muted);
    column->addWidget(_empty, 1);

    // Chats come and go while the picker is open (a block, a group left): the rows follow.
    auto *rowsDue = new OncePerFrame(this);
    // The state signals below do not rebuild themselves; they ask rowsDue, and the rows are
    // recomputed when it reports due.
    connect(rowsDue, &OncePerFrame::due, this, [this] { rebuild(); });
    connect(&_state.chatsState(), &ChatsState::summaryChanged, rowsDue, &OncePerFrame::ask);
    connect(&_state.chatsState(), &ChatsState::partnerChanged, rowsDue, &OncePerFrame::ask);
    connect(&_state.chatsState().goneChats, &ValueSignal::changed, rowsDue, &OncePerFrame::ask);
    connect(&_state.blocks(), &BlocksState::blocksChanged, rowsDue, &OncePerFrame::ask);
    connect(&_state, &AppState::userChanged, rowsDue, &OncePerFrame::ask);
    updateBackGlyph();
    // Comes last because it needs the search field, the list and the note.
    rebuild();
}

// "  @Lan " becomes "lan", and "a@b@c" becomes "ab@c", as a single "@" is taken out wherever it
// stands.
QString ForwardPickerScreen::queryOf(const QString &text)
{
    QString query = text.trimmed();
    if (const qsizetype at = query.indexOf(u'@'); at >= 0)
        query.remove(at, 1);
    return query.toLower();
}

QString ForwardPickerScreen::query() const
{
    return queryOf(_search->text());
}

// Only reads the state, so it can be called at any time; without a signed-in user the result is
// empty.
QList<ForwardCandidate> ForwardPickerScreen::candidates() const
{
    QList<ForwardCandidate> out;
    const std::optional<Account> &user = _state.user();
    if (!user)
        return out;
    const QString q = query();
    const ChatBots &book = _state.chatsState().bots();

    if (_offerSaved) {
        if (const std::optional<BotInfo> saved = _state.chatList().savedChat()) {
            // The label is searched besides the record, so typing "lưu" finds the chat whatever
            // name its record carries.
            if (matches(*saved, q) || doz::tr("Lưu trữ").toLower().contains(q))
                out.append({ForwardCandidate::Kind::saved, *saved});
        }
    }

    const QList<ChatSummary> listed = _state.chatList().orderedChats();
    for (const ChatSummary &row : listed) {
        const qint64 id = row.chat.id;
        // The user's own id stands for the Saved chat in the forwarding flow, so it is not listed
        // again as a person.
        if (id == user->id || !_state.api->isPerson(id) || _state.blocks().isBlocked(id))
            continue;
        // The book's record wins over the one in the chat list row, which serves when the book has
        // none. Both the deleted check and the search use the record chosen here.
        const BotInfo record = book.get(id).value_or(row.chat);
        if (record.person && record.person->deleted)
            continue;
        if (matches(record, q))
            out.append({ForwardCandidate::Kind::person, record});
    }

    // Groups are offered only to accounts with this feature; they come after the people because
    // this is a second pass over the same list.
    if (user->features.groupFiles) {
        for (const ChatSummary &row : listed) {
            const qint64 id = row.chat.id;
            const std::optional<BotInfo> held = book.get(id);
            const BotInfo record = held.value_or(row.chat);
            // An empty role keeps the group out, even when its name matches the search.
            if (!record.isGroup || record.myRole.isEmpty())
                continue;
            // A group the user left stays out once the book has let it go.
            if (_state.chatsState().goneRecord(id) && !held)
                continue;
            if (matches(record, q))
                out.append({ForwardCandidate::Kind::group, record});
        }
    }
    return out;
}

QString ForwardPickerScreen::emptyNote() const
{
    // Asks _rows, not the label's visibility, so the answer is right even before the screen is
    // shown.
    return _rows.isEmpty() ? _empty->text() : QString();
}

void ForwardPickerScreen::rebuild()
{
    // The list reads its rows through _rows, so the new candidates must be in place before
    // rowsChanged().
    _rows = candidates();
    _list->rowsChanged();
    _list->viewport()->update();
    const bool empty = _rows.isEmpty();
    // The note quotes what was typed, not the cleaned query, so "@Lan" appears with its "@" and
    // capital.
    const QString typed = _search->text().trimmed();
    _empty->setText(!empty            ? QString()
                    : typed.isEmpty() ? doz::tr("Chưa có cuộc trò chuyện nào với người.")
                                      : doz::trf("Không có chat nào cho \"{q}\".", {{QStringLiteral("q"), typed}}));
    // Exactly one of note and list is visible, and with equal stretch either fills the space under
    // the search field.
    _empty->setVisible(empty);
    _list->setVisible(!empty);
}

void ForwardPickerScreen::_pick(qint64 chatId)
{
    // The signal goes first: it fills the slot that pickForwardTarget reads when the closing panel
    // resumes it.
    emit picked(chatId);
    closeOwnRoute(this);
}

void ForwardPickerScreen::updateBackGlyph()
{
    // The call may put another widget in the old one's place, so _back takes the result and the
    // next call starts from the current widget.
    _back = placePanelBack(this, _back, _inPanel, QStringLiteral("forward-back"));
}

void ForwardPickerScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateBackGlyph();
}

void ForwardPickerScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // pickForwardTarget creates the screen without a parent, so the glyph chosen in the
    // constructor is chosen again once the screen is placed in its panel.
    if (event->type() == QEvent::ParentChange)
        updateBackGlyph();
}

} // namespace doz
