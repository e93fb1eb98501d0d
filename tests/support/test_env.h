#pragma once
// Small helpers for tests: file shortcuts, a free loopback port, and how long a suite waits.

#include <QByteArray>
#include <QString>

#include <filesystem>

namespace sv::test {

// The longest a suite waits for what the client does over loopback: far past any wait of a
// healthy run, so only a fault (or a stuck machine) reaches it.
inline constexpr int kWaitMs = 15000;

QByteArray read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const QByteArray &bytes);

// A UDP port that is free on 127.0.0.1 right now.
int free_udp_port();

} // namespace sv::test
