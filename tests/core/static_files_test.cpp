// Static files and byte ranges: one range is served as 206, one that lies
// past the file as 416, and several as the whole file.
#include <gtest/gtest.h>
#include <httplib.h>

#include "test_app.h"

namespace quelmo {
namespace {

TEST(StaticFiles, OneRangeIsServedSeveralGetTheWholeFile) {
  test::TempDir home;
  test::TestApp server(home.path());
  httplib::Client client("127.0.0.1", server.port());
  const std::string path = "/static/quelmo.css";
  auto whole = client.Get(path);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  const std::string file = whole->body;
  const std::size_t size = file.size();
  ASSERT_GT(size, 100u);
  const std::string of_size = "/" + std::to_string(size);

  // 1,500 overlapping ranges (a header line of 7 kB).
  std::string many = "bytes=0-0";
  for (int i = 0; i < 1500; ++i) many += ",0-" + std::to_string(i % 50);

  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;  // empty: none
  };
  const Case cases[] = {
      {"bytes=0-9", 206, file.substr(0, 10), "bytes 0-9" + of_size},
      {"bytes=10-", 206, file.substr(10), "bytes 10-" + std::to_string(size - 1) + of_size},
      {"bytes=-5", 206, file.substr(size - 5),
       "bytes " + std::to_string(size - 5) + "-" + std::to_string(size - 1) + of_size},
      {"bytes=5-99999999", 206, file.substr(5), "bytes 5-" + std::to_string(size - 1) + of_size},
      {"bytes=" + std::to_string(size) + "-", 416, "", "bytes */" + std::to_string(size)},
      {"bytes=-0", 416, "", "bytes */" + std::to_string(size)},
      {"bytes=0-0,2-2", 200, file, ""},
      {many, 200, file, ""},
  };
  for (const auto& c : cases) {
    // Compression is asked for: a part must still be sent as it is.
    auto answer = client.Get(path, {{"Range", c.range}, {"Accept-Encoding", "gzip, br"}});
    ASSERT_TRUE(answer) << c.range.substr(0, 40);
    EXPECT_EQ(answer->status, c.status) << c.range.substr(0, 40);
    EXPECT_TRUE(answer->body == c.body)
        << c.range.substr(0, 40) << ": " << answer->body.size() << " bytes";
    EXPECT_EQ(answer->get_header_value("Content-Range"), c.content_range) << c.range.substr(0, 40);
    if (c.status == 206) {
      EXPECT_EQ(answer->get_header_value("Content-Encoding"), "");
    }
  }
  // Other answers are never cut into ranges.
  auto api = client.Get("/login", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  EXPECT_GT(api->body.size(), 4u);
}

}  // namespace
}  // namespace quelmo
