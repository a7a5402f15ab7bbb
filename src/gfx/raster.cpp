// raster: the drawing primitives on a canvas of colour numbers (interface in raster.h).
// Depends on font (the glyph table). No state, no locking, no allocation.
//
// Each primitive has a short path for what the devices draw (horizontal and vertical lines,
// short sloped lines, circles of a few dozen pixels wholly on the canvas, whole text cells)
// and a general path for everything else: shapes partly or far off the canvas, large or
// non-circular ellipses, text cells cut by the canvas edge. Every path first clips the range
// it will visit (rows, spans, line steps) through clip(), so the loops that write pixels stay
// on the canvas and the cost never depends on how far off it the coordinates reach.
// Coordinates are widened to 64 bits before any arithmetic; products of two such numbers are
// taken to 128 bits in two words (Wide), as no 128-bit type is there on every target.
#include "raster.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "font.h"

using i64 = int64_t;
using u64 = uint64_t;

// ---- 128-bit products in two words ---------------------------------------------------------

struct Wide {
    u64 hi, lo;
};

// The full product, from four 32 x 32-bit products.
static Wide wide_product(u64 a, u64 b) {
    const u64 a0 = uint32_t(a), a1 = a >> 32, b0 = uint32_t(b), b1 = b >> 32;
    const u64 low = a0 * b0, cross1 = a0 * b1, cross2 = a1 * b0;
    const u64 middle = (low >> 32) + uint32_t(cross1) + uint32_t(cross2);
    return {a1 * b1 + (cross1 >> 32) + (cross2 >> 32) + (middle >> 32),
            (middle << 32) | uint32_t(low)};
}

static Wide wide_sum(Wide a, u64 b) {
    const u64 lo = a.lo + b;
    return {a.hi + (lo < b), lo};
}

static bool wide_less(Wide a, Wide b) {
    return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
}

// n / d; the quotient must fit 64 bits (n.hi < d). Beyond 64 bits by long division, one
// quotient bit a step.
static u64 wide_quotient(Wide n, u64 d, u64 *remainder = nullptr) {
    if (n.hi == 0) {
        if (remainder) *remainder = n.lo % d;
        return n.lo / d;
    }
    u64 q = 0, r = n.hi;
    for (int bit = 63; bit >= 0; --bit) {
        const bool overflow = r >> 63;  // r << 1 is then above any d
        r = (r << 1) | ((n.lo >> bit) & 1);
        q <<= 1;
        if (overflow || r >= d) r -= d, q |= 1;
    }
    if (remainder) *remainder = r;
    return q;
}

// ---- Clipping and runs ---------------------------------------------------------------------

// Narrows [lo, hi] to [0, size - 1]; false when nothing is left.
static bool clip(i64 &lo, i64 &hi, i64 size) {
    lo = std::max<i64>(lo, 0);
    hi = std::min<i64>(hi, size - 1);
    return lo <= hi;
}

// `count` pixels of one colour from p. The runs here are mostly a few to a few dozen pixels,
// where one to four word stores (the last ones overlapping) beat a call to memset.
[[gnu::always_inline]] static inline void put_run(uint8_t *p, i64 count, uint8_t colour) {
    if (count < 8) {
        // The rows near a disc's top and bottom: two stores, the second overlapping.
        if (count >= 4) {
            const uint32_t word = 0x01010101u * colour;
            memcpy(p, &word, sizeof word);
            memcpy(p + count - 4, &word, sizeof word);
        } else if (count >= 2) {
            const uint16_t word = uint16_t(0x0101u * colour);
            memcpy(p, &word, sizeof word);
            memcpy(p + count - 2, &word, sizeof word);
        } else if (count == 1) {
            *p = colour;
        }
        return;
    }
    if (count > 32) {
        memset(p, colour, size_t(count));
        return;
    }
    const uint64_t word = 0x0101010101010101u * colour;
    memcpy(p, &word, sizeof word);
    memcpy(p + count - 8, &word, sizeof word);
    if (count > 16) {
        memcpy(p + 8, &word, sizeof word);
        memcpy(p + count - 16, &word, sizeof word);
    }
}

// One horizontal run on row y, which the caller has already clipped.
static void hspan(Canvas c, i64 y, i64 x0, i64 x1, uint8_t colour) {
    if (!clip(x0, x1, c.width)) return;
    put_run(c.pixels + y * c.width + x0, x1 - x0 + 1, colour);
}

