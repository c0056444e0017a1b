#include "home/ui/folder_sheet.h"

#include "appearance/doz_palette.h"
#include "home/ui/folder_strip_style.h"
#include "l10n/l10n.h"
#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/home_state.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "widgets/display_settings.h"
#include "widgets/icons.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "widgets/page_kit.h"
#include "widgets/once_per_frame.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr double kCorner = 22;

QFont textFont(double px, QFont::Weight weight)
{
    QFont font;
    font.setPixelSize(std::max(1, int(std::lround(px * textScale()))));
    font.setWeight(weight);
    return font;
}

// A label whose colour follows the palette across theme switches.
// The card: `panelHigh` with rounded top corners.
class SheetCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF r = QRectF(rect());
        path.moveTo(r.left(), r.bottom() + 1);
        path.lineTo(r.left(), r.top() + kCorner);
        path.arcTo(QRectF(r.left(), r.top(), 2 * kCorner, 2 * kCorner), 180, -90);
        path.lineTo(r.right() - kCorner, r.top());
        path.arcTo(QRectF(r.right() - 2 * kCorner, r.top(), 2 * kCorner, 2 * kCorner), 90, -90);
        path.lineTo(r.right(), r.bottom() + 1);
        path.closeSubpath();
        painter.fillPath(path, rgba(DozPalette::of(this).panelHigh));
    }
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
};

// The drag handle at the top of the card.
class Handle : public QWidget {
public:
    explicit Handle(QWidget *parent) : QWidget(parent) { setFixedHeight(22); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(rgba(DozPalette::of(this).line));
        painter.drawRoundedRect(QRectF(width() / 2.0 - 16, 9, 32, 4), 2, 2);
    }
};

// "Sửa": a text button in `tealText`.
class EditButton : public QAbstractButton {
public:
    explicit EditButton(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("folder-sheet-edit"));
        setText(doz::tr("Sửa"));
        setFont(textFont(15, QFont::DemiBold));
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override
    {
        return {int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 24, 40};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(rgba(DozPalette::of(this).tealText));
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

// The check of the selected row.
class CheckMark : public QWidget {
public:
    explicit CheckMark(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("folder-sheet-check"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(20, 20);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintIcon(painter, Icon::check, QRectF(rect()), rgba(DozPalette::of(this).teal));
    }
};

// The icon of the all-chats row: two bubbles, 22 px in `muted`.
class ForumIcon : public QWidget {
public:
    explicit ForumIcon(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(22, 22);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor muted = rgba(DozPalette::of(this).muted);
        paintIcon(painter, Icon::chatBubble, QRectF(5, 5, 17, 17), muted);
        paintIcon(painter, Icon::chatBubble, QRectF(0, 0, 15, 15), muted);
    }
};

// One row: a tap closes the sheet and selects the row's folder.
class SheetRow : public QAbstractButton {
public:
    SheetRow(std::optional<qint64> id, bool selected, QWidget *parent) : QAbstractButton(parent), _selected(selected)
    {
        setObjectName(QStringLiteral("folder-sheet-") + (id ? QString::number(*id) : QStringLiteral("all")));
        setCheckable(true);
        setChecked(selected);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(52);
    }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint().expandedTo({0, 52}) : QSize(0, 52); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!_selected)
            return;
        QPainter painter(this);
        painter.fillRect(rect(), rgba(FolderStripColors::of(this).sheetSelected));
    }
    void nextCheckState() override {} // the state follows the selection, not the tap

private:
    bool _selected;
};

} // namespace

FolderSheet *FolderSheet::open(QWidget *context, AppState &state, HomeTab tab)
{
    QWidget *window = context ? context->window() : nullptr;
    if (!window)
        return nullptr;
    return new FolderSheet(window, state, tab);
}

