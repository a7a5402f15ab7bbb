// gfx_test: the raster primitives and the font against slow reference rules written here,
// and the BGI drawing state through gfx.h on a window-less image.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "font.h"
#ifndef __SIZEOF_INT128__
#include <boost/multiprecision/cpp_int.hpp>
#endif

#include "gfx.h"
#include "image_probe.h"
#include "raster.h"

namespace {

using i64 = int64_t;
#ifdef __SIZEOF_INT128__
using i128 = __int128;
#else
// 32-bit targets have no 128-bit integer type: Boost's computes the same, only slower.
using i128 = boost::multiprecision::int128_t;
#endif
using Point = std::pair<i64, i64>;  // (x, y)
using Points = std::set<Point>;

constexpr int PAPER = LIGHTGRAY;  // the devices' background, and what every test board starts as

// A canvas with pixels of its own.
struct Board {
    int width, height;
    std::vector<uint8_t> pixels;

    Board(int w, int h, int colour = PAPER)
        : width(w), height(h), pixels(size_t(w) * size_t(h), uint8_t(colour)) {}
    Canvas canvas() { return Canvas{pixels.data(), width, height}; }
    int at(i64 x, i64 y) const { return pixels[size_t(y) * width + size_t(x)]; }
    Points with(int colour) const {
        Points found;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (at(x, y) == colour) found.insert({x, y});
        return found;
    }
    Points not_paper() const {
        Points found;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (at(x, y) != PAPER) found.insert({x, y});
        return found;
    }
    // The board as text, one string per row: '.' paper, '#' RED, 'o' GREEN, '-' WHITE.
    std::vector<std::string> picture() const {
        std::vector<std::string> rows;
        for (int y = 0; y < height; ++y) {
            std::string row;
            for (int x = 0; x < width; ++x) {
                int c = at(x, y);
                row += c == PAPER   ? '.'
                       : c == RED   ? '#'
                       : c == GREEN ? 'o'
                       : c == WHITE ? '-'
                                    : '?';
            }
            rows.push_back(row);
        }
        return rows;
    }
};

// The points of `shape` that fall on a width x height canvas.
Points visible(const Points &shape, int width, int height) {
    Points kept;
    for (auto [x, y] : shape)
        if (x >= 0 && y >= 0 && x < width && y < height) kept.insert({x, y});
    return kept;
}

// ---- Reference rules -------------------------------------------------------------------------

// Textbook integer Bresenham, one pixel per step of the major axis, walked from the end with
// the smaller major coordinate; the minor axis steps when the decision D is positive.
Points reference_line(i64 x1, i64 y1, i64 x2, i64 y2) {
    const bool steep = std::llabs(y2 - y1) > std::llabs(x2 - x1);
    if (steep) std::swap(x1, y1), std::swap(x2, y2);
    if (x1 > x2) std::swap(x1, x2), std::swap(y1, y2);
    const i64 dx = x2 - x1, dy = std::llabs(y2 - y1), ystep = y1 < y2 ? 1 : -1;
    Points line;
    i64 d = 2 * dy - dx, y = y1;
    for (i64 x = x1; x <= x2; ++x) {
        line.insert(steep ? Point{y, x} : Point{x, y});
        if (d > 0) y += ystep, d -= 2 * dx;
        d += 2 * dy;
    }
    return line;
}

// The same line's pixels on a width x height canvas without walking it: for each on-canvas
// major coordinate, the minor one is the exact rational position rounded, halves toward the
// end the walk starts from. Checked against reference_line below; used where walking a line
// of four billion steps is out of the question.
Points reference_line_on_canvas(i64 x1, i64 y1, i64 x2, i64 y2, int width, int height) {
    const bool steep = std::llabs(y2 - y1) > std::llabs(x2 - x1);
    if (steep) std::swap(x1, y1), std::swap(x2, y2);
    if (x1 > x2) std::swap(x1, x2), std::swap(y1, y2);
    const i64 dx = x2 - x1, dy = std::llabs(y2 - y1), ystep = y1 < y2 ? 1 : -1;
    const int major_size = steep ? height : width;
    Points line;
    for (i64 x = std::max<i64>(x1, 0); x <= std::min<i64>(x2, major_size - 1); ++x) {
        i64 offset = dx == 0 ? 0 : i64((i128(2) * dy * (x - x1) + dx - 1) / (i128(2) * dx));
        i64 y = y1 + ystep * offset;
        line.insert(steep ? Point{y, x} : Point{x, y});
    }
    return visible(line, width, height);
}

// The midpoint circle as a rule on one pixel at offset (dx, dy) from the centre: with
// u >= w the larger and smaller of |dx| and |dy|, the pixel is on the outline when u is the
// integer nearest to sqrt(r² - w²). A rule rather than the textbook walk, which is what the
// code under test runs; anchored by hand-worked circles below.
bool on_circle(i64 dx, i64 dy, i64 r) {
    i128 u = std::llabs(dx), w = std::llabs(dy);
    if (u < w) std::swap(u, w);
    const i128 n = i128(r) * r - w * w;  // u must be nearest to sqrt(n)
    if (n < 0) return false;
    if (u == 0) return n == 0;
    return (2 * u - 1) * (2 * u - 1) < 4 * n && 4 * n < (2 * u + 1) * (2 * u + 1);
}

// The outline of the circle of radius r around (cx, cy), by the rule.
Points reference_circle(i64 cx, i64 cy, i64 r) {
    Points circle;
    for (i64 dy = -r; dy <= r; ++dy)
        for (i64 dx = -r; dx <= r; ++dx)
            if (on_circle(dx, dy, r)) circle.insert({cx + dx, cy + dy});
    return circle;
}

// The inside of an outline as the devices need it: pixels not on the outline that have
// outline pixels both to their left and to their right on the same row.
Points inside_of(const Points &outline) {
    Points inside;
    std::map<i64, std::pair<i64, i64>> extent;  // row -> leftmost, rightmost
    for (auto [x, y] : outline) {
        auto [it, fresh] = extent.try_emplace(y, x, x);
        if (!fresh) it->second = {std::min(it->second.first, x), std::max(it->second.second, x)};
    }
    for (auto [y, span] : extent)
        for (i64 x = span.first + 1; x < span.second; ++x)
            if (!outline.count({x, y})) inside.insert({x, y});
    return inside;
}

// Board pixels drawn by one call on a fresh paper board, whatever colour they got.
template <typename Draw>
Points footprint(int width, int height, Draw draw) {
    Board board(width, height);
    draw(board.canvas(), RED, GREEN);
    return board.not_paper();
}

bool eight_connected(const Points &shape) {
    if (shape.empty()) return true;
    Points reached{*shape.begin()}, todo{*shape.begin()};
    while (!todo.empty()) {
        auto [x, y] = *todo.begin();
        todo.erase(todo.begin());
        for (i64 ox = -1; ox <= 1; ++ox)
            for (i64 oy = -1; oy <= 1; ++oy)
                if (shape.count({x + ox, y + oy}) && reached.insert({x + ox, y + oy}).second)
                    todo.insert({x + ox, y + oy});
    }
    return reached.size() == shape.size();
}

Points points_of_picture(const std::vector<std::string> &rows, char mark) {
    Points found;
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x)
            if (rows[y][x] == mark) found.insert({i64(x), i64(y)});
    return found;
}

// ---- Pictures worked out by hand ---------------------------------------------------------

// One call on a fresh paper board as large as its picture, and what the slow reference rule
// says of the pixels marked '#' in it, where the call has one.
struct Call {
    std::function<void(Canvas)> draw;
    std::function<Points(int width, int height)> reference;
};

Call line_call(int x1, int y1, int x2, int y2) {
    return {[=](Canvas c) { raster_line(c, x1, y1, x2, y2, RED); },
            [=](int, int) { return reference_line(x1, y1, x2, y2); }};
}

