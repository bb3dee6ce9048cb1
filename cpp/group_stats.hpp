// Per-group column statistics over a cells x genes matrix.
//
// For every group g and output column c the kernels accumulate
//   sums[g, c]   = sum of f(x) over the rows of g
//   above[g, c]  = number of rows of g with f(x) > threshold
//   rows[g]      = number of rows of g
//   sumsq[g, c]  = sum of f(x)^2 over the rows of g (only when asked)
// where f(x) = x * scale[row] (when a scale is given), then log1p (when asked).
// An untransformed value is squared in its own precision (a float32 square is
// rounded to float32 before it is summed), as scanpy's mean and variance do,
// so that a t-test over these moments gives scanpy's numbers.
// Rows whose group code is -1 are left out.  A column map (input column ->
// output column, -1 = skip) selects and orders a subset of columns.
// The CSR walk also checks, at no extra pass, that each row it reads holds its
// columns in increasing order: where one does not (a column stored twice, or
// out of order), it returns not_canonical with the outputs untouched, so the
// caller can sum the duplicates and call again.  A separate check of the whole
// matrix first would cost one more pass over every index of every chunk read.
//
// The functions are pure: raw pointers in, raw pointers out, no allocation
// visible to the caller.  They return a Status instead of throwing so that the
// binding layer decides how to report a malformed input.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

#include "status.hpp"

