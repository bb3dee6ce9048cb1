// Thin nanobind layer over the kernels: checks dtypes and shapes, releases the
// GIL and dispatches on the index and value types.  Argument handling beyond
// that (scipy/numpy input, defaults, group encoding) lives in lumora/_kernels.py.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <string>

#include "column_quantiles.hpp"
#include "group_stats.hpp"
#include "splat.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using Vec = nb::ndarray<nb::numpy, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Mat = nb::ndarray<nb::numpy, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using I64Vec = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using F64Vec = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using F64Out = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using I64Out = nb::ndarray<int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using I64OutVec = nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Compares an array's runtime dtype with the C++ type T. Vec and Mat carry no element type, so
// nanobind lets any dtype through, and this test has to precede the static_cast of a data pointer,
// which would otherwise reinterpret the bytes.
template <class T>
bool is(const nb::dlpack::dtype& dt) {
    return dt == nb::dtype<T>();
}

// Turns a kernel's Status into a Python ValueError, and returns normally for ok. The kernels run
// without the GIL and only report a code, so callers invoke this after the scope that released the
// GIL has ended.
void raise_status(lumora::Status st) {
    switch (st) {
        case lumora::Status::ok: return;
        case lumora::Status::bad_index: throw nb::value_error("index array holds a value outside the matrix");
        case lumora::Status::bad_indptr: throw nb::value_error("indptr is not non-decreasing within the data array");
        case lumora::Status::bad_code: throw nb::value_error("group code outside [-1, n_groups)");
        case lumora::Status::bad_row: throw nb::value_error("row position outside the matrix");
        // group_stats_compressed handles this status itself and returns false, so on that path the
        // message is not raised.
        case lumora::Status::not_canonical: throw nb::value_error("a row holds its columns out of order or one twice");
    }
}

// Checks the arguments that the compressed and dense group kernels share and packs them into one
// struct of raw pointers and sizes. Everything here touches Python objects or may throw, so it
// runs while the GIL is still held. Optional arguments that are None leave their field as
// GroupStatsArgs initialises it.
lumora::GroupStatsArgs make_args(int64_t n_rows, int64_t n_cols, const I64Vec& codes, int64_t n_groups,
                                 const nb::object& scale, bool log1p, double threshold,
                                 const nb::object& col_map, F64Out& sums, I64Out& above,
                                 I64OutVec& rows, const nb::object& sumsq, int n_threads) {
    // A negative count could not match an output shape further down either; testing it first gives
    // the caller a message that names the real cause.
    if (n_groups < 0) throw nb::value_error("n_groups must be >= 0");
    // Only the length of codes is tested here, not the values in it. A code outside the allowed
    // range is reported through Status::bad_code.
    if (static_cast<int64_t>(codes.shape(0)) != n_rows) throw nb::value_error("codes must have one entry per row");
    lumora::GroupStatsArgs a;
    a.n_rows = n_rows;
    a.n_cols = n_cols;
    a.codes = codes.data();
    a.n_groups = n_groups;
    a.log1p = log1p;
    a.threshold = threshold;
    a.n_threads = n_threads;
    if (!scale.is_none()) {
        auto s = nb::cast<F64Vec>(scale);
        if (static_cast<int64_t>(s.shape(0)) != n_rows) throw nb::value_error("scale must have one entry per row");
        a.scale = s.data();
    }
    // Without a column map the outputs have one column per matrix column; with one, the width of
    // sums decides how many output columns there are.
    a.n_out = n_cols;
    if (!col_map.is_none()) {
        auto m = nb::cast<I64Vec>(col_map);
        if (static_cast<int64_t>(m.shape(0)) != n_cols) throw nb::value_error("col_map must have one entry per column");
        a.col_map = m.data();
        a.n_out = static_cast<int64_t>(sums.shape(1));
        // Each entry is tested against the output width before a kernel sees it, with -1 as the
        // one negative value let through. With sums three columns wide, the entries -1, 0, 1 and 2
        // pass and 3 is refused.
        for (int64_t j = 0; j < n_cols; ++j)
            if (a.col_map[j] < -1 || a.col_map[j] >= a.n_out) throw nb::value_error("col_map entry out of range");
    }
    // When col_map is given, n_out was read from sums itself, so the test on the width of sums
    // holds trivially and the one on above does the work: both must have the same width. rows has
    // one entry per group, with no column dimension.
    if (static_cast<int64_t>(sums.shape(0)) != n_groups || static_cast<int64_t>(sums.shape(1)) != a.n_out ||
        static_cast<int64_t>(above.shape(0)) != n_groups || static_cast<int64_t>(above.shape(1)) != a.n_out ||
        static_cast<int64_t>(rows.shape(0)) != n_groups)
        throw nb::value_error("output arrays have the wrong shape");
    a.sums = sums.data();
    a.above = above.data();
    a.rows = rows.data();
    // sumsq is optional, and its shape is compared with sums, which has already been checked
    // against n_groups and n_out.
    if (!sumsq.is_none()) {
        auto q = nb::cast<F64Out>(sumsq);
        if (q.shape(0) != sums.shape(0) || q.shape(1) != sums.shape(1))
            throw nb::value_error("sumsq must have the shape of sums");
        a.sumsq = q.data();
    }
    return a;
}