// Centred on the board.
Call circle_call(int r) {
    return {[=](Canvas c) { raster_circle(c, c.width / 2, c.height / 2, r, RED); },
            [=](int width, int height) { return reference_circle(width / 2, height / 2, r); }};
}

Call fillellipse_call(int x, int y, int rx, int ry) {
    return {[=](Canvas c) { raster_fillellipse(c, x, y, rx, ry, RED, GREEN); }, nullptr};
}

Call text_call(int x, int y, const char *s) {
    return {[=](Canvas c) { raster_text(c, x, y, s, RED, WHITE); }, nullptr};
}

struct Drawn {
    const char *name;
    Call call;
    std::vector<std::string> picture;  // as Board::picture gives it
};

// Lines: the minor coordinate is the exact one rounded, halves toward the end with the
// smaller major coordinate. Circles, from the midpoint rule: r = 1: (1, 0); r = 2: (2, 0),
// (2, 1); r = 3: (3, 0), (3, 1), (2, 2); each mirrored eight ways.
// clang-format off
const Drawn DRAWN[] = {
    {"LineDiagonal", line_call(1, 1, 4, 4),
     {"......",
      ".#....",
      "..#...",
      "...#..",
      "....#.",
      "......"}},
    {"LineAntiDiagonal", line_call(4, 1, 1, 4),
     {"......",
      "....#.",
      "...#..",
      "..#...",
      ".#....",
      "......"}},
    {"LineHorizontal", line_call(1, 2, 5, 2),
     {".......",
      ".......",
      ".#####.",
      "......."}},
    {"LineHorizontalReversed", line_call(5, 2, 1, 2),
     {".......",
      ".......",
      ".#####.",
      "......."}},
    {"LineVertical", line_call(2, 4, 2, 1),
     {"....",
      "..#.",
      "..#.",
      "..#.",
      "..#.",
      "...."}},
    {"LineSinglePoint", line_call(1, 1, 1, 1),
     {"...",
      ".#.",
      "..."}},
    // y = x / 4: the half at x = 2 rounds toward the start (y = 0).
    {"LineShallowTie", line_call(0, 0, 4, 1),
     {"###..",
      "...##"}},
    {"LineShallowTieReversed", line_call(4, 1, 0, 0),
     {"###..",
      "...##"}},
    // y = 0.4 x: 0, 0.4, 0.8, 1.2, 1.6, 2.
    {"LineShallow", line_call(0, 0, 5, 2),
     {"##....",
      "..##..",
      "....##"}},
    // x = y / 4, the transpose of the shallow tie.
    {"LineSteepTie", line_call(0, 0, 1, 4),
     {"#.",
      "#.",
      "#.",
      ".#",
      ".#"}},
    // y falls by 1 over 4: the half at x = 2 stays at the start's row.
    {"LineShallowFalling", line_call(0, 1, 4, 0),
     {"...##",
      "###.."}},
    {"LineSteepLeftward", line_call(2, 0, 0, 5),
     {"..#",
      "..#",
      ".#.",
      ".#.",
      "#..",
      "#.."}},
    {"CircleRadius0", circle_call(0),
     {"...",
      ".#.",
      "..."}},
    {"CircleRadius1", circle_call(1),
     {".....",
      "..#..",
      ".#.#.",
      "..#..",
      "....."}},
    {"CircleRadius2", circle_call(2),
     {".......",
      "..###..",
      ".#...#.",
      ".#...#.",
      ".#...#.",
      "..###..",
      "......."}},
    {"CircleRadius3", circle_call(3),
     {".........",
      "...###...",
      "..#...#..",
      ".#.....#.",
      ".#.....#.",
      ".#.....#.",
      "..#...#..",
      "...###...",
      "........."}},
    {"DiscOfRadius3", fillellipse_call(4, 4, 3, 3),
     {".........",
      "...###...",
      "..#ooo#..",
      ".#ooooo#.",
      ".#ooooo#.",
      ".#ooooo#.",
      "..#ooo#..",
      "...###...",
      "........."}},
    // rx 4, ry 2. Row 0: out to 4. Row 1: the curve is flatter than 45 degrees there, so it
    // runs to the last column whose nearest row is 1 (x² <= 15: 3), from one past row 2's
    // end. Row 2: the columns whose nearest row is 2 (x² <= 7: up to 2).
    {"WideEllipse", fillellipse_call(5, 3, 4, 2),
     {"...........",
      "...#####...",
      "..#ooooo#..",
      ".#ooooooo#.",
      "..#ooooo#..",
      "...#####...",
      "..........."}},
    // A zero radius is a line, a negative one draws nothing.
    {"EllipsesOfDegenerateRadii",
     {[](Canvas c) {
          raster_fillellipse(c, 4, 4, 0, 2, RED, GREEN);
          raster_fillellipse(c, 4, 7, 3, 0, RED, GREEN);
          raster_fillellipse(c, 4, 4, -1, 3, RED, GREEN);
          raster_fillellipse(c, 4, 4, 3, -1, RED, GREEN);
      }, nullptr},
     {".........",
      ".........",
      "....#....",
      "....#....",
      "....#....",
      "....#....",
      "....#....",
      ".#######.",
      "........."}},
    // misc-fixed 8x13 "A" with one blank row above it in the cell and two below.
    {"GlyphCellOfA", text_call(1, 1, "A"),
     {"..........",
      ".--------.",
      ".--------.",
      ".--------.",
      ".---##---.",
      ".--#--#--.",
      ".-#----#-.",
      ".-#----#-.",
      ".-#----#-.",
      ".-######-.",
      ".-#----#-.",
      ".-#----#-.",
      ".-#----#-.",
      ".--------.",
      ".--------.",
      ".--------.",
      ".--------.",
      ".........."}},
};
// clang-format on

class HandDrawn : public testing::TestWithParam<Drawn> {};

TEST_P(HandDrawn, IsThePicture) {
    const Drawn &d = GetParam();
    const int width = int(d.picture[0].size()), height = int(d.picture.size());
    Board board(width, height);
    d.call.draw(board.canvas());
    EXPECT_EQ(board.picture(), d.picture);
    // The slow reference agrees with the hand-worked pixels.
    if (d.call.reference) {
        EXPECT_EQ(d.call.reference(width, height), points_of_picture(d.picture, '#'));
    }
}

INSTANTIATE_TEST_SUITE_P(Raster, HandDrawn, testing::ValuesIn(DRAWN),
                         [](const testing::TestParamInfo<Drawn> &info) {
                             return std::string(info.param.name);
                         });

// ---- raster_fill -----------------------------------------------------------------------------

TEST(RasterFill, EveryPixelTakesTheColour) {
    Board board(13, 7, BLACK);
    raster_fill(board.canvas(), YELLOW);
    EXPECT_EQ(board.with(YELLOW).size(), size_t(13 * 7));
}

// A canvas with no pixels, or a size that is not positive, is left alone: the buffer behind
// it keeps every byte.
TEST(RasterFill, CanvasesWithoutPixelsWriteNothing) {
    std::vector<uint8_t> buffer(64, PAPER);
    const std::pair<int, int> sizes[] = {{0, 0}, {0, 8}, {8, 0}, {-1, 8}, {8, -1}, {-4, -4}};
    for (auto [width, height] : sizes) raster_fill(Canvas{buffer.data(), width, height}, RED);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, PAPER));
}

// ---- raster_line -----------------------------------------------------------------------------

TEST(RasterLine, EveryLineBetweenGridPointsMatchesTheReference) {
    const int size = 9;
    for (int x1 = 0; x1 < size; ++x1)
        for (int y1 = 0; y1 < size; ++y1)
            for (int x2 = 0; x2 < size; ++x2)
                for (int y2 = 0; y2 < size; ++y2) {
                    Board board(size, size);
                    raster_line(board.canvas(), x1, y1, x2, y2, RED);
                    ASSERT_EQ(board.not_paper(), reference_line(x1, y1, x2, y2))
                        << "(" << x1 << "," << y1 << ")-(" << x2 << "," << y2 << ")";
                }
}