void raster_fill(Canvas c, int colour) {
    if (c.width <= 0 || c.height <= 0) return;
    memset(c.pixels, colour, size_t(c.width) * size_t(c.height));
}

// ---- Lines ---------------------------------------------------------------------------------

// The floor lines: one run.
static void horizontal_line(Canvas c, i64 x1, i64 x2, i64 y, uint8_t ink) {
    i64 row = y, row_end = y;
    if (clip(row, row_end, c.height)) hspan(c, row, std::min(x1, x2), std::max(x1, x2), ink);
}

// The rope and the motor's axis: one column.
static void vertical_line(Canvas c, i64 x, i64 y1, i64 y2, uint8_t ink) {
    i64 col = x, col_end = x, top = std::min(y1, y2), bottom = std::max(y1, y2);
    if (!clip(col, col_end, c.width) || !clip(top, bottom, c.height)) return;
    uint8_t *p = c.pixels + top * c.width + col;
    for (i64 row = top; row <= bottom; ++row, p += c.width) *p = ink;
}

// A sloped line in its own axes: the major coordinate m grows from m0 to m0 + dm, the minor
// one n moves from n0 by dir, dn in all. After t major steps the minor offset is
//     k(t) = floor((2 * dn * t + dm - 1) / (2 * dm)),
// that is dn * t / dm rounded, halves toward the start (the classic "step when D > 0").
struct LineAxes {
    i64 m0, n0, dm, dn, dir;
};

// The first step t with k(t) >= k, for 0 < k <= dn.
// That is ceil((2 dm k - dm + 1) / (2 dn)), written as a floor: (dm (2k - 1) + 2 dn) / (2 dn).
static i64 first_step_at_offset(const LineAxes &a, i64 k) {
    const u64 den = u64(2 * a.dn);
    return i64(wide_quotient(wide_sum(wide_product(u64(a.dm), u64(2 * k - 1)), den), den));
}

// Narrows the steps [t0, t1] to those whose minor coordinate lies in [0, n_size); false when
// none does. k(t) never decreases, so the offsets on the canvas map back to a range of steps.
static bool clip_minor(const LineAxes &a, i64 n_size, i64 &t0, i64 &t1) {
    i64 k_lo = a.dir > 0 ? -a.n0 : a.n0 - (n_size - 1);
    i64 k_hi = a.dir > 0 ? n_size - 1 - a.n0 : a.n0;
    if (!clip(k_lo, k_hi, a.dn + 1)) return false;
    if (k_lo > 0) t0 = std::max(t0, first_step_at_offset(a, k_lo));
    if (k_hi < a.dn) t1 = std::min(t1, first_step_at_offset(a, k_hi + 1) - 1);
    return t0 <= t1;
}

static bool is_steep(i64 x1, i64 y1, i64 x2, i64 y2) {
    return std::abs(y2 - y1) > std::abs(x2 - x1);
}

// A line in its own axes, from the end with the smaller major coordinate, so that a line and
// its reverse are the same pixels.
static LineAxes axes_of(i64 x1, i64 y1, i64 x2, i64 y2, bool steep) {
    i64 m0 = steep ? y1 : x1, n0 = steep ? x1 : y1, m1 = steep ? y2 : x2, n1 = steep ? x2 : y2;
    if (m0 > m1) std::swap(m0, m1), std::swap(n0, n1);
    return {m0, n0, m1 - m0, std::abs(n1 - n0), n1 >= n0 ? 1 : -1};
}

// Integer Bresenham in the line's own axes: only the steps on the canvas, from the closed
// form at the first of them.
static void sloped_line(Canvas c, i64 x1, i64 y1, i64 x2, i64 y2, uint8_t ink) {
    const bool steep = is_steep(x1, y1, x2, y2);
    const LineAxes a = axes_of(x1, y1, x2, y2, steep);
    const i64 m0 = a.m0, n0 = a.n0;
    i64 m_first = m0, m_last = m0 + a.dm;
    if (!clip(m_first, m_last, steep ? c.height : c.width)) return;
    i64 t0 = m_first - m0, t1 = m_last - m0;
    if (!clip_minor(a, steep ? c.width : c.height, t0, t1)) return;

    // A line that starts on the canvas (the rotor, and the cabin in the shaft) starts at step
    // 0, where the closed form needs no division.
    i64 error = a.dm - 1, n = n0;  // error in [0, 2 dm)
    if (t0 > 0) {
        const Wide num = wide_sum(wide_product(u64(2 * a.dn), u64(t0)), u64(a.dm - 1));
        u64 rest = 0;
        n = n0 + a.dir * i64(wide_quotient(num, u64(2 * a.dm), &rest));
        error = i64(rest);
    }
    const i64 m = m0 + t0;
    const i64 major_step = steep ? c.width : 1, minor_step = steep ? a.dir : a.dir * c.width;
    uint8_t *p = c.pixels + (steep ? m * c.width + n : n * c.width + m);
    const i64 rise = 2 * a.dn, run = 2 * a.dm;
    for (i64 t = t0;; ++t, p += major_step) {
        *p = ink;
        if (t == t1) return;
        error += rise;
        if (error >= run) error -= run, p += minor_step;
    }
}

