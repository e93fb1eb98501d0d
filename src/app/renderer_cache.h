#pragma once
// The renderer probe's answer, kept for the next starts of the client so that a start whose
// answer is known runs no probe at all. The answer is kept with what it depends on, and only with
// what stays the same from one boot to the next while nothing was changed: the variables that
// name the display and steer the GL driver's choice, the helper's build, and the regular files
// the helper's OpenGL set-up brought in (its driver), each by path, size and modification time.
// A later start uses the answer only while all of them are as they were; otherwise the answer is
// unknown, and the client asks again in the background. The file lives in the client's folder of
// the user's cache directory (private to the user, kept across logouts and reboots), is written
// atomically (0600) and read with bounds: anything unexpected in it (not a regular file of ours,
// too large, not the JSON written here, an answer the client does not know) counts as no answer.
// Stateless; safe on any thread.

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

    // kFileName in the client's folder of the user's cache directory (sv::user_cache_dir). When
    // that folder cannot be used: in the user's runtime directory (sv::user_runtime_dir), which
    // keeps it until the session ends, with the folder and the reason in `fallback_reason` (for a
    // log line); empty when there is neither.
    static std::filesystem::path default_file(QString *fallback_reason = nullptr);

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
