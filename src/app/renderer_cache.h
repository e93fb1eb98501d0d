#pragma once
// The renderer probe's answer, kept for the next starts of the client so that a start whose
// answer is known runs no probe at all. The answer is kept with everything it depends on: the
// display (the variables that name it and the identity of its socket), the variables that steer
// the GL driver's choice, the helper's own build, and every file the helper's OpenGL set-up
// mapped (path, size, modification time, inode). A later start uses the answer only while all of
// them are as they were; otherwise the answer is unknown, and the client asks again in the
// background. The file lives in the per-user runtime directory (private to the user, gone at
// logout), is written atomically (0600) and read with bounds: anything unexpected in it (not a
// regular file of ours, too large, not the JSON written here, an answer the client does not
// know) counts as no answer. Stateless; safe on any thread.

#include "renderer_probe.h"

#include <QString>

#include <filesystem>
#include <optional>

namespace sv::app {

class RendererAnswerCache {
public:
    static constexpr const char *kFileName = "sorvanelle-client-renderer.json";
    // Larger than any file written here (64 driver files of long paths).
    static constexpr std::size_t kMaxFileBytes = 64 * 1024;

    // `file`: where the answer is kept; `helper`: the probe's helper, whose build is part of the
    // key.
    RendererAnswerCache(std::filesystem::path file, std::filesystem::path helper);

    // kFileName in the user's runtime directory (sv::user_runtime_dir); empty when there is none.
    static std::filesystem::path default_file();

    // The kept answer (Renderer or NoOpenGL) when everything it depends on is unchanged; none
    // otherwise, with the reason in `why` (for a log line).
    std::optional<RendererAnswer> load(QString *why = nullptr) const;

    // Keeps a definite answer (a failed probe is not kept: the next start asks again). False,
    // with the reason in `why`, when the file cannot be written.
    bool store(const RendererAnswer &answer, QString *why = nullptr) const;

    const std::filesystem::path &file() const { return _file; }

private:
    std::filesystem::path _file;
    std::filesystem::path _helper;
};

} // namespace sv::app
