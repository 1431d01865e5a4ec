/*
 * Tests serveFile end to end against real files in a temporary directory, reading back status,
 * sent headers and body from a recording writer. The fixture writes a few files and stamps each
 * with kMtime, so Last-Modified is always kLastMod and the conditional cases can use it or one
 * second before it. One table-driven test covers conditional headers and single ranges on the
 * 20-byte f.txt. The other tests cover multipart ranges, Content-Type and Content-Length rules,
 * open failures, and the index.html redirect.
 */
#include "http/fileserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "http/date.h"
#include "http/testing.h"

namespace http {
namespace {

constexpr int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kContent = "0123456789abcdefghij";

// Each test gets a fresh directory holding f.txt, blob (a name with no extension, HTML content),
// an empty file and the subdirectory sub.
class FileServe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileserve-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    write("f.txt", kContent);
    write("blob", "<html><body>hi</body></html>");
    write("empty.txt", "");
    std::filesystem::create_directory(dir_ + "/sub");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ + "/" + name) << data;
    // The ofstream is a temporary, so it is closed and flushed by the end of the previous
    // statement; setting the times only after that keeps a late flush from moving the modification
    // time off kMtime.
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, 0);
  }

  // Serves `name` for a request; `pre` are response headers set before.
  testing::RecordingWriter serve(const std::string& method, const std::string& name,
                                 const std::map<std::string, std::string>& reqHeaders = {},
                                 const std::map<std::string, std::string>& pre = {},
                                 const std::string& target = "/file") {
    // Response headers in `pre` are set on the writer before serving, as a handler wrapping
    // serveFile would, so tests can check which ones survive.
    testing::RecordingWriter w;
    Request r = testing::makeRequest(method, target);
    for (const auto& [k, v] : reqHeaders) r.headers.set(k, v);
    for (const auto& [k, v] : pre) w.header().set(k, v);
    testing::run([&]() -> asio::awaitable<void> { co_await serveFile(w, r, dir_ + "/" + name); });
    return w;
  }

  // Path returned by mkdtemp; TearDown removes it with everything created under it.
  std::string dir_;
};

const std::string kLastMod = formatHttpDate(kMtime);
// One second before the file's time: older than the file for If-Modified-Since (200), too early
// for If-Unmodified-Since (412), and not matching for If-Range (whole file).
const std::string kEarlier = formatHttpDate(kMtime - 1);

