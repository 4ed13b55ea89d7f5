// OpenGL drawing cost (render mode 4) on the platform's software GL (Mesa llvmpipe on surfaceless
// EGL), beside the floor a user would compare with, measured in one run:
//
//  1. One picture into a window of its size (1920x1080 and 640x360): decode plus
//     openglRender::Render with the display manager's draw hook (no overlay set) and SwapBuffers
//     into the window, against decode plus the drawing floor: a minimal surfaceless EGL program
//     of its own (its own context and framebuffer object) that uploads the three planes, draws
//     one quad with a YUV->RGB shader and reads the pixels back. The decode is plain libavcodec
//     on one thread (as the engine's decoder) over an H.264 stream made by ffmpeg. CPU time
//     (all threads of the process) and wall time per picture; the ratios
//     (decode + Render) / (decode + floor) are reported (goals <= 1.15 at 1080p, <= 1.10 at
//     640x360) together with Render / floor alone, Render with a hook that draws a time-stamp
//     text (the overlay's drawn part only) and GDIRender::Render of the same picture.
//  2. Sixteen ports playing a busy 1080p25 H.264 recording (testsrc2 with temporal noise at
//     6 Mbit/s, made with ffmpeg on first use) paced into 480x270 windows in mode 4,
//     against the same sixteen ports with a decode callback and no window: cores used (process
//     CPU time over wall time) and pictures per second drawn or handed over; goal: mode 4 <= 1.5 x
//     the decode-callback ports. Beside it, the decode-callback cores plus the EGL floor's CPU
//     time for the pictures drawn (one 1080p picture into 480x270, timed alone).
//  3. Many small ports: 16 threads, each with its own renderer and 352x288 window, draw 352x288
//     pictures for the given seconds (total pictures/s, slowest against fastest) beside one port
//     alone.
//
// Usage: gl_bench [--passes N] [--calls N] [--seconds S] [--only SECTION | 1080p | 360p | 270p | 2w]
//        (media are generated in the build tree on first use)
#define GLEW_NO_GLU
#include <GL/glew.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneModule.h"
#include "fixture_writers.h"
#include "orvane_platform.h"
#include "video/DisplayManager.h"
#include "video/GDIRender.h"
#include "video/openglRender.h"

using Clock = std::chrono::steady_clock;
using orvfix::Bytes;

namespace {

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Per call: milliseconds of wall time and of CPU time (all threads).
struct Cost {
    double wall = 0, cpu = 0;
};

// Median of the passes; each pass times `calls` calls.
template <typename Fn> Cost TimePasses(int passes, int calls, Fn fn) {
    for (int i = 0; i < 3; ++i)
        fn(); // warm-up: textures, overlay DIB, caches
    std::vector<double> walls, cpus;
    for (int p = 0; p < passes; ++p) {
        const double c0 = CpuSeconds();
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i)
            fn();
        walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / calls);
        cpus.push_back((CpuSeconds() - c0) * 1000.0 / calls);
    }
    return Cost{Median(walls), Median(cpus)};
}

// Decoded pictures of a stream, kept as planes (a few, drawn in turn).
struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> y, u, v;
};

// An H.264 stream of the media folder, made with ffmpeg on first use when missing.
std::string Stream(int width, int height) {
    const std::string name = "h264_" + std::to_string(width) + "x" + std::to_string(height) + "_25_long.h264";
    std::string path = orvfix::MediaPath(name);
    if (!path.empty()) return path;
    const std::string any = orvfix::MediaPath("h264_1920x1080_25_long.h264");
    if (any.empty()) return "";
    path = any.substr(0, any.rfind('/')) + "/" + name;
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i 'testsrc2=size=" +
                            std::to_string(width) + "x" + std::to_string(height) +
                            ":rate=25' -frames:v 250 -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 "
                            "-x264-params aud=1:keyint=25:min-keyint=25:scenecut=0 -f h264 '" +
                            path + ".tmp' && mv -f '" + path + ".tmp' '" + path + "'";
    if (std::system(cmd.c_str()) != 0) return "";
    return path;
}