TEST(RasterLine, ClosedFormReferenceAgreesWithTheWalk) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> coordinate(-60, 100);
    for (int i = 0; i < 3000; ++i) {
        i64 x1 = coordinate(random), y1 = coordinate(random);
        i64 x2 = coordinate(random), y2 = coordinate(random);
        ASSERT_EQ(reference_line_on_canvas(x1, y1, x2, y2, 40, 30),
                  visible(reference_line(x1, y1, x2, y2), 40, 30));
    }
}

// ---- raster_circle ---------------------------------------------------------------------------

// A line erased and drawn again some rows away in one walk is the two lines drawn one after
// the other: every line between points of a grid that reaches past the board's edges (so both
// the one-walk path and the clipped one run), moved up and down by up to more than its height,
// over a board with a pattern on it so that untouched, erased and drawn pixels all differ.
TEST(RasterLineMoved, IsTheLineErasedThenDrawnThatManyRowsLower) {
    const int width = 7, height = 8;
    auto patterned = [&] {
        Board board(width, height);
        for (size_t i = 0; i < board.pixels.size(); ++i)
            board.pixels[i] = uint8_t(i % 5 ? PAPER : GREEN);
        return board;
    };
    for (int x1 = -1; x1 <= width; ++x1)
        for (int y1 = -1; y1 <= height; ++y1)
            for (int x2 = -1; x2 <= width; ++x2)
                for (int y2 = -1; y2 <= height; ++y2)
                    for (int dy = -5; dy <= 5; ++dy) {
                        Board expected = patterned(), moved = patterned();
                        raster_line(expected.canvas(), x1, y1, x2, y2, BLUE);
                        raster_line(expected.canvas(), x1, y1 + dy, x2, y2 + dy, RED);
                        raster_line_moved(moved.canvas(), x1, y1, x2, y2, dy, BLUE, RED);
                        ASSERT_EQ(moved.pixels, expected.pixels)
                            << "(" << x1 << "," << y1 << ")-(" << x2 << "," << y2 << ") by " << dy;
                    }
}

// Ends at the int limits: the moved line's ends lie beyond them, and what reaches the canvas
// of it is still exactly that line.
TEST(RasterLineMoved, EndsNearTheIntLimitsMoveToo) {
    const int width = 40, height = 30;
    struct Case {
        int x1, y1, x2, y2, dy;
    };
    const Case cases[] = {{5, INT_MIN, 30, INT_MAX, 3},
                          {5, INT_MIN, 30, INT_MAX, -3},
                          {INT_MIN, 10, INT_MAX, 12, INT_MAX},
                          {INT_MIN, 10, INT_MAX, 12, INT_MIN},
                          {20, INT_MAX - 20, 21, INT_MAX, 25 - INT_MAX}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2 << " by " << c.dy);
        Board board(width, height);
        raster_line_moved(board.canvas(), c.x1, c.y1, c.x2, c.y2, c.dy, BLUE, RED);
        EXPECT_EQ(board.with(RED), reference_line_on_canvas(c.x1, i64(c.y1) + c.dy, c.x2,
                                                            i64(c.y2) + c.dy, width, height));
        Points erased = reference_line_on_canvas(c.x1, c.y1, c.x2, c.y2, width, height);
        for (const Point &p : board.with(RED)) erased.erase(p);
        EXPECT_EQ(board.with(BLUE), erased);
    }
}

TEST(RasterCircle, NegativeRadiusDrawsNothing) {
    Board board(9, 9);
    raster_circle(board.canvas(), 4, 4, -1, RED);
    raster_circle(board.canvas(), 4, 4, INT_MIN, RED);
    EXPECT_TRUE(board.not_paper().empty());
}

TEST(RasterCircle, FollowsTheRuleAndIsEightConnected) {
    const int size = 321, centre = 160;
    for (int r = 0; r <= 160; ++r) {
        SCOPED_TRACE(r);
        Board board(size, size);
        raster_circle(board.canvas(), centre, centre, r, RED);
        Points drawn = board.not_paper();
        ASSERT_EQ(drawn, reference_circle(centre, centre, r));
        EXPECT_TRUE(eight_connected(drawn));
    }
}

// One octant of each circle, (u, w) with u >= w, worked by hand: u is sqrt(r² - w²) rounded,
// e.g. r = 12, w = 5: sqrt(119) = 10.9, so 11. The devices' radii and a few more.
TEST(RasterCircle, TheRuleGivesTheOctantsWorkedByHand) {
    struct Case {
        i64 r;
        std::vector<Point> octant;
    };
    const Case cases[] = {
        {5, {{5, 0}, {5, 1}, {5, 2}, {4, 3}}},
        {7, {{7, 0}, {7, 1}, {7, 2}, {6, 3}, {6, 4}, {5, 5}}},
        {10, {{10, 0}, {10, 1}, {10, 2}, {10, 3}, {9, 4}, {9, 5}, {8, 6}, {7, 7}}},
        {12, {{12, 0}, {12, 1}, {12, 2}, {12, 3}, {11, 4}, {11, 5}, {10, 6}, {10, 7}, {9, 8}}},
    };
    for (const Case &c : cases) {
        Points expected;
        for (auto [u, w] : c.octant)
            for (auto [a, b] : {Point{u, w}, Point{w, u}})
                for (i64 sx : {-1, 1})
                    for (i64 sy : {-1, 1}) expected.insert({sx * a, sy * b});
        EXPECT_EQ(reference_circle(0, 0, c.r), expected) << "r = " << c.r;
    }
}

// Circles partly off the canvas are drawn row by row, not from the walked table: radii on
// both sides of the table's limit of 1024, crossing a small canvas at the flat top and at 45
// degrees, where rows are clipped. Outlines follow the per-pixel rule; insides fill the true
// circle without touching what lies outside it.
TEST(RasterCircle, LargeRadiiOnBothSidesOfTheTableFollowTheRule) {
    const int size = 48;
    for (int r = 161; r <= 1100; ++r) {
        const int diagonal = int(r / std::sqrt(2.0));
        for (auto [cx, cy] :
             {std::pair{size / 2, r + 10}, {size / 2 - diagonal, size / 2 + diagonal}}) {
            SCOPED_TRACE(testing::Message() << "r " << r << " at " << cx << "," << cy);
            Board ring(size, size), disc(size, size);
            raster_circle(ring.canvas(), cx, cy, r, RED);
            raster_fillellipse(disc.canvas(), cx, cy, r, r, RED, GREEN);
            Points expected;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) {
                    const i64 dx = x - cx, dy = y - cy, d2 = dx * dx + dy * dy;
                    if (on_circle(dx, dy, r)) expected.insert({x, y});
                    if (disc.at(x, y) == GREEN) {
                        ASSERT_LT(d2, i64(r) * r) << x << "," << y;
                    }
                    if (d2 < i64(r - 1) * (r - 1)) {
                        ASSERT_EQ(disc.at(x, y), GREEN) << x << "," << y;
                    }
                }
            ASSERT_EQ(ring.not_paper(), expected);
            ASSERT_EQ(disc.with(RED), expected);
        }
    }
}

// Wholly on the canvas at the switch: the outline is the midpoint circle, and every row is
// filled from one outline pixel to the other.
TEST(RasterCircle, WholeCirclesAtTheEdgeOfTheTable) {
    for (int r : {1023, 1024, 1025}) {
        SCOPED_TRACE(r);
        const int size = 2 * r + 3, c = r + 1;
        Board disc(size, size);
        raster_fillellipse(disc.canvas(), c, c, r, r, RED, GREEN);
        ASSERT_EQ(disc.with(RED), reference_circle(c, c, r));
        for (int y = 0; y < size; ++y) {
            int left = size, right = -1;
            for (int x = 0; x < size; ++x)
                if (disc.at(x, y) == RED) left = std::min(left, x), right = std::max(right, x);
            for (int x = 0; x < size; ++x) {
                const bool between = x > left && x < right && disc.at(x, y) != RED;
                ASSERT_EQ(disc.at(x, y) == GREEN, between) << x << "," << y;
            }
        }
    }
}

