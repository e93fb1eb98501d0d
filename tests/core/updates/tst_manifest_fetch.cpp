// How a check gets its manifest, against local HTTPS servers: the transfer timeout and the
// deadline of the whole check, the size limit as sent and once unpacked, the redirects it follows
// and refuses, compressed bodies, and what each failure of the service is reported as.

#include "core/display_text.h"
#include "core/updates/internal/manifest_fetch.h"
#include "core/updates/update_manager.h"
#include "manager_suite.h"

#include <QtTest>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

using sv::ReleaseConfig;
using sv::UpdateManager;
using sv::test::kDownloads;
using sv::test::ManifestServer;

namespace {

// A manifest that announces 1.2.0, padded with white space to `size` bytes.
QByteArray manifest_of_size(qsizetype size) {
    QByteArray manifest = R"({"version": "1.2.0"})";
    // The JSON text is 20 bytes long, so a size of 100 appends 80 blanks. White space after a JSON
    // value is legal, which lets the size vary without changing what the manifest says. A size
    // below 20 would leave the text unpadded and longer than asked for.
    return manifest + QByteArray(size - manifest.size(), ' ');
}

// `bytes` compressed by zlib: window bits MAX_WBITS + 16 give gzip, MAX_WBITS the zlib stream
// (HTTP's deflate), -MAX_WBITS raw deflate.
QByteArray packed(const QByteArray &bytes, int window_bits) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound is asked after deflateInit2, so it knows the chosen wrapper. With that much
    // room a single deflate call with Z_FINISH can write the whole stream, and no output loop is
    // needed.
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, uLong(bytes.size()))), '\0');
    // zlib declares its input pointer without const by default, but deflate does not write through
    // it.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.truncate(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    // Any status but Z_STREAM_END means the stream is incomplete; an empty array is returned
    // rather than a partial stream that a test might take for good input.
    return status == Z_STREAM_END ? out : QByteArray();
}

} // namespace

// Runs whole checks through an UpdateManager against two local servers, except for the unpacking
// test, which calls the unpacking function directly. The inherited server hands out the manifest
// address; the second one is a redirect target with its own port. A test sets up the servers,
// makes a manager, attaches its signal spies and lets run_check wait for the outcome, which it
// then reads from the manager, the signals and the state file.
class TstManifestFetch : public sv::test::ManagerSuite {
    Q_OBJECT
private slots:
    void unpacking_data();
    void unpacking();
    void initTestCase() {
        start_servers();
        _storage = std::make_unique<ManifestServer>(sv::test::data_path("server.crt"),
                                                    sv::test::data_path("server.key"));
        QVERIFY(_storage->listen());
    }
    // Qt Test calls this before each data row as well as before each plain test, so an answer or
    // redirect set up by one row does not reach the next. The base class resets its own server and
    // the state file; the storage server has to be reset here.
    void init() {
        reset_servers();
        _storage->set_response(200, "{}");
        _storage->clear_redirects();
    }
    void timeout_is_a_failed_check();
    void manifest_size_limit_data();
    void manifest_size_limit();
    void redirects_data();
    void redirects();
    void storage_host_gains_no_trust();
    void dripped_manifest_ends_in_time();
    void failure_reasons_data();
    void failure_reasons();
    void unreachable_service();
    void long_reason_phrase_is_cut();

private:
    // A second service on its own port: the storage host a release service redirects to.
    std::unique_ptr<ManifestServer> _storage;
};