// Plain libavcodec, one thread: decodes every access unit in turn (wrapping around).
class Decoder {
public:
    explicit Decoder(const std::string& path) {
        units_ = orvfix::SplitAccessUnits(orvfix::LoadFile(path), false);
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->thread_count = 1;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) units_.clear();
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~Decoder() {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&ctx_);
    }
    bool ok() const { return !units_.empty(); }
    // The next picture (the stream restarts at its end; it opens with a key frame).
    const AVFrame* Next() {
        for (int guard = 0; guard < 64; ++guard) {
            if (avcodec_receive_frame(ctx_, frame_) == 0) return frame_;
            if (next_ >= units_.size()) {
                next_ = 0;
                avcodec_flush_buffers(ctx_);
            }
            pkt_->data = units_[next_].data();
            pkt_->size = static_cast<int>(units_[next_].size());
            ++next_;
            avcodec_send_packet(ctx_, pkt_);
        }
        return nullptr;
    }
    static Picture Copy(const AVFrame* f) {
        Picture p;
        p.w = f->width, p.h = f->height;
        p.y.resize(size_t(p.w) * p.h);
        p.u.resize(size_t(p.w / 2) * (p.h / 2));
        p.v.resize(p.u.size());
        for (int r = 0; r < p.h; ++r)
            std::memcpy(&p.y[size_t(r) * p.w], f->data[0] + ptrdiff_t(r) * f->linesize[0], size_t(p.w));
        for (int r = 0; r < p.h / 2; ++r) {
            std::memcpy(&p.u[size_t(r) * (p.w / 2)], f->data[1] + ptrdiff_t(r) * f->linesize[1], size_t(p.w / 2));
            std::memcpy(&p.v[size_t(r) * (p.w / 2)], f->data[2] + ptrdiff_t(r) * f->linesize[2], size_t(p.w / 2));
        }
        return p;
    }

private:
    std::vector<Bytes> units_;
    size_t next_ = 0;
    AVCodecContext* ctx_ = nullptr;
    AVPacket* pkt_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// The drawing floor: a minimal surfaceless EGL program with its own context and framebuffer.