namespace lumora {

struct GroupStatsArgs {
    int64_t n_rows = 0;
    int64_t n_cols = 0;
    const int64_t* codes = nullptr;   // n_rows
    int64_t n_groups = 0;
    const double* scale = nullptr;    // n_rows or null
    bool log1p = false;
    double threshold = 0.0;
    const int64_t* col_map = nullptr; // n_cols or null (identity)
    int64_t n_out = 0;                // output columns
    double* sums = nullptr;           // n_groups * n_out, zero-initialised
    int64_t* above = nullptr;         // n_groups * n_out, zero-initialised
    int64_t* rows = nullptr;          // n_groups, zero-initialised
    double* sumsq = nullptr;          // n_groups * n_out, zero-initialised, or null (not computed)
    int n_threads = 1;
};

namespace detail {

inline double transform(double v, double s, bool log1p) {
    v *= s;
    return log1p ? std::log1p(v) : v;
}

// The square of a value as summed: in the stored precision when the value is
// summed untransformed, else in double.
template <class V>
inline double square(V raw, double v, bool transformed) {
    return transformed ? v * v : static_cast<double>(raw * raw);
}

inline Status check_codes(const GroupStatsArgs& a) {
    for (int64_t i = 0; i < a.n_rows; ++i) {
        const int64_t g = a.codes[i];
        if (g < -1 || g >= a.n_groups) return Status::bad_code;
    }
    return Status::ok;
}

inline void count_rows(const GroupStatsArgs& a) {
    for (int64_t i = 0; i < a.n_rows; ++i)
        if (a.codes[i] >= 0) ++a.rows[a.codes[i]];
}

// Number of worker threads that keeps per-thread accumulators within a budget.
inline int pick_threads(const GroupStatsArgs& a, int64_t work) {
    int t = std::max(1, a.n_threads);
    if (work < (int64_t{1} << 20)) t = 1;  // not worth a thread for small inputs
    const int64_t cell = static_cast<int64_t>(sizeof(double) + sizeof(int64_t) + (a.sumsq ? sizeof(double) : 0));
    const int64_t per_thread = a.n_groups * a.n_out * cell;
    const int64_t budget = int64_t{512} << 20;
    if (per_thread > 0) t = static_cast<int>(std::min<int64_t>(t, std::max<int64_t>(1, budget / per_thread)));
    return t;
}

// Sum and count (and sum of squares) side by side, so each sparse entry touches
// one cache line; the square's slot exists only when squares are asked for.
struct Acc {
    double sum;
    int64_t above;
};

struct AccSq {
    double sum;
    double sumsq;
    int64_t above;
};

// Marks the CSR row walk that reads every column (no column map).
struct AllColumns {};

// The column map the CSR row walk reads: output column + 1 per input column, 0 =
// skip, in the narrowest unsigned type that holds the output width, so that the
// map of a short gene list stays in the first level cache beside the streamed
// indices (an int64 map of a full genome does not).
template <class M>
std::vector<M> compact_map(const GroupStatsArgs& a) {
    std::vector<M> map(static_cast<size_t>(a.n_cols));
    for (int64_t j = 0; j < a.n_cols; ++j) map[j] = static_cast<M>(a.col_map[j] + 1);
    return map;
}

// One stored value into its accumulator cell.
template <bool Scale, bool Log1p, bool Neg, class A, class V>
inline void accumulate(A& cell, V raw, double s, double threshold) {
    double v = static_cast<double>(raw);
    if (Scale) v *= s;
    if (Log1p) v = std::log1p(v);
    cell.sum += v;
    if constexpr (std::is_same_v<A, AccSq>) cell.sumsq += square(raw, v, Scale || Log1p);
    // With a negative threshold the implicit zeros count as well; they are
    // added afterwards from the row totals, so an explicit entry that is not
    // above the threshold is counted negatively here.
    if (Neg) cell.above -= static_cast<int64_t>(!(v > threshold));
    else cell.above += static_cast<int64_t>(v > threshold);
}

// Sparse entries of rows [r0, r1) into an accumulator (row-major, n_out wide).
// The options are template parameters so the hot loop carries no branches on them.
// With ``order``, the walk takes the rows order[r0 .. r1) instead of r0 .. r1.
template <bool Scale, bool Log1p, bool Neg, class A, class M, class I, class V>
Status csr_rows_impl(const GroupStatsArgs& a, const M* map, const I* indptr, const I* indices, const V* data,
                     int64_t r0, int64_t r1, A* acc, const int64_t* order) {
    constexpr bool Map = !std::is_same_v<M, AllColumns>;
    const int64_t n_out = a.n_out;
    const uint64_t n_cols = static_cast<uint64_t>(a.n_cols);
    const double threshold = a.threshold;
    for (int64_t p = r0; p < r1; ++p) {
        const int64_t i = order ? order[p] : p;
        const int64_t g = a.codes[i];
        if (g < 0) continue;
        const double s = Scale ? a.scale[i] : 1.0;
        A* row = acc + g * n_out;
        const int64_t k1 = static_cast<int64_t>(indptr[i + 1]);
        int64_t last = -1;
        for (int64_t k = static_cast<int64_t>(indptr[i]); k < k1; ++k) {
            const uint64_t j = static_cast<uint64_t>(static_cast<int64_t>(indices[k]));
            if (j >= n_cols) return Status::bad_index;
            if (static_cast<int64_t>(j) <= last) return Status::not_canonical;
            last = static_cast<int64_t>(j);
            int64_t c = static_cast<int64_t>(j);
            if constexpr (Map) {
                c = static_cast<int64_t>(map[j]) - 1;
                if (c < 0) continue;
            }
            accumulate<Scale, Log1p, Neg>(row[c], data[k], s, threshold);
        }
    }
    return Status::ok;
}

// The same walk for a short column list.  Its few hits lie far apart in the data
// array, each in a cache line of its own: read as the walk meets them, each
// one stalls the walk on memory.  The walk notes where its hits are instead, and
// a batch of them is read afterwards, when their loads overlap.
template <bool Scale, bool Log1p, bool Neg, class A, class M, class I, class V>
Status csr_rows_batched(const GroupStatsArgs& a, const M* map, const I* indptr, const I* indices, const V* data,
                        int64_t r0, int64_t r1, A* acc) {
    constexpr int kBatch = 256;
    int64_t where[kBatch];
    int64_t cell[kBatch];
    double row_scale[kBatch];
    int n = 0;
    const double threshold = a.threshold;
    auto flush = [&] {
        for (int h = 0; h < n; ++h)
            accumulate<Scale, Log1p, Neg>(acc[cell[h]], data[where[h]], Scale ? row_scale[h] : 1.0, threshold);
        n = 0;
    };
    const uint64_t n_cols = static_cast<uint64_t>(a.n_cols);
    for (int64_t i = r0; i < r1; ++i) {
        const int64_t g = a.codes[i];
        if (g < 0) continue;
        const double s = Scale ? a.scale[i] : 1.0;
        const int64_t base = g * a.n_out - 1;  // map entries are column + 1
        const int64_t k1 = static_cast<int64_t>(indptr[i + 1]);
        int64_t last = -1;
        for (int64_t k = static_cast<int64_t>(indptr[i]); k < k1; ++k) {
            const uint64_t j = static_cast<uint64_t>(static_cast<int64_t>(indices[k]));
            if (j >= n_cols) return Status::bad_index;
            if (static_cast<int64_t>(j) <= last) return Status::not_canonical;
            last = static_cast<int64_t>(j);
            const int64_t c = static_cast<int64_t>(map[j]);
            if (c == 0) continue;
            where[n] = k;
            cell[n] = base + c;
            if (Scale) row_scale[n] = s;
            if (++n == kBatch) flush();
        }
    }
    flush();
    return Status::ok;
}

// Calls f with std::true_type or std::false_type, turning a run-time option into
// a template argument.
template <class F>
Status with_flag(bool on, F&& f) {
    return on ? f(std::true_type{}) : f(std::false_type{});
}

// A column list of at most one column in kShortList is walked in batches.
constexpr int64_t kShortList = 16;

// The walk reads its accumulator a short column list at a time (batched) or row by row.
template <class M>
bool walks_batched(const GroupStatsArgs& a) {
    return !std::is_same_v<M, AllColumns> && a.n_out * kShortList <= a.n_cols;
}

template <class A, class M, class I, class V>
Status csr_rows(const GroupStatsArgs& a, const M* map, const I* indptr, const I* indices, const V* data,
                int64_t r0, int64_t r1, A* acc, const int64_t* order) {
    constexpr bool Map = !std::is_same_v<M, AllColumns>;
    const bool batched = walks_batched<M>(a);
    return with_flag(a.scale != nullptr, [&](auto sc) {
        return with_flag(a.log1p, [&](auto lg) {
            return with_flag(a.threshold < 0.0, [&](auto ng) {
                constexpr bool S = decltype(sc)::value, L = decltype(lg)::value, N = decltype(ng)::value;
                if constexpr (Map)
                    if (batched) return csr_rows_batched<S, L, N>(a, map, indptr, indices, data, r0, r1, acc);
                return csr_rows_impl<S, L, N>(a, map, indptr, indices, data, r0, r1, acc, order);
            });
        });
    });
}

inline void add_implicit_zeros(const GroupStatsArgs& a) {
    // above = rows_in_group - (explicit entries not above threshold)
    if (!(a.threshold < 0.0)) return;
    for (int64_t g = 0; g < a.n_groups; ++g)
        for (int64_t c = 0; c < a.n_out; ++c) a.above[g * a.n_out + c] += a.rows[g];
}

}  // namespace detail

namespace detail {

template <class A, class M, class I, class V>
Status group_stats_csr_rows(const GroupStatsArgs& a, const M* map, const I* indptr, const I* indices,
                            const V* data) {
    const int64_t total = static_cast<int64_t>(indptr[a.n_rows]) - static_cast<int64_t>(indptr[0]);
    const int t = pick_threads(a, total);
    // Split rows into chunks of about equal non-zeros; each worker owns a
    // private interleaved accumulator, summed into the outputs at the end.
    std::vector<int64_t> bounds(t + 1, a.n_rows);
    bounds[0] = 0;
    for (int w = 1; w < t; ++w) {
        const I target = indptr[0] + static_cast<I>(total * w / t);
        bounds[w] = std::lower_bound(indptr, indptr + a.n_rows + 1, target) - indptr;
        bounds[w] = std::max(bounds[w], bounds[w - 1]);
    }
    const size_t width = static_cast<size_t>(a.n_groups * a.n_out);
    // Rows of many groups interleaved send each row's entries to another group's accumulator row: with a
    // full genome those rows together outgrow the cache and nearly every entry waits on memory.  Each worker
    // walks its rows one group after another instead (in row order within a group, so every sum adds its
    // values in the same order as a walk in row order), keeping one group's row of the accumulator hot.
    std::vector<int64_t> order;
    if (!walks_batched<M>(a) && a.n_groups > 1 && width * sizeof(A) > (size_t{1} << 18)) {
        order.resize(static_cast<size_t>(a.n_rows));
        std::vector<int64_t> start(static_cast<size_t>(a.n_groups) + 1);
        for (int w = 0; w < t; ++w) {
            std::fill(start.begin(), start.end(), int64_t{0});
            for (int64_t i = bounds[w]; i < bounds[w + 1]; ++i) ++start[a.codes[i] + 1];  // -1 rows count as none
            int64_t at = bounds[w];
            for (int64_t g = 0; g < a.n_groups; ++g) {
                const int64_t n = start[g + 1];
                start[g] = at;
                at += n;
            }
            // rows left out (code -1) come last; the walk skips them as it does in row order
            for (int64_t i = bounds[w]; i < bounds[w + 1]; ++i) order[a.codes[i] >= 0 ? start[a.codes[i]]++ : at++] = i;
        }
    }
    std::vector<std::vector<A>> acc(t, std::vector<A>(width, A{}));
    std::vector<Status> status(t, Status::ok);
    const int64_t* ord = order.empty() ? nullptr : order.data();
    std::vector<std::thread> workers;
    for (int w = 1; w < t; ++w)
        workers.emplace_back([&, w] {
            status[w] = csr_rows(a, map, indptr, indices, data, bounds[w], bounds[w + 1], acc[w].data(), ord);
        });
    status[0] = csr_rows(a, map, indptr, indices, data, bounds[0], bounds[1], acc[0].data(), ord);
    for (auto& th : workers) th.join();
    for (Status st : status)
        if (st != Status::ok) return st;
    for (int w = 0; w < t; ++w)
        for (size_t k = 0; k < width; ++k) {
            a.sums[k] += acc[w][k].sum;
            a.above[k] += acc[w][k].above;
            if constexpr (std::is_same_v<A, AccSq>) a.sumsq[k] += acc[w][k].sumsq;
        }
    add_implicit_zeros(a);
    return Status::ok;
}

// The row walk with the accumulator that holds squares when they are asked for.
template <class M, class I, class V>
Status group_stats_csr_walk(const GroupStatsArgs& a, const M* map, const I* indptr, const I* indices,
                            const V* data) {
    if (a.sumsq) return group_stats_csr_rows<AccSq>(a, map, indptr, indices, data);
    return group_stats_csr_rows<Acc>(a, map, indptr, indices, data);
}

}  // namespace detail

template <class I, class V>
Status group_stats_csr(const GroupStatsArgs& a, const I* indptr, const I* indices, const V* data,
                       int64_t nnz) {
    if (Status st = detail::check_codes(a); st != Status::ok) return st;
    if (indptr[0] < 0) return Status::bad_indptr;
    for (int64_t i = 0; i < a.n_rows; ++i)
        if (indptr[i + 1] < indptr[i]) return Status::bad_indptr;
    if (static_cast<int64_t>(indptr[a.n_rows]) > nnz) return Status::bad_indptr;
    detail::count_rows(a);

    const Status st = [&] {
        if (a.col_map == nullptr)
            return detail::group_stats_csr_walk(a, static_cast<const detail::AllColumns*>(nullptr), indptr,
                                                indices, data);
        // The map holds output column + 1, so the widest type needs n_out + 1 values.
        if (a.n_out < 0xff) {
            const auto map = detail::compact_map<uint8_t>(a);
            return detail::group_stats_csr_walk(a, map.data(), indptr, indices, data);
        }
        if (a.n_out < 0xffff) {
            const auto map = detail::compact_map<uint16_t>(a);
            return detail::group_stats_csr_walk(a, map.data(), indptr, indices, data);
        }
        const auto map = detail::compact_map<uint64_t>(a);
        return detail::group_stats_csr_walk(a, map.data(), indptr, indices, data);
    }();
    // The caller sums the duplicates and calls again on zeroed outputs: leave them as they came.
    if (st == Status::not_canonical) std::fill(a.rows, a.rows + a.n_groups, int64_t{0});
    return st;
}

// CSC: indptr has n_cols + 1 entries, indices are row numbers.
template <class I, class V>
Status group_stats_csc(const GroupStatsArgs& a, const I* indptr, const I* indices, const V* data,
                       int64_t nnz) {
    if (Status st = detail::check_codes(a); st != Status::ok) return st;
    if (indptr[0] < 0) return Status::bad_indptr;
    for (int64_t j = 0; j < a.n_cols; ++j)
        if (indptr[j + 1] < indptr[j]) return Status::bad_indptr;
    if (static_cast<int64_t>(indptr[a.n_cols]) > nnz) return Status::bad_indptr;
    detail::count_rows(a);

    const bool neg_threshold = a.threshold < 0.0;
    const bool transformed = a.scale != nullptr || a.log1p;
    const int64_t n_out = a.n_out;
    // Columns are independent, so workers take disjoint column ranges and write
    // straight into the shared output.
    auto run = [&](int64_t j0, int64_t j1) -> Status {
        for (int64_t j = j0; j < j1; ++j) {
            const int64_t c = a.col_map ? a.col_map[j] : j;
            if (c < 0) continue;
            for (int64_t k = static_cast<int64_t>(indptr[j]); k < static_cast<int64_t>(indptr[j + 1]); ++k) {
                const int64_t i = static_cast<int64_t>(indices[k]);
                if (i < 0 || i >= a.n_rows) return Status::bad_index;
                const int64_t g = a.codes[i];
                if (g < 0) continue;
                const double v = detail::transform(static_cast<double>(data[k]), a.scale ? a.scale[i] : 1.0, a.log1p);
                a.sums[g * n_out + c] += v;
                if (a.sumsq) a.sumsq[g * n_out + c] += detail::square(data[k], v, transformed);
                if (neg_threshold) a.above[g * n_out + c] += (v > a.threshold) ? 0 : -1;
                else a.above[g * n_out + c] += (v > a.threshold) ? 1 : 0;
            }
        }
        return Status::ok;
    };
    const int64_t total = static_cast<int64_t>(indptr[a.n_cols]) - static_cast<int64_t>(indptr[0]);
    int t = std::max(1, a.n_threads);
    if (total < (int64_t{1} << 20)) t = 1;
    // Two input columns may share an output column only through a bad map; the
    // Python layer guarantees a one-to-one map, so column ranges never collide.
    std::vector<Status> status(t, Status::ok);
    std::vector<std::thread> workers;
    for (int w = 1; w < t; ++w)
        workers.emplace_back([&, w] { status[w] = run(a.n_cols * w / t, a.n_cols * (w + 1) / t); });
    status[0] = run(0, a.n_cols / t);
    for (auto& th : workers) th.join();
    for (Status st : status)
        if (st != Status::ok) return st;
    detail::add_implicit_zeros(a);
    return Status::ok;
}

// Dense row-major (C order) matrix.
template <class V>
Status group_stats_dense(const GroupStatsArgs& a, const V* x) {
    if (Status st = detail::check_codes(a); st != Status::ok) return st;
    detail::count_rows(a);
    const bool transformed = a.scale != nullptr || a.log1p;
    for (int64_t i = 0; i < a.n_rows; ++i) {
        const int64_t g = a.codes[i];
        if (g < 0) continue;
        const double s = a.scale ? a.scale[i] : 1.0;
        const V* row = x + i * a.n_cols;
        double* srow = a.sums + g * a.n_out;
        double* qrow = a.sumsq ? a.sumsq + g * a.n_out : nullptr;
        int64_t* crow = a.above + g * a.n_out;
        for (int64_t j = 0; j < a.n_cols; ++j) {
            const int64_t c = a.col_map ? a.col_map[j] : j;
            if (c < 0) continue;
            const double v = detail::transform(static_cast<double>(row[j]), s, a.log1p);
            srow[c] += v;
            if (qrow) qrow[c] += detail::square(row[j], v, transformed);
            crow[c] += (v > a.threshold) ? 1 : 0;
        }
    }
    return Status::ok;
}

}  // namespace lumora