// Ends beyond the int range too: a line moved by some rows may lie there.
static void any_line(Canvas c, i64 x1, i64 y1, i64 x2, i64 y2, uint8_t ink) {
    if (y1 == y2) return horizontal_line(c, x1, x2, y1, ink);
    if (x1 == x2) return vertical_line(c, x1, y1, y2, ink);
    sloped_line(c, x1, y1, x2, y2, ink);
}

void raster_line(Canvas c, int x1, int y1, int x2, int y2, int colour) {
    any_line(c, x1, y1, x2, y2, uint8_t(colour));
}

// The cabin's sides move a row at a time: erasing a line and drawing it again a few rows away
// is one walk that writes both pixels of each step. A steep line has one pixel a row, so a
// row can be both an old and a new one; the walk runs toward the side the line moves to, so
// that each row is erased before its new pixel comes. A flat line has one pixel a column, so
// its old and new pixels never meet.
static void moved_sloped_line(Canvas c, i64 x1, i64 y1, i64 x2, i64 y2, i64 dy, uint8_t erase,
                              uint8_t ink) {
    const bool steep = is_steep(x1, y1, x2, y2);
    const LineAxes a = axes_of(x1, y1, x2, y2, steep);
    const i64 dm = a.dm, major_step = steep ? c.width : 1;
    const i64 minor_step = steep ? a.dir : a.dir * c.width;
    const i64 rise = 2 * a.dn, run = 2 * dm, shift = dy * c.width;
    if (steep && dy > 0) {
        // From the far end, undoing the steps: there the error is dm - 1 and the offset dn.
        uint8_t *p = c.pixels + (a.m0 + dm) * c.width + a.n0 + a.dir * a.dn;
        i64 error = dm - 1;
        for (i64 left = dm;; --left, p -= major_step) {
            *p = erase;
            p[shift] = ink;
            if (left == 0) return;
            error -= rise;
            if (error < 0) error += run, p -= minor_step;
        }
    }
    uint8_t *p = c.pixels + (steep ? a.m0 * c.width + a.n0 : a.n0 * c.width + a.m0);
    i64 error = dm - 1;
    for (i64 left = dm;; --left, p += major_step) {
        *p = erase;
        p[shift] = ink;
        if (left == 0) return;
        error += rise;
        if (error >= run) error -= run, p += minor_step;
    }
}

static bool line_on_canvas(Canvas c, i64 x1, i64 y1, i64 x2, i64 y2) {
    return std::min(x1, x2) >= 0 && std::max(x1, x2) < c.width && std::min(y1, y2) >= 0 &&
           std::max(y1, y2) < c.height;
}

void raster_line_moved(Canvas c, int x1, int y1, int x2, int y2, int dy, int erase, int ink) {
    const i64 y1_moved = i64(y1) + dy, y2_moved = i64(y2) + dy;
    if (x1 == x2 || y1 == y2 || !line_on_canvas(c, x1, y1, x2, y2) ||
        !line_on_canvas(c, x1, y1_moved, x2, y2_moved)) {
        any_line(c, x1, y1, x2, y2, uint8_t(erase));
        any_line(c, x1, y1_moved, x2, y2_moved, uint8_t(ink));
        return;
    }
    moved_sloped_line(c, x1, y1, x2, y2, dy, uint8_t(erase), uint8_t(ink));
}