class EglFloor {
public:
    // Pictures of w x h drawn into a framebuffer of fw x fh.
    EglFloor(int w, int h, int fw, int fh) : w_(w), h_(h), fw_(fw), fh_(fh) {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay == nullptr) return;
        display_ = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr)) return;
        eglBindAPI(EGL_OPENGL_API);
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
        context_ = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (context_ == EGL_NO_CONTEXT) return;
        Current();
        glewExperimental = GL_TRUE;
        glewInit();
        glGenFramebuffers(1, &fbo_);
        glGenRenderbuffers(1, &colour_);
        glBindRenderbuffer(GL_RENDERBUFFER, colour_);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, fw, fh);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_);
        const char* vs = "#version 330 core\n"
                         "layout(location = 0) in vec2 position;\n"
                         "layout(location = 1) in vec2 coord;\n"
                         "out vec2 t;\n"
                         "void main() { gl_Position = vec4(position, 0, 1); t = coord; }\n";
        const char* fs = "#version 330 core\n"
                         "in vec2 t;\n"
                         "out vec4 color;\n"
                         "uniform sampler2D ty, tu, tv;\n"
                         "void main() {\n"
                         "  vec3 yuv = vec3(texture(ty, t).r, texture(tu, t).r - 0.5, texture(tv, t).r - 0.5);\n"
                         "  color = vec4(mat3(1, 1, 1, 0, -0.39465, 2.03211, 1.13983, -0.58060, 0) * yuv, 1);\n"
                         "}\n";
        GLuint shaders[2] = {glCreateShader(GL_VERTEX_SHADER), glCreateShader(GL_FRAGMENT_SHADER)};
        glShaderSource(shaders[0], 1, &vs, nullptr);
        glShaderSource(shaders[1], 1, &fs, nullptr);
        program_ = glCreateProgram();
        for (GLuint s : shaders) {
            glCompileShader(s);
            glAttachShader(program_, s);
        }
        glLinkProgram(program_);
        GLint linked = 0;
        glGetProgramiv(program_, GL_LINK_STATUS, &linked);
        glUseProgram(program_);
        glUniform1i(glGetUniformLocation(program_, "ty"), 0);
        glUniform1i(glGetUniformLocation(program_, "tu"), 1);
        glUniform1i(glGetUniformLocation(program_, "tv"), 2);
        const float quad[16] = {-1, -1, 0, 1, 1, -1, 1, 1, -1, 1, 0, 0, 1, 1, 1, 0};
        glGenVertexArrays(1, &vao_);
        glBindVertexArray(vao_);
        glGenBuffers(1, &vbo_);
        glBindBuffer(GL_ARRAY_BUFFER, vbo_);
        glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<void*>(8));
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(1);
        glGenTextures(3, textures_);
        for (int i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(GL_TEXTURE_2D, textures_[i]);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            const int tw = i == 0 ? w : w / 2, th = i == 0 ? h : h / 2;
            glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, tw, th, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
        }
        glViewport(0, 0, fw, fh);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        pixels_.resize(size_t(fw) * fh);
        ready_ = linked != 0 && glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    ~EglFloor() {
        if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
    }
    bool ready() const { return ready_; }
    void Current() { eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_); }
    void Release() { eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }
    // One picture: three uploads, one quad, one read-back.
    void Draw(const Picture& p) {
        const uint8_t* planes[3] = {p.y.data(), p.u.data(), p.v.data()};
        for (int i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(GL_TEXTURE_2D, textures_[i]);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, i == 0 ? w_ : w_ / 2, i == 0 ? h_ : h_ / 2, GL_RED,
                            GL_UNSIGNED_BYTE, planes[i]);
        }
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glReadPixels(0, 0, fw_, fh_, GL_BGRA, GL_UNSIGNED_BYTE, pixels_.data());
    }

private:
    int w_, h_, fw_, fh_;
    bool ready_ = false;
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
    GLuint fbo_ = 0, colour_ = 0, program_ = 0, vao_ = 0, vbo_ = 0, textures_[3] = {};
    std::vector<uint32_t> pixels_;
};

// A draw hook that writes a time stamp at the top left, as an OSD text would.
void StampHook(uint32_t, HDC dc, int32_t, int32_t ch, int32_t, int32_t) {
    static HFONT font = CreateFontA(std::max(ch / 20, 8), 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
    HGDIOBJ old = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 0));
    TextOutA(dc, 16, 16, "2027-01-05 04:50:00", 19);
    SelectObject(dc, old);
}

int32_t DrawPicture(VideoRender& r, const Picture& p) {
    return r.Render(p.y.data(), p.u.data(), p.v.data(), p.w, p.h, p.w, nullptr);
}