void TstManifestFetch::timeout_is_a_failed_check() {
    _server->set_silent(true);
    const auto manager = make_manager(config());
    // Replaces the 30 second timeout that make_manager set. The 300 ms show up in the expected
    // message as 0.3 seconds.
    manager->set_manifest_timeout(std::chrono::milliseconds(300));
    // The spies must be attached before the check starts: run_check expects the first stateChanged
    // to have been counted as soon as the start call returns.
    QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
    QSignalSpy finished_spy(manager.get(), &UpdateManager::operationFinished);
    run_check(*manager, true, state_spy);

    // Said as what happened, not as Qt's "Operation canceled".
    QCOMPARE(manager->statusText(), QStringLiteral("Update check failed: timed out: the update "
                                                   "service sent nothing for 0.3 seconds."));
    QCOMPARE(finished_spy.count(), 1);
    QCOMPARE(finished_spy.first()[0].toString(), QStringLiteral("Update check failed"));
    QCOMPARE(finished_spy.first()[1].toString(), manager->statusText());
    // The state file must tell the same story as the live object, so that the failure can still be
    // read after the manager is gone.
    const sv::json::Json file = sv::load_optional_json(sv::test::state_path());
    QCOMPARE(QString::fromStdString(file["message"]), manager->statusText());
    QCOMPARE(QString::fromStdString(file["severity"]), QStringLiteral("warning"));
    // A failed check still counts as a check and leaves its time behind.
    QVERIFY(!file["last_checked_at"].get<std::string>().empty());
}

void TstManifestFetch::manifest_size_limit_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("declared"); // whether the response states its length
    QTest::addColumn<bool>("accepted");
    constexpr qint64 limit = UpdateManager::kMaxManifestBytes;
    QTest::addRow("at the limit") << limit << true << true;
    QTest::addRow("one byte past the limit, declared") << limit + 1 << true << false;
    // Without a stated length nothing in the response head gives the size away, so the excess can
    // be noticed only by counting the bytes that arrive.
    QTest::addRow("one byte past the limit, undeclared") << limit + 1 << false << false;
    QTest::addRow("far past the limit, undeclared") << 16 * limit << false << false;
}

void TstManifestFetch::manifest_size_limit() {
    QFETCH(qint64, size);
    QFETCH(bool, declared);
    QFETCH(bool, accepted);
    // A valid manifest padded with white space to the size under test.
    QByteArray body = R"({"version": "1.2.0"})";
    body += QByteArray(size - body.size(), ' ');
    _server->set_response(200, body);
    _server->set_declare_length(declared);
    const auto manager = make_manager(config());
    QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
    QSignalSpy finished_spy(manager.get(), &UpdateManager::operationFinished);
    run_check(*manager, true, state_spy);
    // Put back ahead of the comparisons, because a failing QCOMPARE returns from the function at
    // once.
    _server->set_declare_length(true);

    // The padded body is a valid manifest in each row, so the size alone decides whether the
    // update is offered.
    QCOMPARE(manager->updateAvailable(), accepted);
    QCOMPARE(finished_spy.count(), 1);
    if (accepted) {
        QCOMPARE(manager->statusText(), QStringLiteral("Version 1.2.0 is available."));
        return;
    }
    // The limit is spelled out as the user sees it. A change of kMaxManifestBytes has to be
    // carried over to this text and to the same text in failure_reasons_data.
    const QString message = QStringLiteral("Update manifest is larger than 1048576 bytes.");
    QCOMPARE(manager->statusText(), message);
    QCOMPARE(finished_spy.first()[0].toString(), QStringLiteral("Update check failed"));
    QCOMPARE(finished_spy.first()[1].toString(), message);
    QCOMPARE(finished_spy.first()[2].toString(), QStringLiteral("warning"));
    QCOMPARE(sv::load_optional_json(sv::test::state_path())["message"],
             sv::json::Json(message.toStdString()));
}

