#pragma once
// What the fuzz targets share: silence (a fuzzer runs millions of inputs, and a log line costs
// more than the parse that caused it), one Qt application object for code that needs one, and a
// private scratch directory for entry points that read files. Per-user paths (HOME, XDG_*) point
// into that directory, so no target touches the real user's files.

#include "core/logging.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace sv::fuzz {

inline std::string_view bytes_of(const std::uint8_t *data, std::size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

// Creates the scratch directory (on /dev/shm when there is one, so that the fsync of an atomic
// write costs nothing), points the per-user paths into it, silences logging and creates the
// application object. Call once, from LLVMFuzzerInitialize.
inline void init(int *argc, char ***argv) {
    static std::filesystem::path root;
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
        const char *tmp = std::getenv("TMPDIR");
        base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string pattern = base + "/sv-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    root = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    for (const char *sub : {"home", "data", "config", "cache", "runtime", "tmp"})
        std::filesystem::create_directory(root / sub);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("SUDO_USER");

    sv::log::detach_all_sinks();
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // Qt must not see libFuzzer's flags.
    static int app_argc = 1;
    static char *app_argv[] = {(*argv)[0], nullptr};
    (void)argc;
    static QCoreApplication app(app_argc, app_argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Sorvanelle"));
    QCoreApplication::setApplicationName(QStringLiteral("Sorvanelle Client"));
}

// The scratch directory that init() made.
inline std::filesystem::path scratch_dir() {
    return std::filesystem::path(std::getenv("HOME")).parent_path();
}

// A broken invariant: says which, then stops the run like a crash does.
[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

// Replaces `path` by the bytes.
inline void write_file(const std::filesystem::path &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        std::abort();
}

} // namespace sv::fuzz
