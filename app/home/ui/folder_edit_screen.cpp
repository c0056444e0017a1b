/*
 * Builds a folder editor whose header and name field last, while the part below them is thrown
 * away and built again when the chats, the emoji or the grid change. Edits live in _chosen, _emoji
 * and the title field; the folder or preselection given at the start stays beside them as the
 * baseline for dirty(). Save, delete, close and pick run as detached coroutines that hold a
 * QPointer and test it after waiting, since the screen may be destroyed meanwhile. _saving turns
 * away a second such action, and a pop guard sends a refused Back into the header's closing path.
 */
#include "home/ui/folder_edit_screen.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "base/detach.h"
#include "home/ui/chat_picker.h"
#include "widgets/page_kit.h"
#include "home/ui/folders_screen.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/chat_list_state.h"
#include "state/folder_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/panel.h"
#include "widgets/rune_limit.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

namespace doz {

// Back on the editor's route: leaves only while nothing changed and nothing is being saved;
// otherwise the attempt asks as the close button does.
class QWidgetPopGuard : public PopGuard {
public:
    explicit QWidgetPopGuard(FolderEditScreen *editor) : _editor(editor) {}
    // An editor that is already destroyed no longer holds its route back.
    bool canPop() const override { return !_editor || (!_editor->dirty() && !_editor->saving()); }
    void popInvoked(bool didPop) override
    {
        // With changes this leads to the question about dropping them; during a save _close
        // returns at once, so Back then has no effect.
        if (!didPop && _editor)
            _editor->close();
    }

private:
    QPointer<FolderEditScreen> _editor;
};

namespace {

// An emoji cell: the emoji, outlined when it is the chosen one.
class EmojiCell : public QToolButton {
public:
    EmojiCell(const QString &emoji, bool picked, QWidget *parent) : QToolButton(parent), _picked(picked)
    {
        setObjectName(QStringLiteral("emoji-") + emoji);
        setText(emoji);
        setAutoRaise(true);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(40, 40);
        QFont font = this->font();
        font.setPixelSize(22);
        setFont(font);
        if (picked) {
            // The mark paints nothing itself; it is a named child that shows which cell is chosen.
            // It covers the whole cell, so it must let mouse events through or the button would
            // get no clicks.
            auto *mark = new QWidget(this);
            mark->setObjectName(QStringLiteral("emoji-picked-") + emoji);
            mark->setAttribute(Qt::WA_TransparentForMouseEvents);
            mark->setGeometry(rect());
        }
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QToolButton::paintEvent(event);
        if (!_picked)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor::fromRgba(DozPalette::of(this).teal), 1.5));
        // The inset of 1 leaves a 38 by 38 outline in the 40 by 40 cell; half of the 1.5 pen,
        // 0.75, falls outside that line and still fits in the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
    }

private:
    bool _picked;
};

} // namespace

QCoro::Task<> openFolderEditor(QWidget *context, AppState &state, std::optional<ChatFolder> folder,
                               QList<qint64> preselect)
{
    // The builder captures a pointer to the state and copies of the folder and chats. The screen
    // keeps a reference to the state, so the state must outlive it.
    AppState *s = &state;
    auto shown = showPanel(
        context, [s, folder, preselect](bool) -> QWidget * { return new FolderEditScreen(*s, folder, preselect); });
    co_await shown;
}

const QStringList &FolderEditScreen::emojiChoices()
{
    // Built on the first call and shared from then on, which is why a reference can be returned.
    static const QStringList choices = {
        QStringLiteral("💼"),       QStringLiteral("🏠"),       QStringLiteral("📚"),           QStringLiteral("🤖"),
        QStringLiteral("🖥️"), QStringLiteral("👥"),       QStringLiteral("⭐"),           QStringLiteral("🔔"),
        QStringLiteral("💬"),       QStringLiteral("🛠️"), QStringLiteral("📈"),           QStringLiteral("🎮"),
        QStringLiteral("✈️"),  QStringLiteral("🎓"),       QStringLiteral("💡"),           QStringLiteral("🧪"),
        QStringLiteral("📁"),       QStringLiteral("📌"),       QStringLiteral("🗂️"),     QStringLiteral("📝"),
        QStringLiteral("📊"),       QStringLiteral("💰"),       QStringLiteral("🛒"),        QStringLiteral("❤️"),
        QStringLiteral("🎵"),       QStringLiteral("🎬"),       QStringLiteral("📷"),           QStringLiteral("⚽"),
        QStringLiteral("🍜"),       QStringLiteral("☕"),       QStringLiteral("🌏"),           QStringLiteral("🚀"),
        QStringLiteral("🔒"),       QStringLiteral("⚙️"),  QStringLiteral("📦"),           QStringLiteral("🧠"),
        QStringLiteral("🩺"),    QStringLiteral("🏢"),       QStringLiteral("👨‍💻"), QStringLiteral("🌙"),
    };
    return choices;
}

