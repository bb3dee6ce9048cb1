// Column quantiles of a cells x spots matrix, counting the implicit zeros of a
// sparse matrix as values.
//
// For every column j and quantile q the kernels write
//   out[qi, j] = quantile q of { f(X[r, j]) : r in rows }
// where f is |x| when asked and the identity otherwise, rows is a list of row
// positions (repeats count as often as they appear; null = every row once), and
// the quantile is numpy's / pandas' default linear interpolation between order
// statistics.  NaN values are skipped (as pandas does); a column without values
// gives NaN.
//
// A sparse column never becomes dense: only its stored values are selected over,
// the zeros are a count.  CSR input is walked in blocks of columns with a cursor
// per row, so the extra memory is one cursor per selected row plus at most
// 8 MB of stored values per thread, whatever the size of the matrix.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

#include "status.hpp"

namespace lumora {

struct QuantileArgs {
    int64_t n_rows = 0;
    int64_t n_cols = 0;
    const int64_t* rows = nullptr;  // n_sel row positions, or null for all rows
    int64_t n_sel = 0;              // number of selected rows (n_rows when rows is null)
    const double* q = nullptr;      // n_q quantiles in [0, 1], any order
    int64_t n_q = 0;
    bool absolute = false;
    double* out = nullptr;          // n_q * n_cols, row-major
    int n_threads = 1;
};

namespace quantile_detail {

// Most quantiles one call takes (the Python layer splits longer lists).
constexpr int64_t kMaxQ = 64;

// The stored values of one column as the selection needs them: the values
// below and above zero (in any order), and the counts of stored zeros and NaN.
template <class T>
struct ColumnView {
    T* neg;
    int64_t n_neg;
    T* pos;
    int64_t n_pos;
    int64_t zeros;  // stored zeros (the implicit ones are added by the caller)
    int64_t nans;   // skipped, as pandas skips them

    int64_t stored() const { return n_neg + n_pos + zeros + nans; }
};

// A growing ColumnView, for layouts that meet a column's values one by one.
template <class T>
struct ColumnValues {
    std::vector<T> neg;  // values below zero
    std::vector<T> pos;  // values above zero
    int64_t zeros = 0;   // stored zeros (implicit ones are added later)
    int64_t nans = 0;    // skipped, as pandas skips them

