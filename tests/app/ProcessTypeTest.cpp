/*
 * Checks how the process kind is read from command-line text and reported through App.
 * parseProcessType sets one process-wide kind that currentProcessType and the App queries read
 * back, so each check depends on what earlier calls left behind.
 */
#include "app/ProcessType.h"

#include <gtest/gtest.h>

#include <QString>

#include "app/App.h"

namespace {

using Kelvra::App;
using Kelvra::ProcessType;

TEST(ProcessTypeTest, StartsAsBrowser)
{
    // Passes only while no parse has run in this binary, so it relies on running before the other
    // tests.
    EXPECT_TRUE(App::isBrowserProcess());
    EXPECT_FALSE(App::isRenderProcess());
    EXPECT_EQ(App::processTypeName(), "browser");
}

struct KindCase {
    const char* commandLine;
    ProcessType kind;
    const char* name;
};

TEST(ProcessTypeTest, ReadsTheTypeSwitchAnywhereInTheText)
{
    // The switch is found even inside another token, and the whole value is compared:
    // "gpu-process", like zygote, reports Utility, not Gpu.
    const KindCase cases[] = {
        {"--type=renderer --lang=en", ProcessType::Renderer, "renderer"},
        {"x --type=gpu", ProcessType::Gpu, "gpu"},
        {"--type=gpu-process", ProcessType::Utility, "utility"},
        {"--type=crashpad-handler", ProcessType::CrashpadHandler, "crashpad-handler"},
        {"--type=utility", ProcessType::Utility, "utility"},
        {"--type=zygote", ProcessType::Utility, "utility"},
        {"--foo--type=renderer", ProcessType::Renderer, "renderer"},
        {"--type=browser", ProcessType::Browser, "browser"},
    };
    for (const KindCase& c : cases) {
        Kelvra::parseProcessType(QString::fromLatin1(c.commandLine));
        EXPECT_EQ(Kelvra::currentProcessType(), c.kind) << c.commandLine;
        EXPECT_EQ(App::processTypeName(), c.name) << c.commandLine;
        EXPECT_EQ(App::isRenderProcess(), c.kind == ProcessType::Renderer) << c.commandLine;
        EXPECT_EQ(App::isBrowserProcess(), c.kind == ProcessType::Browser) << c.commandLine;
    }
}

TEST(ProcessTypeTest, WithoutAMatchTheKindStays)
{
    // Sets a known kind first so an unchanged kind shows.
    Kelvra::parseProcessType("--type=renderer");
    for (const char* text : {"", "--type=", "--TYPE=gpu", "--type=GPU", "type=gpu"}) {
        Kelvra::parseProcessType(QString::fromLatin1(text));
        EXPECT_TRUE(App::isRenderProcess()) << text;
    }
}

} // namespace