TextEditingValue FolderEditScreen::nameRule(const TextEditingValue &, const TextEditingValue &after)
{
    TextEditingValue value = after;
    // Drop tabs and line breaks, keeping the caret and anchor on the same characters.
    auto strip = [](const QString &text, int &cursor, int &anchor) {
        // Both positions are recounted as the number of kept characters before them. For "a<tab>b"
        // with the caret at 3, the steps add 1, 0 and 1, so the caret ends at 2, still after the
        // b.
        QString out;
        int newCursor = 0;
        int newAnchor = 0;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text.at(i);
            if (i < cursor)
                newCursor += (c == u'\t' || c == u'\r' || c == u'\n') ? 0 : 1;
            if (i < anchor)
                newAnchor += (c == u'\t' || c == u'\r' || c == u'\n') ? 0 : 1;
            if (c != u'\t' && c != u'\r' && c != u'\n')
                out.append(c);
        }
        cursor = newCursor;
        anchor = newAnchor;
        return out;
    };
    value.text = strip(value.text, value.cursor, value.anchor);
    // Measured after stripping, so removed tabs and breaks do not use up the limit.
    if (codePointCount(value.text) > kNameLimit) {
        const QString kept = firstCodePoints(value.text, kNameLimit);
        // The limit counts code points but the caret counts UTF-16 units, hence kept.size(): 20
        // emoji of two units each put the caret at 40.
        return {kept, int(kept.size()), int(kept.size())};
    }
    return value;
}

