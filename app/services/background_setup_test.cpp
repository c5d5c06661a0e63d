/*
 * Drives setup_background and set_transfer_badge against FakeApp, whose windows, tray and
 * arguments each test sets up, with a real Autostart writing into a temporary folder. The checks
 * cover when the window hides at start, that the tray icon carries the given event handler, that
 * the preference applies with or without a tray, and how the badge and the tooltip follow the
 * count.
 */
#include "app/services/background_setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/shell/fake_app.hpp"

namespace selvras {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

class BackgroundSetupTest : public ::testing::Test {
protected:
    BackgroundSetupTest() {
        std::string pattern = (fs::temp_directory_path() / "selvras-setup-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
    }
    ~BackgroundSetupTest() override { fs::remove_all(root_); }

    Autostart autostart() const {
        return Autostart(AutostartPlaces{root_ / "com.selvra.desktop", root_ / "autostart"},
                         [] { return fs::path("/usr/bin/selvras"); });
    }

    fs::path root_;
    int tray_events_ = 0;
    // Counts the events routed through the tray icon, so the first test can confirm that this
    // handler reached it.
    TrayEventHandler on_tray = [this](AppHandle&, const TrayEvent&) { ++tray_events_; };
};

TEST_F(BackgroundSetupTest, AppliesThePreferenceBuildsTheTrayAndHidesAtAnAutostart) {
    // Each case pairs the argument list with whether the window should end up hidden. The flag
    // counts anywhere in the list, even as its only element, but only in lower case.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"selvras"}, false},
        {{"selvras", "--autostart"}, true},
        {{"selvras", "--other", "--autostart", "--autostart"}, true},
        {{"selvras", "--Autostart"}, false},
        {{"--autostart"}, true},
    };
    for (const auto& [args, hidden] : cases) {
        FakeApp app;
        auto& main = app.with_window("main");
        app.with_tray();
        app.set_args(args);
        ASSERT_TRUE(setup_background(app, autostart(), on_tray));
        EXPECT_EQ(main.is_visible(), !hidden) << args.back();
        auto* tray = app.tray(tray_icon_id);
        ASSERT_NE(tray, nullptr);
        EXPECT_EQ(tray->spec.tooltip, "Selvras activo en segundo plano");
        tray->spec.on_event(app, TrayEvent{TrayEvent::Kind::click});
        EXPECT_TRUE(fs::exists(root_ / "autostart" / "Selvras.desktop"));
    }
    // Five cases, one click each.
    EXPECT_EQ(tray_events_, 5);
}

// With no tray, the hook still succeeds and leaves the window visible even at an autostart.
TEST_F(BackgroundSetupTest, WithoutATrayTheWindowStaysReachable) {
    FakeApp app;
    auto& main = app.with_window("main");
    app.set_args({"selvras", "--autostart"});
    ASSERT_TRUE(setup_background(app, autostart(), on_tray));
    EXPECT_TRUE(main.is_visible());
    EXPECT_TRUE(autostart().is_registered()) << "the preference still applies";
}

TEST_F(BackgroundSetupTest, TheBadgeShowsFinishedDownloads) {
    FakeApp app;
    // No window "main": nothing to badge.
    auto missing = set_transfer_badge(app, 3);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "main window not found");

    // No tray icon: the badge alone.
    auto& main = app.with_window("main");
    ASSERT_TRUE(set_transfer_badge(app, 3));
    EXPECT_EQ(main.badge, 3);

    app.with_tray();
    ASSERT_TRUE(setup_background(app, autostart(), on_tray));
    // The largest 32-bit count shows that the badge keeps the full value and that the tooltip
    // prints it in decimal.
    const std::tuple<std::uint32_t, std::optional<std::int64_t>, const char*> cases[] = {
        {1, 1, "Selvras activo \u00b7 1 descarga(s) terminada(s)"},
        {4294967295u, 4294967295, "Selvras activo \u00b7 4294967295 descarga(s) terminada(s)"},
        {0, std::nullopt, "Selvras activo en segundo plano"},
    };
    for (const auto& [count, badge, tooltip] : cases) {
        ASSERT_TRUE(set_transfer_badge(app, count));
        EXPECT_EQ(main.badge, badge);
        EXPECT_EQ(app.tray(tray_icon_id)->spec.tooltip, tooltip);
    }

    // The shell's failure is the answer, and the tooltip stays.
    main.badge_failure = "the launcher is gone";
    auto failed = set_transfer_badge(app, 2);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "the launcher is gone");
    // The tooltip still reads the idle text left by the zero case above, which shows that a badge
    // failure stops before the tooltip changes.
    EXPECT_EQ(app.tray(tray_icon_id)->spec.tooltip, "Selvras activo en segundo plano");
}

}  // namespace
}  // namespace selvras
