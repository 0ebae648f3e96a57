// Column groups for difference Jacobians: the stiff solvers' and the fitters' sparsity.
#pragma once

#include <cstddef>
#include <vector>

namespace Tavilon {

// Column groups of an m x n pattern given by columns (the rows of column j, ascending, at
// rows[col_start[j] .. col_start[j + 1])): columns are taken in ascending order, each into the
// first group with no row in common with it (greedy colouring), so one call of the function
// differences every column of a group. Returns the group of every column; count the groups.
std::vector<std::size_t> column_groups(std::size_t m, std::size_t n, const std::size_t* col_start,
                                       const std::size_t* rows, std::size_t& count);

}  // namespace Tavilon