// Notable rows: "bytes=30-40,2-3" drops the first range and serves 2-3 as a single range;
// "bytes=0-19,0-19" asks for 40 bytes of a 20-byte file and gets the whole file with 200; "-0"
// leaves nothing to overlap and gives 416.
TEST_F(FileServe, ConditionalRequestsAndRanges) {
  struct Case {
    std::string name;
    std::string method;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
    std::string contentRange;  // "" when absent
  } cases[] = {
      {"plain GET", "GET", {}, 200, kContent, ""},
      {"HEAD", "HEAD", {}, 200, "", ""},
      {"not modified", "GET", {{"If-Modified-Since", kLastMod}}, 304, "", ""},
      {"not modified, asctime form", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, "", ""},
      {"modified since", "GET", {{"If-Modified-Since", kEarlier}}, 200, kContent, ""},
      {"unparseable date ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 200, kContent, ""},
      {"If-Modified-Since ignored for POST", "POST", {{"If-Modified-Since", kLastMod}}, 200, kContent, ""},
      {"unmodified since: fails", "GET", {{"If-Unmodified-Since", kEarlier}}, 412, "", ""},
      {"unmodified since: holds", "GET", {{"If-Unmodified-Since", kLastMod}}, 200, kContent, ""},
      {"If-None-Match *", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"If-None-Match * on POST", "POST", {{"If-None-Match", "*"}}, 412, "", ""},
      {"If-None-Match a tag: no tags here", "GET", {{"If-None-Match", "\"abc\""}}, 200, kContent, ""},
      {"If-None-Match wins over If-Modified-Since", "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kLastMod}}, 200, kContent, ""},
      {"If-Match a tag", "GET", {{"If-Match", "\"abc\""}}, 412, "", ""},
      {"If-Match *", "GET", {{"If-Match", "*"}}, 200, kContent, ""},
      {"If-Match beats If-Unmodified-Since", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}}, 200,
       kContent, ""},
      {"first bytes", "GET", {{"Range", "bytes=0-4"}}, 206, "01234", "bytes 0-4/20"},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"suffix longer than file", "GET", {{"Range", "bytes=-50"}}, 206, kContent, "bytes 0-19/20"},
      {"open end", "GET", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"end clipped", "GET", {{"Range", "bytes=18-100"}}, 206, "ij", "bytes 18-19/20"},
      {"spaces and an empty entry", "GET", {{"Range", "bytes= 1-2 ,"}}, 206, "12", "bytes 1-2/20"},
      {"past the end", "GET", {{"Range", "bytes=20-"}}, 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"zero suffix", "GET", {{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"one of two past the end", "GET", {{"Range", "bytes=30-40,2-3"}}, 206, "23", "bytes 2-3/20"},
      {"malformed", "GET", {{"Range", "bytes=x-1"}}, 416, "invalid range\n", ""},
      {"reversed", "GET", {{"Range", "bytes=5-1"}}, 416, "invalid range\n", ""},
      {"other unit", "GET", {{"Range", "items=1-2"}}, 416, "invalid range\n", ""},
      {"more than the file in total", "GET", {{"Range", "bytes=0-19,0-19"}}, 200, kContent, ""},
      {"If-Range with the file's date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kLastMod}}, 206, "01",
       "bytes 0-1/20"},
      {"If-Range with another date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kEarlier}}, 200, kContent, ""},
      {"If-Range with a tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"t\""}}, 200, kContent, ""},
      {"HEAD of a range", "HEAD", {{"Range", "bytes=0-4"}}, 206, "", "bytes 0-4/20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cache-Control is preset on every case so the 416 branch can check that fileError drops it
    // while 200 and 206 keep it.
    auto w = serve(c.method, "f.txt", c.headers, {{"Cache-Control", "public, max-age=60"}});
    const Headers& h = w.sentHeaders();
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(h.value("Content-Range"), c.contentRange);
    // For successful answers the file's headers must all be present, whether the body was sent or
    // not.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(h.value("Last-Modified"), kLastMod);
      EXPECT_EQ(h.value("Accept-Ranges"), "bytes");
      EXPECT_EQ(h.value("Content-Type"), "text/plain; charset=utf-8");
      // HEAD sends no body, so the expected length cannot come from c.body: HEAD with 200 declares
      // the full 20 bytes, and the only HEAD-with-range row asks for bytes=0-4, so it declares 5.
      size_t len = c.method == "HEAD" ? (c.status == 200 ? kContent.size() : 5) : c.body.size();
      EXPECT_EQ(h.value("Content-Length"), std::to_string(len));
      EXPECT_EQ(h.value("Cache-Control"), "public, max-age=60");
    } else if (c.status == 304) {
      // A 304 describes no body, so neither the type nor the length is sent, but Last-Modified
      // still is.
      EXPECT_FALSE(h.has("Content-Type"));
      EXPECT_FALSE(h.has("Content-Length"));
      EXPECT_EQ(h.value("Last-Modified"), kLastMod);
    } else if (c.status == 416) {
      // Error answers describe no file.
      EXPECT_FALSE(h.has("Last-Modified"));
      // The 416 answers go through fileError, so the preset Cache-Control must be gone and the
      // text reply's own type is used.
      EXPECT_FALSE(h.has("Cache-Control"));
      EXPECT_EQ(h.value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(h.value("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(FileServe, SeveralRangesMakeAMultipartBody) {
  // The suffix "-2" resolves to 18-19 of the 20 bytes, so the three parts are "01", "56" and "ij".
  auto w = serve("GET", "f.txt", {{"Range", "bytes=0-1, 5-6,-2"}});
  ASSERT_EQ(w.status(), 206);
  std::string ct(w.sentHeaders().value("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ct.starts_with(prefix)) << ct;
  std::string b = ct.substr(prefix.size());
  // Only the boundary's length is pinned; its characters are not.
  EXPECT_EQ(b.size(), 60u);
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                     "\r\n--" + b + "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                     "\r\n--" + b + "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nij" +
                     "\r\n--" + b + "--\r\n";
  EXPECT_EQ(w.body(), want);
  // The declared length covers the whole multipart body: part headers, CRLFs and the closing
  // delimiter, not just the 6 payload bytes.
  EXPECT_EQ(w.sentHeaders().value("Content-Length"), std::to_string(want.size()));
}

TEST_F(FileServe, ContentTypeAndLengthRules) {
  // Sniffed when the name says nothing.
  EXPECT_EQ(serve("GET", "blob").sentHeaders().value("Content-Type"), "text/html; charset=utf-8");
  // Kept when set, even empty.
  EXPECT_EQ(serve("GET", "f.txt", {}, {{"Content-Type", "application/x-custom"}}).sentHeaders().value("Content-Type"),
            "application/x-custom");
  // An empty but present Content-Type must not be replaced by sniffing, even though blob would
  // sniff as HTML.
  auto empty = serve("GET", "blob", {}, {{"Content-Type", ""}});
  EXPECT_TRUE(empty.sentHeaders().has("Content-Type"));
  EXPECT_EQ(empty.sentHeaders().value("Content-Type"), "");
  // With a Content-Encoding the length is the caller's business.
  auto enc = serve("GET", "f.txt", {}, {{"Content-Encoding", "br"}});
  EXPECT_FALSE(enc.sentHeaders().has("Content-Length"));
  EXPECT_EQ(enc.body(), kContent);
  // A range still gives 206 under a preset Content-Encoding, but without a Content-Length.
  auto encRange = serve("GET", "f.txt", {{"Range", "bytes=0-1"}}, {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(encRange.status(), 206);
  EXPECT_FALSE(encRange.sentHeaders().has("Content-Length"));
  // An empty file with a Range is sent whole.
  auto e = serve("GET", "empty.txt", {{"Range", "bytes=0-10"}});
  EXPECT_EQ(e.status(), 200);
  EXPECT_EQ(e.sentHeaders().value("Content-Length"), "0");
}

TEST_F(FileServe, OpenFailuresRedirectsAndDirectories) {
  // The preset headers check that fileError strips them from the 404.
  auto missing = serve("GET", "nope.txt", {}, {{"Cache-Control", "no-store"}, {"Content-Encoding", "br"}});
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");
  EXPECT_FALSE(missing.sentHeaders().has("Cache-Control"));
  EXPECT_FALSE(missing.sentHeaders().has("Content-Encoding"));
  // A path that continues below a regular file cannot be opened and is expected to answer 404.
  EXPECT_EQ(serve("GET", "f.txt/below").status(), 404);
  // A directory is not listed; it answers 404.
  EXPECT_EQ(serve("GET", "sub").status(), 404);
  // A FIFO with no writer would block a plain open() forever.
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0644), 0);
  // The test expects a prompt 404 here rather than a hang.
  EXPECT_EQ(serve("GET", "pipe").status(), 404);

  // ".../index.html" is never served under that name, whatever file it is.
  auto idx = serve("GET", "f.txt", {}, {{"Cache-Control", "public, max-age=604800"}, {"Content-Length", "123"},
                                        {"Content-Encoding", "br"}, {"Content-Type", "text/html; charset=utf-8"}},
                   "/index.html");
  EXPECT_EQ(idx.status(), 301);
  EXPECT_EQ(idx.sentHeaders().value("Location"), "./");
  EXPECT_EQ(idx.sentHeaders().value("Cache-Control"), "public, max-age=604800");
  EXPECT_FALSE(idx.sentHeaders().has("Content-Length"));
  EXPECT_FALSE(idx.sentHeaders().has("Content-Encoding"));
  EXPECT_EQ(idx.body(), "");
  // The query is carried over to the relative Location.
  EXPECT_EQ(serve("GET", "f.txt", {}, {}, "/app/index.html?x=1").sentHeaders().value("Location"), "./?x=1");
  // Only a path ending exactly in "/index.html" redirects; "/index.htm" is served normally.
  EXPECT_EQ(serve("GET", "f.txt", {}, {}, "/index.htm").status(), 200);
}

}  // namespace
}  // namespace http
