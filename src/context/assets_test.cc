/*
 * Checks the compiled-in page against the files on disk, and the serving rules built on it.
 * PageAssets loads the real page through generate_context and serve_asset and compares each body,
 * content type and policy header with dist/renderer and with SHA-256 hashes computed here with
 * OpenSSL. AssetServingOrder uses the fixture set from testdata/site to pin the order of path
 * fallbacks, the content types, the case with no document and the refusal of streams that do not
 * decompress to their recorded size. AssetEmbedTool runs the build's embedder over a temporary
 * directory and reads the hashes back out of the source it writes.
 */
#include <openssl/evp.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "src/context/app_context.h"
#include "src/context/serve.h"

namespace tessway {
// Declared here, not in assets.h; every AssetServingOrder test takes its rows from it.
AssetSet fixture_asset_set();  // testdata/site, compiled in by the build
}

namespace tessway {
namespace {

namespace fs = std::filesystem;

// Both directories are read while the tests run, so each check compares the compiled-in rows with
// the files as they are at that moment.
const fs::path kPageDir = fs::path(TESSWAY_SOURCE_DIR) / "dist" / "renderer";
const fs::path kFixtureDir = fs::path(TESSWAY_SOURCE_DIR) / "src" / "context" / "testdata" / "site";

// A file that cannot be opened records a failure but still returns, with an empty string, so the
// caller's comparison fails as well instead of the test stopping here.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << p;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file is truncated first. ASSERT_TRUE in a void helper returns only from the helper, so the
// calling test goes on after a failed write.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out) << p;
}

// Gives bodies the same type as read_file's result; the tests compare with EXPECT_TRUE(a == b), so
// a mismatch prints only the given message, not both whole bodies.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Builds a policy source expression. SHA-256 gives n = 32 bytes; EVP_EncodeBlock writes 4
// characters per 3 bytes, rounding up, so 32 bytes become 44 characters ending in one "=", plus a
// NUL, which fits in 64. With the 8 characters of "'sha256-" and the closing quote, the result is
// 53 characters long.
std::string script_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int len = EVP_EncodeBlock(b64, digest, static_cast<int>(n));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len)) + "'";
}

// Every regular file below `dir`, as table keys.
std::set<std::string> keys_on_disk(const fs::path& dir) {
  std::set<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // The key is "/" plus the path relative to `dir` with "/" separators, e.g. dir/fonts/a.woff2
    // gives "/fonts/a.woff2". The set sorts the keys, so comparing two sets ignores order.
    if (e.is_regular_file()) keys.insert("/" + e.path().lexically_relative(dir).generic_string());
  }
  return keys;
}

std::set<std::string> keys_in(const AssetTable& table) {
  std::set<std::string> keys;
  // Collected into a set so the table compares with keys_on_disk as a whole: any file missing from
  // the table, and any row with no file, shows as a difference.
  for (const auto& row : table.rows()) keys.insert(std::string(row.key));
  return keys;
}

// The exact policy text served HTML must carry. The two hashes sit in script-src in the order
// native, app, and every other directive is fixed, so a change to the policy text must be made
// here too.
std::string expected_policy(const std::string& native_hash, const std::string& app_hash) {
  return "default-src 'none'; script-src 'self' " + native_hash + " " + app_hash +
         "; style-src 'self'; img-src 'self' asset: http://asset.localhost; font-src 'self'; "
         "connect-src ipc: http://ipc.localhost; base-uri 'none'; form-action 'none'; "
         "frame-src 'none'";
}

class PageAssets : public ::testing::Test {
 protected:
  // Each test gets a fresh context, so a test that alters a served body cannot affect another
  // test.
  AppContext ctx = generate_context(embedded_asset_set());

  AssetResponse serve(std::string_view path) {
    // When serve_asset gives nothing, a failure is recorded and a default AssetResponse is
    // returned; its empty body then fails the caller's comparisons, and no empty optional is
    // dereferenced.
    auto r = serve_asset(ctx.assets, ctx.security, path);
    EXPECT_TRUE(r.has_value()) << path;
    return r ? std::move(*r) : AssetResponse{};
  }
};

