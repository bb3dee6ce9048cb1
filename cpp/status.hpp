// Outcome of a kernel call.  Kernels return it instead of throwing so that the
// binding layer decides how to report a malformed input.
#pragma once

namespace lumora {

enum class Status : int {
    ok = 0,
    bad_index = 1,   // an index outside the matrix (or out of order where order is required)
    bad_indptr = 2,  // indptr not non-decreasing or past the end of data
    bad_code = 3,    // a group code outside [-1, n_groups)
    bad_row = 4,     // a selected row outside [0, n_rows)
    not_canonical = 5,  // a row stores columns out of order or one column twice (the caller sums duplicates)
};

}  // namespace lumora
