#define GLEW_NO_GLU
#include <GL/glew.h>

#include "video/openglRender.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/DebugPrint.h"
#include "video/RenderScope.h"

namespace {

constexpr COLORREF kBorderColor = 0xAFAFAF;
constexpr COLORREF kFrameColor = 0x0000FF; // red in GDI's byte order
// Render compares the widened viewport width with this before it narrows the value to 32 bits and
// makes an overlay DIB of that width.
constexpr int32_t kMaxSide = 16384;        // the largest DIB and texture side drawn

// glewInit rewrites GLEW's process-wide entry points; ports initialising at once take turns.
std::mutex& GlewMutex() {
    // std::mutex is constexpr-constructed and trivially destroyed: usable from any static
    // destructor, and nothing is left behind when the module is unloaded.
    static std::mutex mutex;
    return mutex;
}
std::atomic<openglRender::GlewInitHook> g_glewInitHook{nullptr};

// Every entry point beyond OpenGL 1.1 the renderer calls.
bool EntryPointsLoaded() {
    return glCreateShader && glShaderSource && glCompileShader && glGetShaderiv && glGetShaderInfoLog &&
           glCreateProgram && glAttachShader && glLinkProgram && glGetProgramiv && glGetProgramInfoLog &&
           glDeleteShader && glUseProgram && glGetUniformLocation && glUniform1i && glGenVertexArrays &&
           glBindVertexArray && glDeleteVertexArrays && glGenBuffers && glBindBuffer && glBufferData &&
           glDeleteBuffers && glVertexAttribPointer && glEnableVertexAttribArray && glActiveTexture &&
           glUniform4f;
}

// The DIB DrawTextPoints renders its text into: one for the process, grown to the largest
// size asked for, white (index 1) on black (index 0).
constexpr int32_t kMaxTextWidth = 4096, kMaxTextHeight = 1024;
struct TextCanvas {
    std::mutex mutex;
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
    uint8_t* bits = nullptr;
    int32_t width = 0, height = 0, stride = 0;

    ~TextCanvas() {
        if (dc != nullptr && previous != nullptr) SelectObject(dc, previous);
        if (bitmap != nullptr) DeleteObject(bitmap);
        if (dc != nullptr) DeleteDC(dc);
    }

    // Makes the DIB at least width x height; false when it cannot be made.
    bool Fit(int32_t w, int32_t h) {
        // The canvas grows on each axis separately and does not shrink: a 200 x 50 canvas asked
        // for 100 x 80 becomes 200 x 80. When creation fails, the old bitmap and its sizes stay in
        // use.
        if (bitmap != nullptr && w <= width && h <= height) return true;
        if (dc == nullptr) dc = CreateCompatibleDC(nullptr);
        if (dc == nullptr) return false;
        w = std::max(w, width);
        h = std::max(h, height);
        struct {
            BITMAPINFOHEADER header;
            RGBQUAD colours[2];
        } info{};
        info.header.biSize = sizeof(BITMAPINFOHEADER);
        info.header.biWidth = w;
        info.header.biHeight = -h; // top-down: row 0 is the text's top row
        info.header.biPlanes = 1;
        info.header.biBitCount = 8;
        info.header.biCompression = BI_RGB;
        info.header.biClrUsed = 2;
        info.colours[1] = RGBQUAD{0xFF, 0xFF, 0xFF, 0};
        void* made = nullptr;
        HBITMAP next = CreateDIBSection(dc, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &made,
                                        nullptr, 0);
        if (next == nullptr || made == nullptr) {
            if (next != nullptr) DeleteObject(next);
            return false;
        }
        // The new bitmap is selected before the old one is deleted, since GDI does not delete a
        // bitmap that is still selected into a DC. The DC's own initial bitmap is kept in
        // previous.
        HGDIOBJ old = SelectObject(dc, next);
        if (bitmap != nullptr) {
            DeleteObject(bitmap);
        } else {
            previous = old;
        }
        bitmap = next;
        bits = static_cast<uint8_t*>(made);
        width = w;
        height = h;
        // DIB rows are padded to a multiple of four bytes: at one byte per pixel a width of 101
        // gives a stride of 104.
        stride = (w + 3) & ~3;
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(255, 255, 255));
        return true;
    }
};
// Made at the first text, kept until the unload has stopped every renderer (ReleaseTextCanvas).
std::atomic<TextCanvas*> g_pTextCanvas{nullptr};
std::mutex g_textCanvasLock;
TextCanvas& Canvas() {
    if (TextCanvas* canvas = g_pTextCanvas.load()) return *canvas;
    std::lock_guard<std::mutex> guard(g_textCanvasLock);
    if (g_pTextCanvas.load() == nullptr) g_pTextCanvas.store(new TextCanvas());
    return *g_pTextCanvas.load();
}

// Corners in triangle-strip order: bottom left, bottom right, top left, top right. kTexCoords
// follows the same order, with t = 0 at the top because the first row uploaded is the picture's
// top row.
const float kPositions[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
const float kTexCoords[8] = {0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f};

} // namespace

void ReleaseTextCanvas() {
    std::lock_guard<std::mutex> guard(g_textCanvasLock);
    delete g_pTextCanvas.exchange(nullptr);
}

