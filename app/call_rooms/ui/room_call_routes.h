#pragma once

// The marker the room call host puts round the room screen: it names the route tracker the screen
// reports to, so that the host knows when a dialog, menu or sheet of the screen covers it.

#include <QWidget>

namespace doz {

class VoiceChatRoutes;

// Lays its one child (the room screen) over the whole of itself.
class RoomCallRoutesScope : public QWidget {
public:
    RoomCallRoutesScope(VoiceChatRoutes &routes, QWidget *parent = nullptr);

    VoiceChatRoutes &routes() const { return _routes; }
    // The tracker of the nearest scope round widget, or null.
    static VoiceChatRoutes *of(const QWidget *widget);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void childEvent(QChildEvent *event) override;

private:
    VoiceChatRoutes &_routes;
};

} // namespace doz
