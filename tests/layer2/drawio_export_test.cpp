/*
 * Tests the draw.io export. circle_position places node i of n on a ring and is checked against a
 * table of expected points. drawio_document turns a JSON graph of nodes and links into an
 * mxGraphModel XML text. The document test pins the exact opening bytes, then parses the text with
 * pugixml to check cell order, label escaping, fill colour by status, shortened port names and the
 * leaving out of links to unknown addresses. The last test checks that control characters XML
 * cannot carry are dropped from labels.
 */
#include "layer2/drawio_export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace quelmo {
namespace {

// Builds one node in the shape drawio_document reads; an empty location leaves the location line
// out of the label, as the parsed value of the second switch shows.
nlohmann::json node(const std::string& ip, const std::string& host, const std::string& status,
                    const std::string& location = "") {
  return {{"ip", ip}, {"hostname", host}, {"status", status}, {"location", location}};
}

TEST(DrawioLayout, PlacesNodesOnTheCircleOfTheTable) {
  // Every ring is centred on x 520, y 360. One to three nodes sit on radius 120, four on 160 and
  // eight on 280. For three nodes, 520 + 120·sin 120° = 623.9 and 520 − 103.9 = 416.1 appear as
  // 623 and 416, so fractions are cut off rather than rounded; the eight-node 717 (from 717.99)
  // agrees.
  const std::map<std::size_t, std::vector<CellPosition>> table = {
      {1, {{520, 240}}},
      {2, {{520, 240}, {520, 480}}},
      {3, {{520, 240}, {623, 420}, {416, 420}}},
      {4, {{520, 200}, {680, 360}, {520, 520}, {360, 360}}},
      {8,
       {{520, 80},
        {717, 162},
        {800, 360},
        {717, 557},
        {520, 640},
        {322, 557},
        {240, 360},
        {322, 162}}},
  };
  for (const auto& [count, positions] : table) {
    for (std::size_t i = 0; i < count; ++i) {
      // The index and count go into the failure message so a wrong point names its ring.
      EXPECT_EQ(circle_position(i, count), positions[i]) << i << " of " << count;
    }
  }
  // From seven nodes on the radius stays at 280: node 0 is always at y 80.
  EXPECT_EQ(circle_position(0, 7).y, 80);
  // Fifty nodes still put node 0 at y 80, so the radius does not keep growing with the count.
  EXPECT_EQ(circle_position(0, 50).y, 80);
}

TEST(DrawioDocument, HoldsTheExactModel) {
  const nlohmann::json graph = {
      {"nodes",
       {node("10.0.0.1", "core", "ok", "Room 1"), node("10.0.0.2", "acc<1>&\"x\"", "timeout"),
        node("10.0.0.3", "acc-2", "unknown")}},
      {"links",
       {{{"from_ip", "10.0.0.1"},
         {"from_port", "GigabitEthernet1/0/1"},
         {"to_ip", "10.0.0.2"},
         {"to_port", "TenGigabitEthernet1/1"}},
        {{"from_ip", "10.0.0.1"}, {"from_port", "Gi1/0/2"}, {"to_ip", "10.9.9.9"}},
        {{"from_ip", "10.0.0.3"},
         {"from_port", "FastEthernet0/1"},
         {"to_ip", "10.0.0.1"},
         {"to_port", "Gi1/0/3"}}}}};
  const std::string text = drawio_document(graph);

  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  ASSERT_EQ(text.substr(0, declaration.size()), declaration);
  const std::string body = text.substr(declaration.size());
  EXPECT_EQ(body.find('\n'), std::string::npos) << "the model is written on one line";
  // Comparing the exact bytes pins the attribute order and the line breaks written as &#10;. It
  // also pins the fill #0057a8 for status "ok" and the first node of three at (520, 240).
  EXPECT_TRUE(body.starts_with(
      "<mxGraphModel dx=\"1422\" dy=\"762\" grid=\"1\" gridSize=\"10\" guides=\"1\" "
      "tooltips=\"1\" connect=\"1\" arrows=\"1\" fold=\"1\" page=\"1\" pageScale=\"1\" "
      "pageWidth=\"1169\" pageHeight=\"827\" math=\"0\" shadow=\"0\"><root><mxCell id=\"0\"/>"
      "<mxCell id=\"1\" parent=\"0\"/><mxCell id=\"sw_0\" value=\"core&#10;10.0.0.1&#10;Room 1\" "
      "style=\"shape=mxgraph.cisco.switches.workgroup_switch;fillColor=#0057a8;"
      "fontColor=#ffffff;strokeColor=#ffffff;fontFamily=Helvetica;fontSize=10;fontStyle=1;"
      "labelPosition=center;verticalLabelPosition=bottom;verticalAlign=top;\" vertex=\"1\" "
      "parent=\"1\"><mxGeometry x=\"520\" y=\"240\" width=\"50\" height=\"50\" "
      "as=\"geometry\"/></mxCell>"))
      << body;

  pugi::xml_document document;
  // Parsing the whole text fails if the label's <, & or quote were written unescaped.
  ASSERT_TRUE(document.load_string(text.c_str()));
  const auto root = document.child("mxGraphModel").child("root");
  std::vector<pugi::xml_node> cells;
  for (auto cell : root.children("mxCell")) cells.push_back(cell);
  ASSERT_EQ(cells.size(), 7u);  // 0, 1, three switches, two links

  // Read back through the parser, the escapes give the name as written and &#10; gives a newline.
  EXPECT_STREQ(cells[3].attribute("value").value(), "acc<1>&\"x\"\n10.0.0.2");
  // Both the "timeout" and the "unknown" switch get the dark red fill.
  EXPECT_NE(std::string(cells[3].attribute("style").value()).find("fillColor=#8B0000;"),
            std::string::npos);
  EXPECT_NE(std::string(cells[4].attribute("style").value()).find("fillColor=#8B0000;"),
            std::string::npos);
  EXPECT_EQ(cells[3].child("mxGeometry").attribute("x").as_int(), 623);
  EXPECT_EQ(cells[3].child("mxGeometry").attribute("y").as_int(), 420);

  // The link to an address without a cell is left out; numbers keep gaps.
  EXPECT_STREQ(cells[5].attribute("id").value(), "link_0");
  // Port names are shortened to their first letter and number: GigabitEthernet1/0/1 becomes G1/0/1
  // and TenGigabitEthernet1/1 becomes T1/1.
  EXPECT_STREQ(cells[5].attribute("value").value(), "G1/0/1 -- T1/1");
  EXPECT_STREQ(cells[5].attribute("source").value(), "sw_0");
  EXPECT_STREQ(cells[5].attribute("target").value(), "sw_1");
  EXPECT_STREQ(cells[5].attribute("edge").value(), "1");
  EXPECT_STREQ(cells[5].attribute("style").value(),
               "edgeStyle=orthogonalEdgeStyle;rounded=0;orthogonalLoop=1;jettySize=auto;"
               "exitX=0.5;exitY=0.5;entryX=0.5;entryY=0.5;strokeColor=#00d4ff;"
               "fontColor=#00d4ff;fontSize=9;");
  EXPECT_STREQ(cells[5].child("mxGeometry").attribute("relative").value(), "1");
  EXPECT_STREQ(cells[6].attribute("id").value(), "link_2");
  EXPECT_STREQ(cells[6].attribute("value").value(), "F0/1 -- G1/0/3");
  EXPECT_STREQ(cells[6].attribute("source").value(), "sw_2");
}

// \x01 and \x1b are dropped from the label and the characters around them are kept.
TEST(DrawioDocument, DropsControlCharactersXmlCannotCarry) {
  const nlohmann::json graph = {{"nodes", {node("10.0.0.1", "bad\x01name\x1b", "ok")}},
                                {"links", nlohmann::json::array()}};
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(drawio_document(graph).c_str()));
  EXPECT_STREQ(document.select_node("//mxCell[@id='sw_0']").node().attribute("value").value(),
               "badname\n10.0.0.1");
}

}  // namespace
}  // namespace quelmo