// ---- raster_fillellipse ----------------------------------------------------------------------

TEST(RasterFillEllipse, EqualRadiiAreTheCircleAndItsInside) {
    const int size = 161, centre = 80;
    for (int r = 0; r <= 80; ++r) {
        SCOPED_TRACE(r);
        Board board(size, size);
        raster_fillellipse(board.canvas(), centre, centre, r, r, RED, GREEN);
        Points circle = reference_circle(centre, centre, r);
        EXPECT_EQ(board.with(RED), circle);
        EXPECT_EQ(board.with(GREEN), inside_of(circle));
        EXPECT_EQ(board.not_paper().size(), board.with(RED).size() + board.with(GREEN).size());
    }
}

// A dark LED or pin: outline and inside in one colour, which is drawn as one run a row.
TEST(RasterFillEllipse, FilledInItsOutlineColourIsTheWholeDisc) {
    const int size = 161, centre = 80;
    for (int r = 0; r <= 80; ++r) {
        SCOPED_TRACE(r);
        Board board(size, size);
        raster_fillellipse(board.canvas(), centre, centre, r, r, RED, RED);
        Points disc = reference_circle(centre, centre, r), inside = inside_of(disc);
        disc.insert(inside.begin(), inside.end());
        EXPECT_EQ(board.not_paper(), disc);
        EXPECT_EQ(board.with(RED), disc);
    }
}

TEST(RasterFillEllipse, DevicesLedAndPinSizes) {
    for (int r : {12, 7}) {
        Board disc(40, 40), ring(40, 40);
        raster_fillellipse(disc.canvas(), 20, 20, r, r, WHITE, RED);
        raster_circle(ring.canvas(), 20, 20, r, WHITE);
        EXPECT_EQ(disc.with(WHITE), ring.with(WHITE)) << r;
    }
}

// Against the true ellipse x²/rx² + y²/ry² = 1, for every pair of small radii.
TEST(RasterFillEllipse, GeneralEllipsesFollowTheCurve) {
    const int size = 81, c = 40;
    for (int rx = 1; rx <= 38; ++rx)
        for (int ry = 1; ry <= 38; ++ry) {
            SCOPED_TRACE(testing::Message() << "rx " << rx << " ry " << ry);
            Board board(size, size);
            raster_fillellipse(board.canvas(), c, c, rx, ry, RED, GREEN);
            const Points outline = board.with(RED), inside = board.with(GREEN);
            auto level = [&](i64 x, i64 y) {  // < 0 inside the true ellipse, > 0 outside
                return i128(x - c) * (x - c) * ry * ry + i128(y - c) * (y - c) * rx * rx -
                       i128(rx) * rx * ry * ry;
            };
            for (Point p : {Point{c - rx, c}, Point{c + rx, c}, Point{c, c - ry}, Point{c, c + ry}})
                ASSERT_TRUE(outline.count(p));
            ASSERT_TRUE(eight_connected(outline));
            ASSERT_EQ(inside, inside_of(outline));
            for (auto [x, y] : outline) {
                // Mirror images of each other in both axes.
                ASSERT_TRUE(outline.count({2 * c - x, y}) && outline.count({x, 2 * c - y}));
                // Within a pixel of the curve: the curve passes through the 3 x 3 block.
                bool in = false, out = false;
                for (i64 ox = -1; ox <= 1; ++ox)
                    for (i64 oy = -1; oy <= 1; ++oy) {
                        in |= level(x + ox, y + oy) <= 0;
                        out |= level(x + ox, y + oy) >= 0;
                    }
                ASSERT_TRUE(in && out) << x - c << "," << y - c;
            }
            for (auto [x, y] : inside) ASSERT_LT(level(x, y), 0);
        }
}

// ---- raster_text -----------------------------------------------------------------------------

TEST(RasterText, EveryPrintableCellIsItsGlyphOnAnOpaqueBackground) {
    std::string all;
    for (int ch = 0x20; ch <= 0x7E; ++ch) all += char(ch);
    Board board(int(all.size()) * FONT_WIDTH, FONT_HEIGHT);
    raster_text(board.canvas(), 0, 0, all.c_str(), RED, WHITE);
    for (size_t i = 0; i < all.size(); ++i) {
        const uint8_t *glyph = font_glyph(uint8_t(all[i]));
        int ink = 0;
        for (int y = 0; y < FONT_HEIGHT; ++y)
            for (int x = 0; x < FONT_WIDTH; ++x) {
                bool set = glyph[y] & (0x80 >> x);
                ink += set;
                ASSERT_EQ(board.at(int(i) * FONT_WIDTH + x, y), set ? RED : WHITE)
                    << "'" << all[i] << "' at " << x << "," << y;
            }
        EXPECT_EQ(ink == 0, all[i] == ' ') << "'" << all[i] << "'";
    }
}

TEST(RasterText, CharactersOutsidePrintableAsciiAreBlankCells) {
    const char text[] = "\x01\t\n\x1f\x7f\x80\xa0\xff";
    const int cells = int(sizeof text) - 1;
    Board board(cells * FONT_WIDTH + 1, FONT_HEIGHT + 1);
    raster_text(board.canvas(), 0, 0, text, RED, WHITE);
    EXPECT_EQ(board.with(WHITE).size(), size_t(cells * FONT_WIDTH * FONT_HEIGHT));
    EXPECT_TRUE(board.with(RED).empty());
    for (int ch = 0; ch < 256; ++ch) {
        if (ch >= 0x20 && ch <= 0x7E) continue;
        const uint8_t *glyph = font_glyph(uint8_t(ch));
        EXPECT_EQ(std::count(glyph, glyph + FONT_HEIGHT, 0), FONT_HEIGHT) << ch;
    }
}

TEST(RasterText, EmptyAndNullTextDrawNothing) {
    Board board(20, 20);
    raster_text(board.canvas(), 1, 1, "", RED, WHITE);
    raster_text(board.canvas(), 1, 1, nullptr, RED, WHITE);
    EXPECT_TRUE(board.not_paper().empty());
}

TEST(RasterText, TextPastTheRightEdgeStopsThere) {
    const std::string long_text(1 << 20, 'W');
    Board board(40, 20);
    raster_text(board.canvas(), 3, 2, long_text.c_str(), RED, WHITE);
    raster_text(board.canvas(), 40, 2, long_text.c_str(), GREEN, GREEN);
    raster_text(board.canvas(), INT_MAX - 3, 2, long_text.c_str(), GREEN, GREEN);
    EXPECT_EQ(board.not_paper(), footprint(40, 20, [](Canvas c, int, int) {
                  raster_text(c, 3, 2, "WWWWW", RED, WHITE);
              }));
}

// ---- Shapes in general: erase by redraw, clipping --------------------------------------------

// A drawing call with its colours left open: `ink` for lines, outlines and glyphs, `paper`
// for insides and text cells.
struct Shape {
    std::string name;
    std::function<void(Canvas, int ink, int paper)> draw;
};

std::vector<Shape> shapes_around(int x, int y) {
    std::vector<Shape> shapes;
    auto add = [&](std::string name, std::function<void(Canvas, int, int)> draw) {
        shapes.push_back({name + " at " + std::to_string(x) + "," + std::to_string(y), draw});
    };
    // Lines in all eight octants and along both axes, from (x, y).
    const int ends[][2] = {{17, 5},  {5, 17},  {-5, 17}, {-17, 5}, {-17, -5}, {-5, -17},
                           {5, -17}, {17, -5}, {13, 13}, {-9, 9},  {20, 0},   {0, 20},
                           {-20, 0}, {0, -20}, {1, 30},  {30, -1}};
    for (auto [dx, dy] : ends)
        add("line to +" + std::to_string(dx) + ",+" + std::to_string(dy),
            [=, dx = dx, dy = dy](Canvas c, int ink, int) {
                raster_line(c, x, y, x + dx, y + dy, ink);
            });
    for (int r : {0, 1, 5, 12, 23})
        add("circle r" + std::to_string(r),
            [=](Canvas c, int ink, int) { raster_circle(c, x, y, r, ink); });
    const int radii[][2] = {{12, 12}, {7, 7}, {15, 4}, {3, 11}, {0, 5}, {6, 0}, {1, 1}};
    for (auto [rx, ry] : radii)
        add("fillellipse " + std::to_string(rx) + "x" + std::to_string(ry),
            [=, rx = rx, ry = ry](Canvas c, int ink, int paper) {
                raster_fillellipse(c, x, y, rx, ry, ink, paper);
            });
    add("text", [=](Canvas c, int ink, int paper) { raster_text(c, x, y, "Ag 7|", ink, paper); });
    return shapes;
}

