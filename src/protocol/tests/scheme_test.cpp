/*
 * Tests register_scheme inside a temporary home whose data directory is set through XDG_DATA_HOME.
 * The fixture puts shell scripts named update-desktop-database and xdg-mime first on PATH, and
 * each appends its own command line to a calls file. The tests check the desktop entry written
 * under data/applications, the order and arguments of the two tool calls, and the error text when
 * a tool is missing or the entry path is a directory. The xdg-mime script exits with status 3, yet
 * the first test still expects registration to succeed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "protocol/linux.h"
#include "protocol/mod.h"
#include "utils/fs.h"
#include "utils/tests/test_env.h"

namespace varnhold::protocol {
namespace {

// Each script starts with a /bin/sh line. owner_all replaces the file's permissions so the owner
// can run it, which a PATH lookup needs.
void write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

class SchemeRegistration : public testing::Test {
protected:
    SchemeRegistration() {
        std::filesystem::create_directories(m_bin);
        // m_bin comes first, so its scripts are found before any installed tool of the same name.
        m_env.set("PATH", m_bin.string() + ":/usr/bin:/bin");
        m_env.set("XDG_DATA_HOME", (m_home.path() / "data").string());
        // With APPIMAGE cleared, the Exec line names the running executable. The first test sets
        // it later to check the AppImage form.
        m_env.unset("APPIMAGE");
        write_script(m_bin, "update-desktop-database", "echo \"udd $*\" >> " + m_calls.string());
        write_script(m_bin, "xdg-mime", "echo \"xdg-mime $*\" >> " + m_calls.string() + "; exit 3");
    }
    std::filesystem::path entry_path() const {
        // The expected entry name is the test binary's file name, read from /proc/self/exe,
        // followed by "-handler.desktop".
        const auto self = std::filesystem::read_symlink("/proc/self/exe");
        return m_home.path() / "data" / "applications" / (self.filename().string() + "-handler.desktop");
    }

    // m_home is declared before m_bin and m_calls, whose initialisers call m_home.path(), so it is
    // constructed first. The constructor body then runs after all three exist.
    test::TempDir m_home;
    test::ScopedEnv m_env;
    std::filesystem::path m_bin = m_home.path() / "bin";
    std::filesystem::path m_calls = m_home.path() / "calls";
};

TEST_F(SchemeRegistration, WritesTheEntryAndRunsBothTools) {
    IPCProtocolHandler handler(m_home.path());
    ASSERT_TRUE(register_scheme(handler, "varnhold-desktop"));
    EXPECT_EQ(handler.scheme(), "varnhold-desktop");
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The expected text ends at "NoDisplay=true" with no trailing newline. The entry uses the %u
    // field code and the x-scheme-handler/<scheme> MIME type.
    EXPECT_EQ(utils::read_file(entry_path()).value(),
              "[Desktop Entry]\nType=Application\nName=Harrowgate Monitor\nExec=" + self +
                  " handle-url --url %u\nTerminal=false\nMimeType=x-scheme-handler/varnhold-desktop;\nNoDisplay=true");
    const std::string applications = (m_home.path() / "data" / "applications").string();
    const std::string file = entry_path().filename().string();
    // Both tools must have run, in this order: update-desktop-database on the applications
    // directory, then xdg-mime default with the entry's file name and the scheme.
    EXPECT_EQ(utils::read_file(m_calls).value(),
              "udd " + applications + "\nxdg-mime default " + file + " varnhold-desktop\n");

    // Every start rewrites it; an AppImage names the image, quoted when its path holds a space.
    m_env.set("APPIMAGE", "/opt/My Apps/Varnhold.AppImage");
    ASSERT_TRUE(register_scheme(handler, "varnhold-desktop"));
    const auto text = utils::read_file(entry_path()).value();
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/Varnhold.AppImage\" handle-url --url %u\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("NoDisplay=true"));
}

TEST_F(SchemeRegistration, ReportsATool) {
    std::filesystem::remove(m_bin / "xdg-mime");
    // With only m_bin on PATH, no installed xdg-mime can be found either.
    m_env.set("PATH", m_bin.string());  // no xdg-mime anywhere
    IPCProtocolHandler handler(m_home.path());
    auto r = register_scheme(handler, "varnhold-desktop");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to make Varnhold the default for this MIME type ")) << r.error();
    EXPECT_EQ(handler.scheme(), "varnhold-desktop");  // kept even though registration failed
}

TEST_F(SchemeRegistration, AnUnwritableEntryIsReported) {
    // Creating a directory at the entry's path makes the file write fail with "Is a directory".
    std::filesystem::create_directories(entry_path());  // a directory where the file should go
    IPCProtocolHandler handler(m_home.path());
    auto r = register_scheme(handler, "varnhold-desktop");
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().starts_with("Failed to create file " + entry_path().filename().string() + " Error: Is a directory"))
        << r.error();
}

}  // namespace
}  // namespace varnhold::protocol