// Second half of the type dispatch: the caller has fixed the index type I, and this picks the
// value type and the CSR or CSC kernel. The casts of indptr and indices rely on the caller having
// checked that both hold I.
template <class I>
lumora::Status dispatch_value(bool csr, const lumora::GroupStatsArgs& a, const Vec& indptr, const Vec& indices,
                              const Vec& data) {
    const I* ip = static_cast<const I*>(indptr.data());
    const I* ix = static_cast<const I*>(indices.data());
    // The number of stored entries comes from the length of data, not from the last indptr entry,
    // so it states how much memory is really there.
    const int64_t nnz = static_cast<int64_t>(data.shape(0));
    const auto dt = data.dtype();
    // The GIL stays released until this function returns. The destructor takes it back, so the
    // caller can raise from the returned Status.
    nb::gil_scoped_release release;
    if (is<float>(dt))
        return csr ? lumora::group_stats_csr(a, ip, ix, static_cast<const float*>(data.data()), nnz)
                   : lumora::group_stats_csc(a, ip, ix, static_cast<const float*>(data.data()), nnz);
    // Whatever is not float32 is read as double, which holds because group_stats_compressed admits
    // just those two types.
    return csr ? lumora::group_stats_csr(a, ip, ix, static_cast<const double*>(data.data()), nnz)
               : lumora::group_stats_csc(a, ip, ix, static_cast<const double*>(data.data()), nnz);
}

// Returns false, with the outputs untouched, when a CSR row holds its columns out of order or one twice.
bool group_stats_compressed(bool csr, const Vec& indptr, const Vec& indices, const Vec& data, int64_t n_rows,
                            int64_t n_cols, const I64Vec& codes, int64_t n_groups, const nb::object& scale,
                            bool log1p, double threshold, const nb::object& col_map, F64Out sums, I64Out above,
                            I64OutVec rows, const nb::object& sumsq, int n_threads) {
    // The dtype of indptr selects the index type for both arrays, so indices must match it
    // exactly. A mix of int32 and int64 is refused rather than converted.
    const auto it = indptr.dtype();
    if (!(is<int32_t>(it) || is<int64_t>(it)) || indices.dtype() != it)
        throw nb::type_error("indptr and indices must share one dtype, int32 or int64");
    if (!(is<float>(data.dtype()) || is<double>(data.dtype())))
        throw nb::type_error("data must be float32 or float64");
    // The kernels get one length, taken from data, for both arrays, so a shorter indices array
    // would be read past its end.
    if (indices.shape(0) != data.shape(0)) throw nb::value_error("indices and data differ in length");
    // The compressed axis is rows for CSR and columns for CSC, and indptr needs one entry more
    // than that axis. A 3 x 5 matrix needs 4 entries as CSR and 6 as CSC.
    const int64_t major = csr ? n_rows : n_cols;
    if (static_cast<int64_t>(indptr.shape(0)) != major + 1)
        throw nb::value_error(csr ? "indptr must have n_rows + 1 entries" : "indptr must have n_cols + 1 entries");
    auto a = make_args(n_rows, n_cols, codes, n_groups, scale, log1p, threshold, col_map, sums, above, rows, sumsq,
                       n_threads);
    const lumora::Status st = is<int32_t>(it) ? dispatch_value<int32_t>(csr, a, indptr, indices, data)
                                              : dispatch_value<int64_t>(csr, a, indptr, indices, data);
    // This status is taken out before raise_status so that Python sees False instead of an
    // exception and can react to it; the other failures still raise.
    if (st == lumora::Status::not_canonical) return false;
    raise_status(st);
    return true;
}