FolderEditScreen::FolderEditScreen(AppState &state, std::optional<ChatFolder> folder, QList<qint64> preselect,
                                   QWidget *parent)
    : QWidget(parent), _state(state), _folder(std::move(folder))
{
    setObjectName(QStringLiteral("folder-editor"));
    _preselect = QSet<qint64>(preselect.cbegin(), preselect.cend());
    // _folder is read here because the parameter has been moved from. _opened stays as the folder
    // was, while _chosen is the editable list and keeps its order; preselect fills _chosen only
    // for a new folder.
    if (_folder) {
        _opened = QSet<qint64>(_folder->chats().cbegin(), _folder->chats().cend());
        _chosen = _folder->chats();
        _emoji = _folder->emoji;
    } else {
        _chosen = preselect;
    }

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    header->setFixedHeight(56);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(8, 0, 8, 0);
    _closeButton = new HeaderButton(HeaderButton::Glyph::close, doz::tr("Đóng"), header);
    _closeButton->setObjectName(QStringLiteral("folder-close"));
    connect(_closeButton, &HeaderButton::clicked, this, [this] { close(); });
    headerRow->addWidget(_closeButton);
    auto *title = pageLabel(_folder ? doz::tr("Sửa thư mục") : doz::tr("Thư mục mới"), {.type = {17, QFont::DemiBold}},
                            header);
    title->setObjectName(QStringLiteral("folder-editor-title"));
    title->setAlignment(Qt::AlignCenter);
    headerRow->addWidget(title, 1);
    _saveButton = new HeaderButton(HeaderButton::Glyph::check, doz::tr("Lưu"), header);
    _saveButton->setObjectName(QStringLiteral("folder-save"));
    connect(_saveButton, &HeaderButton::clicked, this, [this] { save(); });
    headerRow->addWidget(_saveButton);
    column->addWidget(header);

    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // No parent is given, as setWidget below hands the body to the scroll area, which then owns
    // it.
    auto *body = new QWidget;
    body->setAutoFillBackground(false);
    auto *bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(16, 0, 16, 24);
    bodyColumn->setSpacing(0);

    bodyColumn->addWidget(new SectionTitle(doz::tr("Tên thư mục"), {}, body));
    auto *nameCard = new CardPiece(true, true, body);
    auto *nameRow = new QHBoxLayout(nameCard);
    nameRow->setContentsMargins(12, 6, 8, 6);
    nameRow->setSpacing(8);
    _title = new AppTextField({.fieldKey = QStringLiteral("folder-title"),
                               .decoration = {.hint = doz::tr("Tên thư mục")},
                               .inputFormatters = {&FolderEditScreen::nameRule},
                               .initialText = _folder ? _folder->title : QString()},
                              nameCard);
    _title->setAccessibleName(doz::tr("Tên thư mục"));
    _title->editor()->setAccessibleName(doz::tr("Tên thư mục"));
    QFont nameFont = _title->editor()->font();
    nameFont.setPixelSize(16);
    _title->editor()->setFont(nameFont);
    nameRow->addWidget(_title, 1);
    _counter = pageLabel({}, {.type = TypeScale::detail, .role = &DozPalette::muted}, nameCard);
    _counter->setObjectName(QStringLiteral("folder-title-count"));
    nameRow->addWidget(_counter);
    auto *emojiButton = new QToolButton(nameCard);
    emojiButton->setObjectName(QStringLiteral("folder-emoji"));
    emojiButton->setToolTip(doz::tr("Chọn emoji"));
    emojiButton->setAccessibleName(doz::tr("Chọn emoji"));
    emojiButton->setAutoRaise(true);
    emojiButton->setCursor(Qt::PointingHandCursor);
    emojiButton->setFixedSize(40, 40);
    QFont emojiFont = emojiButton->font();
    emojiFont.setPixelSize(20);
    emojiButton->setFont(emojiFont);
    connect(emojiButton, &QToolButton::clicked, this, [this] { toggleEmoji(); });
    _emojiButton = emojiButton;
    nameRow->addWidget(emojiButton);
    bodyColumn->addWidget(nameCard);

    // Holds the parts that rebuildBody() replaces. The name card stays outside it, so a rebuild
    // does not disturb the typed text or the caret.
    _dynamic = new QWidget(body);
    _dynamicColumn = new QVBoxLayout(_dynamic);
    _dynamicColumn->setContentsMargins(0, 0, 0, 0);
    _dynamicColumn->setSpacing(0);
    bodyColumn->addWidget(_dynamic);
    bodyColumn->addStretch(1);
    _scroll->setWidget(body);
    column->addWidget(_scroll, 1);

    // Connected last, because refresh() uses the counter, the save button and the emoji button
    // without checking them, so all three must exist by now.
    connect(_title, &AppTextField::textChanged, this, [this] { refresh(); });
    rebuildBody();
    refresh();
}

FolderEditScreen::~FolderEditScreen()
{
    // The guard is taken off the route before it is deleted, or the route would keep a pointer to
    // freed memory. The lookup tries dialog first and route second, as showEvent does, to reach
    // the same holder.
    if (_popGuard) {
        if (DialogRoute *dialog = DialogRoute::of(this))
            dialog->removePopGuard(_popGuard);
        else if (Route *route = Route::of(this))
            route->removePopGuard(_popGuard);
        delete _popGuard;
    }
}

void FolderEditScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // One guard is enough for the screen's life; later shows stop here. If no route was found,
    // _popGuard is still null and the next show tries again.
    if (_popGuard)
        return;
    // The lookup waits for the show because the screen may be built without a parent, when there
    // is no enclosing route to find.
    if (DialogRoute *dialog = DialogRoute::of(this)) {
        _popGuard = new QWidgetPopGuard(this);
        dialog->addPopGuard(_popGuard);
    } else if (Route *route = Route::of(this)) {
        _popGuard = new QWidgetPopGuard(this);
        route->addPopGuard(_popGuard);
    }
}

QSet<qint64> FolderEditScreen::start() const
{
    // The chats that count as unchanged: those of the folder when opened, or the preselected ones
    // for a new folder.
    return _folder ? _opened : _preselect;
}

bool FolderEditScreen::dirty() const
{
    // The text is compared untrimmed, so an added trailing space already counts as a change
    // although saving would drop it.
    if (_title->text() != (_folder ? _folder->title : QString()))
        return true;
    if (_emoji != (_folder ? _folder->emoji : QString()))
        return true;
    // Compared as sets, so order does not matter: chats 1, 2 against 2, 1 are unchanged. A new
    // folder with its preselection untouched is not dirty either.
    const QSet<qint64> from = start();
    const QSet<qint64> now(_chosen.cbegin(), _chosen.cend());
    return from != now;
}