void TstManifestFetch::redirects_data() {
    // Each redirect is "<path> <location>"; "%1" is the manifest server's port and "%2" the
    // storage server's, which stands for a release service's own asset store. Both listen on
    // 127.0.0.1, and localhost names 127.0.0.1; the manifest server also listens on ::1. The
    // configuration names the manifest server's 127.0.0.1 and the row's website and downloads
    // addresses; it plays no part in where the manifest may come from.
    QTest::addColumn<QStringList>("redirects");
    QTest::addColumn<QString>("website");   // the configured website address
    QTest::addColumn<QString>("downloads"); // the configured downloads address
    // The first request counts as one and each followed redirect adds one. A refused redirect adds
    // none: a chain of two whose second step is refused makes 2 requests.
    QTest::addColumn<int>("requests");      // requests the check makes, to both servers
    QTest::addColumn<QString>("failure");   // empty: the manifest at the end is taken
    const QString www = QStringLiteral("https://www.example.com");
    const QString elsewhere = QStringLiteral(
        "Update check failed: the update service redirected the request to another address.");
    const QString endless = QStringLiteral(
        "Update check failed: the update service redirected the request too many times.");

    QTest::addRow("same host and port")
        << QStringList{"/update-manifest.json https://127.0.0.1:%1/moved.json"} << www << kDownloads
        << 2 << "";
    // A location without scheme and host is resolved against the address that answered, so this
    // stays on the manifest server.
    QTest::addRow("relative") << QStringList{"/update-manifest.json /moved.json"} << www
                              << kDownloads << 2 << "";
    QTest::addRow("website host")
        << QStringList{"/update-manifest.json https://localhost:%1/moved.json"}
        << "https://localhost/" << kDownloads << 2 << "";
    // Host names compare without regard to case, and the port 9 in the downloads address differs
    // from the one redirected to.
    QTest::addRow("downloads host, name in capitals")
        << QStringList{"/update-manifest.json https://LOCALHOST:%1/moved.json"} << www
        << "https://localhost:9" << 2 << "";
    QTest::addRow("host the configuration does not name")
        << QStringList{"/update-manifest.json https://localhost:%1/moved.json"} << www << kDownloads
        << 2 << "";
    // The query stays attached to the path in the request line; the test compares just the start
    // of that line, so the row passes with the query present.
    QTest::addRow("release-asset storage host with a signed address")
        << QStringList{"/update-manifest.json "
                       "https://localhost:%2/moved.json?X-Amz-Algorithm=AWS4-HMAC-SHA256&"
                       "X-Amz-Expires=300&X-Amz-Signature=5d41402abc4b2a76"}
        << www << kDownloads << 2 << "";
    QTest::addRow("credentials in the address")
        << QStringList{"/update-manifest.json https://user@localhost:%1/moved.json"} << www
        << kDownloads << 2 << "";
    // One request means the refusal comes before anything is sent to the plain HTTP address, even
    // though host and port are those already in use.
    QTest::addRow("plain HTTP on the manifest's own host")
        << QStringList{"/update-manifest.json http://127.0.0.1:%1/moved.json"} << www << kDownloads
        << 1 << elsewhere;
    QTest::addRow("plain HTTP on a named host")
        << QStringList{"/update-manifest.json http://localhost:%1/moved.json"}
        << "https://localhost" << kDownloads << 1 << elsewhere;
    QTest::addRow("plain HTTP on the storage host")
        << QStringList{"/update-manifest.json http://localhost:%2/moved.json"} << www << kDownloads
        << 1 << elsewhere;
    QTest::addRow("another scheme")
        << QStringList{"/update-manifest.json ftp://127.0.0.1:%1/moved.json"} << www << kDownloads
        << 1 << elsewhere;
    QTest::addRow("chain back to the manifest's host")
        << QStringList{"/update-manifest.json https://localhost:%1/hop.json",
                       "/hop.json https://127.0.0.1:%1/moved.json"}
        << "https://localhost" << kDownloads << 3 << "";
    QTest::addRow("chain through the storage host")
        << QStringList{"/update-manifest.json https://localhost:%2/hop.json",
                       "/hop.json https://127.0.0.1:%1/moved.json"}
        << www << kDownloads << 3 << "";
    // The first hop is followed and the second refused, so the rule holds for each step and not
    // just for the first.
    QTest::addRow("chain that downgrades on the way")
        << QStringList{"/update-manifest.json https://localhost:%1/hop.json",
                       "/hop.json http://127.0.0.1:%1/moved.json"}
        << "https://localhost" << kDownloads << 2 << elsewhere;
    QTest::addRow("storage host that downgrades")
        << QStringList{"/update-manifest.json https://localhost:%2/hop.json",
                       "/hop.json http://localhost:%2/moved.json"}
        << www << kDownloads << 2 << elsewhere;
    // Five redirects give six requests, which is kMaxRedirects + 1. The chain switches between
    // both servers, so the count covers the whole check and does not start again at a new host.
    QTest::addRow("five redirects, the most followed")
        << QStringList{"/update-manifest.json /hop1.json",
                       "/hop1.json https://localhost:%2/hop2.json",
                       "/hop2.json https://127.0.0.1:%1/hop3.json", "/hop3.json /hop4.json",
                       "/hop4.json https://localhost:%2/moved.json"}
        << www << kDownloads << UpdateManager::kMaxRedirects + 1 << "";
    // Makes as many requests as the row above, but the sixth answer is yet another redirect, and
    // that one is no longer followed.
    QTest::addRow("endless loop") << QStringList{"/update-manifest.json /hop.json",
                                                 "/hop.json /update-manifest.json"}
                                  << www << kDownloads << UpdateManager::kMaxRedirects + 1
                                  << endless;
    // These rows need the server to be listening on ::1, which a machine without IPv6 cannot
    // offer; there they are left out instead of failing.
    if (_server->listens_on_ipv6()) {
        QTest::addRow("IPv6 loopback named as the downloads host")
            << QStringList{"/update-manifest.json https://[::1]:%1/moved.json"} << www
            << "https://[::1]/" << 2 << "";
        QTest::addRow("chain over both loopbacks")
            << QStringList{"/update-manifest.json https://localhost:%1/hop.json",
                           "/hop.json https://[::1]:%1/hop2.json",
                           "/hop2.json https://127.0.0.1:%1/moved.json"}
            << "https://localhost"
            << "https://[::1]" << 4 << "";
        // The same redirect as in the first IPv6 row with other configured addresses: the outcome
        // must not change.
        QTest::addRow("IPv6 loopback not named")
            << QStringList{"/update-manifest.json https://[::1]:%1/moved.json"} << www << kDownloads
            << 2 << "";
    }
}

