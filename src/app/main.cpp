// Entry point of the Sorvanelle client: fixes the order in which the program comes up and goes
// down. Everything here runs on the GUI thread.

#include "app/startup.h"
#include "core/asset_paths.h"
#include "core/log_config.h"
#include "core/logging.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

namespace {

std::filesystem::path entry_file(const char *argv0) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path(argv0) : self;
}

} // namespace

int main(int argc, char **argv) {
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0 || std::strcmp(argv[i], "-v") == 0)
            verbose = true;
    }
    try {
        sv::app::StartupOptions options;
        options.assets_dir = sv::find_assets_dir(entry_file(argv[0]));
        options.verbose = verbose;
        sv::app::run_client(options);
    } catch (...) {
        // Once logging is up the hook records it; before that, stderr is all there is.
        if (sv::app::excepthook_installed()) {
            sv::log_unhandled_exception(std::current_exception());
        } else {
            try {
                throw;
            } catch (const std::exception &e) {
                std::fprintf(stderr, "sorvanelle-client: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "sorvanelle-client: unknown failure\n");
            }
        }
        return 1;
    }
    return 0;
}
