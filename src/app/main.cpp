// Entry point of the Sorvanelle client: fixes the order in which the program comes up and goes
// down. Everything here runs on the GUI thread.

#include "app/startup.h"
#include "core/asset_paths.h"
#include "core/log_config.h"
#include "core/logging.h"

#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char **argv) {
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0 || std::strcmp(argv[i], "-v") == 0)
            verbose = true;
    }
    try {
        // The assets are looked up first, as the program loads: a failure here ends it on stderr.
        sv::program_assets_dir();
        sv::app::StartupOptions options;
        options.verbose = verbose;
        return sv::app::run_client(options);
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
}