FolderSheet::FolderSheet(QWidget *window, AppState &state, HomeTab tab) : QWidget(window), _state(state), _tab(tab)
{
    setObjectName(QStringLiteral("folder-sheet-layer"));
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    _card = new SheetCard(this);
    _card->setObjectName(QStringLiteral("folder-sheet"));
    auto *column = new QVBoxLayout(_card);
    column->setContentsMargins(0, 0, 0, 12);
    column->setSpacing(0);
    column->addWidget(new Handle(_card));
    auto *header = new QHBoxLayout;
    header->setContentsMargins(20, 0, 8, 4);
    header->addWidget(pageLabel(doz::tr("Thư mục"),
                                {.type = {.pixels = 17, .weight = QFont::Bold, .scaled = true}, .clickThrough = true},
                                _card),
                      1);
    auto *edit = new EditButton(_card);
    header->addWidget(edit);
    column->addLayout(header);
    auto *scroll = new QScrollArea(_card);
    scroll->setObjectName(QStringLiteral("folder-sheet-list"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    _rows = new QWidget(scroll);
    _rowColumn = new QVBoxLayout(_rows);
    _rowColumn->setContentsMargins(0, 0, 0, 0);
    _rowColumn->setSpacing(0);
    scroll->setWidget(_rows);
    // The scroll area turns filling on for what it holds. The rows paint no ground of their own,
    // and they must not skip it either: a widget without a ground shows whatever was last on screen
    // there (the tab bar under the sheet, the old palette after a theme switch). Neither filled
    // nor skipped, the card's own colour shows through.
    _rows->setAutoFillBackground(false);
    column->addWidget(scroll, 1);

    QPointer<FolderSheet> self(this);
    connect(edit, &QAbstractButton::clicked, this, [self] {
        if (!self)
            return;
        self->close([self] {
            if (self)
                emit self->manageRequested();
        });
    });
    auto *rows = new OncePerFrame(this);
    connect(rows, &OncePerFrame::due, this, &FolderSheet::rebuild);
    connect(&_state.chatsState(), &ChatsState::summaryChanged, rows, &OncePerFrame::ask);
    connect(&_state.chatsState(), &ChatsState::readsChanged, rows, &OncePerFrame::ask);
    connect(&_state.chatFolders(), &FolderState::foldersChanged, rows, &OncePerFrame::ask);
    connect(&_state.home(), &HomeState::selectionChanged, rows, &OncePerFrame::ask);
    connect(&_state.preferences(), &PrefsState::prefsChanged, rows, &OncePerFrame::ask);
    window->installEventFilter(this);
    pushPopup(this);
    rebuild();
    show();
    raise();
    setFocus(Qt::PopupFocusReason);
}

FolderSheet::~FolderSheet()
{
    removePopup(this);
}

void FolderSheet::rebuild()
{
    if (_closed)
        return;
    while (QLayoutItem *item = _rowColumn->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            for (QWidget *child : widget->findChildren<QWidget *>())
                child->setObjectName({});
            widget->setObjectName({});
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const std::optional<qint64> selected = _state.home().selectedFolder();
    QList<std::optional<qint64>> ids{std::nullopt};
    const QList<ChatFolder> folders = _state.chatFolders().foldersShownIn(_tab);
    for (const ChatFolder &folder : folders)
        ids << folder.id;
    for (int i = 0; i < ids.size(); ++i) {
        const std::optional<qint64> id = ids.at(i);
        const bool isSelected = id == selected;
        auto *row = new SheetRow(id, isSelected, _rows);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(20, 8, 20, 8);
        line->setSpacing(0);
        auto *iconBox = new QWidget(row);
        iconBox->setAttribute(Qt::WA_TransparentForMouseEvents);
        iconBox->setFixedWidth(30);
        auto *iconLine = new QHBoxLayout(iconBox);
        iconLine->setContentsMargins(0, 0, 0, 0);
        QWidget *icon = id ? folderIcon(folders.at(i - 1), std::nullopt, 20, iconBox) : new ForumIcon(iconBox);
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        iconLine->addWidget(icon, 0, Qt::AlignCenter);
        line->addWidget(iconBox);
        line->addSpacing(14);
        const QString name = id ? folders.at(i - 1).title : doz::tr("Tất cả chat");
        line->addWidget(
            pageLabel(name, {.type = {.pixels = 16, .weight = QFont::DemiBold, .scaled = true}, .clickThrough = true},
                      row),
            1);
        const TabUnread unread = _state.chatFolders().folderUnreadIn(_tab, id);
        if (unread.count > 0)
            line->addWidget(new FolderCount(unread.count, unread.muted, row), 0, Qt::AlignVCenter);
        auto *checkBox = new QWidget(row);
        checkBox->setAttribute(Qt::WA_TransparentForMouseEvents);
        checkBox->setFixedWidth(26);
        auto *checkLine = new QHBoxLayout(checkBox);
        checkLine->setContentsMargins(0, 0, 0, 0);
        if (isSelected)
            checkLine->addWidget(new CheckMark(checkBox), 0, Qt::AlignRight | Qt::AlignVCenter);
        line->addWidget(checkBox);
        row->setAccessibleName(name);
        QPointer<FolderSheet> self(this);
        connect(row, &QAbstractButton::clicked, this, [self, id] {
            if (!self)
                return;
            AppState *state = &self->_state;
            self->close([state, id] { state->chatFolders().selectFolder(id); });
        });
        _rowColumn->addWidget(row);
    }
    place();
}

void FolderSheet::place()
{
    QWidget *window = parentWidget();
    if (!window)
        return;
    setGeometry(window->rect());
    const int width = std::min(window->width(), kMaxWidth);
    _rows->adjustSize();
    const int rowsHeight = _rowColumn->sizeHint().height();
    const int chrome = _card->layout()->sizeHint().height() - _card->layout()->itemAt(2)->sizeHint().height();
    const int height = std::min(int(window->height() * kMaxShare), chrome + rowsHeight);
    _card->setGeometry((window->width() - width) / 2, window->height() - height, width, height);
}

void FolderSheet::close(std::function<void()> after)
{
    if (_closed)
        return;
    _closed = true;
    removePopup(this);
    hide();
    deleteLater();
    if (after)
        after();
}

void FolderSheet::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), rgba(DozPalette::of(this).scrim));
}

void FolderSheet::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (!_card->geometry().contains(event->position().toPoint()))
        close();
}

void FolderSheet::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool FolderSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

} // namespace doz