void TstManifestFetch::redirects() {
    QFETCH(QStringList, redirects);
    QFETCH(QString, website);
    QFETCH(QString, downloads);
    QFETCH(int, requests);
    QFETCH(QString, failure);
    // Both servers get the same answer and the full set of redirects, since a hop's path may be
    // asked of either one. Which server is reached is decided by the addresses alone.
    for (ManifestServer *server : {_server.get(), _storage.get()}) {
        server->set_response(200, R"({"version": "9.9.9"})");
        for (const QString &redirect : redirects) {
            // A single blank separates path and location, so neither may contain one.
            const QStringList parts = redirect.split(u' ');
            // replace() and not arg(): arg() fills the lowest-numbered marker present, so a
            // location holding just %2 would get the manifest server's port.
            server->add_redirect(
                parts[0].toUtf8(),
                QString(parts[1])
                    .replace(QStringLiteral("%1"), QString::number(_server->port()))
                    .replace(QStringLiteral("%2"), QString::number(_storage->port()))
                    .toUtf8());
        }
    }
    // The request heads of both servers, in the order they came.
    QObject context;
    QList<QByteArray> heads;
    for (ManifestServer *server : {_server.get(), _storage.get()}) {
        // The servers outlive this function while the list does not. Tying the connections to the
        // local context object ends them on return, early returns from a failed comparison
        // included.
        connect(server, &ManifestServer::request_received, &context,
                [&heads, server] { heads.append(server->request_heads().last()); });
    }
    ReleaseConfig cfg = config();
    cfg.website_url = website;
    cfg.downloads_url = downloads;
    const auto manager = make_manager(cfg);
    QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
    QSignalSpy finished_spy(manager.get(), &UpdateManager::operationFinished);
    run_check(*manager, true, state_spy);

    QCOMPARE(finished_spy.count(), 1);
    // Compared before the outcome is looked at, so a request sent to an address that should have
    // been refused fails the row even if the message is right.
    QCOMPARE(heads.size(), requests);
    if (failure.isEmpty()) {
        QCOMPARE(manager->statusText(), QStringLiteral("Version 9.9.9 is available."));
        // Both servers answer 9.9.9 on any path that is not redirected, so the version alone would
        // not prove that the chain was walked to its end. The path of the last request does.
        QVERIFY2(heads.last().startsWith("GET /moved.json"), heads.last().constData());
        return;
    }
    QVERIFY(!manager->updateAvailable());
    QCOMPARE(manager->statusText(), failure);
    QCOMPARE(finished_spy.first()[0].toString(), QStringLiteral("Update check failed"));
    QCOMPARE(finished_spy.first()[1].toString(), failure);
    // init removed the state file, so the empty version was written by this check and is not a
    // leftover.
    QCOMPARE(sv::load_optional_json(sv::test::state_path())["latest_version"], sv::json::Json(""));
}

