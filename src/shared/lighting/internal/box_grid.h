#pragma once
// A uniform grid of cells over the boxes of numbered items, for the compiled transform's search.
// Internal to sv_lighting; not a public header.

#include <cstddef>
#include <utility>
#include <vector>

namespace sv::calibration {

// Each cell lists, in ascending order, the items whose box meets it. Items to test everywhere are
// listed once, apart. The cell of a coordinate is found by the same rounding for boxes and
// queries, so a point inside a box always finds the box's item in its cell. Built once, then
// read-only.
struct BoxGrid {
    struct Box {
        enum class Kind { None, Box, Everywhere } kind = Kind::None;
        double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    };

    double x0 = 0.0, y0 = 0.0, x1 = -1.0, y1 = -1.0; // x1 < x0: no cells
    double sx = 0.0, sy = 0.0;
    int nx = 0, ny = 0;
    std::vector<std::size_t> start; // items of cell c: items[start[c] .. start[c + 1])
    std::vector<int> items;
    std::vector<int> everywhere;

    bool covers(double x, double y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
    static int cell(double v, double origin, double scale, int n) {
        const double f = (v - origin) * scale;
        if (!(f > 0.0))
            return 0;
        return f >= n ? n - 1 : static_cast<int>(f);
    }
    int column(double x) const { return cell(x, x0, sx, nx); }
    int row(double y) const { return cell(y, y0, sy, ny); }
    std::pair<const int *, const int *> at(int i, int j) const {
        const auto c = static_cast<std::size_t>(j) * static_cast<std::size_t>(nx) +
                       static_cast<std::size_t>(i);
        return {items.data() + start[c], items.data() + start[c + 1]};
    }

    // Lays out about `target_cells` cells over the boxes (fewer when the boxes would make the
    // lists too long) and fills them.
    void build(const std::vector<Box> &boxes, std::size_t target_cells);

private:
    bool _bound(const std::vector<Box> &boxes);
    std::size_t _choose_layout(const std::vector<Box> &boxes, std::size_t target_cells);
    void _layout(double cells);
    void _fill(const std::vector<Box> &boxes, std::size_t total);
    template <typename Visit> void _each_cell(const Box &b, Visit visit) const;
};

} // namespace sv::calibration
