// The topology graph as a draw.io diagram (an mxGraphModel document): the
// switches on a circle, each link a connector labelled with the short names
// of its two ports. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quelmo {

// Top-left corner of a switch cell on the page.
struct CellPosition {
  int x;
  int y;
  bool operator==(const CellPosition&) const = default;
};

// Where node `index` of `count` goes: on a circle around (580, 400) of
// radius min(280, max(120, 40 * count)), node 0 at the top and the others
// clockwise, the cell's corner offset by (-60, -40), truncated towards zero.
// REQUIRES: index < count.
CellPosition circle_position(std::size_t index, std::size_t count);

// The document for `graph` ({"nodes": [...], "links": [...]} as the topology
// route answers it): the XML declaration, a line feed and the mxGraphModel
// on one line. Switch cells are "sw_<i>" for node i; link cells are
// "link_<i>" for link i, and a link whose end has no switch cell is left
// out without renumbering the rest. Line feeds in labels are written as
// "&#10;"; other control characters than tab, line feed and carriage return
// cannot appear in XML 1.0 and are dropped from labels. Missing members
// count as "" (a missing node list as empty).
std::string drawio_document(const nlohmann::json& graph);

}  // namespace quelmo