void TstManifestFetch::storage_host_gains_no_trust() {
    // The manifest comes through a host that no configured address names: being its source
    // does not make the host trusted, so its links there are dropped (the download falls back to
    // the configured downloads address).
    const QString storage = QStringLiteral("https://localhost:%1").arg(_storage->port());
    _server->add_redirect("/update-manifest.json", (storage + "/moved.json").toUtf8());
    // The body is pieced together from raw strings around the storage address. It has links for
    // both mac and win, so the test does not depend on which of the two the client picks.
    _storage->set_response(200, R"({"version": "9.9.9", "notes_url": ")" +
                                    (storage + "/notes.html").toUtf8() + R"(", "mac": {"url": ")" +
                                    (storage + "/client.dmg").toUtf8() + R"("}, "win": {"url": ")" +
                                    (storage + "/client.exe").toUtf8() + R"("}})");
    const auto manager = make_manager(config());
    QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
    run_check(*manager, false, state_spy);

    QCOMPARE(manager->statusText(), QStringLiteral("Version 9.9.9 is available."));
    QCOMPARE(manager->notesUrl(), QString());
    // The fallback is what the manager reports; the state file below keeps an empty string for the
    // same link. The configured address is therefore not saved as if the manifest had named it.
    QCOMPARE(manager->downloadUrl(), kDownloads);
    const sv::json::Json state = sv::load_optional_json(sv::test::state_path());
    QCOMPARE(state["notes_url"], sv::json::Json(""));
    QCOMPARE(state["download_url"], sv::json::Json(""));

    // Named in the configuration, the same host is trusted.
    ReleaseConfig cfg = config();
    // No port is given here while the links carry the storage server's port: trust goes by host
    // name and not by port.
    cfg.website_url = QStringLiteral("https://localhost");
    const auto trusting = make_manager(cfg);
    // Each manager needs its own spy, as run_check counts signals from zero. The redirect and the
    // answer set above still apply.
    QSignalSpy trusting_spy(trusting.get(), &UpdateManager::stateChanged);
    run_check(*trusting, false, trusting_spy);
    QCOMPARE(trusting->notesUrl(), storage + "/notes.html");
}

void TstManifestFetch::dripped_manifest_ends_in_time() {
    // Never silent for long, never done: one byte of a large body per 20 ms.
    QByteArray body = R"({"version": "1.2.0"})";
    // 100020 bytes at 20 ms each would take about 2000 seconds, and the body is well below the
    // size limit, so neither completion nor size can end this check.
    body += QByteArray(100000, ' ');
    _server->set_response(200, body);
    _server->set_drip_interval(std::chrono::milliseconds(20));
    const auto manager = make_manager(config());
    // The silence timeout is far longer than both the 20 ms between bytes and the 600 ms deadline.
    // That leaves the deadline as the one limit that can strike.
    manager->set_manifest_timeout(std::chrono::milliseconds(5000));
    manager->set_check_deadline(std::chrono::milliseconds(600));
    QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
    QSignalSpy finished_spy(manager.get(), &UpdateManager::operationFinished);
    run_check(*manager, true, state_spy);

    // Worded differently from the timeout for a silent service, so the comparison also shows which
    // of the two limits ended the check.
    const QString message =
        QStringLiteral("Update check failed: the update service did not answer in time.");
    QCOMPARE(manager->statusText(), message);
    QCOMPARE(finished_spy.count(), 1);
    QCOMPARE(finished_spy.first()[1].toString(), message);
    QCOMPARE(QString::fromStdString(sv::load_optional_json(sv::test::state_path())["message"]),
             message);
}

