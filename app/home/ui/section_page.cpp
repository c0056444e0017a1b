#include "home/ui/section_page.h"

#include "appearance/doz_palette.h"
#include "home/ui/chat_list_section.h"
#include "widgets/controls/buttons.h"

#include <QLabel>
#include <QVBoxLayout>

namespace doz {

namespace {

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
    return new ChatListSection(args);
}

} // namespace doz