// Section 1 for one size.
void OnePicture(int w, int h, int ww, int wh, int passes, int calls, double goal) {
    const std::string path = Stream(w, h);
    Decoder decoder(path);
    if (path.empty() || !decoder.ok()) {
        std::printf("%dx%d: no stream (ffmpeg missing?)\n", w, h);
        return;
    }
    std::vector<Picture> pictures;
    for (int i = 0; i < 8; ++i)
        if (const AVFrame* f = decoder.Next()) pictures.push_back(Decoder::Copy(f));
    if (pictures.empty() || pictures[0].w != w || pictures[0].h != h) {
        std::printf("%dx%d: the stream does not decode\n", w, h);
        return;
    }
    size_t turn = 0;
    auto next = [&]() -> const Picture& { return pictures[turn++ % pictures.size()]; };

    HWND window = OrvPlatform_CreateWindow(0, 0, ww, wh, TRUE);
    openglRender gl;
    if (gl.Init(0, window, w, h, &CDisplayManager::DrawHook) != 0) {
        std::printf("%dx%d: no OpenGL context\n", w, h);
        OrvPlatform_DestroyWindow(window);
        return;
    }
    EglFloor floor(w, h, ww, wh);
    if (!floor.ready()) {
        std::printf("%dx%d: the EGL floor program could not be set up\n", w, h);
        OrvPlatform_DestroyWindow(window);
        return;
    }
    // Passes of the three alternate so that the machine's drift hits them alike.
    std::vector<double> dWall, dCpu, rWall, rCpu, fWall, fCpu;
    for (int p = 0; p < passes; ++p) {
        const Cost d = TimePasses(1, calls, [&] { decoder.Next(); });
        const Cost r = TimePasses(1, calls, [&] { DrawPicture(gl, next()); });
        floor.Current();
        const Cost f = TimePasses(1, calls, [&] { floor.Draw(next()); });
        floor.Release();
        dWall.push_back(d.wall), dCpu.push_back(d.cpu);
        rWall.push_back(r.wall), rCpu.push_back(r.cpu);
        fWall.push_back(f.wall), fCpu.push_back(f.cpu);
    }
    Cost stamped;
    {
        openglRender render;
        HWND other = OrvPlatform_CreateWindow(0, 0, ww, wh, TRUE);
        if (render.Init(0, other, w, h, &StampHook) == 0)
            stamped = TimePasses(passes, calls, [&] { DrawPicture(render, next()); });
        render.Release();
        OrvPlatform_DestroyWindow(other);
    }
    Cost gdi;
    {
        GDIRender render;
        render.Init(0, window, w, h, &CDisplayManager::DrawHook);
        gdi = TimePasses(passes, calls, [&] { DrawPicture(render, next()); });
    }
    gl.Release();
    OrvPlatform_DestroyWindow(window);
    const Cost d{Median(dWall), Median(dCpu)}, r{Median(rWall), Median(rCpu)}, f{Median(fWall), Median(fCpu)};
    std::printf("%dx%d picture into a %dx%d window, medians of %d passes of %d pictures (ms per picture, wall / "
                "CPU of all threads)\n",
                w, h, ww, wh, passes, calls);
    std::printf("  decode (libavcodec, 1 thread)               %7.2f / %7.2f\n", d.wall, d.cpu);
    std::printf("  openglRender::Render, hook and swap         %7.2f / %7.2f\n", r.wall, r.cpu);
    std::printf("  floor: EGL program, 3 uploads, quad, read   %7.2f / %7.2f\n", f.wall, f.cpu);
    std::printf("  the same with a time-stamp text drawn       %7.2f / %7.2f\n", stamped.wall, stamped.cpu);
    std::printf("  GDIRender::Render                           %7.2f / %7.2f\n", gdi.wall, gdi.cpu);
    if (goal > 0)
        std::printf("  (decode + Render) / (decode + floor): CPU %.3f, wall %.3f (goal <= %.2f)\n",
                    (d.cpu + r.cpu) / (d.cpu + f.cpu), (d.wall + r.wall) / (d.wall + f.wall), goal);
    else
        std::printf("  (decode + Render) / (decode + floor): CPU %.3f, wall %.3f\n", (d.cpu + r.cpu) / (d.cpu + f.cpu),
                    (d.wall + r.wall) / (d.wall + f.wall));
    std::printf("  Render / floor alone: CPU %.2f, wall %.2f\n", r.cpu / f.cpu, r.wall / f.wall);
}