bool FolderEditScreen::canSave() const
{
    // A name of spaces alone is refused, as is a folder without chats. Being dirty is not
    // required, so an unchanged folder can be saved too.
    return !_saving && !_title->text().trimmed().isEmpty() && !_chosen.isEmpty();
}

void FolderEditScreen::refresh()
{
    // Counts the name as it would be saved: "  Work " shows 4/20.
    _counter->setText(QStringLiteral("%1/%2").arg(codePointCount(_title->text().trimmed())).arg(kNameLimit));
    _saveButton->setEnabled(canSave());
    _saveButton->setActive(canSave());
    // The member is declared as a plain QWidget, but the constructor always stores a QToolButton
    // in it, which makes the static cast valid.
    static_cast<QToolButton *>(_emojiButton)->setText(_emoji.isEmpty() ? QStringLiteral("☺︎+") : _emoji);
    if (_deleteButton)
        _deleteButton->setEnabled(!_saving);
}

void FolderEditScreen::rebuildBody()
{
    // Rebuilds are started by clicks on widgets in this very part, such as a row's remove button,
    // so deletion must wait until their signal has returned. Until then the old widgets are hidden
    // and lose their names, so that a lookup by name finds the new ones.
    while (QLayoutItem *item = _dynamicColumn->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->setObjectName({});
            for (QWidget *child : widget->findChildren<QWidget *>())
                child->setObjectName({});
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() passes the item to the caller. Deleting it does not delete its widget, and a
        // spacing item has no widget at all.
        delete item;
    }
    // The old button is about to be deleted; refresh() checks for null, and a new folder never
    // gets another one.
    _deleteButton = nullptr;

    auto *chats = new QWidget(_dynamic);
    auto *chatColumn = new QVBoxLayout(chats);
    chatColumn->setContentsMargins(0, 0, 0, 0);
    chatColumn->setSpacing(0);
    auto *label = new SectionTitle(
        doz::tr("Bao gồm chat"), QStringLiteral("%1/%2").arg(_chosen.size()).arg(FolderState::kMaxFolderChats), chats);
    label->trailing()->setObjectName(QStringLiteral("folder-chats-count"));
    chatColumn->addWidget(label);

    QList<ChatSummary> shown;
    const QList<ChatSummary> all = _state.chatList().orderedChats();
    // Rows follow the order of _chosen, not that of the chat list. An id missing from the chat
    // list gets no row but stays chosen and counted: with 3 chosen and 1 missing, the label says 3
    // above 2 rows.
    for (qint64 id : std::as_const(_chosen)) {
        for (const ChatSummary &summary : all) {
            if (summary.chat.id == id) {
                shown.append(summary);
                break;
            }
        }
    }
    // The second flag marks the last piece of the card: this one when no rows follow, otherwise
    // the row at shown.size() - 1.
    auto *add = new CardPiece(true, shown.isEmpty(), chats);
    add->setObjectName(QStringLiteral("folder-add-chats"));
    add->setCursor(Qt::PointingHandCursor);
    add->setFixedHeight(52);
    auto *addRow = new QHBoxLayout(add);
    addRow->setContentsMargins(16, 0, 16, 0);
    auto *addButton = new DozButton(DozButton::Kind::text, QStringLiteral("+  ") + doz::tr("Thêm chat"), add);
    addButton->setInk(&DozPalette::tealText);
    addButton->setObjectName(QStringLiteral("folder-add-chats-button"));
    connect(addButton, &QAbstractButton::clicked, this, [this] { pick(); });
    addRow->addWidget(addButton, 0, Qt::AlignLeft);
    chatColumn->addWidget(add);
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const BotInfo &chat = shown.at(i).chat;
        auto *row = new CardPiece(false, i == shown.size() - 1, chats);
        row->setObjectName(QStringLiteral("folder-chat-%1").arg(chat.id));
        row->setFixedHeight(56);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(16, 0, 8, 0);
        line->setSpacing(12);
        line->addWidget(new Avatar(chat.id, chat.name(), chat.avatar, 36, chat.isGroup, true, row));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto *name = pageLabel(chat.name(), {.type = {15, QFont::DemiBold}}, row);
        // With its width hint ignored, a long name cannot force the row wider and push the remove
        // button out.
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(name);
        texts->addWidget(pageLabel(chat.isGroup ? doz::tr("Nhóm") : doz::tr("Bot"),
                                   {.type = TypeScale::detail, .role = &DozPalette::muted}, row));
        line->addLayout(texts, 1);
        auto *remove = new HeaderButton(HeaderButton::Glyph::remove,
                                        doz::trf("Bỏ {name}", {{QStringLiteral("name"), chat.name()}}), row);
        remove->setObjectName(QStringLiteral("folder-chat-remove-%1").arg(chat.id));
        // Copied out because chat refers into the local list, which is gone by the time the button
        // is clicked.
        const qint64 id = chat.id;
        connect(remove, &HeaderButton::clicked, this, [this, id] { unchoose(id); });
        line->addWidget(remove);
        chatColumn->addWidget(row);
    }
    _dynamicColumn->addWidget(chats);

    if (_gridOpen) {
        auto *gridBox = new QWidget(_dynamic);
        gridBox->setObjectName(QStringLiteral("folder-emoji-grid"));
        auto *gridColumn = new QVBoxLayout(gridBox);
        gridColumn->setContentsMargins(0, 0, 0, 0);
        gridColumn->setSpacing(0);
        gridColumn->addWidget(new SectionTitle(doz::tr("Chọn emoji"), {}, gridBox));
        auto *card = new CardPiece(true, true, gridBox);
        auto *cardColumn = new QVBoxLayout(card);
        cardColumn->setContentsMargins(8, 8, 8, 8);
        auto *grid = new QGridLayout;
        grid->setSpacing(4);
        const QStringList &choices = emojiChoices();
        for (int i = 0; i < choices.size(); ++i) {
            const QString emoji = choices.at(i);
            // A cell's outline is fixed when it is built, so a new choice shows only through the
            // rebuild in setEmoji().
            auto *cell = new EmojiCell(emoji, emoji == _emoji, card);
            connect(cell, &QToolButton::clicked, this, [this, emoji] { setEmoji(emoji); });
            // Fills row by row: with 8 columns, index 13 lands in row 1, column 5.
            grid->addWidget(cell, i / kGridColumns, i % kGridColumns);
        }
        cardColumn->addLayout(grid);
        auto *none = new DozButton(DozButton::Kind::text, doz::tr("Không dùng emoji"), card);
        none->setObjectName(QStringLiteral("emoji-none"));
        connect(none, &QAbstractButton::clicked, this, [this] { setEmoji({}); });
        cardColumn->addWidget(none, 0, Qt::AlignHCenter);
        gridColumn->addWidget(card);
        _dynamicColumn->addWidget(gridBox);
    }

    // Only an existing folder can be deleted, so a new one has no such button.
    if (_folder) {
        auto *remove = new DozButton(DozButton::Kind::text, doz::tr("Xoá thư mục"), _dynamic);
        remove->setObjectName(QStringLiteral("folder-delete"));
        remove->setInk(&DozPalette::danger);
        connect(remove, &QAbstractButton::clicked, this, [this] { this->remove(); });
        _deleteButton = remove;
        _dynamicColumn->addSpacing(24);
        _dynamicColumn->addWidget(remove, 0, Qt::AlignHCenter);
    }
    // Brings the new delete button in line with _saving and updates the emoji, the counter and the
    // save button after the change that caused the rebuild.
    refresh();
}

