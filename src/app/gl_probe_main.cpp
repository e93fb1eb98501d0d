// sorvanelle-gl-probe: tells the client which OpenGL renderer this session offers, on one line of
// its stdout ("renderer <GL_RENDERER>", or "none" when no OpenGL context can be made current).
// It runs as a process of its own so that the driver it loads (Mesa's llvmpipe brings LLVM) never
// stays in the client. It reads no arguments; the display and the Qt platform come from the
// environment it inherits from the client.

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <cstdio>
#include <cstdlib>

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

} // namespace

int main() {
    static int argc = 1;
    static char name[] = "sorvanelle-gl-probe";
    static char *argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    const QByteArray renderer = gl_renderer();
    const QByteArray line =
        renderer.isEmpty() ? QByteArray("none\n") : "renderer " + renderer + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fflush(stdout);
    // The answer is out: the driver's teardown (slow at best, hanging at worst) is skipped.
    std::_Exit(0);
}