// Dense counterpart of group_stats_compressed. The matrix size comes from the array itself, and
// Mat demands C order, so consecutive values belong to one row. It takes no thread count and
// passes 1 to make_args.
void group_stats_dense(const Mat& x, const I64Vec& codes, int64_t n_groups, const nb::object& scale, bool log1p,
                       double threshold, const nb::object& col_map, F64Out sums, I64Out above, I64OutVec rows,
                       const nb::object& sumsq) {
    if (!(is<float>(x.dtype()) || is<double>(x.dtype()))) throw nb::type_error("x must be float32 or float64");
    auto a = make_args(static_cast<int64_t>(x.shape(0)), static_cast<int64_t>(x.shape(1)), codes, n_groups, scale,
                       log1p, threshold, col_map, sums, above, rows, sumsq, 1);
    // Declared outside the block so that the result outlives the GIL release; raise_status then
    // runs with the GIL held again.
    lumora::Status st;
    {
        nb::gil_scoped_release release;
        st = is<float>(x.dtype()) ? lumora::group_stats_dense(a, static_cast<const float*>(x.data()))
                                  : lumora::group_stats_dense(a, static_cast<const double*>(x.data()));
    }
    raise_status(st);
}

// Builds the arguments shared by the sparse and dense quantile kernels. Row positions are not
// range-checked here: the kernels do that first, in check_rows, and answer with bad_row.
lumora::QuantileArgs quantile_args(int64_t n_rows, int64_t n_cols, const nb::object& rows, const F64Vec& q,
                                   bool absolute, F64Out& out, int n_threads) {
    lumora::QuantileArgs a;
    a.n_rows = n_rows;
    a.n_cols = n_cols;
    // With rows None the pointer stays null and row_at maps position i to row i, so n_sel must
    // equal n_rows. A given list replaces both, and its length may exceed n_rows because repeats
    // count.
    a.n_sel = n_rows;
    if (!rows.is_none()) {
        auto r = nb::cast<I64Vec>(rows);
        a.rows = r.data();
        a.n_sel = static_cast<int64_t>(r.shape(0));
    }
    a.q = q.data();
    a.n_q = static_cast<int64_t>(q.shape(0));
    // column_from_values gathers ranks in stack arrays of 2 * kMaxQ entries, and a quantile adds
    // at most two ranks. 64 quantiles therefore fill at most 128 slots, and a longer list would
    // overrun them.
    if (a.n_q > lumora::quantile_detail::kMaxQ) throw nb::value_error("at most 64 quantiles per call");
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. A negative quantile would give a negative rank: -0.5 over 5 values yields (5 -
    // 1) * -0.5 = -2.
    for (int64_t k = 0; k < a.n_q; ++k)
        if (!(a.q[k] >= 0.0 && a.q[k] <= 1.0)) throw nb::value_error("quantiles must lie in [0, 1]");
    // The kernels write quantile k of column j at out[k * n_cols + j], so quantiles are the rows
    // here. Three quantiles of a matrix with 10 columns need a 3 x 10 array.
    if (static_cast<int64_t>(out.shape(0)) != a.n_q || static_cast<int64_t>(out.shape(1)) != n_cols)
        throw nb::value_error("output array has the wrong shape");
    a.absolute = absolute;
    a.out = out.data();
    a.n_threads = n_threads;
    return a;
}

template <class I>
lumora::Status quantiles_dispatch_value(bool csr, const lumora::QuantileArgs& a, const Vec& indptr,
                                        const Vec& indices, const Vec& data) {
    const I* ip = static_cast<const I*>(indptr.data());
    const I* ix = static_cast<const I*>(indices.data());
    const int64_t nnz = static_cast<int64_t>(data.shape(0));
    const bool f32 = is<float>(data.dtype());
    nb::gil_scoped_release release;
    if (f32)
        return csr ? lumora::column_quantiles_csr(a, ip, ix, static_cast<const float*>(data.data()), nnz)
                   : lumora::column_quantiles_csc(a, ip, ix, static_cast<const float*>(data.data()), nnz);
    return csr ? lumora::column_quantiles_csr(a, ip, ix, static_cast<const double*>(data.data()), nnz)
               : lumora::column_quantiles_csc(a, ip, ix, static_cast<const double*>(data.data()), nnz);
}

// Common body of the CSR and CSC quantile entry points. Unlike group_stats_compressed it has no
// false return: a CSR row whose disorder the kernel notices comes back as bad_index and raises.
// Columns finished before such an error have already been written to out.
void column_quantiles_compressed(bool csr, const Vec& indptr, const Vec& indices, const Vec& data, int64_t n_rows,
                                 int64_t n_cols, const nb::object& rows, const F64Vec& q, bool absolute, F64Out out,
                                 int n_threads) {
    const auto it = indptr.dtype();
    if (!(is<int32_t>(it) || is<int64_t>(it)) || indices.dtype() != it)
        throw nb::type_error("indptr and indices must share one dtype, int32 or int64");
    if (!(is<float>(data.dtype()) || is<double>(data.dtype())))
        throw nb::type_error("data must be float32 or float64");
    // The kernels compare the last indptr entry with the length of data alone; equal lengths make
    // that bound hold for indices as well.
    if (indices.shape(0) != data.shape(0)) throw nb::value_error("indices and data differ in length");
    const int64_t major = csr ? n_rows : n_cols;
    // The kernels read indptr up to position n_rows or n_cols before checking anything about its
    // contents, so its length has to be right beforehand.
    if (static_cast<int64_t>(indptr.shape(0)) != major + 1)
        throw nb::value_error(csr ? "indptr must have n_rows + 1 entries" : "indptr must have n_cols + 1 entries");
    const auto a = quantile_args(n_rows, n_cols, rows, q, absolute, out, n_threads);
    const lumora::Status st = is<int32_t>(it) ? quantiles_dispatch_value<int32_t>(csr, a, indptr, indices, data)
                                              : quantiles_dispatch_value<int64_t>(csr, a, indptr, indices, data);
    raise_status(st);
}

// Quantiles of a dense C-order matrix, where no implicit zeros are added. n_threads is an upper
// limit: pick_threads uses one thread below 2^20 selected values, so 1000 rows by 1000 columns
// still run on one.
void column_quantiles_dense(const Mat& x, const nb::object& rows, const F64Vec& q, bool absolute, F64Out out,
                            int n_threads) {
    if (!(is<float>(x.dtype()) || is<double>(x.dtype()))) throw nb::type_error("x must be float32 or float64");
    const auto a = quantile_args(static_cast<int64_t>(x.shape(0)), static_cast<int64_t>(x.shape(1)), rows, q,
                                 absolute, out, n_threads);
    lumora::Status st;
    {
        nb::gil_scoped_release release;
        st = is<float>(x.dtype()) ? lumora::column_quantiles_dense(a, static_cast<const float*>(x.data()))
                                  : lumora::column_quantiles_dense(a, static_cast<const double*>(x.data()));
    }
    raise_status(st);
}

// Builds the grid description from the Python extent and the output shape. Both axes of the extent
// come as low, high pairs with x first, whereas the sizes arrive height first, in the order of the
// array shape.
lumora::SplatGrid splat_grid(const nb::tuple& extent, int64_t height, int64_t width) {
    if (nb::len(extent) != 4) throw nb::value_error("extent must be (x0, x1, y0, y1)");
    lumora::SplatGrid g;
    g.x0 = nb::cast<double>(extent[0]);
    g.x1 = nb::cast<double>(extent[1]);
    g.y0 = nb::cast<double>(extent[2]);
    g.y1 = nb::cast<double>(extent[3]);
    // The negated form also refuses NaN bounds. Equal bounds pass, so an extent may have zero
    // width or height.
    if (!(g.x1 >= g.x0 && g.y1 >= g.y0)) throw nb::value_error("extent must have x0 <= x1 and y0 <= y1");
    g.width = width;
    g.height = height;
    return g;
}

// Checks the coordinate arrays against n, the length of the caller's values or codes. Since y must
// have the dtype of x, callers can pick the coordinate type by looking at x alone.
void check_points(const Vec& x, const Vec& y, int64_t n) {
    if (!(is<float>(x.dtype()) || is<double>(x.dtype())) || y.dtype() != x.dtype())
        throw nb::type_error("x and y must share one dtype, float32 or float64");
    if (static_cast<int64_t>(x.shape(0)) != n || static_cast<int64_t>(y.shape(0)) != n)
        throw nb::value_error("x, y and the per-point array differ in length");
}

// A template because the output grids differ in element type: maxes holds doubles, counts and
// nan_counts hold int64.
template <class T>
void check_grid(const T& grid, int64_t height, int64_t width) {
    if (static_cast<int64_t>(grid.shape(0)) != height || static_cast<int64_t>(grid.shape(1)) != width)
        throw nb::value_error("output grids have the wrong shape");
}

// Runs with the coordinate type C fixed by splat_values and chooses the value type at run time, so
// coordinates and values may differ in precision. The dtype of v must already be known to be
// float32 or float64.
template <class C>
void splat_values_typed(const lumora::SplatGrid& g, const Vec& x, const Vec& y, const Vec& v, F64Out& sums,
                        F64Out& maxes, I64Out& counts, I64Out& nan_counts) {
    const C* px = static_cast<const C*>(x.data());
    const C* py = static_cast<const C*>(y.data());
    const int64_t n = static_cast<int64_t>(v.shape(0));
    const bool f32 = is<float>(v.dtype());
    nb::gil_scoped_release release;
    if (f32)
        lumora::splat_values(g, px, py, static_cast<const float*>(v.data()), n, sums.data(), maxes.data(),
                             counts.data(), nan_counts.data());
    else
        lumora::splat_values(g, px, py, static_cast<const double*>(v.data()), n, sums.data(), maxes.data(),
                             counts.data(), nan_counts.data());
}

void splat_values(const Vec& x, const Vec& y, const Vec& v, const nb::tuple& extent, F64Out sums, F64Out maxes,
                  I64Out counts, I64Out nan_counts) {
    if (!(is<float>(v.dtype()) || is<double>(v.dtype()))) throw nb::type_error("values must be float32 or float64");
    // The shape of sums defines the grid, and the other three outputs must match it, since the
    // kernel receives bare pointers and a single height and width.
    const int64_t height = static_cast<int64_t>(sums.shape(0)), width = static_cast<int64_t>(sums.shape(1));
    check_points(x, y, static_cast<int64_t>(v.shape(0)));
    check_grid(maxes, height, width);
    check_grid(counts, height, width);
    check_grid(nan_counts, height, width);
    const auto g = splat_grid(extent, height, width);
    // check_points has limited x to float32 or float64 and tied y to it, so the else branch is
    // always double.
    if (is<float>(x.dtype()))
        splat_values_typed<float>(g, x, y, v, sums, maxes, counts, nan_counts);
    else
        splat_values_typed<double>(g, x, y, v, sums, maxes, counts, nan_counts);
}

using I32Vec = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using I32Out = nb::ndarray<int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// The codes are int32 by their parameter type, which leaves only the coordinate type to dispatch
// on. The grid size is taken from last, so there is no second output shape to compare.
void splat_codes(const Vec& x, const Vec& y, const I32Vec& codes, const nb::tuple& extent, I32Out last) {
    const int64_t n = static_cast<int64_t>(codes.shape(0));
    check_points(x, y, n);
    const auto g = splat_grid(extent, static_cast<int64_t>(last.shape(0)), static_cast<int64_t>(last.shape(1)));
    // The coordinate type is read before the GIL is released, as in splat_values_typed; afterwards
    // only array pointers are used.
    const bool f32 = is<float>(x.dtype());
    nb::gil_scoped_release release;
    if (f32)
        lumora::splat_codes(g, static_cast<const float*>(x.data()), static_cast<const float*>(y.data()), codes.data(),
                            n, last.data());
    else
        lumora::splat_codes(g, static_cast<const double*>(x.data()), static_cast<const double*>(y.data()),
                            codes.data(), n, last.data());
}

}  // namespace