void FolderEditScreen::toggleEmoji()
{
    _gridOpen = !_gridOpen;
    rebuildBody();
    if (!_gridOpen)
        return;
    // After the frame, the grid is brought into view.
    QPointer<FolderEditScreen> self(this);
    // The new grid has no final geometry until the event loop has laid it out, so scrolling right
    // away would aim at the wrong place. The grid may also have been closed again by then, hence
    // the lookup.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        if (QWidget *grid = self->_dynamic->findChild<QWidget *>(QStringLiteral("folder-emoji-grid")))
            self->_scroll->ensureWidgetVisible(grid, 0, 0);
    });
}

void FolderEditScreen::setEmoji(const QString &emoji)
{
    // _gridOpen is left alone, so the grid stays open after a choice and shows the new outline.
    _emoji = emoji;
    rebuildBody();
}

void FolderEditScreen::unchoose(qint64 chatId)
{
    // Removing the last chat also disables saving, through the refresh at the end of the rebuild.
    _chosen.removeAll(chatId);
    rebuildBody();
}

void FolderEditScreen::save()
{
    detach(_save(this), "folder editor save");
}

void FolderEditScreen::remove()
{
    if (_folder && !_saving)
        detach(_delete(this), "folder editor delete");
}

void FolderEditScreen::close()
{
    detach(_close(this), "folder editor close");
}

