/*
 * Builds draw.io XML text from a topology graph given as JSON: one mxCell per switch node, placed
 * on a circle, then one edge cell per link whose two ends match switch addresses. Nodes are
 * written first because the link loop looks up their cell ids by IP in a map that the node loop
 * fills. The helpers read members leniently: missing or non-string values become empty text and
 * non-array lists become an empty array, so malformed input gives a smaller diagram rather than an
 * error.
 */
#include "layer2/drawio_export.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <pugixml.hpp>
#include <sstream>

#include "layer2/shortport.h"

namespace quelmo {
namespace {

constexpr const char* XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* OK_FILL = "#0057a8";
constexpr const char* PROBLEM_FILL = "#8B0000";
constexpr const char* LINK_STYLE =
    "edgeStyle=orthogonalEdgeStyle;rounded=0;orthogonalLoop=1;jettySize=auto;exitX=0.5;"
    "exitY=0.5;entryX=0.5;entryY=0.5;strokeColor=#00d4ff;fontColor=#00d4ff;fontSize=9;";

// The page attributes of the model, in their order.
constexpr std::pair<const char*, const char*> MODEL_ATTRIBUTES[] = {
    {"dx", "1422"},        {"dy", "762"},     {"grid", "1"},      {"gridSize", "10"},
    {"guides", "1"},       {"tooltips", "1"}, {"connect", "1"},   {"arrows", "1"},
    {"fold", "1"},         {"page", "1"},     {"pageScale", "1"}, {"pageWidth", "1169"},
    {"pageHeight", "827"}, {"math", "0"},     {"shadow", "0"}};

// Non-object input, or a member that is absent or not a string, gives "". A numeric "ip" therefore
// counts as empty.
std::string text_of(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return "";
  const auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

// `text` without the control characters XML 1.0 cannot carry (all below
// 0x20 except tab, line feed and carriage return); switch names are
// device texts and may hold any byte.
std::string xml_safe(std::string text) {
  std::erase_if(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && c != '\t' && c != '\n' && c != '\r';
  });
  return text;
}

// Hostname and IP always take the first two lines, even when empty. Location adds a third line
// only when it is non-empty.
std::string switch_label(const nlohmann::json& node) {
  std::string label = text_of(node, "hostname") + "\n" + text_of(node, "ip");
  const std::string location = text_of(node, "location");
  if (!location.empty()) label += "\n" + location;
  return xml_safe(label);
}

// Any status other than exactly "ok", including a missing one, gets the problem fill.
std::string switch_style(const nlohmann::json& node) {
  return std::string("shape=mxgraph.cisco.switches.workgroup_switch;fillColor=") +
         (text_of(node, "status") == "ok" ? OK_FILL : PROBLEM_FILL) +
         ";fontColor=#ffffff;strokeColor=#ffffff;fontFamily=Helvetica;fontSize=10;fontStyle=1;"
         "labelPosition=center;verticalLabelPosition=bottom;verticalAlign=top;";
}

// Returns a reference, so the fallback must be a function-local static that outlives the call, not
// a temporary.
const nlohmann::json& list_of(const nlohmann::json& graph, const char* name) {
  static const nlohmann::json EMPTY = nlohmann::json::array();
  if (!graph.is_object()) return EMPTY;
  const auto member = graph.find(name);
  return member != graph.end() && member->is_array() ? *member : EMPTY;
}

void set(pugi::xml_node element, const char* name, const std::string& value) {
  element.append_attribute(name).set_value(value.c_str());
}

}  // namespace

CellPosition circle_position(std::size_t index, std::size_t count) {
  const double n = static_cast<double>(count);
  // With 5 nodes the radius is 40*5 = 200, already inside [120, 280]. Two nodes are raised to 120,
  // and ten or more are held at 280.
  const double radius = std::min(280.0, std::max(120.0, 40.0 * n));
  // Subtracting pi/2 puts index 0 at the top; page y grows downward, so rising angles run
  // clockwise. For index 1 of 4, the radius is 160 and the angle is 0, giving (580+160-60, 400-40)
  // = (680, 360).
  const double angle = 2 * std::numbers::pi * static_cast<double>(index) / n - std::numbers::pi / 2;
  return {static_cast<int>(std::trunc(580 + radius * std::cos(angle) - 60)),
          static_cast<int>(std::trunc(400 + radius * std::sin(angle) - 40))};
}

std::string drawio_document(const nlohmann::json& graph) {
  pugi::xml_document document;
  auto model = document.append_child("mxGraphModel");
  for (const auto& [name, value] : MODEL_ATTRIBUTES) model.append_attribute(name) = value;
  auto root = model.append_child("root");
  // Cells "0" and "1" are the root and the layer that every switch and link cell names as its
  // parent.
  root.append_child("mxCell").append_attribute("id") = "0";
  auto layer = root.append_child("mxCell");
  layer.append_attribute("id") = "1";
  layer.append_attribute("parent") = "0";

  const auto& nodes = list_of(graph, "nodes");
  std::map<std::string, std::string> cell_of_address;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    const std::string id = "sw_" + std::to_string(i);
    // Nodes that share an IP overwrite each other here, so links to that address attach to the
    // last such node.
    cell_of_address[text_of(node, "ip")] = id;
    auto cell = root.append_child("mxCell");
    set(cell, "id", id);
    set(cell, "value", switch_label(node));
    set(cell, "style", switch_style(node));
    cell.append_attribute("vertex") = "1";
    cell.append_attribute("parent") = "1";
    const auto position = circle_position(i, nodes.size());
    auto geometry = cell.append_child("mxGeometry");
    set(geometry, "x", std::to_string(position.x));
    set(geometry, "y", std::to_string(position.y));
    geometry.append_attribute("width") = "50";
    geometry.append_attribute("height") = "50";
    geometry.append_attribute("as") = "geometry";
  }

  const auto& links = list_of(graph, "links");
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto& link = links[i];
    const auto source = cell_of_address.find(text_of(link, "from_ip"));
    const auto target = cell_of_address.find(text_of(link, "to_ip"));
    if (source == cell_of_address.end() || target == cell_of_address.end()) continue;
    auto cell = root.append_child("mxCell");
    set(cell, "id", "link_" + std::to_string(i));
    set(cell, "value",
        xml_safe(shortport(text_of(link, "from_port")) + " -- " +
                 shortport(text_of(link, "to_port"))));
    cell.append_attribute("style") = LINK_STYLE;
    cell.append_attribute("edge") = "1";
    set(cell, "source", source->second);
    set(cell, "target", target->second);
    cell.append_attribute("parent") = "1";
    auto geometry = cell.append_child("mxGeometry");
    geometry.append_attribute("relative") = "1";
    geometry.append_attribute("as") = "geometry";
  }

  std::ostringstream out;
  out << XML_DECLARATION;
  // format_raw keeps the model on one line, and the library's declaration is suppressed because
  // the fixed one was already written above.
  document.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

}  // namespace quelmo