int raster_line_shape(Canvas c, int dx, int dy, int32_t *offsets, int capacity) {
    if (dx == 0 || dy == 0) return -1;
    const bool steep = is_steep(0, 0, dx, dy);
    const LineAxes a = axes_of(0, 0, dx, dy, steep);
    if (a.dm + 1 > capacity) return -1;
    const i64 major_step = steep ? c.width : 1, minor_step = steep ? a.dir : a.dir * c.width;
    i64 at = steep ? a.m0 * c.width + a.n0 : a.n0 * c.width + a.m0, error = a.dm - 1;
    const i64 rise = 2 * a.dn, run = 2 * a.dm;
    for (i64 t = 0; t <= a.dm; ++t, at += major_step) {
        offsets[t] = int32_t(at);
        error += rise;
        if (error >= run) error -= run, at += minor_step;
    }
    return int(a.dm + 1);
}

void raster_put_shape(Canvas c, int x, int y, const int32_t *offsets, int count, int colour) {
    uint8_t *base = c.pixels + i64(y) * c.width + x;
    const uint8_t ink = uint8_t(colour);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        base[offsets[i]] = ink;
        base[offsets[i + 1]] = ink;
        base[offsets[i + 2]] = ink;
        base[offsets[i + 3]] = ink;
    }
    for (; i < count; ++i) base[offsets[i]] = ink;
}

void raster_put_runs(Canvas c, int x, int y, const int32_t *runs, int count, int colour) {
    if (count == 0) return;
    uint8_t *base = c.pixels + i64(y) * c.width + x;
    for (int i = 0; i < count; ++i) put_run(base + runs[2 * i], runs[2 * i + 1], uint8_t(colour));
}

void raster_put_pairs(Canvas c, int x, int y, const int32_t *offsets, int count,
                      const uint8_t colours[2]) {
    uint8_t *base = c.pixels + i64(y) * c.width + x;
    uint16_t pair;
    memcpy(&pair, colours, sizeof pair);  // in memory order, whatever the byte order
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        memcpy(base + offsets[i], &pair, sizeof pair);
        memcpy(base + offsets[i + 1], &pair, sizeof pair);
        memcpy(base + offsets[i + 2], &pair, sizeof pair);
        memcpy(base + offsets[i + 3], &pair, sizeof pair);
    }
    for (; i < count; ++i) memcpy(base + offsets[i], &pair, sizeof pair);
}

// ---- Circles and ellipses ------------------------------------------------------------------
//
// An outline is drawn row by row: on the row v rows from the centre, the right half of the
// outline runs from `inner` to `outer` columns from the centre, mirrored on the left, where
// outer is the row's half-width and inner is one past the next row's (each row's outline
// joins the row further out 8-connected). A fill covers what lies between the two halves.

// Circles up to this radius wholly on the canvas take their row extents from one walk of the
// midpoint circle into a table on the stack; every other shape computes each row on its own.
constexpr i64 WALKED_RADIUS_MAX = 1024;

// outer[v] = the half-width of row v, for v = 0 .. r + 1 (-1 beyond the circle), from the
// textbook walk of one octant: each step (x, y) puts column x on row y and, mirrored, column
// y on row x.
static constexpr void walk_circle(i64 r, int32_t *outer) {
    for (i64 v = 0; v <= r + 1; ++v) outer[v] = -1;
    i64 x = r, y = 0, d = 1 - r;
    while (x >= y) {
        outer[y] = int32_t(std::max<i64>(outer[y], x));
        outer[x] = int32_t(std::max<i64>(outer[x], y));
        ++y;
        if (d < 0) {
            d += 2 * y + 1;
        } else {
            --x;
            d += 2 * (y - x) + 1;
        }
    }
}

// One row of a circle wholly on the canvas, from a pointer to its centre pixel. Outline
// runs are a pixel or two on most rows, so they are written pixel by pixel.
[[gnu::always_inline]] static inline void circle_row(uint8_t *centre, i64 outer, i64 inner,
                                                     uint8_t outline, const uint8_t *fill) {
    if (inner == 0) {
        put_run(centre - outer, 2 * outer + 1, outline);
        return;
    }
    for (i64 x = inner; x <= outer; ++x) centre[x] = centre[-x] = outline;
    if (fill) put_run(centre - inner + 1, 2 * inner - 1, *fill);
}

