#include "groups/ui/group_parts.h"

#include "groups/ui/group_create.h"
#include "groups/ui/group_info.h"
#include "models/chat_summary.h"
#include "parts/ui/panel_parts.h"
#include "parts/ui/app_parts.h"

namespace doz {

namespace {

class GroupCreateForm final : public GroupCreatePart {
public:
    QWidget *groupCreateScreen(AppState &state, bool inPanel,
                               std::function<void(const BotInfo &group)> created) const override
    {
        return new GroupCreateScreen(state, inPanel, std::move(created));
    }
};

class GroupInfoPage final : public InfoPagePart {
public:
    QWidget *infoPage(AppState &state, qint64 chatId, const BotInfo &partner, bool inPanel) const override
    {
        return partner.isGroup ? new GroupInfoScreen(state, chatId, inPanel) : nullptr;
    }
};

} // namespace

void addGroupParts(AppParts &parts)
{
    parts.home.groupCreate = parts.keep<GroupCreateForm>();
    parts.home.conversation.infoPages.append(parts.keep<GroupInfoPage>());
}

} // namespace doz
