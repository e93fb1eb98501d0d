#pragma once
// What the suites that run whole update checks share: the local HTTPS manifest server, a
// configuration that names it, a manager with a generous timeout, and one check run to its end.

#include "core/updates/update_manager.h"
#include "update_test_fixture.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace sv::test {

inline const QString kDownloads = QStringLiteral("https://downloads.example.com");

// The base of a suite's test class (which calls start_servers from initTestCase and
// reset_servers from init).
class ManagerSuite : public QObject {
protected:
    // How long a check may take before a test calls it hung.
    static constexpr int kCheckWaitMs = 30000;

    // A fresh server answering "{}", and no state file.
    void start_servers() {
        trust_test_ca();
        _server =
            std::make_unique<ManifestServer>(data_path("server.crt"), data_path("server.key"));
        QVERIFY(_server->listen());
    }
    void reset_servers() {
        remove_state();
        _server->set_silent(false);
        _server->set_response(200, "{}");
        _server->clear_redirects();
        _server->clear_raw_response();
        _server->set_drip_interval(std::chrono::milliseconds(0));
        _server->set_declare_length(true);
    }

    ReleaseConfig config() const {
        ReleaseConfig cfg;
        cfg.update_manifest_url = _server->url();
        cfg.downloads_url = kDownloads;
        cfg.website_url = QStringLiteral("https://www.example.com");
        return cfg;
    }

    std::unique_ptr<UpdateManager> make_manager(const ReleaseConfig &cfg) const {
        auto manager = std::make_unique<UpdateManager>(cfg, QStringLiteral("client"));
        manager->set_manifest_timeout(std::chrono::milliseconds(kCheckWaitMs));
        return manager;
    }

    // Runs one check to its end: stateChanged for busy on, busy off and the outcome.
    static void run_check(UpdateManager &manager, bool manual, QSignalSpy &state_spy) {
        manual ? manager.manualCheck() : manager.startupCheck();
        QVERIFY(manager.busy());
        QCOMPARE(state_spy.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(state_spy.count(), 3, kCheckWaitMs);
        QVERIFY(!manager.busy());
    }

    std::unique_ptr<ManifestServer> _server;
};

} // namespace sv::test