TEST(Raster, DrawingAgainInThePaperColourRestoresTheBoard) {
    const int width = 64, height = 48;
    std::mt19937 random(11);
    for (auto [x, y] : {std::pair{32, 24}, {3, 40}, {60, 2}, {-4, 20}, {30, 50}}) {
        for (const Shape &shape : shapes_around(x, y)) {
            SCOPED_TRACE(shape.name);
            const Points touched = footprint(width, height, shape.draw);
            // Other content everywhere the shape does not reach.
            Board board(width, height);
            for (int py = 0; py < height; ++py)
                for (int px = 0; px < width; ++px)
                    if (!touched.count({px, py}) && random() % 3 == 0)
                        board.pixels[size_t(py) * width + px] = uint8_t(random() % COLOUR_COUNT);
            const std::vector<uint8_t> before = board.pixels;

            shape.draw(board.canvas(), RED, GREEN);
            Points changed;
            for (int py = 0; py < height; ++py)
                for (int px = 0; px < width; ++px)
                    if (board.at(px, py) != before[size_t(py) * width + px])
                        changed.insert({px, py});
            EXPECT_EQ(changed, touched);  // the same pixels, whatever was under them

            shape.draw(board.canvas(), PAPER, PAPER);
            EXPECT_EQ(board.pixels, before);
        }
    }
}

// Each shape on a small board against the same shape, moved by `pad`, on a board big enough
// to hold all of it: the small board must show exactly the big one's window.
TEST(Raster, ShapesCrossingTheEdgesDrawTheirUnclippedPixels) {
    const int width = 48, height = 36, pad = 96;
    const int xs[] = {-30, -12, -1, 0, 4, 24, 43, 47, 48, 59, 80};
    const int ys[] = {-30, -12, -1, 0, 5, 18, 31, 35, 36, 47, 66};
    for (int x : xs)
        for (int y : ys) {
            const std::vector<Shape> here = shapes_around(x, y);
            const std::vector<Shape> there = shapes_around(x + pad, y + pad);
            for (size_t i = 0; i < here.size(); ++i) {
                SCOPED_TRACE(here[i].name);
                Board small(width, height), big(width + 2 * pad, height + 2 * pad);
                here[i].draw(small.canvas(), RED, GREEN);
                there[i].draw(big.canvas(), RED, GREEN);
                for (int py = 0; py < height; ++py)
                    for (int px = 0; px < width; ++px)
                        ASSERT_EQ(small.at(px, py), big.at(px + pad, py + pad)) << px << "," << py;
            }
        }
}

// The same, for canvases that are thin, a single pixel, or empty.
TEST(Raster, TinyAndEmptyCanvases) {
    const int pad = 40;
    const std::vector<Shape> here = shapes_around(0, 0), there = shapes_around(pad, pad);
    for (auto [width, height] : {std::pair{1, 1}, {1, 9}, {9, 1}, {0, 5}, {5, 0}, {0, 0}}) {
        for (size_t i = 0; i < here.size(); ++i) {
            SCOPED_TRACE(testing::Message() << width << "x" << height << " " << here[i].name);
            Board small(width, height), big(width + 2 * pad, height + 2 * pad);
            here[i].draw(small.canvas(), RED, GREEN);
            there[i].draw(big.canvas(), RED, GREEN);
            for (int py = 0; py < height; ++py)
                for (int px = 0; px < width; ++px)
                    ASSERT_EQ(small.at(px, py), big.at(px + pad, py + pad));
        }
    }
}

// Lines of about four billion steps and circles of radius two billion, drawn thousands of
// times: an implementation that walked the off-canvas part would not finish before ctest's
// timeout. Only the pixels are asserted.
TEST(Raster, HugeCoordinatesCostOnlyWhatIsOnTheCanvas) {
    const int width = 768, height = 600;
    struct HugeLine {
        int x1, y1, x2, y2;
    };
    const HugeLine lines[] = {
        {143, -1000000000, 95, 2000000000},
        {-2000000000, -2000000000, 2000000000, 2000000000},
        {INT_MIN, INT_MIN, INT_MAX, INT_MAX},
        {INT_MAX, INT_MIN, INT_MIN, INT_MAX},
        {-2000000000, 300, 2000000000, 301},
        {-2000000000, 1000000000, 2000000000, -999999000},
        {384, INT_MIN, 385, INT_MAX},
        {INT_MIN, 5, INT_MAX, 5},
        {700, INT_MIN, 700, INT_MAX},
        {-2000000000, -5, 2000000000, -5},                   // wholly above the canvas
        {-2000000000, 700, 2000000000, 650},                 // wholly below
        {-2000000000, 2000000000, 2000000000, -2000000000},  // x + y = 0: only (0, 0)
        {-2000000000, 1999999999, 2000000000, -2000000001},  // x + y = -1: just misses
        {-2000000000, -1000, -1000, 2000000000},             // far left all the way
        {INT_MIN, INT_MIN, INT_MIN + 1, INT_MAX},            // far left
    };
    struct HugeCircle {
        int cx, cy, r;
    };
    const HugeCircle circles[] = {
        {384, 2000000000 + 300, 2000000000},  // its top crosses the canvas
        {-2000000000 + 10, 300, 2000000000},  // its right edge crosses the canvas
        {384, 300, 2000000000},               // all around, far away
        {INT_MIN, INT_MIN, INT_MAX},          // the arc passes far from the canvas
        {INT_MAX, 300, INT_MAX},              // its left edge at x = 0
        {384, 300, INT_MAX},
    };

    Board board(width, height);
    for (int round = 0; round < 100; ++round) {  // 100 rounds of 30 calls
        for (const HugeLine &l : lines) raster_line(board.canvas(), l.x1, l.y1, l.x2, l.y2, RED);
        for (const HugeCircle &c : circles) raster_circle(board.canvas(), c.cx, c.cy, c.r, RED);
        for (const HugeCircle &c : circles)
            raster_fillellipse(board.canvas(), c.cx, c.cy, c.r, c.r, RED, RED);
        raster_text(board.canvas(), INT_MIN, 10, "far left", RED, RED);
        raster_text(board.canvas(), 10, INT_MAX - 3, "far below", RED, RED);
        raster_text(board.canvas(), 10, INT_MIN, "far above", RED, RED);
    }
    // What they should have drawn, shape by shape, on fresh boards.
    for (const HugeLine &l : lines) {
        Board one(width, height);
        raster_line(one.canvas(), l.x1, l.y1, l.x2, l.y2, RED);
        EXPECT_EQ(one.not_paper(), reference_line_on_canvas(l.x1, l.y1, l.x2, l.y2, width, height))
            << l.x1 << "," << l.y1 << " - " << l.x2 << "," << l.y2;
    }
    for (const HugeCircle &c : circles) {
        Board ring(width, height), disc(width, height);
        raster_circle(ring.canvas(), c.cx, c.cy, c.r, RED);
        raster_fillellipse(disc.canvas(), c.cx, c.cy, c.r, c.r, RED, GREEN);
        Points expected;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (on_circle(i64(x) - c.cx, i64(y) - c.cy, c.r)) expected.insert({x, y});
        EXPECT_EQ(ring.not_paper(), expected) << c.cx << "," << c.cy << " r " << c.r;
        EXPECT_EQ(disc.with(RED), expected) << c.cx << "," << c.cy << " r " << c.r;
    }
    // The reference itself, on lines whose visible pixels are plain to see.
    EXPECT_EQ(reference_line_on_canvas(143, -1000000000, 95, 2000000000, width, height).size(),
              size_t(height));
    const Points touching =
        reference_line_on_canvas(-2000000000, 2000000000, 2000000000, -2000000000, width, height);
    EXPECT_EQ(touching, (Points{{0, 0}}));
    EXPECT_TRUE(
        reference_line_on_canvas(-2000000000, 1999999999, 2000000000, -2000000001, width, height)
            .empty());
    // The loop drew nothing beyond the union of those shapes.
    Points all;
    for (const HugeLine &l : lines) {
        Points line = reference_line_on_canvas(l.x1, l.y1, l.x2, l.y2, width, height);
        all.insert(line.begin(), line.end());
    }
    for (const HugeCircle &c : circles) {
        Board disc(width, height);
        raster_fillellipse(disc.canvas(), c.cx, c.cy, c.r, c.r, RED, RED);
        Points d = disc.not_paper();
        all.insert(d.begin(), d.end());
    }
    EXPECT_EQ(board.not_paper(), all);
}