    void clear() {
        neg.clear();
        pos.clear();
        zeros = 0;
        nans = 0;
    }
    void add(T x) {
        if (x > T(0)) pos.push_back(x);
        else if (x < T(0)) neg.push_back(x);
        else if (x == T(0)) ++zeros;
        else ++nans;
    }
    int64_t stored() const { return static_cast<int64_t>(neg.size() + pos.size()) + zeros + nans; }
    ColumnView<T> view() {
        return {neg.data(), static_cast<int64_t>(neg.size()), pos.data(), static_cast<int64_t>(pos.size()), zeros,
                nans};
    }
};

// Values at ascending ranks `ranks` (0-based, within [0, m)) of the unsorted
// array b[0, m), written to `found`.  A long array is first cut down to the
// values between two pivots taken from a small sample, which bracket the ranks
// asked for with a wide margin: one branch-free pass, then a selection over a
// few hundred values.  Should the bracket miss (it almost never does), the
// whole array is selected over instead.
template <class T>
void values_at_ranks(T* b, int64_t m, const int64_t* ranks, int64_t n_ranks, double* found, std::vector<T>& scratch) {
    if (n_ranks == 0) return;
    const auto select = [&](T* v, int64_t len, int64_t offset) {
        // After selecting rank r everything from r on is at least v[r], so the
        // next, larger rank is searched from r, and rank r + 1 (the other end of
        // an interpolation) is the least value after r.
        int64_t from = -1;
        for (int64_t i = 0; i < n_ranks; ++i) {
            const int64_t r = ranks[i] - offset;
            if (from >= 0 && r == from + 1) {
                std::iter_swap(v + r, std::min_element(v + r, v + len));
            } else {
                std::nth_element(v + std::max<int64_t>(from, 0), v + r, v + len);
            }
            from = r;
            found[i] = static_cast<double>(v[r]);
        }
    };
    constexpr int64_t kSample = 256;
    if (m >= 8 * kSample) {
        T sample[kSample];
        const int64_t stride = m / kSample;
        for (int64_t k = 0; k < kSample; ++k) sample[k] = b[k * stride];
        const auto sample_position = [&](int64_t rank, double side) {
            const double p = static_cast<double>(rank) / static_cast<double>(m);
            const double margin = 4.0 * std::sqrt(kSample * p * (1.0 - p)) + 4.0;
            return static_cast<int64_t>(std::floor(p * kSample + side * margin));
        };
        const int64_t i_lo = sample_position(ranks[0], -1.0);
        const int64_t i_hi = sample_position(ranks[n_ranks - 1] + 1, 1.0);
        T p_lo = std::numeric_limits<T>::lowest();
        T p_hi = std::numeric_limits<T>::max();
        if (i_lo >= 0) {
            std::nth_element(sample, sample + i_lo, sample + kSample);
            p_lo = sample[i_lo];
        }
        if (i_hi < kSample) {
            std::nth_element(sample, sample + i_hi, sample + kSample);
            p_hi = sample[i_hi];
        }
        scratch.resize(static_cast<size_t>(m));
        T* kept = scratch.data();
        int64_t below = 0, n_kept = 0;
        for (int64_t i = 0; i < m; ++i) {
            const T x = b[i];
            below += static_cast<int64_t>(x < p_lo);
            kept[n_kept] = x;
            n_kept += static_cast<int64_t>((x >= p_lo) & (x <= p_hi));
        }
        if (below <= ranks[0] && below + n_kept > ranks[n_ranks - 1]) {
            select(kept, n_kept, below);
            return;
        }
    }
    select(b, m, 0);
}

// numpy's linear interpolation, written as numpy writes it so that results agree
// to the last bit where the order statistics agree.
inline double lerp(double a, double b, double t) {
    const double d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

// Quantiles of one column from its stored values and its number of implicit
// zeros.  The value buffers are reordered.
template <class T>
void column_from_values(const ColumnView<T>& c, int64_t n_implicit, const QuantileArgs& a, int64_t j,
                        std::vector<T>& scratch) {
    const int64_t n = c.stored() - c.nans + n_implicit;
    if (n == 0) {
        for (int64_t k = 0; k < a.n_q; ++k) a.out[k * a.n_cols + j] = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    // Two quantiles may share an order statistic, so the ranks are gathered,
    // ordered and fetched once each.
    int64_t ranks[2 * kMaxQ];
    int64_t n_ranks = 0;
    for (int64_t k = 0; k < a.n_q; ++k) {
        const double virt = static_cast<double>(n - 1) * a.q[k];
        if (virt >= static_cast<double>(n - 1)) {
            ranks[n_ranks++] = n - 1;
        } else {
            const int64_t r = static_cast<int64_t>(std::floor(virt));
            ranks[n_ranks++] = r;
            ranks[n_ranks++] = r + 1;
        }
    }
    std::sort(ranks, ranks + n_ranks);
    n_ranks = std::unique(ranks, ranks + n_ranks) - ranks;

    // The sorted column is: negatives, zeros, positives.
    const int64_t n_neg = c.n_neg;
    const int64_t n_zero = c.zeros + n_implicit;
    double values[2 * kMaxQ];
    int64_t i = 0;
    const int64_t neg_first = i;
    while (i < n_ranks && ranks[i] < n_neg) ++i;
    values_at_ranks(c.neg, n_neg, ranks + neg_first, i - neg_first, values + neg_first, scratch);
    while (i < n_ranks && ranks[i] < n_neg + n_zero) values[i++] = 0.0;
    const int64_t pos_first = i;
    int64_t pos_ranks[2 * kMaxQ];
    for (int64_t k = pos_first; k < n_ranks; ++k) pos_ranks[k - pos_first] = ranks[k] - n_neg - n_zero;
    values_at_ranks(c.pos, c.n_pos, pos_ranks, n_ranks - pos_first, values + pos_first, scratch);

    auto value_at = [&](int64_t r) { return values[std::lower_bound(ranks, ranks + n_ranks, r) - ranks]; };
    for (int64_t k = 0; k < a.n_q; ++k) {
        const double virt = static_cast<double>(n - 1) * a.q[k];
        double value;
        if (virt >= static_cast<double>(n - 1)) {
            value = value_at(n - 1);
        } else {
            const double lo = std::floor(virt);
            const int64_t r = static_cast<int64_t>(lo);
            value = lerp(value_at(r), value_at(r + 1), virt - lo);
        }
        a.out[k * a.n_cols + j] = value;
    }
}

inline int pick_threads(int requested, int64_t work, int64_t n_cols) {
    int t = std::max(1, requested);
    if (work < (int64_t{1} << 20)) t = 1;
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(t, n_cols)));
}

// Columns per block of a row-wise walk: as many as keep a block's values within
// a few megabytes per thread, since every block costs one visit of each row.
template <class T>
int64_t block_columns(int64_t work, int64_t n_cols) {
    const int64_t per_col = std::max<int64_t>(1, work / std::max<int64_t>(1, n_cols));
    const int64_t budget = int64_t{8} << 20;
    return std::clamp<int64_t>(budget / (per_col * static_cast<int64_t>(sizeof(T))), 16, 1024);
}

// Runs fn(c0, c1) over t disjoint column ranges; fn returns a Status.
template <class Fn>
Status over_column_ranges(int t, int64_t n_cols, Fn fn) {
    std::vector<Status> status(t, Status::ok);
    std::vector<std::thread> workers;
    for (int w = 1; w < t; ++w)
        workers.emplace_back([&, w] { status[w] = fn(n_cols * w / t, n_cols * (w + 1) / t); });
    status[0] = fn(0, n_cols / t);
    for (auto& th : workers) th.join();
    for (Status st : status)
        if (st != Status::ok) return st;
    return Status::ok;
}

inline Status check_rows(const QuantileArgs& a) {
    if (a.rows == nullptr) return Status::ok;
    for (int64_t i = 0; i < a.n_sel; ++i)
        if (a.rows[i] < 0 || a.rows[i] >= a.n_rows) return Status::bad_row;
    return Status::ok;
}

inline int64_t row_at(const QuantileArgs& a, int64_t i) { return a.rows ? a.rows[i] : i; }

// float input is selected as float: the same order, half the memory traffic.
template <class V>
using Buf = std::conditional_t<std::is_same_v<V, float>, float, double>;

}  // namespace quantile_detail

// CSR with sorted column indices in each row (scipy's canonical form).
template <class I, class V>
Status column_quantiles_csr(const QuantileArgs& a, const I* indptr, const I* indices, const V* data, int64_t nnz) {
    namespace qd = quantile_detail;
    using T = qd::Buf<V>;
    if (Status st = qd::check_rows(a); st != Status::ok) return st;
    if (indptr[0] < 0) return Status::bad_indptr;
    for (int64_t i = 0; i < a.n_rows; ++i)
        if (indptr[i + 1] < indptr[i]) return Status::bad_indptr;
    if (static_cast<int64_t>(indptr[a.n_rows]) > nnz) return Status::bad_indptr;

    int64_t work = 0;
    for (int64_t i = 0; i < a.n_sel; ++i) {
        const int64_t r = qd::row_at(a, i);
        work += static_cast<int64_t>(indptr[r + 1] - indptr[r]);
    }
    const int t = qd::pick_threads(a.n_threads, work, a.n_cols);
    const int64_t block = qd::block_columns<T>(work, a.n_cols);
    return qd::over_column_ranges(t, a.n_cols, [&](int64_t c0, int64_t c1) -> Status {
        // cursor[i]: next stored entry of selected row i not yet gathered
        std::vector<int64_t> cursor(static_cast<size_t>(a.n_sel));
        for (int64_t i = 0; i < a.n_sel; ++i) {
            const int64_t r = qd::row_at(a, i);
            cursor[i] = std::lower_bound(indices + indptr[r], indices + indptr[r + 1], static_cast<I>(c0)) - indices;
        }
        // A block's values go into one flat buffer, column after column: a first
        // pass counts the entries of each column, a second one writes the values
        // above zero from the front of the column's slice and those below zero
        // from its back.
        std::vector<int64_t> count(static_cast<size_t>(block)), front(count.size()), back(count.size());
        std::vector<int64_t> zeros(count.size()), nans(count.size());
        std::vector<T> values, scratch;
        for (int64_t j0 = c0; j0 < c1; j0 += block) {
            const int64_t j1 = std::min(c1, j0 + block);
            const int64_t width = j1 - j0;
            std::fill(count.begin(), count.begin() + width, 0);
            for (int64_t i = 0; i < a.n_sel; ++i) {
                const int64_t end = static_cast<int64_t>(indptr[qd::row_at(a, i) + 1]);
                for (int64_t k = cursor[i]; k < end; ++k) {
                    const int64_t j = static_cast<int64_t>(indices[k]);
                    if (j >= j1) break;
                    // An index below the block start means the row is out of order
                    // (or negative): refuse it rather than write outside the block.
                    if (j < j0) return Status::bad_index;
                    ++count[j - j0];
                }
            }
            int64_t total = 0;
            for (int64_t c = 0; c < width; ++c) {
                front[c] = total;
                total += count[c];
                back[c] = total;
                zeros[c] = nans[c] = 0;
            }
            values.resize(static_cast<size_t>(total));
            T* buf = values.data();
            for (int64_t i = 0; i < a.n_sel; ++i) {
                const int64_t end = static_cast<int64_t>(indptr[qd::row_at(a, i) + 1]);
                int64_t k = cursor[i];
                for (; k < end; ++k) {
                    const int64_t c = static_cast<int64_t>(indices[k]) - j0;
                    if (c >= width) break;
                    const T raw = static_cast<T>(data[k]);
                    const T x = a.absolute ? std::abs(raw) : raw;
                    if (x > T(0)) buf[front[c]++] = x;
                    else if (x < T(0)) buf[--back[c]] = x;
                    else if (x == T(0)) ++zeros[c];
                    else ++nans[c];
                }
                cursor[i] = k;
            }
            int64_t first = 0;
            for (int64_t c = 0; c < width; ++c) {
                const int64_t last = first + count[c];
                const qd::ColumnView<T> view{buf + back[c], last - back[c], buf + first, front[c] - first, zeros[c],
                                             nans[c]};
                qd::column_from_values(view, a.n_sel - count[c], a, j0 + c, scratch);
                first = last;
            }
        }
        // The last range must have consumed every row: what is left lies at or
        // beyond n_cols.
        if (c1 == a.n_cols)
            for (int64_t i = 0; i < a.n_sel; ++i)
                if (cursor[i] != static_cast<int64_t>(indptr[qd::row_at(a, i) + 1])) return Status::bad_index;
        return Status::ok;
    });
}

// CSC: indptr has n_cols + 1 entries, indices are row numbers.
template <class I, class V>
Status column_quantiles_csc(const QuantileArgs& a, const I* indptr, const I* indices, const V* data, int64_t nnz) {
    namespace qd = quantile_detail;
    using T = qd::Buf<V>;
    if (Status st = qd::check_rows(a); st != Status::ok) return st;
    if (indptr[0] < 0) return Status::bad_indptr;
    for (int64_t j = 0; j < a.n_cols; ++j)
        if (indptr[j + 1] < indptr[j]) return Status::bad_indptr;
    if (static_cast<int64_t>(indptr[a.n_cols]) > nnz) return Status::bad_indptr;

    // How often each row is selected; a row picked twice counts twice.
    std::vector<int32_t> mult;
    if (a.rows) {
        mult.assign(static_cast<size_t>(a.n_rows), 0);
        for (int64_t i = 0; i < a.n_sel; ++i) ++mult[a.rows[i]];
    }
    const int64_t work = static_cast<int64_t>(indptr[a.n_cols]) - static_cast<int64_t>(indptr[0]);
    const int t = qd::pick_threads(a.n_threads, work, a.n_cols);
    return qd::over_column_ranges(t, a.n_cols, [&](int64_t c0, int64_t c1) -> Status {
        qd::ColumnValues<T> c;
        std::vector<T> scratch;
        for (int64_t j = c0; j < c1; ++j) {
            c.clear();
            for (int64_t k = static_cast<int64_t>(indptr[j]); k < static_cast<int64_t>(indptr[j + 1]); ++k) {
                const int64_t r = static_cast<int64_t>(indices[k]);
                if (r < 0 || r >= a.n_rows) return Status::bad_index;
                const T x = static_cast<T>(data[k]);
                const T y = a.absolute ? std::abs(x) : x;
                const int32_t m = a.rows ? mult[r] : 1;
                for (int32_t rep = 0; rep < m; ++rep) c.add(y);
            }
            qd::column_from_values(c.view(), a.n_sel - c.stored(), a, j, scratch);
        }
        return Status::ok;
    });
}

// Dense row-major (C order) matrix.
template <class V>
Status column_quantiles_dense(const QuantileArgs& a, const V* x) {
    namespace qd = quantile_detail;
    using T = qd::Buf<V>;
    if (Status st = qd::check_rows(a); st != Status::ok) return st;
    const int t = qd::pick_threads(a.n_threads, a.n_sel * a.n_cols, a.n_cols);
    const int64_t block = qd::block_columns<T>(a.n_sel * a.n_cols, a.n_cols);
    return qd::over_column_ranges(t, a.n_cols, [&](int64_t c0, int64_t c1) -> Status {
        std::vector<qd::ColumnValues<T>> cols(static_cast<size_t>(block));
        std::vector<T> scratch;
        for (int64_t j0 = c0; j0 < c1; j0 += block) {
            const int64_t j1 = std::min(c1, j0 + block);
            for (auto& c : cols) c.clear();
            for (int64_t i = 0; i < a.n_sel; ++i) {
                const V* row = x + qd::row_at(a, i) * a.n_cols;
                for (int64_t j = j0; j < j1; ++j) {
                    const T y = static_cast<T>(row[j]);
                    cols[j - j0].add(a.absolute ? std::abs(y) : y);
                }
            }
            for (int64_t j = j0; j < j1; ++j) qd::column_from_values(cols[j - j0].view(), 0, a, j, scratch);
        }
        return Status::ok;
    });
}

}  // namespace lumora