// ---- ShaderProgram ----

int32_t ShaderProgram::Build(const char* vertexSource, const char* fragmentSource) {
    if (vertexSource == nullptr || fragmentSource == nullptr) {
        DebugPrint("vertexStr or fragmentStr is NULL\n");
        return -1;
    }
    if (std::strlen(vertexSource) < 6 || std::strlen(fragmentSource) < 6) {
        DebugPrint("vertexStr or fragmentStr is wrong\n");
        return -1;
    }
    char log[512];
    GLint ok = 0;
    int32_t result = -1;
    GLuint fragment = 0;
    const GLuint vertex = glCreateShader(GL_VERTEX_SHADER);
    glShaderSource(vertex, 1, &vertexSource, nullptr);
    glCompileShader(vertex);
    glGetShaderiv(vertex, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        glGetShaderInfoLog(vertex, sizeof(log), nullptr, log);
        DebugPrint("shader err:%s\n", log);
    } else {
        fragment = glCreateShader(GL_FRAGMENT_SHADER);
        glShaderSource(fragment, 1, &fragmentSource, nullptr);
        glCompileShader(fragment);
        glGetShaderiv(fragment, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            glGetShaderInfoLog(fragment, sizeof(log), nullptr, log);
            DebugPrint("shader err:%s\n", log);
        } else {
            m_nProgram = glCreateProgram();
            glAttachShader(m_nProgram, vertex);
            glAttachShader(m_nProgram, fragment);
            glLinkProgram(m_nProgram);
            glGetProgramiv(m_nProgram, GL_LINK_STATUS, &ok);
            if (!ok) {
                glGetProgramInfoLog(m_nProgram, sizeof(log), nullptr, log);
                DebugPrint("shader err:%s\n", log);
            } else {
                result = 0;
            }
        }
    }
    glDeleteShader(vertex);
    if (fragment != 0) glDeleteShader(fragment);
    return result;
}

void ShaderProgram::Use() {
    glUseProgram(m_nProgram);
}

// ---- openglRender ----

const char* const openglRender::kVertexSource = "#version 330 core\n"
                                                "layout(location = 0) in vec4 vertexIn;\n"
                                                "layout(location = 1) in vec2 textureIn;\n"
                                                "out vec2 textureOut;\n"
                                                "void main(void)\n"
                                                "{\n"
                                                "    gl_Position = vertexIn;\n"
                                                "    textureOut = textureIn;\n"
                                                "}\n";

// GLSL fills a mat3 column by column, so this computes R = Y + 1.13983 V, G = Y - 0.39465 U -
// 0.58060 V and B = Y + 2.03211 U, with U and V centred on zero by the 0.5 taken off. Y is used
// over its full range without an offset. With Y, U and V all 0.5 the result is mid grey. The last
// factor is the overlay: white leaves the picture as it is, black hides it.
const char* const openglRender::kFragmentSource =
    "#version 330 core\n"
    "in vec2 textureOut;\n"
    "out vec4 color;\n"
    "uniform sampler2D tex_y;\n"
    "uniform sampler2D tex_u;\n"
    "uniform sampler2D tex_v;\n"
    "uniform sampler2D tex;\n"
    "void main(void)\n"
    "{\n"
    "    vec3 yuv;\n"
    "    vec3 rgb;\n"
    "    yuv.x = texture2D(tex_y, textureOut).r;\n"
    "    yuv.y = texture2D(tex_u, textureOut).r - 0.5;\n"
    "    yuv.z = texture2D(tex_v, textureOut).r - 0.5;\n"
    "    rgb = mat3(1, 1, 1, 0, -0.39465, 2.03211, 1.13983, -0.58060, 0) * yuv;\n"
    "    color = vec4(rgb, 1) * texture(tex, textureOut);\n"
    "}\n";

const char* const openglRender::kBareFragmentSource =
    "#version 330 core\n"
    "in vec2 textureOut;\n"
    "out vec4 color;\n"
    "uniform sampler2D tex_y;\n"
    "uniform sampler2D tex_u;\n"
    "uniform sampler2D tex_v;\n"
    "uniform vec4 scale;\n"
    "void main(void)\n"
    "{\n"
    "    vec3 yuv;\n"
    "    vec3 rgb;\n"
    "    yuv.x = texture2D(tex_y, textureOut).r;\n"
    "    yuv.y = texture2D(tex_u, textureOut).r - 0.5;\n"
    "    yuv.z = texture2D(tex_v, textureOut).r - 0.5;\n"
    "    rgb = mat3(1, 1, 1, 0, -0.39465, 2.03211, 1.13983, -0.58060, 0) * yuv;\n"
    "    color = vec4(rgb, 1) * scale;\n"
    "}\n";

openglRender::openglRender() {
    m_nDrawMode = 0;
    m_bRegionSet = 0;
}

openglRender::~openglRender() {
    CAutoLock guard(&m_lock);
    Release();
}

// SetupGL calls the hook with true just before glewInit and with false after the pointers are
// checked, both under GlewMutex. Null removes it.
void openglRender::SetGlewInitHook(GlewInitHook hook) {
    g_glewInitHook.store(hook);
}

