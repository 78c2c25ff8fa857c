#include "localization.h"

#include <gtest/gtest.h>

#include "utils/tests/capture_logger.h"

namespace {

namespace l10n = varnhold::localization;
using varnhold::test::ScopedCapture;

TEST(Locale, SystemLocaleSelectsEnglishOrFallsBackWithAWarning) {
    struct Case {
        const char* system;
        const char* warned_form;  // null: no warning
    };
    const Case cases[] = {
        {"en_US.UTF-8", nullptr},
        {"en_GB", nullptr},
        {"en-US", nullptr},
        {"C", nullptr},
        {"C.UTF-8", nullptr},
        {"POSIX", nullptr},
        {"", nullptr},
        {"de", nullptr},  // shorter than five
        {"de_DE.UTF-8", "de"},
        {"pt_PT.UTF-8", "pt-BR"},
        {"zh_TW.UTF-8", "zh-TW"},
        {"zh_CN.UTF-8", "zh-CN"},
        {"zh_HK", "zh-CN"},
        {"nl_NL.UTF-8", "nl"},
    };
    for (const auto& c : cases) {
        ScopedCapture capture;
        EXPECT_EQ(l10n::select_locale(l10n::AVAILABLE_LOCALES, c.system), "en") << c.system;
        EXPECT_EQ(l10n::current_locale(), "en");
        std::vector<std::string> expected;
        if (c.warned_form != nullptr)
            expected.push_back(std::string("WARN:varnhold::localization -- Locale ") + c.warned_form +
                               " not supported. Falling back to en");
        EXPECT_EQ(capture.lines(), expected) << c.system;
    }
}

TEST(Locale, AnAvailableKnownLocaleIsChosen) {
    const std::string_view available[] = {"en", "de"};
    EXPECT_EQ(l10n::select_locale(available, "de_AT.UTF-8"), "de");
    EXPECT_EQ(l10n::current_locale(), "de");
    EXPECT_EQ(l10n::select_locale(l10n::AVAILABLE_LOCALES, "en_US"), "en");
}

TEST(Translate, TextsPlaceholdersAndUnknownKeys) {
    EXPECT_EQ(l10n::translate("en", "quit.title"), "Are you sure you want to quit?");
    EXPECT_EQ(l10n::translate("en", "updater.update_available-message"),
              "%{app_name} %{latest_version} is now available. You have %{app_name} %{current_version} installed.\n\n"
              "Would you like to install the latest version now?");
    EXPECT_EQ(l10n::translate("en", "no.such-key"), "en.no.such-key");
    EXPECT_EQ(l10n::translate("de", "quit.title"), "de.quit.title");

    std::string title = l10n::translate("en", "connected.win-title");
    title = l10n::replace_placeholder(title, "long_name", "Varnhold");
    title = l10n::replace_placeholder(title, "studio_name", "my %{long_name} studio");
    EXPECT_EQ(title, "Varnhold - my %{long_name} studio");

    std::string message = l10n::translate("en", "webview-unsupported");
    message = l10n::replace_placeholder(message, "current_version", "2.15.9");
    message = l10n::replace_placeholder(message, "minimum_version", "2.16.0");
    EXPECT_EQ(
        message,
        "Your current webview version 2.15.9 is not supported. Please upgrade to the minimum supported version 2.16.0 "
        "by upgrading your operating system to a newer version.");
}

TEST(Locale, SystemLocaleComesFromTheFirstSetVariable) {
    struct Env {
        const char* language;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        std::optional<std::string> expected;
    };
    const Env cases[] = {
        {nullptr, nullptr, nullptr, nullptr, std::nullopt}, {nullptr, nullptr, nullptr, "de_DE.UTF-8", "de_DE.UTF-8"},
        {nullptr, "fr_FR", "it_IT", "de_DE", "fr_FR"},      {"pt_BR:en", "fr_FR", nullptr, nullptr, "pt_BR"},
        {"", nullptr, "it_IT", "de_DE", "it_IT"},
    };
    for (const auto& c : cases) {
        auto set = [](const char* name, const char* value) {
            if (value != nullptr)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        };
        set("LANGUAGE", c.language);
        set("LC_ALL", c.lc_all);
        set("LC_MESSAGES", c.lc_messages);
        set("LANG", c.lang);
        EXPECT_EQ(l10n::system_locale(), c.expected);
    }
}

}  // namespace
