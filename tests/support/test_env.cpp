#include "test_env.h"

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

} // namespace sv::test