// ---- Through gfx.h on a window-less image ----------------------------------------------------

Points image_with(int colour) {
    Points found;
    for (int y = 0; y < image_height(); ++y)
        for (int x = 0; x < image_width(); ++x)
            if (image_pixel(x, y) == colour) found.insert({x, y});
    return found;
}

TEST(Gfx, StateAfterOpening) {
    ASSERT_TRUE(image_open(64, 48));
    EXPECT_EQ(getmaxx(), 63);
    EXPECT_EQ(getmaxy(), 47);
    EXPECT_EQ(image_with(BLACK).size(), size_t(64 * 48));

    line(2, 3, 10, 3);  // drawing colour WHITE
    EXPECT_EQ(image_with(WHITE), reference_line(2, 3, 10, 3));

    fillellipse(30, 20, 6, 6);  // outline WHITE, fill WHITE
    Points white = reference_line(2, 3, 10, 3), ring = reference_circle(30, 20, 6);
    Points inside = inside_of(ring);
    white.insert(ring.begin(), ring.end());
    white.insert(inside.begin(), inside.end());
    EXPECT_EQ(image_with(WHITE), white);
    EXPECT_EQ(image_with(BLACK).size(), size_t(64 * 48) - white.size());
}

TEST(Gfx, ReopeningResetsTheState) {
    ASSERT_TRUE(image_open(32, 32));
    setcolor(RED);
    setbkcolor(BLUE);
    setfillstyle(SOLID_FILL, GREEN);
    cleardevice();
    ASSERT_TRUE(image_open(32, 32));
    EXPECT_EQ(image_with(BLACK).size(), size_t(32 * 32));
    circle(10, 10, 3);
    EXPECT_EQ(image_with(WHITE), reference_circle(10, 10, 3));
    cleardevice();
    EXPECT_EQ(image_with(BLACK).size(), size_t(32 * 32));
    EXPECT_FALSE(image_open(0, 10));
    EXPECT_FALSE(image_open(10, -1));
}

TEST(Gfx, CleardeviceFillsWithTheBackgroundColour) {
    ASSERT_TRUE(image_open(40, 30));
    setbkcolor(LIGHTGRAY);
    EXPECT_EQ(image_with(BLACK).size(), size_t(40 * 30));  // setbkcolor repaints nothing
    line(0, 0, 39, 29);
    cleardevice();
    EXPECT_EQ(image_with(LIGHTGRAY).size(), size_t(40 * 30));
}

TEST(Gfx, OuttextxyDrawsInTheColourOnTheBackgroundColour) {
    ASSERT_TRUE(image_open(80, 40));
    setbkcolor(LIGHTGRAY);
    cleardevice();
    setcolor(RED);
    setbkcolor(BLUE);
    outtextxy(5, 7, "Hi!");

    Board expected(80, 40, LIGHTGRAY);
    raster_text(expected.canvas(), 5, 7, "Hi!", RED, BLUE);
    EXPECT_EQ(image_with(RED), expected.with(RED));
    EXPECT_EQ(image_with(BLUE), expected.with(BLUE));
    EXPECT_EQ(image_with(RED).size() + image_with(BLUE).size(),
              size_t(3 * FONT_WIDTH * FONT_HEIGHT));
    EXPECT_FALSE(image_with(RED).empty());
}

TEST(Gfx, FillellipseUsesTheDrawingAndFillColours) {
    ASSERT_TRUE(image_open(64, 64));
    setbkcolor(LIGHTGRAY);
    cleardevice();
    setcolor(RED);
    fillellipse(20, 20, 12, 12);  // fill still the opening WHITE
    Points ring = reference_circle(20, 20, 12);
    EXPECT_EQ(image_with(RED), ring);
    EXPECT_EQ(image_with(WHITE), inside_of(ring));

    setcolor(YELLOW);
    setfillstyle(SOLID_FILL, GREEN);
    fillellipse(45, 45, 7, 7);
    Points pin = reference_circle(45, 45, 7);
    EXPECT_EQ(image_with(YELLOW), pin);
    EXPECT_EQ(image_with(GREEN), inside_of(pin));

    setfillstyle(EMPTY_FILL, GREEN);  // an empty fill shows the background
    fillellipse(45, 45, 7, 7);
    EXPECT_TRUE(image_with(GREEN).empty());
    EXPECT_EQ(image_with(LIGHTGRAY).size(),
              size_t(64 * 64) - ring.size() - inside_of(ring).size() - pin.size());
}

// ---- Changed rectangles and updates ---------------------------------------------------------

// A backend's frame, kept only from what image_take_changes hands over.
struct BackendFrame {
    std::vector<uint8_t> pixels;
    ImageChanges last{};
    explicit BackendFrame(size_t size) : pixels(size, 0xEE) {}
    void take() { ASSERT_TRUE(image_take_changes(pixels.data(), &last, 1000)); }
};

std::vector<uint8_t> snapshot_of_image() {
    std::vector<uint8_t> pixels(size_t(image_width()) * size_t(image_height()));
    image_snapshot(pixels.data());
    return pixels;
}

TEST(GfxChanges, TheFrameKeptFromChangedRectanglesIsAlwaysTheImage) {
    constexpr int W = 200, H = 150;
    ASSERT_TRUE(image_open(W, H));
    BackendFrame frame(size_t(W) * H);
    frame.take();  // an opened image counts as changed whole
    EXPECT_EQ(frame.pixels, snapshot_of_image());
    ASSERT_EQ(frame.last.count, 1);
    EXPECT_EQ(frame.last.rects[0].width * frame.last.rects[0].height, W * H);

    std::mt19937 random(7);
    auto coordinate = [&](int size) {
        // Mostly on the canvas, now and then far off it.
        return random() % 8 ? int(random() % unsigned(size + 40)) - 20
                            : int(i64(random() % 4000000000u) - 2000000000);
    };
    for (int round = 0; round < 300; ++round) {
        int operations = int(random() % 12);
        for (int i = 0; i < operations; ++i) {
            setcolor(int(random() % 16));
            setfillstyle(SOLID_FILL, int(random() % 16));
            int x = coordinate(W), y = coordinate(H);
            switch (random() % 5) {
                case 0:
                    line(x, y, coordinate(W), coordinate(H));
                    break;
                case 1:
                    circle(x, y, int(random() % 60));
                    break;
                case 2:
                    fillellipse(x, y, int(random() % 30), int(random() % 30));
                    break;
                case 3:
                    outtextxy(x, y, "Gfx 12");
                    break;
                default:
                    if (random() % 20 == 0) cleardevice();
                    break;
            }
        }
        frame.take();
        ASSERT_EQ(frame.pixels, snapshot_of_image()) << "round " << round;
        ASSERT_LE(frame.last.count, IMAGE_MAX_RECTS);
        for (int r = 0; r < frame.last.count; ++r) {
            const ImageRect &rect = frame.last.rects[r];
            ASSERT_TRUE(rect.x >= 0 && rect.y >= 0 && rect.width > 0 && rect.height > 0 &&
                        rect.x + rect.width <= W && rect.y + rect.height <= H);
        }
    }
}

