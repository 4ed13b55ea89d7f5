// The OpenGL renderer: the three planes of a picture go to three one-channel textures, a GLSL
// 3.30 fragment shader turns them into RGB, and the result is multiplied by a fourth texture
// holding the overlays, which the draw hook paints with GDI into a DIB section first.
#pragma once

#include <cstdint>
#include <vector>

#include "common/Lock.h"
#include "video/VideoRender.h"
#include "windows.h"

// A GL program built from a vertex and a fragment source.
class ShaderProgram {
public:
    // 0, or -1 with a message on the standard output: null sources ("vertexStr or fragmentStr is
    // NULL"), a source under 6 characters ("vertexStr or fragmentStr is wrong"), or a compile or
    // link failure ("shader err:" and the info log). Both shaders are deleted in every case.
    int32_t Build(const char* vertexSource, const char* fragmentSource);
    void Use();
    uint32_t Program() const { return m_nProgram; }

private:
    uint32_t m_nProgram = 0;
};

class openglRender : public VideoRender {
public:
    static constexpr uint32_t kNoName = 1281; // 0x501: stands for "no GL object"

    // The two shader sources the renderer builds.
    static const char* const kVertexSource;
    static const char* const kFragmentSource;
    // The fragment shader of pictures whose overlay holds nothing but its white and grey border:
    // the same colours multiplied by the uniform vec4 `scale` instead of the overlay texture.
    static const char* const kBareFragmentSource;

    openglRender();
    ~openglRender() override;

    int32_t Init(uint32_t port, HWND window, int32_t width, int32_t height, DrawCallback callback) override;
    int32_t Release() override;
    int32_t Render(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                   int32_t stride, const RECT* sourceRect) override;
    void UpdateWindowRect() override;
    int32_t ChangeWnd(HWND window) override;
    void RectangleRegion(const RECT* rect) override;

    // Option 5 with a value: the keep-aspect flag becomes the byte at value; others are ignored.
    virtual void SetRenderOption(uint32_t option, const void* value);
    // The display rectangle of a display region as (x, y, x + w, y + h) and the window's client
    // rectangle; -1 for a null pointer or while no display rectangle is set.
    virtual int32_t GetDisplayRect(RECT* display, RECT* client);

    // Draws text as GL points over what the window shows, and presents it: the text is rendered
    // white into a process-wide 8-bit DIB with a font of pointSize points (flags bit 0 italic,
    // bit 1 bold, bit 2 underlined), and every lit pixel (x', y') of it becomes a point at
    // (x + x', y + y') under an orthographic projection of width x height with (0, 0) at the top
    // left. The number of points drawn; 0 for a null or empty text; -1 without a GL context or
    // for a size or point size that is not positive.
    int32_t DrawTextPoints(LPCWSTR text, int32_t x, int32_t y, int32_t pointSize, uint32_t flags, int32_t width,
                           int32_t height);

    // Reads glGetError; *name (when given) gets the name of codes 0x500..0x506, else null.
    static uint32_t GlErrorName(const char** name);

    // Test hook around every glewInit: called with true before it and false after it.
    using GlewInitHook = void (*)(bool entering);
    static void SetGlewInitHook(GlewInitHook hook);

    HWND GetWindow();
    HGLRC GetContext();

private:
    int32_t SetupGL();
    void DrawRegionFrame(HDC dc);
    // Makes the overlay DIB at the viewport size and selects it with the y-flip (eDy = ch).
    bool MakeOverlayBitmap(int32_t flipHeight);
    void UploadPlane(int unit, uint32_t texture, int slot, int32_t width, int32_t height,
                     const uint8_t* data);

    ShaderProgram m_shader;
    uint32_t m_nPort = static_cast<uint32_t>(-1);
    int32_t m_nPictureWidth = 352;
    int32_t m_nPictureHeight = 288;
    int32_t m_nClientWidth = 0;
    int32_t m_nClientHeight = 0;
    int32_t m_nViewportWidth = 352;
    int32_t m_nViewportHeight = 288;
    int32_t m_nDisplayX = 0;
    int32_t m_nDisplayY = 0;
    int32_t m_nDisplayWidth = 0;
    int32_t m_nDisplayHeight = 0;
    uint32_t m_nTextures[4] = {kNoName, kNoName, kNoName, kNoName}; // Y, U, V, overlay
    int32_t m_nSamplers[4] = {-1, -1, -1, -1};                      // tex_y, tex_u, tex_v, tex
    DrawCallback m_pDrawCallback = nullptr;
    HWND m_hWnd = nullptr;
    HDC m_hDC = nullptr;
    HGLRC m_hGLRC = nullptr;
    uint8_t m_bKeepAspect = 0;
    uint32_t m_nBuffers[2] = {kNoName, kNoName}; // positions, texture coordinates
    uint32_t m_nVertexArray = kNoName;
    HDC m_hOverlayDC = nullptr;
    HBITMAP m_hOverlayBitmap = nullptr;

    // Serialises Render, ChangeWnd, Release and the destructor.
    CLock m_lock;
    bool m_bFirstPicture = true;
    // Sizes the plane textures were last specified with (a re-upload of the same size replaces
    // the texels only).
    int32_t m_nTextureWidth[4] = {};
    int32_t m_nTextureHeight[4] = {};
    // The program of pictures whose overlay is bare: the fragment shader without the overlay
    // texture, multiplying by the uniform `scale` instead.
    ShaderProgram m_bareShader;
    bool m_bBareReady = false;
    int32_t m_nBareScale = -1;
    // The overlay DIB holds the bare overlay (white, grey border) painted for a client of
    // m_nBareWidth x m_nBareHeight; the overlay texture holds that bare overlay.
    bool m_bOverlayBare = false;
    int32_t m_nBareWidth = 0;
    int32_t m_nBareHeight = 0;
    bool m_bTextureBare = false;
    // A copy of the bare overlay DIB, and the part of the DIB (memory rows and columns) the last
    // hook call drew on, which is put back from the copy before the next one.
    std::vector<uint32_t> m_vecBareOverlay;
    RECT m_rcDrawnPart{};
    bool m_bDrawnPartValid = false;
};

// Frees the process's text canvas of DrawTextPoints. Unload calls it once every renderer is gone.
void ReleaseTextCanvas();