TEST_F(PageAssets, TableHoldsEveryPageFileAndServesItByteForByte) {
  const auto on_disk = keys_on_disk(kPageDir);
  // Requiring these files means an empty or half-built dist/renderer fails here, instead of
  // passing the equality below with two empty sets.
  ASSERT_THAT(on_disk, ::testing::IsSupersetOf({"/index.html", "/app.js", "/native.js", "/style.css",
                                                "/theme.css", "/build.json", "/heading.woff2",
                                                "/body.woff2", "/calvion-mark.png"}));
  EXPECT_EQ(keys_in(ctx.assets.table), on_disk);

  for (const auto& key : on_disk) {
    SCOPED_TRACE(key);
    // substr(1) drops the leading "/", so the key joins kPageDir as a relative path; an absolute
    // path on the right of "/" would replace kPageDir.
    const std::string file = read_file(kPageDir / key.substr(1));
    const AssetResponse r = serve(key);
    EXPECT_EQ(r.key, key);
    EXPECT_TRUE(text(r.body) == file) << "served " << r.body.size() << " bytes, file has " << file.size();
    // AssetTable::get is checked as well, so a fault in serving can be told apart from a fault in
    // decompression.
    const auto direct = ctx.assets.table.get(key);
    ASSERT_TRUE(direct.has_value());
    EXPECT_TRUE(text(*direct) == file);
  }
}

TEST_F(PageAssets, RootAndUnknownPathsServeTheDocument) {
  const std::string document = read_file(kPageDir / "index.html");
  // None of these is a key: case differs in "/APP.JS", "//app.js" keeps one "/" after the first is
  // removed, and the directories do not exist. Each must fall back to the document.
  for (std::string_view path : {"/", "", "/index.html", "/no-such-file", "/no/such/dir/app.js",
                                "/APP.JS", "//app.js"}) {
    SCOPED_TRACE(path);
    const AssetResponse r = serve(path);
    EXPECT_EQ(r.key, "/index.html");
    EXPECT_TRUE(text(r.body) == document);
    EXPECT_EQ(r.content_type, "text/html");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].name, "Content-Security-Policy");
  }
}

TEST_F(PageAssets, PolicyHeaderGoesWithHtmlOnlyAndNamesBothScriptHashesInOrder) {
  const std::string native_hash = script_hash(text(serve("/native.js").body));
  const std::string app_hash = script_hash(text(serve("/app.js").body));
  // 8 characters of prefix, 44 of base64 and 1 closing quote give 53.
  EXPECT_EQ(native_hash.size(), 53u);
  EXPECT_EQ(app_hash.size(), 53u);
  // Exactly two global hashes, native.js first, then app.js.
  EXPECT_THAT(ctx.assets.hashes.global, ::testing::ElementsAre(native_hash, app_hash));
  // And they are the hashes of the files on disk, not of some earlier build.
  EXPECT_EQ(native_hash, script_hash(read_file(kPageDir / "native.js")));
  EXPECT_EQ(app_hash, script_hash(read_file(kPageDir / "app.js")));

  for (const auto& row : ctx.assets.table.rows()) {
    SCOPED_TRACE(row.key);
    const AssetResponse r = serve(row.key);
    // Only keys ending in ".html" get the policy header. Every other row, including scripts,
    // styles, fonts and images, must carry no header at all.
    if (row.key.ends_with(".html")) {
      EXPECT_THAT(r.headers, ::testing::ElementsAre(Header{"Content-Security-Policy",
                                                           expected_policy(native_hash, app_hash)}));
    } else {
      EXPECT_THAT(r.headers, ::testing::IsEmpty());
    }
  }
}

TEST_F(PageAssets, ContentTypesFollowTheExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},      {"/app.js", "text/javascript"},
      {"/native.js", "text/javascript"}, {"/style.css", "text/css"},
      {"/theme.css", "text/css"},        {"/build.json", "application/json"},
      {"/body.woff2", "font/woff2"},     {"/heading.woff2", "font/woff2"},
      {"/calvion-mark.png", "image/png"},
  };
  for (const auto& [key, type] : cases) {
    EXPECT_EQ(serve(key).content_type, type) << key;
  }
}

TEST_F(PageAssets, EveryRequestDecompressesAfresh) {
  AssetResponse first = serve("/app.js");
  ASSERT_FALSE(first.body.empty());
  // If serve handed out a shared buffer, zeroing the first body would show in the second response;
  // the second must still equal the file.
  std::fill(first.body.begin(), first.body.end(), std::uint8_t{0});
  EXPECT_TRUE(text(serve("/app.js").body) == read_file(kPageDir / "app.js"));
}

