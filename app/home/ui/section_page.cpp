#include "home/ui/section_page.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/chat_list_state.h"
#include "state/home_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QVBoxLayout>

namespace doz {

namespace {

constexpr int kChatIdRole = Qt::UserRole + 1;

// The calls section until its own view lands: its name and nothing to open.
class CallsStandIn : public SectionPage {
public:
    explicit CallsStandIn(QWidget *parent = nullptr) : SectionPage(parent)
    {
        setObjectName(QStringLiteral("calls-section"));
        auto *column = new QVBoxLayout(this);
        auto *title = new QLabel(homeTabName(HomeTab::calls), this);
        QFont font = title->font();
        font.setPixelSize(20);
        font.setWeight(QFont::DemiBold);
        title->setFont(font);
        followPaletteRole(title, &DozPalette::text);
        column->addWidget(title);
        column->addStretch(1);
    }
};

} // namespace

SectionPage *makeSectionPage(const SectionPageArgs &args)
{
    if (args.tab == HomeTab::calls)
        return new CallsStandIn;
    return new PlainSectionList(args);
}

PlainSectionList::PlainSectionList(const SectionPageArgs &args, QWidget *parent)
    : SectionPage(parent), _state(args.state), _tab(args.tab), _open(args.open), _selected(args.selected)
{
    setObjectName(QStringLiteral("section-") + homeTabKey(_tab));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 0);
    column->setSpacing(8);

    auto *title = new QLabel(homeTabName(_tab), this);
    _title = title;
    QFont font = title->font();
    font.setPixelSize(22);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    followPaletteRole(title, &DozPalette::text);
    column->addWidget(title);

    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("home-search-") + homeTabKey(_tab));
    _search->setPlaceholderText(doz::tr("Tìm kiếm"));
    _search->setClearButtonEnabled(true);
    column->addWidget(_search);

    _list = new QListWidget(this);
    _list->setObjectName(QStringLiteral("section-list-") + homeTabKey(_tab));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setUniformItemSizes(true);
    _list->setSelectionMode(QAbstractItemView::SingleSelection);
    column->addWidget(_list, 1);

    connect(_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const qint64 chatId = item->data(kChatIdRole).toLongLong();
        for (const ChatSummary &summary : _state.chatList().chatsInTab(_tab)) {
            if (summary.chat.id == chatId) {
                if (_open)
                    _open(summary.chat);
                return;
            }
        }
    });
    connect(_search, &QLineEdit::textChanged, this, &PlainSectionList::refresh);
    connect(&_state, &AppState::changed, this, &PlainSectionList::refresh);
    refresh();
}

void PlainSectionList::refresh()
{
    _title->setText(homeTabName(_tab)); // the language may have changed
    _search->setPlaceholderText(doz::tr("Tìm kiếm"));
    const QString query = _search->text().trimmed();
    const QList<ChatSummary> chats = _state.chatList().chatsInTab(_tab, _state.home().selectedFolder());
    const int scroll = _list->verticalScrollBar()->value();
    _list->clear();
    for (const ChatSummary &summary : chats) {
        QString name = summary.chat.name();
        if (_state.chatList().isSaved(summary.chat.id))
            name = doz::tr("Đã lưu");
        if (!query.isEmpty() && !name.contains(query, Qt::CaseInsensitive))
            continue;
        auto *item = new QListWidgetItem(name, _list);
        item->setData(kChatIdRole, summary.chat.id);
        item->setSizeHint(QSize(0, 44));
        if (_selected == summary.chat.id)
            item->setSelected(true);
    }
    _list->verticalScrollBar()->setValue(scroll);
}

void PlainSectionList::toTopOrNext()
{
    ++_toTopRuns;
    _list->scrollToTop();
}

void PlainSectionList::focusSearch()
{
    _search->setFocus(Qt::OtherFocusReason);
}

void PlainSectionList::setSelectedChat(std::optional<qint64> chatId)
{
    if (_selected == chatId)
        return;
    _selected = chatId;
    refresh();
}

} // namespace doz
