// Points splatted into a pixel grid, for drawing more points than a figure has
// pixels.  A point (x, y) falls in column floor((x - x0) / (x1 - x0) * width)
// and row floor((y - y0) / (y1 - y0) * height), row 0 at y0 (the grid is drawn
// with its origin at the bottom).  A point exactly on the far edge (x == x1 or
// y == y1) belongs to the last column or row, so the extremes of the data are
// drawn; points outside the extent or with a NaN coordinate are skipped.  A
// zero-width extent puts every point on it in the first column (row).
//
// The grids accumulate over calls, so the points can come chunk by chunk:
//   values: sums[p] += v, maxes[p] = max(maxes[p], v), counts[p] += 1 for a
//           finite v; nan_counts[p] += 1 for a NaN v (a point that is drawn
//           in the "no value" colour when nothing else covers its pixel).
//   codes:  last[p] = code, in input order, as the last point drawn by a
//           scatter covers the ones before it.
#pragma once

#include <cmath>
#include <cstdint>

namespace lumora {

struct SplatGrid {
    double x0 = 0.0, x1 = 1.0, y0 = 0.0, y1 = 1.0;
    int64_t width = 0, height = 0;
};

namespace splat_detail {

inline int64_t bin(double v, double lo, double hi, int64_t n) {
    if (!(v >= lo && v <= hi)) return -1;  // NaN fails both comparisons
    if (hi == lo) return 0;
    int64_t k = static_cast<int64_t>((v - lo) / (hi - lo) * static_cast<double>(n));
    return k >= n ? n - 1 : k;
}

template <class C>
inline int64_t pixel(const SplatGrid& g, C x, C y) {
    const int64_t c = bin(static_cast<double>(x), g.x0, g.x1, g.width);
    if (c < 0) return -1;
    const int64_t r = bin(static_cast<double>(y), g.y0, g.y1, g.height);
    if (r < 0) return -1;
    return r * g.width + c;
}

}  // namespace splat_detail

template <class C, class V>
void splat_values(const SplatGrid& g, const C* x, const C* y, const V* v, int64_t n, double* sums, double* maxes,
                  int64_t* counts, int64_t* nan_counts) {
    if (g.width <= 0 || g.height <= 0) return;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t p = splat_detail::pixel(g, x[i], y[i]);
        if (p < 0) continue;
        const double value = static_cast<double>(v[i]);
        if (std::isnan(value)) {
            ++nan_counts[p];
            continue;
        }
        sums[p] += value;
        if (counts[p] == 0 || value > maxes[p]) maxes[p] = value;
        ++counts[p];
    }
}

template <class C>
void splat_codes(const SplatGrid& g, const C* x, const C* y, const int32_t* codes, int64_t n, int32_t* last) {
    if (g.width <= 0 || g.height <= 0) return;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t p = splat_detail::pixel(g, x[i], y[i]);
        if (p >= 0) last[p] = codes[i];
    }
}

}  // namespace lumora