// The busy recording of section 2, made once into the media folder: testsrc2 with temporal noise,
// 1080p25, 6 Mbit/s, a key frame each second, 14 s; start-code packets.
std::string BusyRecording() {
    const std::string any = orvfix::MediaPath("h264_1920x1080_25_long.h264");
    if (any.empty()) return "";
    const std::string es = any.substr(0, any.rfind('/')) + "/busy_1080p25_14s.h264";
    const std::string rec = es + ".rec";
    if (!orvfix::LoadFile(rec).empty()) return rec;
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                            "'testsrc2=size=1920x1080:rate=25,noise=alls=24:allf=t' -frames:v 350 "
                            "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 6M -maxrate 6M -bufsize 6M "
                            "-g 25 -bf 0 -x264-params aud=1:keyint=25:min-keyint=25:scenecut=0 -f h264 '" +
                            es + ".tmp' && mv -f '" + es + ".tmp' '" + es + "'";
    if (std::system(cmd.c_str()) != 0) return "";
    orvfix::RecordingOptions o;
    o.codec = 2;
    o.width = 1920;
    o.height = 1080;
    o.fps = 25;
    const Bytes recording = orvfix::MakeStartCodeFile(orvfix::VideoFrames(orvfix::LoadFile(es), 2), o);
    if (recording.empty() || !orvfix::SaveFile(rec + ".tmp", recording)) return "";
    std::rename((rec + ".tmp").c_str(), rec.c_str());
    return rec;
}

// Section 2: cores used by `ports` ports playing the recording paced, in windows (mode 4) or
// with a decode callback and no window.
std::atomic<long> g_pictures{0};
void CountPicture(int32_t, const uint8_t*, uint32_t, const DecodeFrameInfo* info, uint32_t) {
    if (info != nullptr && info->type == ORVANE_FRAME_TYPE_YV12) ++g_pictures;
}

struct Paced {
    double cores = 0;
    double pictures = 0; // per second: drawn (swaps) or handed to the callback
};

Paced PacedCores(const std::string& file, int ports, bool windows, double seconds) {
    const int base = 60;
    std::vector<HWND> handles;
    for (int i = 0; i < ports; ++i) {
        HWND window = windows ? OrvPlatform_CreateWindow(0, 0, 480, 270, TRUE) : nullptr;
        handles.push_back(window);
        ORVANE_OpenFile(base + i, file.c_str());
        if (windows)
            ORVANE_SetRenderMode(base + i, 4);
        else
            ORVANE_SetDecCallBack(base + i, &CountPicture);
        ORVANE_Play(base + i, window);
    }
    // Past the start (decoder and context set-up), then the steady state.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    OrvGlCounters gl0{}, gl1{};
    OrvPlatform_GetGlCounters(&gl0);
    const long n0 = g_pictures.load();
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    Paced r;
    r.cores = (CpuSeconds() - c0) / took;
    OrvPlatform_GetGlCounters(&gl1);
    r.pictures = double(windows ? gl1.swaps - gl0.swaps : g_pictures.load() - n0) / took;
    for (int i = 0; i < ports; ++i) {
        ORVANE_Stop(base + i);
        ORVANE_CloseFile(base + i);
        if (handles[size_t(i)] != nullptr) OrvPlatform_DestroyWindow(handles[size_t(i)]);
    }
    return r;
}

struct PortsResult {
    double total = 0, slowest = 0, fastest = 0;
};