HWND openglRender::GetWindow() {
    CAutoLock guard(&m_lock);
    return m_hWnd;
}

HGLRC openglRender::GetContext() {
    CAutoLock guard(&m_lock);
    return m_hGLRC;
}

// Expects no DC or context to be held, as it overwrites both handles. The parameters are stored
// before anything can fail, so after a failure ChangeWnd still has the port, size and callback to
// try again with; the failure paths release the handles but keep m_hWnd.
int32_t openglRender::Init(uint32_t port, HWND window, int32_t width, int32_t height, DrawCallback callback) {
    CAutoLock guard(&m_lock);
    m_nPort = port;
    m_hWnd = window;
    m_nPictureWidth = width;
    m_nPictureHeight = height;
    m_pDrawCallback = callback;
    // Makes the next Render take over the sizes and set the viewport even if the numbers happen to
    // match the old ones.
    m_bFirstPicture = true;

    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof(pfd);
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 24;
    pfd.cDepthBits = 16;
    pfd.iLayerType = PFD_MAIN_PLANE;

    m_hDC = GetDC(window);
    if (m_hDC == nullptr) {
        Release();
        return -1;
    }
    // The pixel format has to be set before wglCreateContext, which builds the context for the
    // format the DC has. Windows lets a window's format be set only once.
    const int format = ChoosePixelFormat(m_hDC, &pfd);
    if (format == 0 || !SetPixelFormat(m_hDC, format, &pfd)) {
        Release();
        return -1;
    }
    m_hGLRC = wglCreateContext(m_hDC);
    if (m_hGLRC == nullptr) {
        Release();
        return -1;
    }
    if (SetupGL() != 0) {
        Release();
        return -1;
    }
    return 0;
}

int32_t openglRender::SetupGL() {
    if (!wglMakeCurrent(m_hDC, m_hGLRC)) return -1;
    bool loaded = false;
    {
        std::lock_guard<std::mutex> glew(GlewMutex());
        const GlewInitHook hook = g_glewInitHook.load();
        if (hook != nullptr) hook(true);
        glewExperimental = GL_TRUE;
        // Debian's GLEW is built for GLX and reports that no X display exists, yet it loads the
        // GL entry points of the current context: the result is not used, the pointers are.
        glewInit();
        loaded = EntryPointsLoaded();
        if (hook != nullptr) hook(false);
    }
    if (!loaded) {
        DebugPrint("openglRender: GL entry points missing\n");
        wglMakeCurrent(nullptr, nullptr);
        return -1;
    }
    if (m_shader.Build(kVertexSource, kFragmentSource) != 0) {
        wglMakeCurrent(nullptr, nullptr);
        return -1;
    }
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glDisable(GL_CULL_FACE);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);

    const GLuint program = m_shader.Program();
    m_nSamplers[0] = glGetUniformLocation(program, "tex_y");
    m_nSamplers[1] = glGetUniformLocation(program, "tex_u");
    m_nSamplers[2] = glGetUniformLocation(program, "tex_v");
    m_nSamplers[3] = glGetUniformLocation(program, "tex");
    // The program of pictures whose overlay is bare (nothing drawn into it): without it every
    // picture samples the overlay texture, as the one program does.
    m_bBareReady = m_bareShader.Build(kVertexSource, kBareFragmentSource) == 0;
    if (m_bBareReady) {
        const GLuint bare = m_bareShader.Program();
        m_bareShader.Use();
        glUniform1i(glGetUniformLocation(bare, "tex_y"), 0);
        glUniform1i(glGetUniformLocation(bare, "tex_u"), 1);
        glUniform1i(glGetUniformLocation(bare, "tex_v"), 2);
        m_nBareScale = glGetUniformLocation(bare, "scale");
        m_shader.Use();
    }

    GLuint vertexArray = 0, buffers[2] = {0, 0};
    glGenVertexArrays(1, &vertexArray);
    glGenBuffers(2, buffers);
    m_nVertexArray = vertexArray;
    m_nBuffers[0] = buffers[0];
    m_nBuffers[1] = buffers[1];
    glBindVertexArray(vertexArray);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(1);

    GLuint textures[4] = {};
    glGenTextures(4, textures);
    for (int i = 0; i < 4; ++i) {
        m_nTextures[i] = textures[i];
        m_nTextureWidth[i] = m_nTextureHeight[i] = 0;
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    m_shader.Use();
    wglMakeCurrent(nullptr, nullptr);
    return 0;
}

