#pragma once
// Small helpers for tests: file shortcuts and a free loopback port.

#include <QByteArray>
#include <QString>

#include <filesystem>

namespace sv::test {

QByteArray read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const QByteArray &bytes);

// A UDP port that is free on 127.0.0.1 right now.
int free_udp_port();

} // namespace sv::test
