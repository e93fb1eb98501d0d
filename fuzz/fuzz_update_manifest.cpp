// The update manager's readers of outside bytes, fed the same input: update_state.json as the
// manager restores it when it is built, the body of a manifest reply as the manager takes it
// when the request finishes (a canned reply stands in for the network), and that body once more
// as a gzip and as a deflate reply, unpacked before it is read. Every value QML reads is read
// after each.

#include "fuzz_support.h"

#include "core/app_paths.h"
#include "core/updates/update_manager.h"

#include <QNetworkReply>

#include <algorithm>
#include <cstring>

namespace sv {

struct UpdateManagerTestAccess {
    static void finish(UpdateManager &manager, QNetworkReply *reply) {
        manager._finish(reply, true, QStringLiteral("manual"));
    }
};

} // namespace sv

namespace {

// A finished, successful reply whose body is the given bytes.
class CannedReply : public QNetworkReply {
public:
    explicit CannedReply(QByteArray body)
        : _body(std::move(body)) {
        setUrl(QUrl(QStringLiteral("https://updates.example.com/client.json")));
        setOpenMode(QIODevice::ReadOnly);
        setFinished(true);
    }
    void abort() override {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override {
        return _body.size() - _at + QNetworkReply::bytesAvailable();
    }

protected:
    qint64 readData(char *out, qint64 max) override {
        const qint64 n = std::min(max, _body.size() - _at);
        std::memcpy(out, _body.constData() + _at, size_t(n));
        _at += n;
        return n;
    }

private:
    QByteArray _body;
    qint64 _at = 0;
};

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

    sv::UpdateManagerTestAccess::finish(manager, new CannedReply(bytes));
    read_everything(manager);
    for (const char *encoding : {"gzip", "deflate"})
        (void)sv::internal::read_manifest(bytes, QStringLiteral("mac"), encoding);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