// Clears the handles it frees, so a repeated call finds nothing left to free. m_hWnd is kept:
// ChangeWnd uses it to tell a renderer that has had a window from one that has not.
int32_t openglRender::Release() {
    CAutoLock guard(&m_lock);
    if (m_hGLRC != nullptr) {
        // GL names can be deleted only with their context current. If that fails, they still go
        // with the context when it is deleted below.
        if (wglMakeCurrent(m_hDC, m_hGLRC)) {
            if (m_nVertexArray != kNoName) {
                glBindVertexArray(0);
                GLuint vertexArray = m_nVertexArray;
                glDeleteVertexArrays(1, &vertexArray);
                GLuint buffers[2] = {m_nBuffers[0], m_nBuffers[1]};
                glDeleteBuffers(2, buffers);
            }
            for (uint32_t& texture : m_nTextures) {
                if (texture == kNoName) continue;
                GLuint name = texture;
                glDeleteTextures(1, &name);
            }
            wglMakeCurrent(nullptr, nullptr);
        }
        wglDeleteContext(m_hGLRC);
    }
    m_nVertexArray = kNoName;
    m_nBuffers[0] = m_nBuffers[1] = kNoName;
    for (uint32_t& texture : m_nTextures)
        texture = kNoName;
    // The DC goes first, because the bitmap is still selected into it and could not be deleted
    // before.
    if (m_hOverlayDC != nullptr) DeleteDC(m_hOverlayDC);
    if (m_hOverlayBitmap != nullptr) DeleteObject(m_hOverlayBitmap);
    m_hOverlayDC = nullptr;
    m_hOverlayBitmap = nullptr;
    if (m_hWnd != nullptr && m_hDC != nullptr) ReleaseDC(m_hWnd, m_hDC);
    m_nViewportWidth = 0;
    m_hDC = nullptr;
    m_hGLRC = nullptr;
    return 0;
}

bool openglRender::MakeOverlayBitmap(int32_t flipHeight) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = m_nViewportWidth;
    info.bmiHeader.biHeight = m_nViewportHeight; // bottom-up
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(m_hOverlayDC, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr) return false;
    SelectObject(m_hOverlayDC, bitmap);
    if (m_hOverlayBitmap != nullptr) DeleteObject(m_hOverlayBitmap);
    m_hOverlayBitmap = bitmap;
    m_bOverlayBare = false;
    m_bTextureBare = false;
    m_bDrawnPartValid = false;
    m_vecBareOverlay.clear();
    SetBkMode(m_hOverlayDC, TRANSPARENT);
    SetGraphicsMode(m_hOverlayDC, GM_ADVANCED);
    // Top-down window coordinates land upright in the texture, whose first row is shown at the
    // top: window row y is drawn at DIB row (from the top) flipHeight - y.
    const XFORM flip{1.0f, 0.0f, 0.0f, -1.0f, 0.0f, static_cast<float>(flipHeight)};
    SetWorldTransform(m_hOverlayDC, &flip);
    return true;
}

// Needs the context current and the viewport fields already updated, as Render arranges. The
// overlay is remade only if one exists; the first is made later in Render.
void openglRender::UpdateWindowRect() {
    glViewport(0, 0, m_nViewportWidth, m_nViewportHeight);
    if (m_hOverlayBitmap != nullptr && m_hOverlayDC != nullptr) MakeOverlayBitmap(m_nViewportHeight);
}

void openglRender::UploadPlane(int unit, uint32_t texture, int slot, int32_t width, int32_t height,
                               const uint8_t* data) {
    // Needs the shader program in use for glUniform1i and an unpack alignment of 1, since plane
    // rows may have any length. Storage is reallocated only when the plane's size changes;
    // otherwise the texels are overwritten in place.
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture);
    if (m_nTextureWidth[slot] == width && m_nTextureHeight[slot] == height) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RED, GL_UNSIGNED_BYTE, data);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RED, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, data);
        m_nTextureWidth[slot] = width;
        m_nTextureHeight[slot] = height;
    }
    glUniform1i(m_nSamplers[slot], unit);
}

