#include "web/static_files.h"

#include <gtest/gtest.h>

#include "web/gzip.h"

namespace tarnwick::web {
namespace {

const EmbeddedFile kFiles[] = {
    {"assets/app.js", "js", ""},
    {"assets/deep/x.css", "css", ""},
    {"favicon.ico", "ico", ""},
    {"index.html", "<html>", ""},
};
const FileTree kTree(kFiles);

struct StaticCase { const char* path; bool served; };
const StaticCase kCases[] = {
    {"/", true},
    {"/index.html", true},
    {"/favicon.ico", true},
    {"/assets", true},
    {"/assets/app.js", true},
    {"/assets/deep", true},
    {"/assets/deep/x.css", true},
    {"/nope/index.html", true},  // any ".../index.html": the file server redirects it
    {"/assets/", false},
    {"/assets/missing.js", false},
    {"/api/status", false},
    {"/wl", false},
    {"/version", false},
    {"/assets/./app.js", false},
    {"/assets/../favicon.ico", false},
    {"//favicon.ico", false},
    {"/favicon.ico/", false},
    {"", false},
    {"index.html", false},  // shorter than "/index.html" needs, and no leading slash
    {"/assets/app", false},
};

class IsStaticFile : public ::testing::TestWithParam<StaticCase> {};
TEST_P(IsStaticFile, AcceptsFilesAndFoldersOfTheTreeOnly) {
  EXPECT_EQ(GetParam().served, isStaticFile(kTree, GetParam().path)) << GetParam().path;
}
INSTANTIATE_TEST_SUITE_P(Cases, IsStaticFile, ::testing::ValuesIn(kCases));

TEST(ServeStatic, RedirectsFoldersAndIndexAndServesFiles) {
  auto a = ServeStatic(kTree, "/assets/deep", "v=1");
  EXPECT_EQ(301, a.status);
  EXPECT_EQ("/assets/deep/?v=1", a.location);
  a = ServeStatic(kTree, "/x/index.html", "");
  EXPECT_EQ(301, a.status);
  EXPECT_EQ("/x/", a.location);
  a = ServeStatic(kTree, "/", "");
  ASSERT_EQ(200, a.status);
  EXPECT_EQ("index.html", a.file->name);
  a = ServeStatic(kTree, "/assets/deep/x.css", "");
  ASSERT_EQ(200, a.status);
  EXPECT_EQ("text/css; charset=utf-8", a.contentType);
}

TEST(ServeStatic, TheShellIsAskedForAfreshAndHashedAssetsAreKeptForAYear) {
  struct Case { const char* name; bool hashed; };
  const Case cases[] = {
      {"assets/index-BiKZJlUv.js", true},
      {"assets/style-Dw6o-LUq.css", true},  // the hash's alphabet has "-" and "_"
      {"assets/x_y-a_b-cdef.woff2", true},
      {"assets/licenses.txt", false},
      {"assets/index-BiKZJlU.js", false},   // 7 characters
      {"assets/indexBiKZJlUvv.js", false},  // no "-" before the hash
      {"assets/index-BiKZJl.v.js", false},
      {"assets/deep/a-BiKZJlUv.js", false},
      {"index-BiKZJlUv.js", false},
      {"assets/-BiKZJlUv.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hashed, IsHashedAsset(c.name)) << c.name;

  const EmbeddedFile files[] = {
      {"assets/app-AbCd_-12.js", "js", ""},
      {"assets/licenses.txt", "text", ""},
      {"favicon.ico", "ico", ""},
      {"index.html", "<html>", ""},
  };
  const FileTree tree(files);
  EXPECT_EQ("no-cache", ServeStatic(tree, "/", "").cacheControl);
  EXPECT_EQ("public, max-age=31536000, immutable", ServeStatic(tree, "/assets/app-AbCd_-12.js", "").cacheControl);
  EXPECT_EQ("", ServeStatic(tree, "/assets/licenses.txt", "").cacheControl);
  EXPECT_EQ("", ServeStatic(tree, "/favicon.ico", "").cacheControl);
  EXPECT_EQ("", ServeStatic(tree, "/assets", "").cacheControl);  // a redirect
}

TEST(AdminViews, HoldsThePageShellWithGzipCopies) {
  const FileTree& t = AdminViews();
  const EmbeddedFile* index = t.File("index.html");
  ASSERT_NE(nullptr, index);
  for (const char* piece : {"lang=\"zh-cn\"", "<title>tarnwick-admin</title>", "href=\"/favicon.ico\"",
                            "type=\"module\"", "src=\"/assets/", "rel=\"stylesheet\"",
                            "<div id=\"app\"></div>"}) {
    EXPECT_NE(std::string_view::npos, index->data.find(piece)) << piece;
  }
  ASSERT_NE(nullptr, t.File("favicon.ico"));
  EXPECT_EQ(FileTree::Kind::kFolder, t.Stat("assets"));
  // The licences of the program and of everything bundled into the page
  // travel with it (the page links to them).
  const EmbeddedFile* notices = t.File("assets/licenses.txt");
  ASSERT_NE(nullptr, notices);
  for (const char* piece : {"MIT License", "the tarnwick developers", "@vue/runtime-core", "uplot",
                            "Yuxi (Evan) You", "Leon Sorokin"}) {
    EXPECT_NE(std::string_view::npos, notices->data.find(piece)) << piece;
  }
  // Every asset is one the page names (the licences aside), and every gzip
  // copy unpacks to its file.
  for (size_t i = 0; i < kAdminViewFilesCount; ++i) {
    const EmbeddedFile& f = kAdminViewFiles[i];
    if (f.name.starts_with("assets/") && f.name != "assets/licenses.txt") {
      EXPECT_NE(std::string_view::npos, index->data.find("/" + std::string(f.name))) << f.name;
    }
    std::string unpacked;
    ASSERT_TRUE(GzipDecompress(f.gzip, unpacked)) << f.name;
    EXPECT_EQ(f.data, unpacked) << f.name;
  }
}

TEST(Gzip, RoundTripsIncludingEmpty) {
  for (std::string s : {std::string(), std::string("x"), std::string(100000, 'a')}) {
    std::string back;
    ASSERT_TRUE(GzipDecompress(GzipCompress(s), back));
    EXPECT_EQ(s, back);
  }
}

}  // namespace
}  // namespace tarnwick::web