void TstManifestFetch::failure_reasons_data() {
    QTest::addColumn<QByteArray>("response"); // raw bytes; empty: close without a word
    QTest::addColumn<QString>("message");
    const QByteArray ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    // The head passed in must end with a line break, because further header lines are appended to
    // it. The length is that of the body as sent, so for a packed body it is the compressed size.
    const auto with_body = [](QByteArray head, const QByteArray &body) {
        return head + "Content-Length: " + QByteArray::number(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    const QByteArray gzip = ok_head + "Content-Encoding: gzip\r\n";
    const QByteArray deflate = ok_head + "Content-Encoding: deflate\r\n";
    QTest::addRow("gzip") << with_body(gzip, packed(manifest_of_size(4096), MAX_WBITS + 16))
                          << "Version 1.2.0 is available.";
    QTest::addRow("deflate") << with_body(deflate, packed(manifest_of_size(4096), MAX_WBITS))
                             << "Version 1.2.0 is available.";
    // HTTP's deflate means a zlib stream, yet some servers send the bare deflate data under that
    // name; both forms have to be accepted.
    QTest::addRow("raw deflate") << with_body(deflate, packed(manifest_of_size(4096), -MAX_WBITS))
                                 << "Version 1.2.0 is available.";
    QTest::addRow("x-gzip, named in capitals")
        << with_body(ok_head + "Content-Encoding: X-GZIP\r\n",
                     packed(manifest_of_size(100), MAX_WBITS + 16))
        << "Version 1.2.0 is available.";
    // 64 MiB of white space in some 64 KiB.
    QTest::addRow("gzip bomb") << with_body(gzip, packed(manifest_of_size(64 * 1024 * 1024),
                                                         MAX_WBITS + 16))
                               << "Update manifest is larger than 1048576 bytes.";
    QTest::addRow("unpacked exactly to the size limit")
        << with_body(gzip,
                     packed(manifest_of_size(UpdateManager::kMaxManifestBytes), MAX_WBITS + 16))
        << "Version 1.2.0 is available.";
    QTest::addRow("unpacked one byte past the size limit")
        << with_body(deflate,
                     packed(manifest_of_size(UpdateManager::kMaxManifestBytes + 1), MAX_WBITS))
        << "Update manifest is larger than 1048576 bytes.";
    // A gzip stream starts with the bytes 1F 8B; a run of x has no such start.
    QTest::addRow("damaged compression")
        << with_body(gzip, QByteArray(64, 'x'))
        << "Update manifest could not be unpacked: its compressed data is damaged.";
    // The declared length matches the 20 bytes that are sent, so the transfer itself is complete
    // and the fault is found in unpacking. Compare the row with the body cut short, where the
    // transfer is what fails.
    QTest::addRow("compression cut short")
        << with_body(gzip, packed(manifest_of_size(4096), MAX_WBITS + 16).left(20))
        << "Update manifest could not be unpacked: its compressed data is damaged.";
    // The body is plain JSON that could be read as it is. It is the header that decides, and its
    // encoding is not one the client handles.
    QTest::addRow("compression never asked for")
        << with_body(ok_head + "Content-Encoding: br\r\n", R"({"version": "1.2.0"})")
        << "Update manifest could not be unpacked: it is compressed in a way the client cannot "
           "read.";
    // With no phrase to quote, the parentheses after the status number are left out as well.
    QTest::addRow("status without a reason phrase")
        << with_body("HTTP/1.1 503 \r\n", {})
        << "Update check failed: the update service answered with HTTP status 503.";
    QTest::addRow("status with a reason phrase")
        << with_body("HTTP/1.1 404 Not Found\r\n", "gone")
        << "Update check failed: the update service answered with HTTP status 404 (Not Found).";
    QTest::addRow("closed without an answer")
        << QByteArray()
        << "Update check failed: the update service closed the connection "
           "without an answer.";
    // 100 bytes are promised and 6 are sent before the connection closes.
    QTest::addRow("body cut short")
        << QByteArray(ok_head + "Content-Length: 100\r\nConnection: close\r\n\r\n{\"vers")
        << "Update check failed: the update service closed the connection before the manifest "
           "was complete.";
    // Data did arrive, but none of it was an HTTP response, so it is reported like a connection
    // closed in silence.
    QTest::addRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n")
                              << "Update check failed: the update service closed the connection "
                                 "without an answer.";
    // A 302 without a Location header leaves nowhere to go, and gets a message of its own instead
    // of the plain status message.
    QTest::addRow("redirect without an address")
        << with_body("HTTP/1.1 302 Found\r\n", {})
        << "Update check failed: the update service redirected the request without an address.";
}

void TstManifestFetch::failure_reasons() {
    QFETCH(QByteArray, response);
    QFETCH(QString, message);
    // The bytes stand in for the whole response, status line included; init clears them again
    // before the next row.
    _server->set_raw_response(response);
    const auto manager = make_manager(config());
    QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
    QSignalSpy finished_spy(manager.get(), &UpdateManager::operationFinished);
    run_check(*manager, true, state_spy);

    QCOMPARE(manager->statusText(), message);
    QCOMPARE(finished_spy.count(), 1);
    QCOMPARE(finished_spy.first()[1].toString(), message);
}

void TstManifestFetch::unreachable_service() {
    // A port held by a socket that never listens: the connection is refused, and the system's
    // own words name the reason.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the system picks a free one, and getsockname reads back which.
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    // The socket stays open until the test returns. Closed earlier, its port could be taken by
    // another process that does listen, and the connection would no longer be refused.
    const auto closer = qScopeGuard([fd] { ::close(fd); });
    const quint16 port = ntohs(address.sin_port);
    ReleaseConfig cfg = config();
    cfg.update_manifest_url = QStringLiteral("https://127.0.0.1:%1/m.json").arg(port);
    const auto manager = make_manager(cfg);
    QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
    run_check(*manager, true, state_spy);
    QCOMPARE(manager->statusText(), QStringLiteral("Update check failed: Connection refused"));
}

void TstManifestFetch::long_reason_phrase_is_cut() {
    // The reason phrase is the service's own text: quoted, but only as far as a phrase goes.
    const QString phrase = QString(2000, u'p');
    // The phrase is plain ASCII, so it reaches the wire as exactly 2000 bytes.
    _server->set_raw_response("HTTP/1.1 404 " + phrase.toLatin1() +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const auto manager = make_manager(config());
    QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
    QSignalSpy finished_spy(manager.get(), &UpdateManager::operationFinished);
    run_check(*manager, true, state_spy);

    QCOMPARE(finished_spy.count(), 1);
    const QString message = finished_spy.first()[1].toString();
    // The expected text is cut by the same display_text call with the same limit, so the test
    // follows a change of kMaxReasonPhraseChars. It checks that the cut is applied, not where it
    // falls.
    QCOMPARE(message, "Update check failed: the update service answered with HTTP status 404 (" +
                          sv::display_text(phrase, UpdateManager::kMaxReasonPhraseChars) + ").");
    QCOMPARE(manager->statusText(), message);
    QCOMPARE(QString::fromStdString(
                 sv::load_optional_json(sv::test::state_path())["message"].get<std::string>()),
             message);
}

void TstManifestFetch::unpacking_data() {
    using sv::internal::Unpacking;
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("encoding");
    // Held as a plain int, so the enum needs no registration as a column type.
    QTest::addColumn<int>("verdict"); // Unpacking
    QTest::addColumn<QByteArray>("out");
    const QByteArray text(100, 'm'); // exactly the limit the rows unpack to
    const QByteArray gz = packed(text, MAX_WBITS + 16);
    const auto done = int(Unpacking::Done);
    const auto damaged = int(Unpacking::Damaged);
    const auto unknown = int(Unpacking::UnknownEncoding);
    QTest::addRow("no encoding") << text << QByteArray() << done << text;
    // Blanks around a coding's name and the case of its letters make no difference.
    QTest::addRow("identity") << text << QByteArray(" Identity ") << done << text;
    QTest::addRow("identity, then gzip") << gz << QByteArray("identity, gzip") << done << text;
    QTest::addRow("gzip to the limit") << gz << QByteArray("gzip") << done << text;
    // 101 bytes unpacked against a limit of 100.
    QTest::addRow("one byte past the limit")
        << packed(text + 'm', MAX_WBITS + 16) << QByteArray("gzip") << int(Unpacking::TooLarge)
        << QByteArray();
    // A gzip file may consist of several members in a row, whose contents are joined. 40 + 60 =
    // 100 bytes just fit, so the limit applies to the sum and unpacking must not stop after the
    // first member.
    QTest::addRow("two gzip members")
        << packed(text.left(40), MAX_WBITS + 16) + packed(text.left(60), MAX_WBITS + 16)
        << QByteArray("gzip") << done << text;
    QTest::addRow("zlib deflate") << packed(text, MAX_WBITS) << QByteArray("deflate") << done
                                  << text;
    QTest::addRow("raw deflate") << packed(text, -MAX_WBITS) << QByteArray("deflate") << done
                                 << text;
    // The leniency towards bare deflate data belongs to the name deflate; under gzip the header is
    // required.
    QTest::addRow("raw deflate named gzip")
        << packed(text, -MAX_WBITS) << QByteArray("gzip") << damaged << QByteArray();
    // Even an empty text has a header and a trailer when packed, so no bytes at all is not a valid
    // gzip body.
    QTest::addRow("empty gzip body")
        << QByteArray() << QByteArray("gzip") << damaged << QByteArray();
    QTest::addRow("garbage after the stream")
        << gz + "junk" << QByteArray("gzip") << damaged << QByteArray();
    // A gzip stream ends in a 4-byte checksum and a 4-byte length. Without the last 4 bytes the
    // text could be unpacked in full, but the stream has not ended and must not pass as complete.
    QTest::addRow("cut short") << gz.left(gz.size() - 4) << QByteArray("gzip") << damaged
                               << QByteArray();
    // One layer of compression is the most that is undone; a second one is answered as an unknown
    // encoding, not as damaged data.
    QTest::addRow("gzip twice") << gz << QByteArray("gzip, gzip") << unknown << QByteArray();
    QTest::addRow("brotli") << text << QByteArray("br") << unknown << QByteArray();
    // Empty list entries are skipped, and with nothing left the body is taken as it is.
    QTest::addRow("only commas") << text << QByteArray(" , ,") << done << text;
}

void TstManifestFetch::unpacking() {
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, encoding);
    QFETCH(int, verdict);
    QFETCH(QByteArray, out);
    // Filled beforehand to show that a successful call replaces the contents instead of appending
    // to them. After a failure the contents are not compared, so the out column of those rows has
    // no effect.
    QByteArray unpacked("left over");
    // The limit of 100 has to match the length of the text in unpacking_data, on which the
    // boundary rows rest.
    QCOMPARE(int(sv::internal::unpack(body, encoding, 100, unpacked)), verdict);
    if (verdict == int(sv::internal::Unpacking::Done))
        QCOMPARE(unpacked, out);
}

// Creates an application object, which the network requests and the timed waits of these tests
// need for their events.
QTEST_MAIN(TstManifestFetch)
#include "tst_manifest_fetch.moc"