int32_t openglRender::Render(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                             int32_t height, int32_t stride, const RECT* sourceRect) {
    CRenderScope scope; // before the lock: a window change asked for by the hook runs after it
    CAutoLock guard(&m_lock);
    // 1. A picture that cannot be read, or no context (a failed Init inside ChangeWnd).
    if (y == nullptr || u == nullptr || v == nullptr || width <= 0 || height <= 0 || stride < width)
        return -1;
    if (m_hGLRC == nullptr || m_hDC == nullptr) return -1;
    // 2. The client rectangle.
    RECT client{};
    if (!GetClientRect(m_hWnd, &client)) return -1;
    if (client.left < 0 || client.top < 0 || client.right < 0 || client.bottom < 0 ||
        client.right <= client.left || client.bottom <= client.top)
        return -1;
    const int32_t cw = client.right - client.left, ch = client.bottom - client.top;
    // 3. The Y texture is stride texels wide: widening the viewport by the stride's share pushes
    // the columns beyond the picture width past the window's right edge.
    const int64_t wideViewport = cw + int64_t(stride - width) * cw / width + 1;
    if (wideViewport > kMaxSide) return -1;
    int32_t vw = static_cast<int32_t>(wideViewport), vh = ch;
    // A display region: the part of the picture clipped to it. An empty part, or one that
    // vanishes in the stride mapping, shows the whole picture, as no region does.
    RECT part{};
    bool region = sourceRect != nullptr && sourceRect->right != 0 && sourceRect->bottom != 0 &&
                  ClipSourceRect(*sourceRect, width, height, &part);
    const int32_t lp = region ? static_cast<int32_t>(int64_t(part.left) * width / stride) : 0;
    const int32_t rp = region ? static_cast<int32_t>(int64_t(part.right) * width / stride) : 0;
    if (region && rp <= lp) region = false;

    // 4.
    if (!wglMakeCurrent(m_hDC, m_hGLRC)) return -1;

    if (region) {
        // 5.
        if (m_bFirstPicture || cw != m_nViewportWidth || ch != m_nViewportHeight) {
            m_nViewportWidth = m_nClientWidth = cw;
            m_nViewportHeight = m_nClientHeight = ch;
            m_nPictureWidth = width;
            m_nPictureHeight = height;
            UpdateWindowRect();
            m_bFirstPicture = false;
        }
        const int64_t dw = int64_t(cw) * stride / (rp - lp);
        const int64_t dh = int64_t(ch) * height / (part.bottom - part.top);
        vw = static_cast<int32_t>(std::min<int64_t>(dw, INT32_MAX));
        vh = static_cast<int32_t>(std::min<int64_t>(dh, INT32_MAX));
        if (vw != m_nDisplayWidth || vh != m_nDisplayHeight) {
            m_nDisplayX = static_cast<int32_t>(int64_t(lp) * cw / width);
            m_nDisplayY = static_cast<int32_t>(int64_t(part.top) * ch / height);
            m_nDisplayWidth = vw;
            m_nDisplayHeight = vh;
        }
    } else {
        // 6.
        if (m_nDisplayX != 0 || m_nDisplayY != 0 || m_nDisplayWidth != 0 || m_nDisplayHeight != 0)
            m_nDisplayX = m_nDisplayY = m_nDisplayWidth = m_nDisplayHeight = 0;
        if (m_bFirstPicture || vw != m_nViewportWidth || vh != m_nViewportHeight) {
            m_nViewportWidth = vw;
            m_nViewportHeight = vh;
            m_nClientWidth = cw;
            m_nClientHeight = ch;
            m_nPictureWidth = width;
            m_nPictureHeight = height;
            UpdateWindowRect();
            m_bFirstPicture = false;
        }
    }
    // 7.
    if (m_nPictureWidth != width || m_nPictureHeight != height) {
        m_nPictureWidth = width;
        m_nPictureHeight = height;
    }
    // 8. Keep-aspect: the quad shrinks on one axis.
    float positions[8];
    std::memcpy(positions, kPositions, sizeof(positions));
    if (m_bKeepAspect != 0) {
        const int hp = static_cast<int>(float(height) * float(vw) / float(width));
        if (hp <= vh) {
            const float s = float(hp) / float(vh);
            positions[1] = positions[3] = -s;
            positions[5] = positions[7] = s;
        } else {
            const int wp = static_cast<int>(float(width) * float(vh) / float(height));
            if (wp <= vw) {
                const float s = float(wp) / float(vw);
                positions[0] = positions[4] = -s;
                positions[2] = positions[6] = s;
            }
        }
        // Black; alpha 0 like every picture pixel (the window's fourth byte).
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    // 9. A region shows its part of the stride-wide texture: s = l / stride .. r / stride.
    float texCoords[8];
    std::memcpy(texCoords, kTexCoords, sizeof(texCoords));
    if (region) {
        const float l = float(part.left) / float(stride), r = float(part.right) / float(stride);
        const float t = float(part.top) / float(height), b = float(part.bottom) / float(height);
        const float coords[8] = {l, b, r, b, l, t, r, t};
        std::memcpy(texCoords, coords, sizeof(texCoords));
    }
    // 10.
    glBindBuffer(GL_ARRAY_BUFFER, m_nBuffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(positions), positions, GL_STREAM_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, m_nBuffers[1]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(texCoords), texCoords, GL_STREAM_DRAW);
    // 11. The planes, rows packed at their strides: any stride, odd ones included.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    UploadPlane(0, m_nTextures[0], 0, stride, height, y);
    UploadPlane(1, m_nTextures[1], 1, stride / 2, height / 2, u);
    UploadPlane(2, m_nTextures[2], 2, stride / 2, height / 2, v);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // 12. The overlay DC and DIB.
    if (m_hOverlayDC == nullptr) m_hOverlayDC = CreateCompatibleDC(m_hDC);
    if (m_hOverlayDC != nullptr && m_hOverlayBitmap == nullptr) MakeOverlayBitmap(ch);
    // 13. The overlay: white (the picture unchanged) with a grey border, then the hook's drawing.
    // The bare overlay is painted once and kept until something is drawn over it. While the
    // hook draws nothing, the overlay texture is not uploaded again; where its texels sit on the
    // window's pixels (no display region, no keep-aspect) it is not sampled either: the bare
    // program draws the picture and its grey border without it (step 14).
    // Where the hook drew over an otherwise bare overlay whose texels sit on the window's pixels,
    // only that part is uploaded, and only there the overlay texture is sampled (a scissored
    // second draw); the rest of the picture is drawn bare. Before the next hook call the part is
    // put back from a copy of the bare overlay.
    bool sampleOverlay = true;
    RECT drawnPart{}; // the drawn part (logical = DIB memory rows and columns) in the partial case
    bool partial = false;
    BITMAP bitmap{};
    const bool haveBits = m_hOverlayBitmap != nullptr &&
                          GetObjectA(m_hOverlayBitmap, sizeof(bitmap), &bitmap) != 0 &&
                          bitmap.bmBits != nullptr;
    if (m_hOverlayBitmap != nullptr) {
        uint32_t* bits = haveBits ? static_cast<uint32_t*>(bitmap.bmBits) : nullptr;
        const size_t pixelCount = haveBits ? size_t(bitmap.bmWidth) * size_t(bitmap.bmHeight) : 0;
        const bool sameGeometry = m_nBareWidth == cw && m_nBareHeight == ch;
        if (!m_bOverlayBare && sameGeometry && m_bDrawnPartValid && bits != nullptr &&
            m_vecBareOverlay.size() == pixelCount) {
            GdiFlush();
            const RECT& r = m_rcDrawnPart;
            for (LONG row = r.top; row < r.bottom; ++row) {
                const size_t at = size_t(row) * size_t(bitmap.bmWidth) + size_t(r.left);
                std::memcpy(bits + at, m_vecBareOverlay.data() + at, size_t(r.right - r.left) * 4);
            }
            m_bOverlayBare = true;
        }
        if (!m_bOverlayBare || !sameGeometry) {
            HPEN pen = CreatePen(PS_SOLID, 1, kBorderColor);
            HGDIOBJ previousPen = pen != nullptr ? SelectObject(m_hOverlayDC, pen) : nullptr;
            Rectangle(m_hOverlayDC, 0, 0, cw, ch);
            if (previousPen != nullptr) SelectObject(m_hOverlayDC, previousPen);
            if (pen != nullptr) DeleteObject(pen);
            m_bOverlayBare = true;
            m_nBareWidth = cw;
            m_nBareHeight = ch;
            m_bTextureBare = false;
            GdiFlush();
            if (bits != nullptr) {
                try {
                    m_vecBareOverlay.assign(bits, bits + pixelCount);
                } catch (...) {
                    m_vecBareOverlay.clear(); // painted whole again next time
                }
            }
        }
        m_bDrawnPartValid = false;
        SetBoundsRect(m_hOverlayDC, nullptr, DCB_RESET | DCB_ENABLE);
        const int saved = SaveDC(m_hOverlayDC);
        if (m_pDrawCallback != nullptr)
            m_pDrawCallback(m_nPort, m_hOverlayDC, m_nClientWidth, m_nClientHeight, m_nPictureWidth,
                            m_nPictureHeight);
        if (RegionFrame(nullptr)) DrawRegionFrame(m_hOverlayDC);
        if (saved != 0) RestoreDC(m_hOverlayDC, saved);
        RECT drawn{};
        const bool dirty = (GetBoundsRect(m_hOverlayDC, &drawn, DCB_RESET) & DCB_SET) == DCB_SET;
        if (dirty) {
            m_bOverlayBare = false; // put back before the next hook call
            // The bounds are logical (top-down window) coordinates, which under the flip are
            // the DIB's memory rows (bottom-up) and columns.
            if (haveBits) {
                drawnPart.left = std::clamp<LONG>(drawn.left, 0, bitmap.bmWidth);
                drawnPart.right = std::clamp<LONG>(drawn.right, 0, bitmap.bmWidth);
                drawnPart.top = std::clamp<LONG>(drawn.top, 0, bitmap.bmHeight);
                drawnPart.bottom = std::clamp<LONG>(drawn.bottom, 0, bitmap.bmHeight);
                if (drawnPart.left < drawnPart.right && drawnPart.top < drawnPart.bottom) {
                    m_rcDrawnPart = drawnPart;
                    m_bDrawnPartValid = true;
                }
            }
        }
        const bool aligned = m_bBareReady && !region && m_bKeepAspect == 0;
        partial = dirty && aligned && m_bDrawnPartValid && m_nTextureWidth[3] == bitmap.bmWidth &&
                  m_nTextureHeight[3] == bitmap.bmHeight;
        if (!dirty && aligned) {
            sampleOverlay = false;
        } else if (partial) {
            GdiFlush();
            glActiveTexture(GL_TEXTURE3);
            glBindTexture(GL_TEXTURE_2D, m_nTextures[3]);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, bitmap.bmWidth);
            const uint32_t* from = static_cast<const uint32_t*>(bitmap.bmBits) +
                                   size_t(drawnPart.top) * size_t(bitmap.bmWidth) + size_t(drawnPart.left);
            glTexSubImage2D(GL_TEXTURE_2D, 0, drawnPart.left, drawnPart.top, drawnPart.right - drawnPart.left,
                            drawnPart.bottom - drawnPart.top, GL_BGRA, GL_UNSIGNED_BYTE, from);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            glUniform1i(m_nSamplers[3], 3);
            m_bTextureBare = false;
        } else if ((dirty || !m_bTextureBare) && haveBits) {
            GdiFlush();
            glActiveTexture(GL_TEXTURE3);
            glBindTexture(GL_TEXTURE_2D, m_nTextures[3]);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            // Unsized RGBA from BGRA bytes: stored as BGRA, so the upload is a plain copy.
            if (m_nTextureWidth[3] == bitmap.bmWidth && m_nTextureHeight[3] == bitmap.bmHeight) {
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, bitmap.bmWidth, bitmap.bmHeight, GL_BGRA,
                                GL_UNSIGNED_BYTE, bitmap.bmBits);
            } else {
                glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, bitmap.bmWidth, bitmap.bmHeight, 0, GL_BGRA,
                             GL_UNSIGNED_BYTE, bitmap.bmBits);
                m_nTextureWidth[3] = bitmap.bmWidth;
                m_nTextureHeight[3] = bitmap.bmHeight;
            }
            glUniform1i(m_nSamplers[3], 3);
            m_bTextureBare = !dirty;
        }
    }
    // 14.
    if (sampleOverlay && !partial) {
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    } else {
        // The bare overlay without its texture: the picture as it is (white), then the grey
        // border where the overlay's rectangle leaves it on the window, the left column and the
        // bottom row (its top row and right column lie outside the window), each pixel shaded
        // exactly as through the texture.
        m_bareShader.Use();
        const float grey = float(kBorderColor & 0xFF) / 255.0f;
        glUniform4f(m_nBareScale, 1.0f, 1.0f, 1.0f, 0.0f);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glUniform4f(m_nBareScale, grey, grey, grey, 0.0f);
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, 0, 1, ch);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glScissor(0, 0, cw, 1);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        m_shader.Use();
        if (partial) {
            // The drawn part through the overlay texture. Memory rows top .. bottom of the
            // bottom-up DIB are texture rows, shown at GL rows H - bottom .. H - top.
            const int32_t h = bitmap.bmHeight;
            glScissor(drawnPart.left, h - drawnPart.bottom, drawnPart.right - drawnPart.left,
                      drawnPart.bottom - drawnPart.top);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        }
        glDisable(GL_SCISSOR_TEST);
    }
    SwapBuffers(m_hDC);
    wglMakeCurrent(nullptr, nullptr);
    return 0;
}