// The fixture page has a file, a same-named ".html" file and a same-named directory document, so the
// order of the fallbacks shows.
TEST(AssetServingOrder, FirstHitOfPathThenHtmlThenDirectoryIndexThenDocument) {
  const AssetSet assets = fixture_asset_set();
  const SecurityPolicy policy = make_security_policy();
  // Traced through the fallback order: "/guide" is not a key, so "/guide.html" is tried and found
  // before "/guide/index.html". "/docs" matches neither itself nor "/docs.html", so
  // "/docs/index.html" is taken.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"index.html", "/index.html"},           // no leading "/" to remove
      {"/app.js", "/app.js"},
      {"/guide", "/guide.html"},               // ".html" comes before "/index.html"
      {"/guide.html", "/guide.html"},
      {"/guide/index.html", "/guide/index.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/index", "/docs/index.html"},
      {"/guide/", "/index.html"},              // "guide/.html" and "guide//index.html" are absent
      {"//guide.html", "/index.html"},         // only one leading "/" is removed
      {"/missing", "/index.html"},
      {"/Guide", "/index.html"},               // keys compare byte for byte
      {"/empty.txt", "/empty.txt"},
      {"/bytes.bin", "/bytes.bin"},
  };
  for (const auto& [path, key] : cases) {
    SCOPED_TRACE(path);
    const auto r = serve_asset(assets, policy, path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->key, key);
    EXPECT_TRUE(text(r->body) == read_file(kFixtureDir / std::string(key.substr(1))));
    // The header count follows the served key, not the requested path: "/docs" carries the policy
    // because it resolves to an ".html" key.
    EXPECT_EQ(r->headers.size(), key.ends_with(".html") ? 1u : 0u);
  }
}

TEST(AssetServingOrder, ContentTypesOfTheFixture) {
  const AssetSet assets = fixture_asset_set();
  const SecurityPolicy policy = make_security_policy();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/docs", "text/html"},
      {"/data.json", "application/json"},
      {"/style.css", "text/css"},
      {"/bytes.bin", "application/octet-stream"},
      {"/empty.txt", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    EXPECT_EQ(serve_asset(assets, policy, path)->content_type, type) << path;
  }
}

TEST(AssetServingOrder, FixturePolicyCarriesTheFixtureScriptHashes) {
  const AssetSet assets = fixture_asset_set();
  const auto r = serve_asset(assets, make_security_policy(), "/guide/index.html");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->headers.size(), 1u);
  // The hashes come from the fixture's own scripts, so the policy follows the asset set that is
  // passed in, not the embedded page.
  EXPECT_EQ(r->headers[0].value, expected_policy(script_hash(read_file(kFixtureDir / "native.js")),
                                                 script_hash(read_file(kFixtureDir / "app.js"))));
}

TEST(AssetServingOrder, WithoutADocumentAnUnknownPathHasNoAnswer) {
  const AssetSet full = fixture_asset_set();
  std::vector<AssetRow> rows;
  // copy_if keeps the rows in their sorted order, which find's binary search needs. `rows` must
  // outlive `partial`, because AssetTable holds only a span over it.
  std::copy_if(full.table.rows().begin(), full.table.rows().end(), std::back_inserter(rows),
               [](const AssetRow& r) { return r.key != "/index.html"; });
  const AssetSet partial{AssetTable(rows), full.hashes};
  const SecurityPolicy policy = make_security_policy();
  // With no document to fall back on, unknown paths and the root have no answer, while an exact
  // key is still served.
  EXPECT_FALSE(serve_asset(partial, policy, "/missing").has_value());
  EXPECT_FALSE(serve_asset(partial, policy, "/").has_value());
  EXPECT_TRUE(serve_asset(partial, policy, "/app.js").has_value());
}

