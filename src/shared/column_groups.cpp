#include "tavilon/shared/column_groups.hpp"

#include <cstdint>

namespace Tavilon {

std::vector<std::size_t> column_groups(std::size_t m, std::size_t n, const std::size_t* col_start,
                                       const std::size_t* rows, std::size_t& count) {
    std::vector<std::size_t> group(n, 0);
    // used[g * m + i]: row i already has a column in group g.
    std::vector<std::uint8_t> used;
    count = 0;
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t g = 0;
        for (; g < count; ++g) {
            bool clash = false;
            for (std::size_t k = col_start[j]; k < col_start[j + 1] && !clash; ++k)
                clash = used[g * m + rows[k]] != 0;
            if (!clash) break;
        }
        if (g == count) {
            ++count;
            used.resize(count * m, 0);
        }
        group[j] = g;
        for (std::size_t k = col_start[j]; k < col_start[j + 1]; ++k) used[g * m + rows[k]] = 1;
    }
    return group;
}

}  // namespace Tavilon
