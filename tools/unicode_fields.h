// Reading the Unicode data files at build time: their lines are fields split by ';' (or a code
// point list split by ' '), padded with spaces. Shared by the table generators.

#pragma once

#include <string>
#include <vector>

namespace unicode_fields {

inline std::vector<std::string> split(const std::string &line, char sep)
{
    std::vector<std::string> out;
    std::string::size_type from = 0;
    for (;;) {
        const auto at = line.find(sep, from);
        out.push_back(line.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return out;
        from = at + 1;
    }
}

inline std::string trim(const std::string &s)
{
    const auto a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return {};
    const auto b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

} // namespace unicode_fields
