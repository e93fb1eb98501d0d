#pragma once
// Small helpers for tests: a scratch directory per test case and file shortcuts.

#include <QByteArray>
#include <QString>

#include <filesystem>

namespace sv::test {

QByteArray read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const QByteArray &bytes);

} // namespace sv::test