TEST(GfxChanges, OneSmallShapeIsOneSmallRectangle) {
    ASSERT_TRUE(image_open(300, 200));
    BackendFrame frame(300 * 200);
    frame.take();
    fillellipse(100, 50, 12, 12);
    frame.take();
    ASSERT_EQ(frame.last.count, 1);
    const ImageRect &r = frame.last.rects[0];
    EXPECT_EQ(r.x, 88);
    EXPECT_EQ(r.y, 38);
    EXPECT_EQ(r.width, 25);
    EXPECT_EQ(r.height, 25);
    frame.take();  // nothing since
    EXPECT_EQ(frame.last.count, 0);
}

// A circle's rows on their own are exactly those rows of the whole circle, on the tabled and
// the walked paths, wholly on the canvas or cut by its edges.
TEST(GfxChanges, CircleRowsAreTheWholeCirclesRows) {
    struct Case {
        int cx, cy, r, top, bottom;
    };
    const Case cases[] = {{100, 75, 35, 36, 42},    {100, 75, 35, 0, 149},  {100, 75, 12, 60, 61},
                          {100, 75, 0, 75, 75},     {100, 75, 70, 10, 20},  {5, 75, 35, 70, 80},
                          {100, 140, 35, 130, 200}, {100, 75, 35, 200, 300}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cx << "," << c.cy << " r " << c.r << " rows " << c.top
                                        << "-" << c.bottom);
        ASSERT_TRUE(image_open(200, 150));
        setcolor(WHITE);
        circle(c.cx, c.cy, c.r);
        Points expected;
        for (const auto &p : image_with(WHITE))
            if (p.second >= c.top && p.second <= c.bottom) expected.insert(p);
        ASSERT_TRUE(image_open(200, 150));
        setcolor(WHITE);
        circle_rows(c.cx, c.cy, c.r, c.top, c.bottom);
        EXPECT_EQ(image_with(WHITE), expected);
    }
}

// Refilling only the inside of a drawn lamp gives the image that drawing it anew gives: every
// tabled radius wholly on the canvas, lit to dark and back (a dark lamp is one solid disc),
// and the shapes that take the whole drawing instead (cut by the edge, large, not round).
TEST(GfxChanges, FillellipseInsideIsTheWholeFillellipseOverItsOutline) {
    struct Case {
        int cx, cy, rx, ry;
    };
    std::vector<Case> cases;
    for (int r = 0; r <= 63; ++r) cases.push_back({100, 75, r, r});
    for (Case c : {Case{5, 75, 12, 12}, Case{100, 145, 7, 7}, Case{100, 75, 70, 70},
                   Case{100, 75, 12, 7}, Case{-50, 75, 12, 12}})
        cases.push_back(c);
    auto image = [] {
        std::vector<uint8_t> pixels(200 * 150);
        image_snapshot(pixels.data());
        return pixels;
    };
    for (const Case &c : cases)
        for (auto [before, after] : {std::pair{RED, WHITE}, std::pair{WHITE, RED}}) {
            SCOPED_TRACE(testing::Message() << c.cx << "," << c.cy << " radii " << c.rx << ","
                                            << c.ry << " fill " << before << " -> " << after);
            ASSERT_TRUE(image_open(200, 150));
            setcolor(WHITE);
            setfillstyle(SOLID_FILL, after);
            fillellipse(c.cx, c.cy, c.rx, c.ry);
            std::vector<uint8_t> drawn_anew = image();
            ASSERT_TRUE(image_open(200, 150));
            setfillstyle(SOLID_FILL, before);
            fillellipse(c.cx, c.cy, c.rx, c.ry);
            setfillstyle(SOLID_FILL, after);
            fillellipse_inside(c.cx, c.cy, c.rx, c.ry);
            EXPECT_TRUE(image() == drawn_anew);
        }
}

// ---- Recorded changes -------------------------------------------------------------------------

// A picture of lines and circles in a few colours, relative to its box's top-left.
struct Stroke {
    bool circle;
    int colour, x1, y1, x2, y2;  // a circle: centre (x1, y1), radius x2
};
using Picture = std::vector<Stroke>;

void draw_picture(const Picture &picture, int left, int top) {
    for (const Stroke &s : picture) {
        setcolor(s.colour);
        if (s.circle)
            circle(left + s.x1, top + s.y1, s.x2);
        else
            line(left + s.x1, top + s.y1, left + s.x2, top + s.y2);
    }
}

Picture random_picture(std::mt19937 &random, int width, int height) {
    Picture picture;
    int strokes = 1 + int(random() % 6);
    for (int i = 0; i < strokes; ++i) {
        int colour = int(random() % 3) == 0 ? RED : WHITE;
        if (random() % 4 == 0) {
            int r = int(random() % 12);
            picture.push_back({true, colour, r + int(random() % unsigned(width - 2 * r)),
                               r + int(random() % unsigned(height - 2 * r)), r, 0});
        } else {
            picture.push_back({false, colour, int(random() % unsigned(width)),
                               int(random() % unsigned(height)), int(random() % unsigned(width)),
                               int(random() % unsigned(height))});
        }
    }
    return picture;
}

// An image of noise with the box [left, left + w) x [top, top + h) in PAPER and `picture`
// drawn on it.
std::vector<uint8_t> noise_with_picture(const Picture &picture, int left, int top, int w, int h) {
    std::mt19937 random(99);
    for (int y = 0; y < image_height(); ++y)
        for (int x = 0, run = 1; x < image_width(); x += run) {
            run = 1 + int(random() % 6);
            setcolor(int(random() % 16));
            line(x, y, x + run - 1, y);
        }
    setcolor(PAPER);
    for (int y = top; y < top + h; ++y) line(left, y, left + w - 1, y);
    draw_picture(picture, left, top);
    return snapshot_of_image();
}

// Recorded once in one place, a change drawn anywhere on the image turns the picture before
// into the picture after, and back, and touches nothing else; while it is recorded, the image
// is not touched at all.
TEST(GfxRecordedChanges, TurnOnePictureIntoTheOtherWhereverTheBoxLies) {
    constexpr int W = 160, H = 120, BOX_W = 41, BOX_H = 33;
    std::mt19937 random(5);
    for (uint64_t key = 1; key <= 40; ++key) {
        SCOPED_TRACE(testing::Message() << "pictures " << key);
        Picture before = random_picture(random, BOX_W, BOX_H);
        Picture after = random_picture(random, BOX_W, BOX_H);
        ASSERT_TRUE(image_open(W, H));
        std::vector<uint8_t> untouched = noise_with_picture(before, 0, 0, BOX_W, BOX_H);
        begin_recording(30, 20, 30 + BOX_W - 1, 20 + BOX_H - 1, PAPER);
        draw_picture(before, 30, 20);
        record_after();
        draw_picture(after, 30, 20);
        ASSERT_TRUE(end_recording(key));
        EXPECT_TRUE(snapshot_of_image() == untouched);
        for (auto [left, top] : {std::pair{30, 20}, std::pair{0, 0}, std::pair{W - BOX_W, 57},
                                 std::pair{93, H - BOX_H}}) {
            SCOPED_TRACE(testing::Message() << "box at " << left << "," << top);
            std::vector<uint8_t> shows_after = noise_with_picture(after, left, top, BOX_W, BOX_H);
            std::vector<uint8_t> shows_before = noise_with_picture(before, left, top, BOX_W, BOX_H);
            ASSERT_TRUE(draw_change(key, left, top, false));
            EXPECT_TRUE(snapshot_of_image() == shows_after);
            ASSERT_TRUE(draw_change(key, left, top, true));
            EXPECT_TRUE(snapshot_of_image() == shows_before);
        }
    }
}

