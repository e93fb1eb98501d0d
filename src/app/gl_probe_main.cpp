// sorvanelle-gl-probe: tells the client which OpenGL renderer this session offers, on one line of
// its stdout ("renderer <GL_RENDERER>", or "none" when no OpenGL context can be made current).
// Before it, one line "driver <path>" names each file whose code asking OpenGL mapped into the
// helper (the driver and the libraries it brought along): the client keeps the answer with those
// files' identity and asks again once one of them has changed.
// It runs as a process of its own so that the driver it loads (Mesa's llvmpipe brings LLVM) never
// stays in the client. It reads no arguments; the display and the Qt platform come from the
// environment it inherits from the client.

#include <QFile>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

QByteArray gl_renderer() {
    QOpenGLContext context;
    if (!context.create())
        return {};
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return {};
    const auto *text =
        reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    QByteArray renderer = QByteArray(text != nullptr ? text : "").simplified();
    context.doneCurrent();
    return renderer;
}

// The files whose code is mapped into this process (none where /proc/self/maps does not exist).
// Only code tells the driver: the driver also maps data that changes with no change of driver,
// such as its shader cache's index (rewritten whenever a program compiles a new shader) and the
// GPU's device nodes (made anew at every boot).
std::set<QByteArray> mapped_code() {
    std::set<QByteArray> files;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return files;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        // address, permissions ("r-xp"), offset, device, inode, path
        const qsizetype perms = line.indexOf(' ') + 1;
        const qsizetype slash = line.indexOf('/');
        if (perms > 0 && perms + 2 < line.size() && line.at(perms + 2) == 'x' && slash > perms &&
            !line.endsWith(" (deleted)"))
            files.insert(line.mid(slash));
    }
    return files;
}

} // namespace

int main() {
    static int argc = 1;
    static char name[] = "sorvanelle-gl-probe";
    static char *argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    const std::set<QByteArray> before = mapped_code();
    const QByteArray renderer = gl_renderer();
    QByteArray line;
    for (const QByteArray &file : mapped_code()) {
        if (!before.contains(file) && !file.contains('\n'))
            line += "driver " + file + '\n';
    }
    line += renderer.isEmpty() ? QByteArray("none\n") : "renderer " + renderer + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fflush(stdout);
    // The answer is out: the driver's teardown (slow at best, hanging at worst) is skipped.
    std::_Exit(0);
}