TEST(AssetServingOrder, AStreamThatDoesNotDecompressToItsRecordedSizeIsNotServed) {
  const AssetSet full = fixture_asset_set();
  const AssetRow* app = full.table.find("/app.js");
  ASSERT_NE(app, nullptr);
  // One byte short, one byte over, and zero: each must fail. The decoder refuses to write past the
  // buffer, and the written count is compared with the recorded size.
  for (std::size_t size : {app->size - 1, app->size + 1, std::size_t{0}}) {
    SCOPED_TRACE(size);
    // The real key and stream are kept, and only the recorded size changes.
    const AssetRow bad{app->key, app->brotli, size};
    EXPECT_FALSE(decompress(bad).has_value());
    const AssetRow rows[] = {bad};
    // The bad row is served through a one-row table, so serve_asset must refuse it as well instead
    // of returning a partial body.
    EXPECT_FALSE(serve_asset({AssetTable(rows), {}}, make_security_policy(), "/app.js").has_value());
  }
  // The right size but half the stream: the decoder never reaches the stream's end, so its result
  // is not success.
  const AssetRow truncated{app->key, app->brotli.first(app->brotli.size() / 2), app->size};
  EXPECT_FALSE(decompress(truncated).has_value());
}

// Runs the embedder the build uses over a directory of our own.
class AssetEmbedTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "tessway-embed-XXXXXX").string();
    // mkdtemp replaces the six X's in place and creates the directory; writing through data() is
    // allowed since C++17.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    fs::create_directory(root_ / "page");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path page() const { return root_ / "page"; }

  // The exit status of the tool, and the hashes it wrote, in order.
  std::vector<std::string> embed(int* status = nullptr) {
    const fs::path out = root_ / "out.cc";
    // Removed first, so a run that writes nothing cannot leave an earlier output behind for
    // read_file to find.
    fs::remove(out);
    // Paths are single-quoted for the shell, and stderr is discarded. The two --script flags,
    // native.js then app.js, set the order of the hashes in the output.
    const std::string cmd = std::string("'") + TESSWAY_EMBED_ASSETS_TOOL + "' --dir '" +
                            page().string() + "' --out '" + out.string() +
                            "' --function probe --script native.js --script app.js 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    if (status) *status = rc;
    EXPECT_EQ(rc, 0) << cmd;
    const std::string src = read_file(out);
    EXPECT_THAT(src, ::testing::HasSubstr("AssetSet probe()"));
    std::vector<std::string> hashes;
    // 43 base64 characters plus "=" make the 44 that encode a 32-byte digest. Matches are
    // collected in the order they appear in the source.
    const std::regex hash("'sha256-[A-Za-z0-9+/]{43}='");
    for (std::sregex_iterator it(src.begin(), src.end(), hash), end; it != end; ++it) {
      hashes.push_back(it->str());
    }
    return hashes;
  }

  fs::path root_;
};

TEST_F(AssetEmbedTool, HashesFollowEveryByteOfNativeJsThenAppJs) {
  std::string native = "window.tessway = Object.freeze({});\n";
  std::string app = "document.title = 'x';\n";
  write_file(page() / "app.js", app);
  write_file(page() / "native.js", native);
  write_file(page() / "index.html", "<!doctype html>");
  EXPECT_THAT(embed(), ::testing::ElementsAre(script_hash(native), script_hash(app)));

  const auto before = embed();
  // Flipping one bit of byte 10 of native.js must change only the first hash. Replacing app.js's
  // final newline below must change only the second.
  native[10] ^= 1;
  write_file(page() / "native.js", native);
  const auto after_native = embed();
  EXPECT_THAT(after_native, ::testing::ElementsAre(script_hash(native), script_hash(app)));
  EXPECT_NE(after_native[0], before[0]);
  EXPECT_EQ(after_native[1], before[1]);

  app.back() = ' ';
  write_file(page() / "app.js", app);
  const auto after_app = embed();
  EXPECT_THAT(after_app, ::testing::ElementsAre(script_hash(native), script_hash(app)));
  EXPECT_EQ(after_app[0], after_native[0]);
  EXPECT_NE(after_app[1], after_native[1]);
}

TEST_F(AssetEmbedTool, WorksOnWhateverTheDirectoryHolds) {
  // An empty directory still succeeds (embed checks the exit status) and yields no hashes.
  EXPECT_THAT(embed(), ::testing::IsEmpty());  // nothing at all
  write_file(page() / "app.js", "1;");
  // With only app.js present, one hash is written; the absent native.js contributes none.
  EXPECT_THAT(embed(), ::testing::ElementsAre(script_hash("1;")));  // native.js not there yet
}

}  // namespace
}  // namespace tessway