// threads ports, each its own window and renderer, drawing one picture for `seconds`.
PortsResult RunPorts(int threads, int pw, int ph, int ww, int wh, double seconds) {
    Picture pic;
    pic.w = pw, pic.h = ph;
    pic.y.assign(size_t(pw) * ph, 120);
    pic.u.assign(size_t(pw / 2) * (ph / 2), 90);
    pic.v.assign(pic.u.size(), 170);
    std::vector<long> counts(size_t(threads), 0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            HWND window = OrvPlatform_CreateWindow(0, 0, ww, wh, TRUE);
            openglRender render;
            render.Init(uint32_t(t), window, pw, ph, &CDisplayManager::DrawHook);
            DrawPicture(render, pic);
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            long n = 0;
            while (Clock::now() < end) {
                DrawPicture(render, pic);
                ++n;
            }
            counts[size_t(t)] = n;
            render.Release();
            OrvPlatform_DestroyWindow(window);
        });
    while (ready.load() < threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    go = true;
    for (std::thread& t : pool)
        t.join();
    PortsResult r;
    long sum = 0, lo = counts[0], hi = counts[0];
    for (long c : counts) {
        sum += c;
        lo = std::min(lo, c);
        hi = std::max(hi, c);
    }
    r.total = double(sum) / seconds;
    r.slowest = double(lo) / seconds;
    r.fastest = double(hi) / seconds;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    av_log_set_level(AV_LOG_QUIET);
    int passes = 7, calls = 20;
    double seconds = 5;
    std::string only;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(3, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(2.0, std::atof(argv[i + 1]));
        if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    }
    auto runs = [&](const char* section) { return only.empty() || only == section; };

    if (runs("1") || only == "1080p") OnePicture(1920, 1080, 1920, 1080, passes, calls, 1.15);
    if (runs("1") || only == "360p") OnePicture(640, 360, 640, 360, passes, calls * 4, 1.10);
    // The picture of section 2's ports, one port alone.
    if (runs("1") || only == "270p") OnePicture(1920, 1080, 480, 270, passes, calls * 2, 0);

    if (runs("2") || only == "2w") {
        const std::string file = BusyRecording();
        if (file.empty()) {
            std::printf("16 paced ports: the busy recording could not be made (ffmpeg missing?)\n");
        } else if (only == "2w") {
            // The window ports alone (for a profile).
            const Paced gl = PacedCores(file, 16, true, std::min(seconds, 10.0));
            std::printf("16 ports, mode 4 into 480x270 windows: %.2f cores, %.0f pictures/s\n", gl.cores, gl.pictures);
        } else {
            // The recording lasts 14 s: at most 10 s of steady state.
            const double span = std::min(seconds, 10.0);
            std::vector<double> ratios, drawn, decoded, drawnRate, decodedRate;
            for (int p = 0; p < 3; ++p) {
                const Paced callback = PacedCores(file, 16, false, span);
                const Paced gl = PacedCores(file, 16, true, span);
                decoded.push_back(callback.cores);
                drawn.push_back(gl.cores);
                decodedRate.push_back(callback.pictures);
                drawnRate.push_back(gl.pictures);
                ratios.push_back(gl.cores / callback.cores);
            }
            std::printf("16 ports, busy 1080p25 H.264 paced: mode 4 into 480x270 windows %.2f cores (%.0f pictures/s "
                        "drawn), decode callback %.2f cores (%.0f pictures/s; medians of 3); ratio %.2f (median of "
                        "the passes; goal <= 1.5)\n",
                        Median(drawn), Median(drawnRate), Median(decoded), Median(decodedRate), Median(ratios));
            // What the drawing floor alone adds: the EGL program's CPU time for one 1080p picture into
            // 480x270, times the pictures drawn.
            Picture pic;
            pic.w = 1920, pic.h = 1080;
            pic.y.assign(size_t(pic.w) * pic.h, 120);
            pic.u.assign(size_t(pic.w / 2) * (pic.h / 2), 90);
            pic.v.assign(pic.u.size(), 170);
            EglFloor floor(1920, 1080, 480, 270);
            if (floor.ready()) {
                floor.Current();
                const Cost f = TimePasses(5, 40, [&] { floor.Draw(pic); });
                floor.Release();
                const double floorCores = Median(decoded) + Median(drawnRate) * f.cpu / 1000.0;
                std::printf("  decode callback + the EGL floor for the pictures drawn (%.2f ms CPU each): %.2f cores; "
                            "mode 4 / that = %.2f\n",
                            f.cpu, floorCores, Median(drawn) / floorCores);
            }
        }
    }

    if (runs("3")) {
        const PortsResult one = RunPorts(1, 352, 288, 352, 288, seconds);
        const PortsResult many = RunPorts(16, 352, 288, 352, 288, seconds);
        std::printf("352x288 pictures into 352x288 windows, %.1f s\n", seconds);
        std::printf("  1 port:   %8.1f pictures/s\n", one.total);
        std::printf("  16 ports: %8.1f pictures/s in total, %.2f x one port; slowest %.1f/s, fastest %.1f/s, "
                    "ratio %.2f\n",
                    many.total, many.total / one.total, many.slowest, many.fastest, many.slowest / many.fastest);
    }
    return 0;
}
