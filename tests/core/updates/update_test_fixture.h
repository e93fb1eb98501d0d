#pragma once
// Shared set-up of the update-manager suites: the local HTTPS manifest server trusted by this
// process only, the state file, and a catcher for the links that would open in a browser.

#include "core/app_paths.h"
#include "core/updates/release_config.h"
#include "support/manifest_server.h"
#include "support/test_env.h"

#include <QDesktopServices>
#include <QFile>
#include <QObject>
#include <QSslConfiguration>
#include <QTest>
#include <QUrl>

#include <filesystem>

namespace sv::test {

inline QString data_path(const char *name) {
    return QStringLiteral(SV_TEST_DATA_DIR "/") + QLatin1String(name);
}

// The test CA becomes the only trusted authority of this process: the manager's requests go
// to the local server and nothing else would verify.
inline void trust_test_ca() {
    QFile file(data_path("ca.crt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromData(file.readAll(), QSsl::Pem));
    QSslConfiguration::setDefaultConfiguration(config);
}

inline std::filesystem::path state_path() {
    return get_update_state_path();
}

inline QByteArray read_state() {
    return read_file(state_path());
}

inline void remove_state() {
    std::error_code ec;
    std::filesystem::remove_all(state_path(), ec);
}

// Takes every URL that QDesktopServices::openUrl would hand to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher() {
        for (const char *scheme : {"https", "http", "file", "mailto", "ftp"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~UrlCatcher() override {
        for (const char *scheme : {"https", "http", "file", "mailto", "ftp"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened.append(url); }
};

} // namespace sv::test
