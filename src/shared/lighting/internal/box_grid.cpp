#include "box_grid.h"

#include <algorithm>
#include <cmath>

namespace sv::calibration {

void BoxGrid::build(const std::vector<Box> &boxes, std::size_t target_cells) {
    if (!_bound(boxes))
        return;
    _fill(boxes, _choose_layout(boxes, target_cells));
}

// The items to test everywhere, and the box around all the others; false when there are none.
bool BoxGrid::_bound(const std::vector<Box> &boxes) {
    bool any = false;
    for (std::size_t id = 0; id < boxes.size(); ++id) {
        const Box &b = boxes[id];
        if (b.kind == Box::Kind::Everywhere)
            everywhere.push_back(static_cast<int>(id));
        if (b.kind != Box::Kind::Box)
            continue;
        if (!any) {
            x0 = b.x0, y0 = b.y0, x1 = b.x1, y1 = b.y1;
            any = true;
        }
        x0 = b.x0 < x0 ? b.x0 : x0;
        y0 = b.y0 < y0 ? b.y0 : y0;
        x1 = b.x1 > x1 ? b.x1 : x1;
        y1 = b.y1 > y1 ? b.y1 : y1;
    }
    return any;
}

// Boxes that overlap many cells (long thin triangles, a record made by hand) could make the lists
// large; fewer cells keep them within a bound. Returns the number of list entries.
std::size_t BoxGrid::_choose_layout(const std::vector<Box> &boxes, std::size_t target_cells) {
    const std::size_t budget = 32 * boxes.size() + (std::size_t(1) << 20);
    std::size_t total = 0;
    for (std::size_t cells = std::clamp<std::size_t>(target_cells, 1, std::size_t(1) << 20);;
         cells = std::max<std::size_t>(1, cells / 4)) {
        _layout(static_cast<double>(cells));
        total = 0;
        for (const Box &b : boxes)
            if (b.kind == Box::Kind::Box)
                total += static_cast<std::size_t>(column(b.x1) - column(b.x0) + 1) *
                         static_cast<std::size_t>(row(b.y1) - row(b.y0) + 1);
        if (total <= budget || cells == 1)
            return total;
    }
}

void BoxGrid::_layout(double cells) {
    const double w = x1 - x0, h = y1 - y0;
    if (w > 0.0 && h > 0.0) {
        const double aspect = std::clamp(w / h, 1e-3, 1e3);
        nx = static_cast<int>(std::clamp(std::ceil(std::sqrt(cells * aspect)), 1.0, 4096.0));
        ny = static_cast<int>(std::clamp(std::ceil(cells / nx), 1.0, 4096.0));
    } else {
        nx = w > 0.0 ? static_cast<int>(std::min(cells, 4096.0)) : 1;
        ny = h > 0.0 ? static_cast<int>(std::min(cells, 4096.0)) : 1;
    }
    sx = w > 0.0 ? nx / w : 0.0;
    sy = h > 0.0 ? ny / h : 0.0;
}

template <typename Visit> void BoxGrid::_each_cell(const Box &b, Visit visit) const {
    for (int j = row(b.y0); j <= row(b.y1); ++j)
        for (int i = column(b.x0); i <= column(b.x1); ++i)
            visit(static_cast<std::size_t>(j) * static_cast<std::size_t>(nx) +
                  static_cast<std::size_t>(i));
}

// Counts per cell, then the items in ascending order into each cell's range.
void BoxGrid::_fill(const std::vector<Box> &boxes, std::size_t total) {
    start.assign(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) + 1, 0);
    for (const Box &b : boxes)
        if (b.kind == Box::Kind::Box)
            _each_cell(b, [&](std::size_t c) { ++start[c + 1]; });
    for (std::size_t c = 1; c < start.size(); ++c)
        start[c] += start[c - 1];
    items.resize(total);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t id = 0; id < boxes.size(); ++id)
        if (boxes[id].kind == Box::Kind::Box)
            _each_cell(boxes[id], [&](std::size_t c) { items[fill[c]++] = static_cast<int>(id); });
}

} // namespace sv::calibration
