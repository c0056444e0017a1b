/*
 * Chooses the section's widget from the tab: calls get their own page, all others a chat list.
 */
#include "home/ui/section_page.h"

#include "home/ui/calls_section.h"
#include "home/ui/chat_list_section.h"

namespace doz {

SectionPage *makeSectionPage(const SectionPageArgs &args)
{
    if (args.tab == HomeTab::calls)
        return new CallsSection(args);
    return new ChatListSection(args);
}

} // namespace doz