// Returns 0 once the new window is taken over, whether or not Init succeeds; after a failed Init,
// Render returns -1 for lack of a context. Release must come before m_hWnd changes, because
// ReleaseDC needs the window the DC came from. The lock does not hold back the thread that is
// already inside Render, so a draw hook has to defer this call through CRenderScope.
int32_t openglRender::ChangeWnd(HWND window) {
    if (window == nullptr) return -1;
    CAutoLock guard(&m_lock);
    if (m_hWnd == nullptr) return -1;
    if (window == m_hWnd) return 0;
    Release();
    m_hWnd = window;
    Init(m_nPort, window, m_nPictureWidth, m_nPictureHeight, m_pDrawCallback);
    return 0;
}

void openglRender::RectangleRegion(const RECT* rect) {
    ApplyRectangleRegion(rect);
}

void openglRender::SetRenderOption(uint32_t option, const void* value) {
    // Option 5 reads a single byte: nonzero fits the picture into the window with black bars, zero
    // stretches it. Other options and a null value are ignored.
    if (option == 5 && value != nullptr) m_bKeepAspect = *static_cast<const uint8_t*>(value);
}

int32_t openglRender::GetDisplayRect(RECT* display, RECT* client) {
    if (display == nullptr || client == nullptr) return -1;
    CAutoLock guard(&m_lock);
    // Summed in 64 bits because Render may have capped the display size at INT32_MAX, and adding
    // the origin would overflow. Without a display region Render keeps these fields at zero, so
    // the answer is -1 and both rectangles stay untouched.
    const int64_t right = int64_t(m_nDisplayX) + m_nDisplayWidth;
    const int64_t bottom = int64_t(m_nDisplayY) + m_nDisplayHeight;
    if (m_nDisplayWidth == 0 || m_nDisplayHeight == 0 || right < 1 || bottom < 1) return -1;
    if (!GetClientRect(m_hWnd, client)) *client = RECT{0, 0, 0, 0};
    display->left = m_nDisplayX;
    display->top = m_nDisplayY;
    display->right = static_cast<LONG>(std::min<int64_t>(right, INT32_MAX));
    display->bottom = static_cast<LONG>(std::min<int64_t>(bottom, INT32_MAX));
    return 0;
}