// The walks of the small circles, every one the devices draw among them, done once by the
// compiler: a byte draws several circles, and walking each anew cost a tenth of its time.
constexpr int TABLED_RADIUS_MAX = 63;
using TabledRows = std::array<int8_t, TABLED_RADIUS_MAX + 2>;
static constexpr std::array<TabledRows, TABLED_RADIUS_MAX + 1> TABLED_CIRCLES = [] {
    std::array<TabledRows, TABLED_RADIUS_MAX + 1> all{};
    for (int r = 0; r <= TABLED_RADIUS_MAX; ++r) {
        int32_t outer[TABLED_RADIUS_MAX + 2] = {};
        walk_circle(r, outer);
        for (int v = 0; v <= r + 1; ++v) all[size_t(r)][size_t(v)] = int8_t(outer[v]);
    }
    return all;
}();

// Every circle the devices draw. Rows v above and below the centre are the same runs, and a
// disc filled in its outline colour (a dark LED or pin) is one run a row.
template <typename Row>
static void circle_from_rows(Canvas c, i64 cx, i64 cy, i64 r, const Row *outer, uint8_t outline,
                             const uint8_t *fill) {
    uint8_t *centre = c.pixels + cy * c.width + cx;
    const bool solid = fill && *fill == outline;
    for (i64 v = 0; v <= r; ++v) {
        const i64 inner = solid ? 0 : std::min<i64>(outer[v], outer[v + 1] + 1);
        circle_row(centre - v * c.width, outer[v], inner, outline, fill);
        if (v) circle_row(centre + v * c.width, outer[v], inner, outline, fill);
    }
}

static void whole_circle(Canvas c, i64 cx, i64 cy, i64 r, uint8_t outline, const uint8_t *fill) {
    if (r <= TABLED_RADIUS_MAX)
        return circle_from_rows(c, cx, cy, r, TABLED_CIRCLES[size_t(r)].data(), outline, fill);
    int32_t outer[WALKED_RADIUS_MAX + 2];
    walk_circle(r, outer);
    circle_from_rows(c, cx, cy, r, outer, outline, fill);
}

// ---- General path: partly off the canvas, large, or not round; the devices draw none ------

// Integer square root: double's guess, corrected by a step at most by the two loops; the
// root of a 64-bit number is below 2^32, so the squares stay in 64 bits.
static i64 isqrt(u64 n) {
    constexpr u64 LARGEST_ROOT = 0xFFFFFFFFu;
    u64 r = std::min(u64(std::sqrt(double(n))), LARGEST_ROOT);
    while (r * r > n) --r;
    while (r < LARGEST_ROOT && (r + 1) * (r + 1) <= n) ++r;
    return i64(r);
}

// Half-width of the midpoint ellipse's outline on the row v rows from the centre, or -1
// beyond the ellipse. Where the curve is steeper than 45 degrees a row holds the one pixel
// nearest the curve along the row; where it is flatter, the row runs out to the last column
// whose pixel nearest the curve along the column is on this row or above. With rx == ry this
// is exactly the midpoint circle of walk_circle.
static i64 arc_outer(i64 rx, i64 ry, i64 v) {
    if (v > ry) return -1;
    if (v == 0) return rx;
    // The radii are ints, so rx², ry², 4 rx² and 4 ry² fit 64 bits, and so do the quotients.
    const u64 rx2 = u64(rx * rx), ry2 = u64(ry * ry);
    // Nearest column n, halves outward: the largest n with (2n - 1) * ry <= 2 rx sqrt(ry² - v²).
    const i64 n = (isqrt(wide_quotient(wide_product(4 * rx2, ry2 - u64(v * v)), ry2)) + 1) / 2;
    if (!wide_less(wide_product(ry2, u64(n)), wide_product(rx2, u64(v)))) return n;
    // Last column x whose nearest row is >= v: 4 ry² (rx² - x²) >= rx² (2v - 1)².
    const u64 odd = u64(2 * v - 1);
    return isqrt(wide_quotient(wide_product(rx2, 4 * ry2 - odd * odd), 4 * ry2));
}

// The rows of the ellipse that are on the canvas, each clipped to it.
static void clipped_ellipse(Canvas c, i64 cx, i64 cy, i64 rx, i64 ry, uint8_t outline,
                            const uint8_t *fill) {
    i64 top = cy - ry, bottom = cy + ry;
    if (!clip(top, bottom, c.height)) return;
    for (i64 y = top; y <= bottom; ++y) {
        const i64 v = std::abs(y - cy);
        const i64 outer = arc_outer(rx, ry, v);
        const i64 inner = std::min(outer, arc_outer(rx, ry, v + 1) + 1);
        if (inner == 0) {
            hspan(c, y, cx - outer, cx + outer, outline);
            continue;
        }
        hspan(c, y, cx - outer, cx - inner, outline);
        hspan(c, y, cx + inner, cx + outer, outline);
        if (fill) hspan(c, y, cx - inner + 1, cx + inner - 1, *fill);
    }
}

