// The update manager's readers of outside bytes, fed the same input: update_state.json as the
// manager restores it when it is built, the body of a manifest reply as the manager takes it
// when the fetch ends (read on its worker and handed back), and that body once more as a gzip
// and as a deflate reply, unpacked before it is read. Every value QML reads is read
// after each.

#include "fuzz_support.h"

#include "core/app_paths.h"
#include "core/updates/internal/manifest_fetch.h"
#include "core/updates/update_manager.h"

#include <QDeadlineTimer>
#include <QEventLoop>

namespace sv {

struct UpdateManagerTestAccess {
    // The body as the manager takes it when the fetch ends; its reading, made on a worker
    // thread, is applied once the loop has taken the hand-over.
    static void finish(UpdateManager &manager, const QByteArray &body) {
        internal::FetchResult result;
        result.kind = internal::FetchResult::Kind::Body;
        result.body = body;
        manager._finish(result, true, QStringLiteral("manual"));
        const QDeadlineTimer bound(10'000);
        while (manager._outcomes_applied == 0 && !bound.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
};

} // namespace sv

namespace {

void read_everything(const sv::UpdateManager &manager) {
    (void)manager.latestVersion();
    (void)manager.lastCheckedText();
    (void)manager.releaseDateText();
    (void)manager.statusText();
    (void)manager.updateAvailable();
    (void)manager.notesUrl();
    (void)manager.downloadUrl();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    sv::fuzz::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    sv::fuzz::write_file(sv::get_update_state_path(), sv::fuzz::bytes_of(data, size));

    sv::ReleaseConfig config;
    config.update_manifest_url = QStringLiteral("https://updates.example.com/client.json");
    config.downloads_url = QStringLiteral("https://downloads.example.com");
    config.website_url = QStringLiteral("https://www.example.com");
    sv::UpdateManager manager(config, QStringLiteral("client"));
    read_everything(manager);

    sv::UpdateManagerTestAccess::finish(manager, bytes);
    read_everything(manager);
    for (const char *encoding : {"gzip", "deflate"})
        (void)sv::internal::read_manifest(bytes, QStringLiteral("mac"), encoding);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