uint32_t openglRender::GlErrorName(const char** name) {
    static const char* const kNames[] = {"INVALID_ENUM",
                                         "INVALID_VALUE",
                                         "INVALID_OPERATION",
                                         "STACK_OVERFLOW",
                                         "STACK_UNDERFLOW",
                                         "OUT_OF_MEMORY",
                                         "INVALID_FRAMEBUFFER_OPERATION"};
    const GLenum code = glGetError();
    // The codes are consecutive, so 0x502 gives index 2, INVALID_OPERATION. No error, or a code
    // outside the table, gives a null name. glGetError also clears the error it reports, so a
    // second call does not return the same one.
    if (name != nullptr) *name = code >= 0x500 && code <= 0x506 ? kNames[code - 0x500] : nullptr;
    return code;
}

// The region frame in window coordinates, mapped into the overlay: through the display rectangle
// of a display region, else from the viewport's width to the client's.
void openglRender::DrawRegionFrame(HDC dc) {
    RECT r{};
    // Asked again although Render has just checked, because a client thread may have switched the
    // frame off in between.
    if (!RegionFrame(&r)) return;
    // With a client width of 640 and no display region, a viewport of 644 maps x = 322 to 320.
    // With a display width of 1280 and an origin of 0, x = 640 maps to 320. A zero viewport leaves
    // x unchanged and avoids the division.
    auto mapX = [&](LONG x) -> int {
        if (m_nDisplayWidth != 0)
            return static_cast<int>(int64_t(x) * m_nClientWidth / m_nDisplayWidth + m_nDisplayX);
        if (m_nViewportWidth == 0) return x;
        return static_cast<int>(int64_t(x) * m_nClientWidth / m_nViewportWidth);
    };
    auto mapY = [&](LONG y) -> int {
        if (m_nDisplayHeight != 0)
            return static_cast<int>(int64_t(y) * m_nClientHeight / m_nDisplayHeight + m_nDisplayY);
        if (m_nViewportHeight == 0) return y;
        return static_cast<int>(int64_t(y) * m_nClientHeight / m_nViewportHeight);
    };
    const int left = mapX(r.left), right = mapX(r.right), top = mapY(r.top), bottom = mapY(r.bottom);
    HPEN pen = CreatePen(PS_SOLID, 1, kFrameColor);
    if (pen == nullptr) return;
    HGDIOBJ previous = SelectObject(dc, pen);
    // LineTo leaves out its end point, but the next line starts there and the last one ends where
    // the first began, so the outline closes.
    MoveToEx(dc, left, top, nullptr);
    LineTo(dc, left, bottom);
    LineTo(dc, right, bottom);
    LineTo(dc, right, top);
    LineTo(dc, left, top);
    SelectObject(dc, previous);
    DeleteObject(pen);
}