static void draw_ellipse(Canvas c, i64 cx, i64 cy, i64 rx, i64 ry, uint8_t outline,
                         const uint8_t *fill) {
    if (rx < 0 || ry < 0) return;
    const bool on_canvas = cx - rx >= 0 && cx + rx < c.width && cy - ry >= 0 && cy + ry < c.height;
    if (rx == ry && rx <= WALKED_RADIUS_MAX && on_canvas)
        return whole_circle(c, cx, cy, rx, outline, fill);
    clipped_ellipse(c, cx, cy, rx, ry, outline, fill);
}

void raster_circle(Canvas c, int cx, int cy, int radius, int colour) {
    draw_ellipse(c, cx, cy, radius, radius, uint8_t(colour), nullptr);
}

void raster_circle_rows(Canvas c, int cx, int cy, int radius, int colour, int top, int bottom) {
    const i64 first = std::max<i64>(top, 0), last = std::min<i64>(bottom, i64(c.height) - 1);
    const i64 r = radius;
    if (r < 0 || first > last) return;
    if (r <= TABLED_RADIUS_MAX && cx - r >= 0 && cx + r < c.width && cy - r >= 0 &&
        cy + r < c.height) {
        const int8_t *outer = TABLED_CIRCLES[size_t(r)].data();
        for (i64 y = std::max<i64>(first, cy - r); y <= std::min<i64>(last, cy + r); ++y) {
            const i64 v = std::abs(y - cy);
            const i64 inner = std::min<i64>(outer[v], outer[v + 1] + 1);
            circle_row(c.pixels + y * c.width + cx, outer[v], inner, uint8_t(colour), nullptr);
        }
        return;
    }
    // Elsewhere the canvas cut down to those rows clips the whole circle to them.
    Canvas band{c.pixels + first * c.width, c.width, int(last - first + 1)};
    draw_ellipse(band, cx, i64(cy) - first, r, r, uint8_t(colour), nullptr);
}

void raster_fillellipse(Canvas c, int cx, int cy, int xradius, int yradius, int outline, int fill) {
    const uint8_t inside = uint8_t(fill);
    draw_ellipse(c, cx, cy, xradius, yradius, uint8_t(outline), &inside);
}

// The inside of a tabled circle's row v: the run between the two halves of its outline, as
// circle_row fills it, is 2 * inner - 1 pixels wide (none where inner is 0).
static constexpr i64 inside_half(const int8_t *outer, i64 v) {
    return std::min<i64>(outer[v], outer[v + 1] + 1);
}

// The lamps and pins, refilled for nearly every byte: with the radius known to the compiler,
// every row's run is a fixed store or two, with no branch or table look-up left.
constexpr int FIXED_INSIDE_RADIUS_MAX = 16;

template <int R, size_t... V>
static void fixed_inside(uint8_t *centre, i64 width, uint8_t fill, std::index_sequence<V...>) {
    constexpr const int8_t *outer = TABLED_CIRCLES[R].data();
    auto row = [&](auto v) {
        constexpr i64 inner = inside_half(outer, v), count = 2 * inner - 1;
        if constexpr (inner > 0) {
            put_run(centre - i64(v) * width - inner + 1, count, fill);
            if constexpr (v > 0) put_run(centre + i64(v) * width - inner + 1, count, fill);
        }
    };
    (row(std::integral_constant<i64, V>{}), ...);
}

using FixedInside = void (*)(uint8_t *, i64, uint8_t);
static constexpr std::array<FixedInside, FIXED_INSIDE_RADIUS_MAX + 1> FIXED_INSIDES =
    []<size_t... R>(std::index_sequence<R...>) {
    return std::array<FixedInside, sizeof...(R)>{[](uint8_t *centre, i64 width, uint8_t fill) {
        fixed_inside<int(R)>(centre, width, fill, std::make_index_sequence<R + 1>{});
    }...};
}
(std::make_index_sequence<FIXED_INSIDE_RADIUS_MAX + 1>{});

