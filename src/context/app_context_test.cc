/*
 * Checks the application context against its fixed expected values: the version parser's accepted
 * and rejected forms, the identity, the single main window and each of its flags, the bundle and
 * updater settings, and the security policy text. It also checks the shared asset table and icon,
 * and that building on a separate thread gives the same context. The fixture builds a fresh
 * context for each test from the embedded asset set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <set>
#include <variant>

#include "src/context/app_context.h"

namespace tessway {
namespace {

using ::testing::ElementsAre;

TEST(SemanticVersionText, ParsesOnlyMajorMinorPatchAndWritesItBack) {
  // The only accepted form is three dot-separated decimal numbers without leading zeros, each
  // fitting 64 bits. 18446744073709551615 is the largest such value, and one more than it is
  // rejected.
  const std::pair<std::string_view, std::optional<SemanticVersion>> cases[] = {
      {"0.2.0", SemanticVersion{0, 2, 0}},
      {"10.20.30", SemanticVersion{10, 20, 30}},
      {"18446744073709551615.0.1", SemanticVersion{UINT64_MAX, 0, 1}},
      {"18446744073709551616.0.0", std::nullopt},  // does not fit 64 bits
      {"", std::nullopt},
      {"0.2", std::nullopt},
      {"0.2.0.1", std::nullopt},
      {"0..0", std::nullopt},
      {"01.2.0", std::nullopt},  // no leading zeros
      {"0.2.00", std::nullopt},
      {"0.2.0-beta.1", std::nullopt},  // no pre-release part
      {"0.2.0+build.5", std::nullopt},  // no build part
      {"v0.2.0", std::nullopt},
      {" 0.2.0", std::nullopt},
      {"0.2.0\n", std::nullopt},
      {"-1.0.0", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    const auto parsed = parse_semantic_version(input);
    EXPECT_EQ(parsed, expected);
    if (parsed) {
      // Writing an accepted version back gives the input text again. This holds because leading
      // zeros and extra parts are rejected.
      EXPECT_EQ(parsed->to_string(), input);
    }
  }
}

class AppContextValues : public ::testing::Test {
 protected:
  AppContext ctx = generate_context(embedded_asset_set());
};

TEST_F(AppContextValues, IdentityAndTheVersionWrittenAsText) {
  EXPECT_EQ(ctx.identity.product_name, "Calvion Tessway");
  EXPECT_EQ(ctx.identity.version, (SemanticVersion{0, 2, 0}));
  EXPECT_EQ(ctx.identity.version.to_string(), "0.2.0");
  EXPECT_EQ(ctx.identity.identifier, "com.calvion.tessway");
  EXPECT_EQ(ctx.identity.publisher, "Dravenhall");
  EXPECT_EQ(ctx.identity.description, "Share selected local folders with Calvion");
  EXPECT_EQ(ctx.identity.executable_name, "calvion-tessway");
}

TEST_F(AppContextValues, TheOneWindowIsMainCreatedHiddenAtItsSize) {
  ASSERT_EQ(ctx.windows.size(), 1u);
  // The pointer must be the vector element itself, not a copy.
  const WindowConfig* w = ctx.window("main");
  ASSERT_EQ(w, &ctx.windows[0]);
  // Label lookup is case-sensitive.
  EXPECT_EQ(ctx.window("Main"), nullptr);

  EXPECT_EQ(w->label, "main");
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Calvion Tessway");
  EXPECT_EQ(w->width, 1040);
  EXPECT_EQ(w->height, 790);
  EXPECT_EQ(w->minWidth, 650);
  EXPECT_EQ(w->minHeight, 560);
  EXPECT_EQ(w->maxWidth, std::nullopt);
  EXPECT_EQ(w->maxHeight, std::nullopt);
  EXPECT_EQ(w->x, std::nullopt);
  EXPECT_EQ(w->y, std::nullopt);
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(w->theme, std::nullopt);
  EXPECT_EQ(w->backgroundColor, std::nullopt);
  EXPECT_EQ(w->devtools, std::nullopt);
  EXPECT_EQ(w->backgroundThrottling, std::nullopt);
  EXPECT_EQ(w->userAgent, std::nullopt);

  const std::pair<const char*, bool> flags[] = {
      {"create", w->create},
      {"center", w->center},
      {"resizable", w->resizable},
      {"maximizable", w->maximizable},
      {"minimizable", w->minimizable},
      {"closable", w->closable},
      {"decorations", w->decorations},
      {"shadow", w->shadow},
      {"focus", w->focus},
      {"focusable", w->focusable},
      {"fullscreen", w->fullscreen},
      {"maximized", w->maximized},
      {"transparent", w->transparent},
      {"alwaysOnTop", w->alwaysOnTop},
      {"alwaysOnBottom", w->alwaysOnBottom},
      {"visibleOnAllWorkspaces", w->visibleOnAllWorkspaces},
      {"skipTaskbar", w->skipTaskbar},
      {"contentProtected", w->contentProtected},
      {"hiddenTitle", w->hiddenTitle},
      {"acceptFirstMouse", w->acceptFirstMouse},
      {"dragDropEnabled", w->dragDropEnabled},
      {"zoomHotkeysEnabled", w->zoomHotkeysEnabled},
      {"incognito", w->incognito},
      {"browserExtensionsEnabled", w->browserExtensionsEnabled},
      {"allowLinkPreview", w->allowLinkPreview},
      {"generalAutofillEnabled", w->generalAutofillEnabled},
  };
  // These are the flags expected to be true. Any flag in the table above that is missing here must
  // be false, so a new flag that defaults to true fails until it is added.
  const std::set<std::string_view> set_true = {
      "create",    "resizable", "maximizable", "minimizable",     "closable",
      "decorations", "shadow",  "focus",       "focusable",       "dragDropEnabled",
      "allowLinkPreview", "generalAutofillEnabled"};
  for (const auto& [name, value] : flags) {
    EXPECT_EQ(value, set_true.contains(name)) << name;
  }
}

TEST_F(AppContextValues, BundleAndUpdaterSettings) {
  EXPECT_EQ(ctx.bundle.frontend_dist, "../dist/renderer");
  EXPECT_THAT(ctx.bundle.external_bin, ElementsAre("binaries/tessway-node"));
  EXPECT_THAT(ctx.bundle.icons, ElementsAre("icons/32x32.png", "icons/128x128.png",
                                            "icons/icon.icns", "icons/icon.ico"));
  ASSERT_EQ(ctx.plugins.size(), 1u);
  ASSERT_TRUE(ctx.plugins.contains("updater"));
  // The comparison is between parsed JSON values, so key order in the literal does not matter. An
  // empty endpoint list and an empty pubkey are the defaults.
  EXPECT_EQ(ctx.plugins.at("updater"),
            boost::json::parse(R"({"endpoints": [], "pubkey": "", "requireSignedVersion": true})"));
}

TEST_F(AppContextValues, SecurityPolicyIsTheNineDirectivesJoined) {
  // The nine directives are joined with "; " and no trailing separator.
  EXPECT_EQ(ctx.security.text(),
            "default-src 'none'; script-src 'self'; style-src 'self'; "
            "img-src 'self' asset: http://asset.localhost; font-src 'self'; "
            "connect-src ipc: http://ipc.localhost; base-uri 'none'; form-action 'none'; "
            "frame-src 'none'");
  EXPECT_EQ(ctx.security.directives.size(), 9u);
  EXPECT_FALSE(ctx.security.freeze_prototype);
  EXPECT_FALSE(ctx.security.isolation);
  EXPECT_THAT(ctx.security.capabilities, ElementsAre("main"));
}

TEST_F(AppContextValues, CarriesTheCompiledInAssetsAndIcon) {
  const AssetSet embedded = embedded_asset_set();
  // Equal data pointers show the context refers to the same compiled-in rows, not a copy.
  EXPECT_EQ(ctx.assets.table.rows().data(), embedded.table.rows().data());
  EXPECT_EQ(ctx.assets.table.rows().size(), embedded.table.rows().size());
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  // 32 × 32 pixels at 4 bytes each (RGBA) gives 4096 bytes.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  // The icon points at the compiled-in pixel data, not a copy.
  EXPECT_EQ(ctx.default_window_icon.rgba.data(), DEFAULT_WINDOW_ICON.data());
  EXPECT_FALSE(ctx.permissions.empty());
}

TEST(AppContextThread, BuildsTheSameContextOnItsOwnThread) {
  auto result = generate_context_on_own_thread(embedded_asset_set());
  // If the thread path failed, its message text is printed.
  ASSERT_TRUE(std::holds_alternative<AppContext>(result)) << std::get<std::string>(result);
  const AppContext& ctx = std::get<AppContext>(result);
  EXPECT_EQ(ctx.identity.version.to_string(), "0.2.0");
  EXPECT_EQ(ctx.identity.identifier, "com.calvion.tessway");
  // The thread path also keeps the compiled-in rows in place instead of copying them.
  EXPECT_EQ(ctx.assets.table.rows().data(), embedded_asset_set().table.rows().data());
  EXPECT_NE(ctx.window("main"), nullptr);
}

}  // namespace
}  // namespace tessway