int32_t openglRender::DrawTextPoints(LPCWSTR text, int32_t x, int32_t y, int32_t pointSize, uint32_t flags,
                                     int32_t width, int32_t height) {
    CAutoLock guard(&m_lock);
    if (m_hGLRC == nullptr || m_hDC == nullptr) return -1;
    if (width <= 0 || height <= 0 || pointSize <= 0) return -1;
    int length = 0;
    while (text != nullptr && length < 65536 && text[length] != 0)
        ++length;
    if (length == 0) return 0;
    // Only text pixels that can land inside the projection are rendered.
    const int64_t wantWidth = std::clamp<int64_t>(int64_t(width) - x, 0, kMaxTextWidth);
    const int64_t wantHeight = std::clamp<int64_t>(int64_t(height) - y, 0, kMaxTextHeight);
    if (wantWidth == 0 || wantHeight == 0) return 0;

    std::vector<int16_t> points;
    {
        TextCanvas& canvas = Canvas();
        std::lock_guard<std::mutex> hold(canvas.mutex);
        if (!canvas.Fit(int32_t(wantWidth), int32_t(wantHeight))) return -1;
        std::memset(canvas.bits, 0, size_t(canvas.stride) * size_t(canvas.height));
        const int64_t fontHeight = -int64_t(pointSize) * GetDeviceCaps(canvas.dc, LOGPIXELSY) / 72;
        HFONT font = CreateFontW(static_cast<int>(std::max<int64_t>(fontHeight, INT32_MIN)), 0, 0, 0,
                                 (flags & 2) ? FW_BOLD : FW_NORMAL, flags & 1, (flags & 4) ? 1 : 0, 0,
                                 DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial");
        if (font == nullptr) return -1;
        HGDIOBJ previousFont = SelectObject(canvas.dc, font);
        TextOutW(canvas.dc, 0, 0, text, length);
        if (previousFont != nullptr) SelectObject(canvas.dc, previousFont);
        DeleteObject(font);
        GdiFlush();
        // The lit pixels, as points relative to (x, y) inside the projection.
        for (int64_t row = 0; row < wantHeight; ++row) {
            const uint8_t* line = canvas.bits + size_t(row) * size_t(canvas.stride);
            const int64_t py = y + row;
            if (py < 0 || py >= height || py > INT16_MAX) continue;
            for (int64_t column = 0; column < wantWidth; ++column) {
                if (line[column] == 0) continue;
                const int64_t px = x + column;
                if (px < 0 || px >= width || px > INT16_MAX) continue;
                points.push_back(static_cast<int16_t>(px));
                points.push_back(static_cast<int16_t>(py));
            }
        }
    }
    const GLsizei count = static_cast<GLsizei>(points.size() / 2);
    if (count == 0) return 0;

    RECT client{};
    if (!GetClientRect(m_hWnd, &client)) return -1;
    if (!wglMakeCurrent(m_hDC, m_hGLRC)) return -1;
    // One projection unit is one window pixel, (0, 0) the client's top-left corner; points sit
    // on pixel centres.
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    glViewport(0, (client.bottom - client.top) - height, width, height);
    glUseProgram(0);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0.0, double(width), double(height), 0.0, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glTranslatef(0.5f, 0.5f, 0.0f);
    glPointSize(1.0f);
    glColor4f(1.0f, 1.0f, 1.0f, 0.0f); // alpha 0: the window's fourth byte stays 0
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(2, GL_SHORT, 0, points.data());
    glDrawArrays(GL_POINTS, 0, count);
    glDisableClientState(GL_VERTEX_ARRAY);
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    // The picture's state back for the next Render.
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glBindVertexArray(m_nVertexArray);
    m_shader.Use();
    SwapBuffers(m_hDC);
    wglMakeCurrent(nullptr, nullptr);
    return count;
}
