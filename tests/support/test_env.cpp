#include "test_env.h"

#include <QHostAddress>
#include <QUdpSocket>

#include <fstream>
#include <iterator>

namespace sv::test {

QByteArray read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return QByteArray::fromStdString(bytes);
}

void write_file(const std::filesystem::path &path, const QByteArray &bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.constData(), bytes.size());
}

int free_udp_port() {
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

} // namespace sv::test