void FolderEditScreen::pick()
{
    detach(_pick(this), "folder editor pick");
}

QCoro::Task<> FolderEditScreen::_save(QPointer<FolderEditScreen> self)
{
    // Checked here as well as on the button, since save() is public and can be called directly.
    // Setting _saving before the first wait makes canSave() false for a second call.
    if (!self || !self->canSave())
        co_return;
    self->_saving = true;
    self->refresh();
    AppState *state = &self->_state;
    // Taken before the wait, so a chat removed while the save runs does not alter these copies.
    const QString name = self->_title->text().trimmed();
    const QList<qint64> chosen = self->_chosen;
    const QString emoji = self->_emoji;
    bool done = false;
    std::exception_ptr failure;
    try {
        if (self->_folder) {
            // The chats held at opening go along with the new choice, so the folder state receives
            // both the starting set and the wanted one.
            auto saving = state->chatFolders().saveFolder(self->_folder->id, chosen, emoji, self->_opened, name);
            done = co_await saving;
        } else {
            auto creating = state->chatFolders().createFolder(name, emoji, chosen);
            // Only the presence of a result matters here: without one the folder was not created
            // and the editor stays open.
            done = (co_await creating).has_value();
        }
    } catch (...) {
        // Kept rather than thrown on at once, so that _saving is cleared first. Otherwise a failed
        // save would leave saving, deleting and closing blocked for good.
        failure = std::current_exception();
    }
    if (self) {
        self->_saving = false;
        self->refresh();
    }
    if (failure)
        std::rethrow_exception(failure);
    // An unsuccessful save leaves the editor open with its edits, ready for another try.
    if (done && self)
        self->_leave();
}

QCoro::Task<> FolderEditScreen::_delete(QPointer<FolderEditScreen> self)
{
    if (!self || !self->_folder || self->_saving)
        co_return;
    // The editor is not locked while the question is merely asked; _saving is set when
    // confirmDeleteFolder runs this callback. The callback tests self because it may run after the
    // screen is gone.
    auto asking = confirmDeleteFolder(self, self->_state, *self->_folder, [self] {
        if (self) {
            self->_saving = true;
            self->refresh();
        }
    });
    bool deleted = false;
    std::exception_ptr failure;
    try {
        deleted = co_await asking;
    } catch (...) {
        failure = std::current_exception();
    }
    // Unlocks after success, refusal and failure alike, and before the rethrow, for the same
    // reason as in _save.
    if (self) {
        self->_saving = false;
        self->refresh();
    }
    if (failure)
        std::rethrow_exception(failure);
    if (deleted && self)
        self->_leave();
}

QCoro::Task<> FolderEditScreen::_close(QPointer<FolderEditScreen> self)
{
    // _asking keeps a repeated Back or close click from stacking a second question on the first.
    if (!self || self->_saving || self->_asking)
        co_return;
    if (self->dirty()) {
        self->_asking = true;
        auto asking = confirmInApp(self, doz::tr("Bỏ thay đổi?"), doz::tr("Những gì vừa sửa sẽ không được lưu."),
                                   doz::tr("Bỏ"), {.cancel = doz::tr("Ở lại"), .danger = true});
        const bool drop = co_await asking;
        if (!self)
            co_return;
        // Reset before the answer is looked at, or choosing to stay would make later attempts to
        // close do nothing.
        self->_asking = false;
        if (!drop)
            co_return;
    }
    // Reached directly when nothing was changed, or after the user agreed to drop the changes.
    closeOwnRoute(self);
}

QCoro::Task<> FolderEditScreen::_pick(QPointer<FolderEditScreen> self)
{
    if (!self || self->_saving)
        co_return;
    auto picking = pickChats(self, self->_state, self->_chosen);
    const std::optional<QList<qint64>> picked = co_await picking;
    // No value means the choice stays as it was. A value, even an empty list, replaces all of
    // _chosen rather than adding to it, which is why the picker is given the current chats.
    if (!self || !picked)
        co_return;
    self->_chosen = *picked;
    self->rebuildBody();
}

void FolderEditScreen::_leave()
{
    // The editor's own dialog or page goes, also from under a route above it.
    closeOwnRoute(this);
}

} // namespace doz