// The store is fixed in size and starts afresh when full: more changes than it holds are
// each either drawn right or refused, never drawn from another change's pixels.
TEST(GfxRecordedChanges, MoreThanTheStoreHoldsAreDrawnRightOrRefused) {
    constexpr int W = 120, H = 100, BOX = 60;
    ASSERT_TRUE(image_open(W, H));
    auto picture = [](uint64_t key) {
        // Every other column of the box in one of two colours, the key's bits choosing which:
        // no two changed pixels side by side.
        Picture columns;
        for (int x = 0; x < BOX; x += 2)
            columns.push_back({false, (key >> (x / 2 % 6)) & 1 ? RED : WHITE, x, 0, x, BOX - 1});
        return columns;
    };
    constexpr uint64_t KEYS = 64;  // 64 changes of 1,800 pixels: more than the store holds
    for (uint64_t key = 0; key < KEYS; ++key) {
        begin_recording(0, 0, BOX - 1, BOX - 1, PAPER);
        record_after();
        draw_picture(picture(key), 0, 0);
        ASSERT_TRUE(end_recording(key));
    }
    int drawn = 0;
    for (uint64_t key = 0; key < KEYS; ++key) {
        SCOPED_TRACE(testing::Message() << "key " << key);
        std::vector<uint8_t> expected = noise_with_picture(picture(key), 10, 20, BOX, BOX);
        noise_with_picture({}, 10, 20, BOX, BOX);
        if (!draw_change(key, 10, 20, false)) continue;
        ++drawn;
        EXPECT_TRUE(snapshot_of_image() == expected);
    }
    EXPECT_GT(drawn, 0);
    EXPECT_LT(drawn, int(KEYS));
}

// What cannot be recorded or drawn is refused, and the image stays as it was: other
// operations, strokes that leave the box, boxes too large, unknown keys, boxes that would
// leave the image, and changes recorded for an image of another size.
TEST(GfxRecordedChanges, RefuseWhatTheyCannotDoAndDrawNothing) {
    ASSERT_TRUE(image_open(100, 80));
    setcolor(WHITE);
    line(0, 0, 99, 79);
    std::vector<uint8_t> image = snapshot_of_image();
    auto record = [](int right, int bottom, void (*draw)()) {
        begin_recording(10, 10, right, bottom, PAPER);
        record_after();
        draw();
        return end_recording(7);
    };
    const std::pair<const char *, void (*)()> spoilers[] = {
        {"text", [] { outtextxy(12, 12, "a"); }},
        {"filled", [] { fillellipse(20, 20, 3, 3); }},
        {"moved line", [] { line_moved(12, 12, 20, 18, 1, PAPER); }},
        {"circle rows", [] { circle_rows(20, 20, 5, 18, 22); }},
        {"clear", [] { cleardevice(); }},
        {"line out of the box", [] { line(12, 12, 40, 12); }},
        {"circle out of the box", [] { circle(15, 15, 6); }},
    };
    for (auto [name, draw] : spoilers) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(record(30, 30, draw));
        EXPECT_FALSE(draw_change(7, 10, 10, false));
        EXPECT_TRUE(snapshot_of_image() == image);
    }
    EXPECT_FALSE(record(10 + 200, 10 + 200, [] { line(12, 12, 20, 20); }));  // beyond the store
    ASSERT_TRUE(record(30, 30, [] { line(12, 12, 20, 20); }));
    for (auto [left, top] : {std::pair{-1, 0}, std::pair{0, -1}, std::pair{80, 0}, std::pair{0, 60},
                             std::pair{INT_MIN, INT_MAX}})
        EXPECT_FALSE(draw_change(7, left, top, false)) << left << "," << top;
    EXPECT_FALSE(draw_change(8, 10, 10, false));
    EXPECT_TRUE(snapshot_of_image() == image);
    EXPECT_TRUE(draw_change(7, 10, 10, false));
    EXPECT_FALSE(snapshot_of_image() == image);
    ASSERT_TRUE(image_open(100, 81));
    EXPECT_FALSE(draw_change(7, 10, 10, false));
    EXPECT_EQ(image_with(WHITE), Points{});
}

// Lamps refilled together are each lamp refilled on its own, in one changed rectangle around
// them all, the fill style left as it was: lamps wholly on the canvas and cut by its edge, an
// odd colour number taken as white, none at all.
TEST(GfxChanges, RefilledLampsAreEachLampsFillellipseInside) {
    const std::vector<Lamp> lamps = {
        {30, 40, RED}, {150, 60, WHITE}, {195, 10, RED}, {100, 140, 99}, {60, 70, GREEN}};
    for (size_t count = 0; count <= lamps.size(); ++count) {
        SCOPED_TRACE(testing::Message() << count << " lamps");
        auto panel = [&] {
            ASSERT_TRUE(image_open(200, 150));
            setcolor(WHITE);
            for (const Lamp &lamp : lamps) {
                setfillstyle(SOLID_FILL, BLUE);
                fillellipse(lamp.x, lamp.y, 7, 7);
            }
            setfillstyle(EMPTY_FILL, CYAN);
        };
        panel();
        for (size_t i = 0; i < count; ++i) {
            setfillstyle(SOLID_FILL, lamps[i].colour);
            fillellipse_inside(lamps[i].x, lamps[i].y, 7, 7);
        }
        std::vector<uint8_t> one_by_one = snapshot_of_image();
        panel();
        BackendFrame frame(200 * 150);
        frame.take();
        refill_lamps(lamps.data(), int(count), 7);
        EXPECT_TRUE(snapshot_of_image() == one_by_one);
        frame.take();
        EXPECT_EQ(frame.pixels, one_by_one);
        EXPECT_EQ(frame.last.count, count ? 1 : 0);
        // The style set before stays: an empty fill shows the background.
        fillellipse(100, 75, 5, 5);
        EXPECT_EQ(image_pixel(100, 75), BLACK);
    }
}

int wake_ups = 0;
void count_wake_up() {
    ++wake_ups;
}

TEST(GfxUpdates, WakeTheWindowOnceAtTheirEndAndLetNoPresentInBetween) {
    ASSERT_TRUE(image_open(100, 100));
    image_on_change(count_wake_up);
    wake_ups = 0;
    image_change_seen();
    begin_update();
    line(0, 0, 99, 99);
    circle(50, 50, 20);
    outtextxy(3, 3, "x");
    EXPECT_EQ(wake_ups, 0);
    // A present now would show half of the update: the window cannot take the image.
    std::vector<uint8_t> frame(100 * 100);
    ImageChanges taken;
    bool took = true;
    std::thread([&] { took = image_take_changes(frame.data(), &taken, 50); }).join();
    EXPECT_FALSE(took);
    end_update();
    EXPECT_EQ(wake_ups, 1);
    EXPECT_TRUE(image_take_changes(frame.data(), &taken, 50));

    // Outside an update, the first operation wakes the window, as before.
    image_change_seen();
    line(1, 0, 1, 99);
    line(2, 0, 2, 99);
    EXPECT_EQ(wake_ups, 2);
    // An update that draws nothing wakes nobody.
    image_change_seen();
    begin_update();
    end_update();
    EXPECT_EQ(wake_ups, 2);
    image_on_change(nullptr);
}

TEST(GfxUpdates, ClearCountMovesOnOpeningAndClearingOnly) {
    ASSERT_TRUE(image_open(50, 50));
    uint64_t opened = clear_count();
    line(0, 0, 10, 10);
    outtextxy(0, 0, "a");
    EXPECT_EQ(clear_count(), opened);
    cleardevice();
    EXPECT_EQ(clear_count(), opened + 1);
    ASSERT_TRUE(image_open(50, 50));
    EXPECT_EQ(clear_count(), opened + 2);
}

}  // namespace
