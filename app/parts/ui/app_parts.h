#pragma once

// Every feature's parts, gathered once by the app root and handed down with the state: the root
// gate gives the home its parts, the home gives each conversation its own. A feature registers
// what it adds with its add…Parts function (addVoiceParts, addGroupParts, …), which appends to the
// lists it fills and keeps its part objects here, so they live as long as the window.
//
//   AppParts parts;
//   addGroupParts(parts.home);
//   auto *root = new ZazAzidApp(state, std::move(parts));

#include "parts/ui/home_parts.h"

#include <memory>
#include <utility>
#include <vector>

namespace doz {

struct AppParts {
    HomeParts home;

    // Keeps a feature's part alive as long as these parts; answers it.
    template<typename Part, typename... Args>
    Part *keep(Args &&...args)
    {
        auto part = std::make_shared<Part>(std::forward<Args>(args)...);
        Part *kept = part.get();
        _kept.push_back(std::move(part));
        return kept;
    }

private:
    std::vector<std::shared_ptr<void>> _kept;
};

} // namespace doz