// The quoted names are the keywords Python callers use, and they are matched to the C++ parameters
// by position, so both lists must be reordered together. Arguments marked none() are the ones the
// wrappers test with is_none.
NB_MODULE(_native, m) {
    m.doc() = "Compiled kernels of lumora.";
    m.def(
        "group_stats_csr",
        [](const Vec& indptr, const Vec& indices, const Vec& data, int64_t n_rows, int64_t n_cols,
           const I64Vec& codes, int64_t n_groups, const nb::object& scale, bool log1p, double threshold,
           const nb::object& col_map, F64Out sums, I64Out above, I64OutVec rows, const nb::object& sumsq,
           int n_threads) {
            // The leading flag is the only difference between the CSR and CSC entry points: true
            // makes indptr run over rows and indices hold columns. The bool is passed on to
            // Python, so callers must look at it.
            return group_stats_compressed(true, indptr, indices, data, n_rows, n_cols, codes, n_groups, scale,
                                          log1p, threshold, col_map, sums, above, rows, sumsq, n_threads);
        },
        "indptr"_a, "indices"_a, "data"_a, "n_rows"_a, "n_cols"_a, "codes"_a, "n_groups"_a, "scale"_a.none(),
        "log1p"_a, "threshold"_a, "col_map"_a.none(), "sums"_a, "above"_a, "rows"_a, "sumsq"_a.none(),
        "n_threads"_a);
    m.def(
        "group_stats_csc",
        [](const Vec& indptr, const Vec& indices, const Vec& data, int64_t n_rows, int64_t n_cols,
           const I64Vec& codes, int64_t n_groups, const nb::object& scale, bool log1p, double threshold,
           const nb::object& col_map, F64Out sums, I64Out above, I64OutVec rows, const nb::object& sumsq,
           int n_threads) {
            // With false, indptr runs over columns and indices hold row numbers.
            return group_stats_compressed(false, indptr, indices, data, n_rows, n_cols, codes, n_groups, scale,
                                          log1p, threshold, col_map, sums, above, rows, sumsq, n_threads);
        },
        "indptr"_a, "indices"_a, "data"_a, "n_rows"_a, "n_cols"_a, "codes"_a, "n_groups"_a, "scale"_a.none(),
        "log1p"_a, "threshold"_a, "col_map"_a.none(), "sums"_a, "above"_a, "rows"_a, "sumsq"_a.none(),
        "n_threads"_a);
    // No n_threads here, in contrast to the two sparse variants.
    m.def("group_stats_dense", &group_stats_dense, "x"_a, "codes"_a, "n_groups"_a, "scale"_a.none(), "log1p"_a,
          "threshold"_a, "col_map"_a.none(), "sums"_a, "above"_a, "rows"_a, "sumsq"_a.none());
    m.def(
        "column_quantiles_csr",
        [](const Vec& indptr, const Vec& indices, const Vec& data, int64_t n_rows, int64_t n_cols,
           const nb::object& rows, const F64Vec& q, bool absolute, F64Out out, int n_threads) {
            // Returns None to Python: the results are in out, and failures arrive as exceptions.
            column_quantiles_compressed(true, indptr, indices, data, n_rows, n_cols, rows, q, absolute, out,
                                        n_threads);
        },
        "indptr"_a, "indices"_a, "data"_a, "n_rows"_a, "n_cols"_a, "rows"_a.none(), "q"_a, "absolute"_a, "out"_a,
        "n_threads"_a);
    m.def(
        "column_quantiles_csc",
        [](const Vec& indptr, const Vec& indices, const Vec& data, int64_t n_rows, int64_t n_cols,
           const nb::object& rows, const F64Vec& q, bool absolute, F64Out out, int n_threads) {
            column_quantiles_compressed(false, indptr, indices, data, n_rows, n_cols, rows, q, absolute, out,
                                        n_threads);
        },
        "indptr"_a, "indices"_a, "data"_a, "n_rows"_a, "n_cols"_a, "rows"_a.none(), "q"_a, "absolute"_a, "out"_a,
        "n_threads"_a);
    m.def("column_quantiles_dense", &column_quantiles_dense, "x"_a, "rows"_a.none(), "q"_a, "absolute"_a, "out"_a,
          "n_threads"_a);
    m.def("splat_values", &splat_values, "x"_a, "y"_a, "values"_a, "extent"_a, "sums"_a, "maxes"_a, "counts"_a,
          "nan_counts"_a);
    m.def("splat_codes", &splat_codes, "x"_a, "y"_a, "codes"_a, "extent"_a, "last"_a);
}
