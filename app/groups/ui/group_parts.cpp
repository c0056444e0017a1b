#include "groups/ui/group_parts.h"

#include "conversation/ui/chat_header.h"
#include "groups/ui/group_create.h"
#include "groups/ui/group_info.h"
#include "screens/panel_seams.h"

namespace doz {

namespace {

class GroupPanelFeatures : public PanelFeatures {
public:
    bool offersGroupCreate() const override { return true; }
    QWidget *groupCreateScreen(AppState &state, bool inPanel,
                               std::function<void(const BotInfo &group)> created) override
    {
        return new GroupCreateScreen(state, inPanel, std::move(created));
    }
};

class GroupHeaderFeatures : public ChatHeaderFeatures {
public:
    QWidget *groupInfo(AppState &state, qint64 chatId, bool inPanel) const override
    {
        return new GroupInfoScreen(state, chatId, inPanel);
    }
};

} // namespace

void installGroupParts()
{
    static GroupPanelFeatures panels;
    static GroupHeaderFeatures header;
    PanelFeatures::install(&panels);
    ChatHeaderFeatures::install(&header);
}

} // namespace doz