// Tabled radii above the fixed ones, wholly on the canvas.
[[gnu::noinline]] static void tabled_inside(Canvas c, i64 cx, i64 cy, i64 r, int fill) {
    uint8_t *centre = c.pixels + cy * c.width + cx;
    const int8_t *outer = TABLED_CIRCLES[size_t(r)].data();
    for (i64 v = 0; v <= r; ++v) {
        const i64 inner = inside_half(outer, v);
        if (inner == 0) continue;
        put_run(centre - v * c.width - inner + 1, 2 * inner - 1, uint8_t(fill));
        if (v) put_run(centre + v * c.width - inner + 1, 2 * inner - 1, uint8_t(fill));
    }
}

// The lamps take the first branch: everything else is kept out of its way.
void raster_fillellipse_inside(Canvas c, int cx, int cy, int xradius, int yradius, int outline,
                               int fill) {
    const i64 r = xradius;
    const bool whole_circle = xradius == yradius && r >= 0 && r <= TABLED_RADIUS_MAX &&
                              cx - r >= 0 && cx + r < c.width && cy - r >= 0 && cy + r < c.height;
    if (whole_circle && r <= FIXED_INSIDE_RADIUS_MAX)
        return FIXED_INSIDES[size_t(r)](c.pixels + i64(cy) * c.width + cx, c.width, uint8_t(fill));
    if (whole_circle) return tabled_inside(c, cx, cy, r, fill);
    raster_fillellipse(c, cx, cy, xradius, yradius, outline, fill);
}

// ---- Text ----------------------------------------------------------------------------------

// Each glyph row's eight bits spread to eight bytes, 0xFF where the bit is set, in memory
// order: a whole cell row is then written as one word.
static constexpr std::array<uint64_t, 256> SPREAD_BITS = [] {
    std::array<uint64_t, 256> table{};
    for (unsigned bits = 0; bits < 256; ++bits)
        for (unsigned col = 0; col < 8; ++col) {
            const unsigned byte = std::endian::native == std::endian::little ? col : 7 - col;
            if (bits & (0x80u >> col)) table[bits] |= uint64_t(0xFF) << (8 * byte);
        }
    return table;
}();

// Rows top to bottom (already clipped) of a cell whose columns are all on the canvas; `y`
// is the cell's own top row.
static void whole_cell(Canvas c, i64 cell, i64 y, i64 top, i64 bottom, const uint8_t *glyph,
                       uint8_t ink, uint8_t paper) {
    static_assert(FONT_WIDTH == 8, "a glyph row is written as one 64-bit word");
    const uint64_t ink_word = 0x0101010101010101u * ink, paper_word = 0x0101010101010101u * paper;
    uint8_t *p = c.pixels + top * c.width + cell;
    for (i64 row = top; row <= bottom; ++row, p += c.width) {
        const uint64_t mask = SPREAD_BITS[glyph[row - y]];
        const uint64_t word = (ink_word & mask) | (paper_word & ~mask);
        memcpy(p, &word, sizeof word);
    }
}

// General path: a cell cut by the left or right edge, columns left to right on the canvas.
static void cut_cell(Canvas c, i64 cell, i64 y, i64 top, i64 bottom, i64 left, i64 right,
                     const uint8_t *glyph, uint8_t ink, uint8_t paper) {
    for (i64 row = top; row <= bottom; ++row) {
        const unsigned bits = glyph[row - y];  // bit 7 is the cell's column 0
        uint8_t *p = c.pixels + row * c.width;
        for (i64 col = left; col <= right; ++col)
            p[col] = (bits << (col - cell)) & 0x80 ? ink : paper;
    }
}

void raster_text(Canvas c, int x, int y, const char *text, int fg, int bg) {
    i64 top = y, bottom = i64(y) + FONT_HEIGHT - 1;
    if (!text || !clip(top, bottom, c.height)) return;
    const uint8_t ink = uint8_t(fg), paper = uint8_t(bg);
    i64 cell = x;
    for (const char *s = text; *s && cell < c.width; ++s, cell += FONT_WIDTH) {
        i64 left = cell, right = cell + FONT_WIDTH - 1;
        if (!clip(left, right, c.width)) continue;  // wholly left of the canvas
        const uint8_t *glyph = font_glyph(uint8_t(*s));
        if (left == cell && right == cell + FONT_WIDTH - 1)
            whole_cell(c, cell, y, top, bottom, glyph, ink, paper);
        else
            cut_cell(c, cell, y, top, bottom, left, right, glyph, ink, paper);
    }
}
