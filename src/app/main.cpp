// Entry point of the Sorvanelle client: fixes the order in which the program comes up and goes
// down. Everything here runs on the GUI thread.

#include "app/startup.h"
#include "core/asset_paths.h"
#include "core/log_config.h"
#include "core/logging.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <sys/stat.h>

int main(int argc, char **argv) {
    // Everything the client creates is the user's alone, whatever umask it was started with:
    // its own files and directories, and those Qt makes for it (the lock file, the QML cache).
    // The user's own mask still applies on top. A program the client starts (a browser for an
    // update link, when none runs yet) inherits the tighter mask as well.
    ::umask(::umask(077) | 077);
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
            std::fprintf(stderr, "sorvanelle-client: %s\n",
                         sv::log::describe_failure().message.c_str());
        }
        return 1;
    }
}
