// GDI objects and device contexts over the platform's 32-bit surfaces.
//
// Every DC, bitmap, pen and brush is an entry of the platform handle table, so stale and
// foreign handles fail like every other handle. A DC names its surface: a window (its pixels are
// locked through OrvPlatform_LockSurface for the length of one primitive) or the bitmap selected
// into a memory DC (locked by the bitmap's own mutex). Locks are taken in one order: a DC's
// mutex, then window surfaces, then bitmaps (two bitmaps together with std::lock), so drawing
// from several threads cannot deadlock. Calls that read two DCs copy their state one at a time
// and hold neither DC's mutex while they draw.
#include "gdi_internal.h"
#include "gdi_text.h"
#include "internal.h"
#include "orvane_platform.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace orvane_platform::gdi {
namespace {

// Implements GDI drawing in software on 32-bit pixel blocks. Handles resolve to shared objects,
// and a DC holds both the handle and a shared_ptr of what is selected into it. A primitive finds
// the DC, takes its mutex, maps logical coordinates through the world transform, locks the surface
// with SurfaceLock and lets helpers write the pixels. Blits between DCs copy each DC's state first
// and draw afterwards. Bitmaps put off their clearing, and 8-bit sections are converted when a
// surface is locked and released, so pixels have to be reached through SurfaceLock.
constexpr int kMaxBitmapSide = 16384;
constexpr int kMaxDibSide = 65536;
// Clamping to this bound leaves room in an int for the small sums made afterwards, such as a pen
// width or one more column.
constexpr int kCoordinateBound = 1 << 20; // well beyond the largest surface side

enum class GdiType { Bitmap, Pen, Brush, Font };

// Common base of the selectable objects. The type tag tells callers which static cast is valid,
// and stock marks shared objects that DeleteObject leaves in place.
struct GdiObject : Object {
    explicit GdiObject(GdiType t) : Object(Kind::GdiObject), type(t) {}
    const GdiType type;
    bool stock = false;
};

// Pixel blocks of freed compatible bitmaps, kept for the next bitmap of the same size: a renderer
// that makes and frees one client-sized bitmap per picture reuses one warm block instead of
// mapping and faulting in fresh memory every time.
class BlockCache {
public:
    static BlockCache& instance() {
        static BlockCache* cache = new BlockCache(); // never destroyed: bitmaps may die at exit
        return *cache;
    }
    // Hands out a cached block of exactly this size or allocates one. A reused block still holds
    // the pixels of its former bitmap, which is why newBitmap sets pendingClear. Null when the
    // allocation fails.
    void* take(size_t bytes) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (size_t i = 0; i < count_; ++i) {
                if (blocks_[i].bytes != bytes) continue;
                void* block = blocks_[i].block;
                total_ -= bytes;
                // The last entry fills the gap, so the used entries stay packed at the front;
                // their order does not matter.
                blocks_[i] = blocks_[--count_];
                return block;
            }
        }
        return std::malloc(bytes);
    }
    // Takes ownership of the block: it is kept when there is room and freed otherwise. bytes must
    // be the size the block was taken with, since take matches on it.
    void give(void* block, size_t bytes) {
        if (!block) return;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Both limits must hold. One 4096 x 4096 bitmap is 67108864 bytes and fills the 64 MiB
            // budget alone, while four of 1920 x 1080 need 33177600 and fit.
            if (count_ < kBlocks && total_ + bytes <= kMaxBytes) {
                blocks_[count_++] = Entry{block, bytes};
                total_ += bytes;
                return;
            }
        }
        std::free(block);
    }

private:
    static constexpr size_t kBlocks = 4;
    static constexpr size_t kMaxBytes = size_t(64) << 20;
    struct Entry {
        void* block;
        size_t bytes;
    };
    std::mutex mutex_;
    Entry blocks_[kBlocks] = {};
    size_t count_ = 0;
    size_t total_ = 0;
};

// A picture and the owner of its block, unless external is set. The mutex guards the pixels and
// the pending work on them; a DC's selection is guarded by the DC's own mutex, with the atomic
// selected flag as the link between DCs.
struct Bitmap : GdiObject {
    Bitmap() : GdiObject(GdiType::Bitmap) {}
    ~Bitmap() override {
        if (external) return;
        // The size is worked out again from width and height, so these must not change after the
        // block was taken. After a failed allocation pixels is null and give does nothing.
        if (cachedBlock)
            BlockCache::instance().give(pixels, size_t(width) * size_t(height) * 4);
        else
            std::free(pixels);
        std::free(indexed);
    }
    std::mutex mutex;
    int width = 0;
    int height = 0;
    uint32_t* pixels = nullptr;
    bool bottomUp = false;    // DIB sections with a positive height keep the bottom row first
    bool dibSection = false;  // its pixels belong to the caller too (CreateDIBSection's bits)
    bool cachedBlock = false; // the block goes back to the block cache
    int bitsPixel = 32;       // the bit count reported (a loaded 24-bit file: 24, stored as 32)
    bool external = false;    // pixels of another object (a DirectDraw surface): never freed here
    int stridePixels = 0;     // row distance of external pixels; 0: the width
    // A compatible bitmap is black; its block is cleared only when something reads it or
    // draws on part of it, so a bitmap first filled whole by one blit never pays for the clear.
    bool pendingClear = false;
    // External pixels that their owner fills only when first needed (a DirectDraw surface whose
    // last blit is not written yet): called once, with keep true before a primitive reads the
    // bitmap or draws on part of it, with keep false when one blit is about to cover it whole.
    ExternalPrepare prepare = nullptr;
    // Passed back to prepare unchanged. The owner must keep it valid until prepare has run or
    // DeleteExternalDc has cleared it.
    void* prepareContext = nullptr;
    std::atomic<bool> selected{false}; // selected into a DC (never set for the stock bitmap)
    // An 8-bit DIB section: the caller's rows of palette indices, in the same row order as the
    // 32-bit pixels, which stay the working copy every primitive draws on (refreshed from the
    // indices when a primitive takes the surface, written back to them when it lets it go).
    uint8_t* indexed = nullptr;
    size_t indexedStride = 0;
    std::vector<uint32_t> palette; // pixel values (0x00RRGGBB)

    // Rebuilds the 32-bit working pixels from the indices, which the caller may have changed
    // directly since the last primitive. An index beyond a short palette becomes black.
    void expandIndexed() {
        for (int y = 0; y < height; ++y) {
            const uint8_t* from = indexed + size_t(y) * indexedStride;
            uint32_t* to = pixels + size_t(y) * size_t(width);
            for (int x = 0; x < width; ++x)
                to[x] = from[x] < palette.size() ? palette[from[x]] : 0;
        }
    }
    // Each pixel becomes the index of the nearest colour (squared distance; the first wins).
    void reduceIndexed() {
        // Remembers the last colour looked up, so a run of equal pixels costs one palette search.
        // The starting pair is right as it stands: the first palette entry maps to index 0.
        uint32_t lastPixel = palette.empty() ? 0 : palette[0];
        uint8_t lastIndex = 0;
        for (int y = 0; y < height; ++y) {
            const uint32_t* from = pixels + size_t(y) * size_t(width);
            uint8_t* to = indexed + size_t(y) * indexedStride;
            for (int x = 0; x < width; ++x) {
                const uint32_t p = from[x];
                if (p != lastPixel) {
                    lastPixel = p;
                    lastIndex = nearestIndex(p);
                }
                to[x] = lastIndex;
            }
        }
    }
    uint8_t nearestIndex(uint32_t p) const {
        int best = 0;
        int64_t bestDistance = INT64_MAX;
        for (size_t i = 0; i < palette.size(); ++i) {
            const int dr = int((p >> 16) & 0xFF) - int((palette[i] >> 16) & 0xFF);
            const int dg = int((p >> 8) & 0xFF) - int((palette[i] >> 8) & 0xFF);
            const int db = int(p & 0xFF) - int(palette[i] & 0xFF);
            const int64_t d = int64_t(dr) * dr + int64_t(dg) * dg + int64_t(db) * db;
            if (d < bestDistance) {
                bestDistance = d;
                best = int(i);
                // An exact match cannot be beaten, and stopping at it picks the first of several
                // equal palette entries.
                if (d == 0) break;
            }
        }
        return uint8_t(best);
    }

    // Describes the pixels with the top picture row first, whatever the order in memory. For a
    // bottom-up bitmap of width 4 and height 3, top is pixels + 8 and the stride is -4, so row 2
    // is the first row in memory.
    PixelView view() const {
        if (stridePixels > 0) return PixelView{pixels, width, height, ptrdiff_t(stridePixels)};
        if (bottomUp)
            return PixelView{pixels + ptrdiff_t(height - 1) * width, width, height, -ptrdiff_t(width)};
        return PixelView{pixels, width, height, ptrdiff_t(width)};
    }
    void runPrepare(bool keep) {
        if (!prepare) return;
        const ExternalPrepare fn = prepare;
        // Cleared before the call, so the callback runs once even if it leads back here.
        prepare = nullptr;
        fn(prepareContext, keep);
    }
    // Makes the pixels fit to read: external content is filled in first, then a delayed clear is
    // carried out. The caller holds the bitmap's mutex.
    void ensureCleared() {
        runPrepare(true);
        if (!pendingClear) return;
        std::memset(pixels, 0, size_t(width) * size_t(height) * 4);
        pendingClear = false;
    }
};

// The pen DCs draw lines and outlines with. PS_NULL draws nothing, and CreatePen raises widths
// below 1 to 1.
struct Pen : GdiObject {
    Pen() : GdiObject(GdiType::Pen) {}
    int style = PS_SOLID;
    int width = 1;
    COLORREF color = 0;
};

struct Brush : GdiObject {
    Brush() : GdiObject(GdiType::Brush) {}
    // A hollow brush leaves the pixels as they are; hatch and color are then not looked at.
    bool hollow = false;
    COLORREF color = 0;
    int hatch = -1; // a hatch style, or -1 for a solid brush
};

// The description as the caller gave it, which GetObjectA returns, next to the face found for it
// when the font was made.
struct Font : GdiObject {
    Font() : GdiObject(GdiType::Font) {}
    LOGFONTA logical{};
    std::shared_ptr<const ResolvedFont> resolved; // null: the font draws nothing
};

// The world transform SetWorldTransform accepts: device = (sx x + dx, sy y + dy), sx and sy +-1.
struct Transform {
    int sx = 1, sy = 1;
    int dx = 0, dy = 0;
    // SetGraphicsMode asks this before it lets a DC leave GM_ADVANCED.
    bool identity() const { return sx == 1 && sy == 1 && dx == 0 && dy == 0; }
    // A point (a line end, a pixel address), clamped well beyond any surface side so that
    // nothing after it can wrap.
    int x(int v) const { return clampCoordinate(int64_t(sx) * v + dx); }
    int y(int v) const { return clampCoordinate(int64_t(sy) * v + dy); }
    // The pixel squares [lo, lo + ext) of an axis: the device part as origin and extent, and
    // whether it is mirrored.
    static void area(int scale, int offset, int lo, int ext, int* pos, bool* flip) {
        // A mirrored area ends where its unmirrored start lands. With scale -1, offset 100, lo 10
        // and ext 20, a is 90 and the area is [70, 90), so pos is 70.
        const int64_t a = int64_t(scale) * lo + offset;
        *pos = clampCoordinate(scale > 0 ? a : a - ext);
        *flip = scale < 0;
    }
    // Takes 64 bits because the sum of two int values may not fit an int; the clamp then brings it
    // back into range.
    static int clampCoordinate(int64_t v) {
        return int(std::clamp<int64_t>(v, -kCoordinateBound, kCoordinateBound));
    }
};

// Everything SaveDC keeps and RestoreDC puts back.
struct DcState {
    // Handles are kept beside the objects because SelectObject and GetCurrentObject return
    // handles. The shared_ptr keeps an object usable for this DC after DeleteObject has removed
    // its handle.
    HGDIOBJ bitmapHandle = nullptr;
    std::shared_ptr<Bitmap> bitmap; // memory DCs
    HGDIOBJ penHandle = nullptr;
    std::shared_ptr<Pen> pen;
    HGDIOBJ brushHandle = nullptr;
    std::shared_ptr<Brush> brush;
    POINT position{0, 0}; // logical coordinates
    int stretchMode = BLACKONWHITE;
    int bkMode = OPAQUE;
    HGDIOBJ fontHandle = nullptr;
    std::shared_ptr<Font> font;
    COLORREF textColor = 0;
    COLORREF bkColor = 0xFFFFFF;
    int graphicsMode = GM_COMPATIBLE;
    Transform transform;
    // The transform primitives go through: only GM_ADVANCED applies one.
    const Transform& world() const {
        // One shared identity transform for GM_COMPATIBLE. The reference returned may point into
        // the DC's own state, so use it while the DC's mutex is held.
        static const Transform none;
        return graphicsMode == GM_ADVANCED ? transform : none;
    }
};

// DcState is a base of its own so that SaveDC and RestoreDC can copy that part and leave the
// mutex, the bounds and the save stack alone.
struct DeviceContext : Object, DcState {
    DeviceContext() : Object(Kind::DeviceContext) {}
    std::mutex mutex;
    // Bounds accumulation (SetBoundsRect / GetBoundsRect): the device rectangle that drawing
    // output may have touched since the last reset, unclipped. Not part of SaveDC's state.
    bool boundsEnabled = false;
    // The four bounds below have a meaning only while this is true; a reset just clears the flag
    // and leaves their old numbers.
    bool boundsSet = false;
    int64_t boundsLeft = 0, boundsTop = 0, boundsRight = 0, boundsBottom = 0;
    // Adds the device area [left, right) x [top, bottom) while accumulation is on.
    void accumulate(int64_t left, int64_t top, int64_t right, int64_t bottom) {
        // Empty areas are dropped, since taking them into the union would stretch the bounds to a
        // place where nothing was drawn.
        if (!boundsEnabled || left >= right || top >= bottom) return;
        if (!boundsSet) {
            boundsLeft = left, boundsTop = top, boundsRight = right, boundsBottom = bottom;
            boundsSet = true;
            return;
        }
        // Keeps one enclosing rectangle, not a region: columns [10, 20) and then [40, 50) give
        // [10, 50).
        boundsLeft = std::min(boundsLeft, left), boundsTop = std::min(boundsTop, top);
        boundsRight = std::max(boundsRight, right), boundsBottom = std::max(boundsBottom, bottom);
    }
    // The right and bottom edges are summed in 64 bits, so an origin and extent near the int
    // limits cannot overflow.
    void accumulate(const Extent& e) { accumulate(e.x, e.y, int64_t(e.x) + e.width, int64_t(e.y) + e.height); }
    bool memory = false;
    HWND window = nullptr;      // window DCs
    bool deleted = false;       // freed while another thread still held it
    std::vector<DcState> saved; // SaveDC's stack, oldest first
};

// Puts an object into the handle table, which then shares ownership with the caller. Callers treat
// a null result as a failed insertion, and the object dies with their own pointer.
template <typename T> HGDIOBJ insertObject(std::shared_ptr<T> object) {
    return HandleTable::instance().insert(std::move(object));
}

// Finds a pen, brush, font or bitmap by handle. The caller must check for null and then the type
// before casting. The returned pointer keeps the object alive through the call even if another
// thread deletes it.
std::shared_ptr<GdiObject> findObject(const void* handle) {
    return HandleTable::instance().find<GdiObject>(handle, Kind::GdiObject);
}

std::shared_ptr<DeviceContext> findDc(HDC handle) {
    return HandleTable::instance().find<DeviceContext>(handle, Kind::DeviceContext);
}

// Makes a bitmap with a 32-bit block for positive sizes the caller has already bounded. zeroNow
// chooses between a block cleared at once and one from the cache with the clear put off. Null when
// there is no memory for the pixels.
std::shared_ptr<Bitmap> newBitmap(int width, int height, bool zeroNow) {
    auto bitmap = std::make_shared<Bitmap>();
    const size_t bytes = size_t(width) * size_t(height) * 4;
    // DIB sections hand their block to the caller and are zeroed at once; compatible bitmaps
    // take a cached block and clear it when first needed (a failed allocation leaves the
    // bitmap's destructor nothing to give back).
    bitmap->cachedBlock = !zeroNow;
    bitmap->pixels =
        static_cast<uint32_t*>(zeroNow ? std::calloc(bytes, 1) : BlockCache::instance().take(bytes));
    // Width and height are still 0 here and pixels is null, so the destructor has nothing to
    // release.
    if (!bitmap->pixels) return nullptr;
    bitmap->width = width;
    bitmap->height = height;
    bitmap->pendingClear = !zeroNow;
    return bitmap;
}

// The stock objects, made once and never freed (handles may be used at process exit).
struct StockObjects {
    // Indexed directly by the stock object constants. Slots that stock() does not fill stay null,
    // and GetStockObject reports those as invalid.
    HGDIOBJ objects[SYSTEM_FONT + 1] = {};
    HGDIOBJ defaultBitmap = nullptr;
    std::shared_ptr<Bitmap> bitmap;
};

StockObjects& stock() {
    // A function-local static is initialised once even when several threads come here first. The
    // object is allocated and left alive so that static destruction at exit cannot take it from
    // code still drawing.
    static StockObjects* s = [] {
        auto* made = new StockObjects();
        auto brush = [&](int index, bool hollow, COLORREF color) {
            auto b = std::make_shared<Brush>();
            b->stock = true;
            b->hollow = hollow;
            b->color = color;
            made->objects[index] = insertObject(b);
        };
        auto pen = [&](int index, int style, COLORREF color) {
            auto p = std::make_shared<Pen>();
            p->stock = true;
            p->style = style;
            p->color = color;
            made->objects[index] = insertObject(p);
        };
        brush(WHITE_BRUSH, false, RGB(255, 255, 255));
        brush(LTGRAY_BRUSH, false, RGB(192, 192, 192));
        brush(GRAY_BRUSH, false, RGB(128, 128, 128));
        brush(DKGRAY_BRUSH, false, RGB(64, 64, 64));
        brush(BLACK_BRUSH, false, RGB(0, 0, 0));
        brush(NULL_BRUSH, true, 0);
        pen(WHITE_PEN, PS_SOLID, RGB(255, 255, 255));
        pen(BLACK_PEN, PS_SOLID, RGB(0, 0, 0));
        pen(NULL_PEN, PS_NULL, 0);
        {
            auto f = std::make_shared<Font>();
            // The stock flag is set before the object goes into the table, so the handle is not
            // visible as a deletable object in between.
            f->stock = true;
            f->logical.lfHeight = 16;
            f->logical.lfWeight = FW_BOLD;
            std::strcpy(f->logical.lfFaceName, "System");
            f->resolved = ResolveFont(f->logical);
            made->objects[SYSTEM_FONT] = insertObject(f);
        }
        // Cleared at once, so this one-pixel bitmap has no delayed clear. As a stock object it
        // skips the selected flag, which lets many memory DCs hold it together.
        made->bitmap = newBitmap(1, 1, true);
        made->bitmap->stock = true;
        made->defaultBitmap = insertObject(made->bitmap);
        return made;
    }();
    return *s;
}

// Sets a new DC's default objects.
void setDefaults(DeviceContext& dc) {
    StockObjects& s = stock();
    dc.penHandle = s.objects[BLACK_PEN];
    dc.pen = std::static_pointer_cast<Pen>(findObject(dc.penHandle));
    dc.brushHandle = s.objects[WHITE_BRUSH];
    dc.brush = std::static_pointer_cast<Brush>(findObject(dc.brushHandle));
    dc.fontHandle = s.objects[SYSTEM_FONT];
    dc.font = std::static_pointer_cast<Font>(findObject(dc.fontHandle));
    if (dc.memory) {
        dc.bitmapHandle = s.defaultBitmap;
        dc.bitmap = s.bitmap;
    }
}

// Shared by window and memory DCs. The DC is completely set up before it enters the table, since
// other threads could find it from then on. Exceptions end here and become an error code.
HDC makeDc(bool memory, HWND window) {
    try {
        auto dc = std::make_shared<DeviceContext>();
        dc->memory = memory;
        dc->window = window;
        setDefaults(*dc);
        HDC handle = static_cast<HDC>(HandleTable::instance().insert(dc));
        if (!handle) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HDC>(nullptr));
        return handle;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HDC>(nullptr));
    }
}

// What a DC draws on, copied from it under its mutex.
struct Surface {
    HWND window = nullptr;
    std::shared_ptr<Bitmap> bitmap;
    // True when a blit would read and write the same pixels. Two DCs on one window count as the
    // same surface, although they are different DCs.
    bool sameAs(const Surface& other) const {
        return bitmap ? bitmap == other.bitmap : (!other.bitmap && window == other.window);
    }
};

// Must be called under the DC's mutex. A deleted DC gives an empty surface, which
// SurfaceLock::lock refuses, so callers that do not test deleted themselves still fail.
Surface surfaceOf(const DeviceContext& dc) {
    Surface s;
    if (dc.deleted) return s;
    if (dc.memory)
        s.bitmap = dc.bitmap;
    else
        s.window = dc.window;
    return s;
}

// Holds one surface's pixels for the length of a primitive.
class SurfaceLock {
public:
    SurfaceLock() = default;
    // Copying is ruled out because two owners would unlock the same surface twice.
    SurfaceLock(const SurfaceLock&) = delete;
    SurfaceLock& operator=(const SurfaceLock&) = delete;
    ~SurfaceLock() { release(); }

    // Window surfaces are locked through the window layer; bitmaps by their mutex unless the
    // caller already holds it (adopt).
    bool lock(const Surface& surface, bool adopt = false) {
        if (surface.bitmap) {
            bitmap_ = surface.bitmap;
            // With adopt the caller has locked the mutex through std::lock; the guard then takes
            // over the duty to unlock it, and locking it again would hang.
            if (adopt)
                guard_ = std::unique_lock<std::mutex>(bitmap_->mutex, std::adopt_lock);
            else
                guard_ = std::unique_lock<std::mutex>(bitmap_->mutex);
            view = bitmap_->view();
            // Done under the mutex on taking the surface, so a primitive sees what the caller last
            // wrote into the index rows; release writes the result back.
            if (bitmap_->indexed) bitmap_->expandIndexed();
            return true;
        }
        if (!surface.window) return false;
        int width = 0, height = 0, stride = 0;
        // A window of zero size has no pixel block: a null result that is not a failure.
        SetLastError(ERROR_SUCCESS);
        uint32_t* pixels = OrvPlatform_LockSurface(surface.window, &width, &height, &stride);
        if (!pixels && GetLastError() != ERROR_SUCCESS) return false;
        // Recorded once the lock has succeeded, so release unlocks just what was locked. A window
        // of zero size counts as locked too and is unlocked as usual.
        window_ = surface.window;
        view = PixelView{pixels, width, height, ptrdiff_t(stride)};
        return true;
    }
    // May be called early and again by the destructor: the first call clears the members, so the
    // second finds nothing to do.
    void release() {
        if (window_) OrvPlatform_UnlockSurface(window_);
        window_ = nullptr;
        // The indices are written while the mutex is still held. The guard is then unlocked before
        // the pointer is dropped, because the last reference would destroy the mutex with the
        // bitmap.
        if (bitmap_ && bitmap_->indexed && guard_.owns_lock()) bitmap_->reduceIndexed();
        if (guard_.owns_lock()) guard_.unlock();
        bitmap_.reset();
    }
    Bitmap* bitmap() const { return bitmap_.get(); }
    // A bitmap about to be read, or drawn on in part, gets its pending clear first.
    void prepareRead() {
        if (bitmap_) bitmap_->ensureCleared();
    }
    // covers must be true only if the coming write sets the whole bitmap. The delayed clear is
    // then skipped, and an external owner is told not to fill in its old content. Otherwise the
    // pixels are completed as for a read.
    void prepareWrite(bool covers) {
        if (!bitmap_) return;
        if (covers) {
            bitmap_->pendingClear = false;
            bitmap_->runPrepare(false);
        } else
            bitmap_->ensureCleared();
    }

    PixelView view;

private:
    HWND window_ = nullptr;
    std::shared_ptr<Bitmap> bitmap_;
    std::unique_lock<std::mutex> guard_;
};

// One primitive on one DC: holds the DC's mutex and its surface, with a bitmap cleared first.
// failed is the result for a bad DC or a surface that is gone.
template <typename Result, typename Fn> Result withSurface(HDC handle, Result failed, Fn fn) {
    // The shared_ptr keeps the DC alive through the primitive even if another thread removes its
    // handle. The locals unwind in reverse, so the surface is released before the DC's mutex.
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, failed);
    std::lock_guard<std::mutex> guard(dc->mutex);
    if (dc->deleted) return fail(ERROR_INVALID_HANDLE, failed);
    SurfaceLock lock;
    if (!lock.lock(surfaceOf(*dc))) return fail(ERROR_INVALID_WINDOW_HANDLE, failed);
    lock.prepareRead();
    // fn runs with the DC's mutex held. It must not call an API function on the same DC, because a
    // std::mutex taken twice by one thread hangs.
    return fn(*dc, lock.view);
}

// Reads or replaces one field of a DC's state under its mutex; 0 for a bad DC.
template <typename Fn> int withState(HDC handle, Fn fn) {
    // Suits getters and setters that need no pixels. Their values are non-zero or they return 1
    // for success, so 0 is free to mean failure.
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, 0);
    std::lock_guard<std::mutex> guard(dc->mutex);
    if (dc->deleted) return fail(ERROR_INVALID_HANDLE, 0);
    return fn(*dc);
}

// Fills device pixels with a brush: solid, hatched (the tile anchored at the device origin, the
// background by the DC's mode and colour) or nothing.
void FillWithBrush(const DeviceContext& dc, const PixelView& view, const Brush& brush, int left, int top, int right,
                   int bottom) {
    // Nothing is drawn, but this is no error: callers go on and draw their outline.
    if (brush.hollow) return;
    if (brush.hatch >= 0)
        FillHatch(view, left, top, right, bottom, brush.hatch, PixelFromColor(brush.color),
                  PixelFromColor(dc.bkColor), dc.bkMode == OPAQUE);
    else
        FillSpan(view, left, top, right, bottom, PixelFromColor(brush.color));
}

// Relies on the four modes having consecutive values from BLACKONWHITE, which is 1, to HALFTONE,
// which is 4.
bool validStretchMode(int mode) {
    return mode >= BLACKONWHITE && mode <= HALFTONE;
}

// The device part of a logical area of positive extents, mirrored where the transform mirrors.
Extent deviceArea(const Transform& t, int x, int y, int width, int height) {
    // Scales are +1 or -1, so the size carries over unchanged; what changes is the origin and the
    // two flip flags.
    Extent e{0, 0, width, height};
    Transform::area(t.sx, t.dx, x, width, &e.x, &e.flipX);
    Transform::area(t.sy, t.dy, y, height, &e.y, &e.flipY);
    return e;
}

// The DIB layout a StretchDIBits call describes; false for what it cannot draw.
bool describeDib(const void* bits, const BITMAPINFO* info, SourceImage* image) {
    if (!bits || !info) return false;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    // A longer header is accepted because just the fields of the basic one are read. Compressed
    // images and bit counts other than 24 and 32 are turned down.
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || h.biCompression != BI_RGB) return false;
    if (h.biBitCount != 24 && h.biBitCount != 32) return false;
    // Widened before the sign is changed, since the smallest 32-bit value has no positive
    // counterpart. A negative height marks a DIB stored top row first.
    const int64_t height = h.biHeight < 0 ? -int64_t(h.biHeight) : int64_t(h.biHeight);
    if (h.biWidth <= 0 || h.biWidth > kMaxDibSide || height == 0 || height > kMaxDibSide) return false;
    // Rows are padded to a multiple of 4 bytes.
    const ptrdiff_t stride = ((ptrdiff_t(h.biWidth) * h.biBitCount + 31) / 32) * 4;
    const uint8_t* base = static_cast<const uint8_t*>(bits);
    image->width = h.biWidth;
    image->height = int(height);
    image->bitsPerPixel = h.biBitCount;
    if (h.biHeight > 0) {
        // Bottom-up rows are read through a negative stride from the last row in memory. A 24-bit
        // DIB 5 pixels wide has 15 bytes of pixels and a stride of 16, so with 3 rows top is base
        // + 32.
        image->top = base + stride * (height - 1);
        image->strideBytes = -stride;
    } else {
        image->top = base;
        image->strideBytes = stride;
    }
    return true;
}

// Describes a locked surface as a blit source without copying it, so the image is usable only
// while that lock is held. The stride turns from pixels into bytes and keeps its sign.
SourceImage imageOf(const PixelView& view) {
    SourceImage image;
    image.top = reinterpret_cast<const uint8_t*>(view.top);
    image.width = view.width;
    image.height = view.height;
    image.strideBytes = view.stride * 4;
    image.bitsPerPixel = 32;
    return image;
}

// A copy of the part of a surface a blit reads, for a blit within one surface or between two
// windows (whose surfaces are never held together).
struct Snapshot {
    std::vector<uint32_t> pixels;
    SourceImage image;
    // Copies the part of from that lies on the surface and returns false when they share nothing.
    // A request for columns [-5, 15) on a surface 10 wide copies [0, 10).
    bool take(const PixelView& view, const Extent& from) {
        const int64_t l = std::max<int64_t>(from.x, 0),
                      r = std::min<int64_t>(int64_t(from.x) + from.width, view.width);
        const int64_t t = std::max<int64_t>(from.y, 0),
                      b = std::min<int64_t>(int64_t(from.y) + from.height, view.height);
        if (l >= r || t >= b) return false;
        const int w = int(r - l), h = int(b - t);
        pixels.resize(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y)
            std::memcpy(&pixels[size_t(y) * w], view.row(int(t) + y) + l, size_t(w) * 4);
        // The image points into this object's own vector. A copy of the image does so too, so the
        // snapshot must outlive the blit that reads it.
        image.top = reinterpret_cast<const uint8_t*>(pixels.data());
        // Tells where the copy lay on the surface, so the blit can go on using the source
        // rectangle in surface coordinates.
        image.originX = int(l);
        image.originY = int(t);
        image.width = w;
        image.height = h;
        image.strideBytes = ptrdiff_t(w) * 4;
        image.bitsPerPixel = 32;
        return true;
    }
};

} // namespace

// Makes a memory DC that draws straight on pixels owned by the caller, which must stay valid until
// DeleteExternalDc. prepare may be null when the pixels are up to date. Returns null on failure
// and then keeps no object of its own in the table.
HDC CreateExternalDc(uint32_t* pixels, int width, int height, int stridePixels, ExternalPrepare prepare,
                     void* context) {
    if (!pixels || width <= 0 || height <= 0 || stridePixels < width) return nullptr;
    try {
        auto bitmap = std::make_shared<Bitmap>();
        // Set before the pixels pointer is, so that no failure further down can free memory that
        // belongs to the caller.
        bitmap->external = true;
        bitmap->prepare = prepare;
        bitmap->prepareContext = context;
        bitmap->pixels = pixels;
        bitmap->width = width;
        bitmap->height = height;
        bitmap->stridePixels = stridePixels;
        HGDIOBJ handle = insertObject(bitmap);
        if (!handle) return nullptr;
        HDC dc = makeDc(true, nullptr);
        if (!dc || !SelectObject(dc, handle)) {
            // The DC goes first: DeleteObject refuses a bitmap that is still selected.
            if (dc) DeleteDC(dc);
            DeleteObject(handle);
            return nullptr;
        }
        return dc;
    } catch (...) {
        return nullptr;
    }
}

// Takes down what CreateExternalDc made: the DC and the bitmap wrapped around the owner's pixels.
// Returns FALSE for a window DC or an unknown handle.
BOOL DeleteExternalDc(HDC handle) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc || !dc->memory) return FALSE;
    HGDIOBJ bitmap = nullptr;
    {
        std::lock_guard<std::mutex> guard(dc->mutex);
        // The handle is noted now because DeleteDC drops the bitmap. The block also has to end
        // before DeleteDC, which takes the same mutex.
        bitmap = dc->bitmapHandle;
        if (dc->bitmap && dc->bitmap->external) {
            // The owner's pixels may go with the DC: nothing may call back into it afterwards.
            std::lock_guard<std::mutex> pixels(dc->bitmap->mutex);
            dc->bitmap->prepare = nullptr;
        }
    }
    if (!DeleteDC(handle)) return FALSE;
    // This can succeed only after DeleteDC has cleared the selected flag. The stock bitmap is in
    // the DC when the external one was deselected earlier, and it is shared.
    if (bitmap && bitmap != stock().defaultBitmap) DeleteObject(bitmap);
    return TRUE;
}

HWND WindowOfDc(HDC handle) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    // memory can be read without the mutex because makeDc sets it before the DC becomes visible
    // and nothing here changes it later.
    if (!dc || dc->memory) return nullptr;
    std::lock_guard<std::mutex> guard(dc->mutex);
    return dc->deleted ? nullptr : dc->window;
}

} // namespace orvane_platform::gdi

using namespace orvane_platform;
using namespace orvane_platform::gdi;

extern "C" {

// ---- device contexts ----

WINAPI_EXPORT HDC GetDC(HWND window) {
    if (!IsWindow(window)) return fail(ERROR_INVALID_WINDOW_HANDLE, static_cast<HDC>(nullptr));
    // A fresh DC with default pen, brush, font and modes for each call, so state set on one DC of
    // a window does not show on another. Release it with ReleaseDC; DeleteDC refuses window DCs.
    return makeDc(false, window);
}

WINAPI_EXPORT HDC GetWindowDC(HWND window) {
    return GetDC(window);
}

WINAPI_EXPORT int ReleaseDC(HWND window, HDC handle) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    // The window must be the one the DC was made for, so a wrong pair leaves the DC as it was.
    if (!dc || dc->memory || dc->window != window) return fail(ERROR_INVALID_HANDLE, 0);
    if (!HandleTable::instance().remove(handle)) return fail(ERROR_INVALID_HANDLE, 0);
    return 1;
}

WINAPI_EXPORT HDC CreateCompatibleDC(HDC handle) {
    // The given DC is checked but not read: the new one gets the default state and the one-pixel
    // stock bitmap. Drawing needs a real bitmap selected first.
    if (handle && !findDc(handle)) return fail(ERROR_INVALID_HANDLE, static_cast<HDC>(nullptr));
    return makeDc(true, nullptr);
}

WINAPI_EXPORT BOOL DeleteDC(HDC handle) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc || !dc->memory) return fail(ERROR_INVALID_HANDLE, FALSE);
    // Removed from the table before the mutex is taken, so new calls can no longer find the DC. A
    // call that found it earlier finishes first or sees deleted afterwards.
    if (!HandleTable::instance().remove(handle)) return fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> guard(dc->mutex);
    // Frees the bitmap for another DC or for DeleteObject; the bitmap itself lives on under its
    // own handle.
    if (dc->bitmap && !dc->bitmap->stock) dc->bitmap->selected = false;
    dc->bitmap.reset();
    dc->deleted = true;
    return TRUE;
}

// ---- objects ----

WINAPI_EXPORT HBITMAP CreateCompatibleBitmap(HDC handle, int width, int height) {
    if (!findDc(handle)) return fail(ERROR_INVALID_HANDLE, static_cast<HBITMAP>(nullptr));
    if (width < 0 || height < 0 || width > kMaxBitmapSide || height > kMaxBitmapSide)
        return fail(ERROR_INVALID_PARAMETER, static_cast<HBITMAP>(nullptr));
    // An empty request still yields a usable bitmap of one pixel: 0 x 50 becomes 1 x 1.
    if (width == 0 || height == 0) width = height = 1;
    try {
        std::shared_ptr<Bitmap> bitmap = newBitmap(width, height, false);
        if (!bitmap) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HBITMAP>(nullptr));
        HGDIOBJ h = insertObject(bitmap);
        if (!h) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HBITMAP>(nullptr));
        return static_cast<HBITMAP>(h);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HBITMAP>(nullptr));
    }
}

WINAPI_EXPORT HBITMAP CreateDIBSection(HDC handle, const BITMAPINFO* info, UINT usage, void** bits,
                                       HANDLE section, DWORD /*offset*/) {
    // Cleared first, so the caller finds null after each of the failures below. The pointer is set
    // at the end, once the handle exists.
    if (bits) *bits = nullptr;
    if (handle && !findDc(handle)) return fail(ERROR_INVALID_HANDLE, static_cast<HBITMAP>(nullptr));
    if (!info || section || usage != DIB_RGB_COLORS)
        return fail(ERROR_INVALID_PARAMETER, static_cast<HBITMAP>(nullptr));
    const BITMAPINFOHEADER& h = info->bmiHeader;
    const int64_t height = h.biHeight < 0 ? -int64_t(h.biHeight) : int64_t(h.biHeight);
    // Sections are 32-bit or 8-bit and uncompressed. The limit on both sides also keeps the byte
    // count at or below 1 GiB.
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || (h.biBitCount != 32 && h.biBitCount != 8) ||
        h.biCompression != BI_RGB || h.biWidth <= 0 || h.biWidth > kMaxBitmapSide || height == 0 ||
        height > kMaxBitmapSide)
        return fail(ERROR_INVALID_PARAMETER, static_cast<HBITMAP>(nullptr));
    try {
        std::shared_ptr<Bitmap> bitmap = newBitmap(h.biWidth, int(height), true);
        if (!bitmap) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HBITMAP>(nullptr));
        bitmap->dibSection = true;
        bitmap->bottomUp = h.biHeight > 0;
        // For a 32-bit section the caller's bits are the working pixels themselves, so both sides
        // see each other's writes directly.
        void* pixels = bitmap->pixels;
        if (h.biBitCount == 8) {
            // The colour table follows the header.
            const size_t colours = h.biClrUsed == 0 ? 256 : std::min<size_t>(h.biClrUsed, 256);
            const RGBQUAD* table =
                reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const uint8_t*>(info) + h.biSize);
            // A count of 0 means the full 256 entries, and larger counts are cut to 256 because a
            // byte cannot address more. The table starts biSize bytes in, which allows for longer
            // headers.
            bitmap->palette.resize(colours);
            for (size_t i = 0; i < colours; ++i)
                bitmap->palette[i] = (uint32_t(table[i].rgbRed) << 16) | (uint32_t(table[i].rgbGreen) << 8) |
                                     table[i].rgbBlue;
            // Index rows are padded to 4 bytes: a width of 5 gives a stride of 8. The 32-bit copy
            // has no padding, so the two strides must not be mixed.
            bitmap->indexedStride = (size_t(h.biWidth) + 3) & ~size_t(3);
            bitmap->indexed = static_cast<uint8_t*>(std::calloc(bitmap->indexedStride * size_t(height), 1));
            if (!bitmap->indexed) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HBITMAP>(nullptr));
            bitmap->bitsPixel = 8;
            // The indices start as zero, so the working pixels take the first palette colour, not
            // black.
            bitmap->expandIndexed();
            pixels = bitmap->indexed;
        }
        HGDIOBJ made = insertObject(bitmap);
        if (!made) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HBITMAP>(nullptr));
        if (bits) *bits = pixels;
        return static_cast<HBITMAP>(made);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HBITMAP>(nullptr));
    }
}

WINAPI_EXPORT HPEN CreatePen(int style, int width, COLORREF color) {
    if (style != PS_SOLID && style != PS_NULL && style != PS_INSIDEFRAME)
        return fail(ERROR_NOT_SUPPORTED, static_cast<HPEN>(nullptr));
    try {
        auto pen = std::make_shared<Pen>();
        pen->style = style;
        // Width 0 stands for a pen of one pixel, and negative widths are treated alike.
        pen->width = width < 1 ? 1 : width;
        // Drops the top byte, so the stored colour is plain red, green and blue.
        pen->color = color & 0xFFFFFFu;
        HGDIOBJ made = insertObject(pen);
        if (!made) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HPEN>(nullptr));
        return static_cast<HPEN>(made);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HPEN>(nullptr));
    }
}

WINAPI_EXPORT HBRUSH CreateSolidBrush(COLORREF color) {
    try {
        auto brush = std::make_shared<Brush>();
        brush->color = color & 0xFFFFFFu;
        HGDIOBJ made = insertObject(brush);
        if (!made) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HBRUSH>(nullptr));
        return static_cast<HBRUSH>(made);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HBRUSH>(nullptr));
    }
}

WINAPI_EXPORT HGDIOBJ GetStockObject(int index) {
    if (index < 0 || index > SYSTEM_FONT) return fail(ERROR_INVALID_PARAMETER, static_cast<HGDIOBJ>(nullptr));
    try {
        HGDIOBJ object = stock().objects[index];
        // Some numbers inside the range have no object here; their slots are null.
        if (!object) return fail(ERROR_INVALID_PARAMETER, static_cast<HGDIOBJ>(nullptr));
        return object;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HGDIOBJ>(nullptr));
    }
}

// Puts an object into the slot its type decides and returns the handle that was there, which the
// caller needs to put the old object back.
WINAPI_EXPORT HGDIOBJ SelectObject(HDC handle, HGDIOBJ object) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    std::shared_ptr<GdiObject> found = findObject(object);
    if (!dc || !found) return fail(ERROR_INVALID_HANDLE, static_cast<HGDIOBJ>(nullptr));
    std::lock_guard<std::mutex> guard(dc->mutex);
    if (dc->deleted) return fail(ERROR_INVALID_HANDLE, static_cast<HGDIOBJ>(nullptr));
    HGDIOBJ previous = nullptr;
    switch (found->type) {
    case GdiType::Bitmap: {
        auto bitmap = std::static_pointer_cast<Bitmap>(found);
        if (!dc->memory) return fail(ERROR_INVALID_PARAMETER, static_cast<HGDIOBJ>(nullptr));
        // Selecting the current bitmap again must stop here: its selected flag is already set, and
        // the exchange below would take that for another DC's claim.
        if (bitmap == dc->bitmap) return object;
        if (!bitmap->stock) {
            bool expected = false;
            // Testing and setting in one atomic step lets just one of two DCs on different threads
            // win. Their separate mutexes could not settle that.
            if (!bitmap->selected.compare_exchange_strong(expected, true)) // in another DC
                return fail(ERROR_INVALID_PARAMETER, static_cast<HGDIOBJ>(nullptr));
        }
        // The old bitmap is let go after the new one has been claimed, so a refused selection
        // leaves the DC as it was.
        if (dc->bitmap && !dc->bitmap->stock) dc->bitmap->selected = false;
        previous = dc->bitmapHandle;
        dc->bitmap = std::move(bitmap);
        dc->bitmapHandle = object;
        break;
    }
    case GdiType::Pen:
        previous = dc->penHandle;
        dc->pen = std::static_pointer_cast<Pen>(found);
        dc->penHandle = object;
        break;
    case GdiType::Brush:
        previous = dc->brushHandle;
        dc->brush = std::static_pointer_cast<Brush>(found);
        dc->brushHandle = object;
        break;
    case GdiType::Font:
        previous = dc->fontHandle;
        dc->font = std::static_pointer_cast<Font>(found);
        dc->fontHandle = object;
        break;
    }
    return previous;
}

WINAPI_EXPORT BOOL DeleteObject(HGDIOBJ object) {
    std::shared_ptr<GdiObject> found = findObject(object);
    if (!found) return fail(ERROR_INVALID_HANDLE, FALSE);
    // Stock objects report success and stay, so programs that delete everything they selected do
    // no harm.
    if (found->stock) return TRUE;
    if (found->type == GdiType::Bitmap && static_cast<Bitmap&>(*found).selected)
        return fail(ERROR_ACCESS_DENIED, FALSE); // still in a DC
    // Takes away the handle. A pen, brush or font still selected somewhere goes on working there,
    // because the DC holds its own reference.
    if (!HandleTable::instance().remove(object)) return fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

// Copies a description of a font or bitmap. With a null out it returns the size needed; a smaller
// buffer is an error and nothing is written.
WINAPI_EXPORT int GetObjectA(HGDIOBJ object, int size, LPVOID out) {
    std::shared_ptr<GdiObject> found = findObject(object);
    if (!found) return fail(ERROR_INVALID_HANDLE, 0);
    if (found->type == GdiType::Font) {
        if (!out) return int(sizeof(LOGFONTA));
        if (size < int(sizeof(LOGFONTA))) return fail(ERROR_INSUFFICIENT_BUFFER, 0);
        std::memcpy(out, &static_cast<const Font&>(*found).logical, sizeof(LOGFONTA));
        return int(sizeof(LOGFONTA));
    }
    if (found->type != GdiType::Bitmap) return fail(ERROR_NOT_SUPPORTED, 0);
    if (!out) return int(sizeof(BITMAP));
    if (size < int(sizeof(BITMAP))) return fail(ERROR_INSUFFICIENT_BUFFER, 0);
    const Bitmap& bitmap = static_cast<const Bitmap&>(*found);
    BITMAP info{};
    info.bmType = 0;
    info.bmWidth = bitmap.width;
    info.bmHeight = bitmap.height;
    // The row size belongs to the reported bit count, not to the 32-bit storage: a 24-bit bitmap
    // of width 5 gives (15 + 3) & ~3 = 16.
    info.bmWidthBytes = bitmap.bitsPixel == 24  ? (bitmap.width * 3 + 3) & ~3
                        : bitmap.bitsPixel == 8 ? LONG(bitmap.indexedStride)
                                                : bitmap.width * 4;
    info.bmPlanes = 1;
    info.bmBitsPixel = WORD(bitmap.bitsPixel);
    // A loaded 24-bit file is kept as 32-bit pixels, which are not its rows: no bits to hand out.
    info.bmBits = !bitmap.dibSection        ? nullptr
                  : bitmap.bitsPixel == 32 ? static_cast<void*>(bitmap.pixels)
                  : bitmap.bitsPixel == 8  ? static_cast<void*>(bitmap.indexed)
                                           : nullptr;
    std::memcpy(out, &info, sizeof(info));
    return int(sizeof(BITMAP));
}

WINAPI_EXPORT int SetStretchBltMode(HDC handle, int mode) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, 0);
    if (!validStretchMode(mode)) return fail(ERROR_INVALID_PARAMETER, 0);
    std::lock_guard<std::mutex> guard(dc->mutex);
    // The old mode goes back to the caller so it can be restored; an invalid mode was turned away
    // before anything changed.
    const int previous = dc->stretchMode;
    dc->stretchMode = mode;
    return previous;
}

WINAPI_EXPORT int GetStretchBltMode(HDC handle) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, 0);
    std::lock_guard<std::mutex> guard(dc->mutex);
    return dc->stretchMode;
}

WINAPI_EXPORT BOOL GdiFlush() {
    // The drawing calls here write their pixels before they return, so no batch is waiting.
    return TRUE;
}

// ---- blits ----

WINAPI_EXPORT int StretchDIBits(HDC handle, int xDest, int yDest, int destWidth, int destHeight, int xSrc,
                                int ySrc, int srcWidth, int srcHeight, const void* bits,
                                const BITMAPINFO* info, UINT usage, DWORD rop) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, 0);
    SourceImage image;
    if (usage != DIB_RGB_COLORS || rop != SRCCOPY || !describeDib(bits, info, &image))
        return fail(ERROR_INVALID_PARAMETER, 0);
    // Extents must be positive. Mirroring comes from the world transform alone, not from negative
    // sizes.
    if (destWidth <= 0 || destHeight <= 0 || srcWidth <= 0 || srcHeight <= 0)
        return fail(ERROR_INVALID_PARAMETER, 0);
    // A bottom-up DIB counts its source rows from the bottom.
    const int64_t top =
        info->bmiHeader.biHeight > 0 ? int64_t(image.height) - ySrc - srcHeight : int64_t(ySrc);
    if (top < INT_MIN || top > INT_MAX) return srcHeight; // nothing of the DIB is named
    // With 100 rows stored bottom-up, ySrc 10 and srcHeight 20 the part starts at row 100 - 10 -
    // 20 = 70 from the top. From here on, rows count downwards for both kinds of DIB.
    const Extent from{xSrc, int(top), srcWidth, srcHeight};

    std::lock_guard<std::mutex> guard(dc->mutex);
    const Extent to = deviceArea(dc->world(), xDest, yDest, destWidth, destHeight);
    dc->accumulate(to);
    SurfaceLock lock;
    if (!lock.lock(surfaceOf(*dc))) return fail(ERROR_INVALID_HANDLE, 0);
    // Each thread has its own plan, so blits running at the same time do not share it, and the
    // object is reused from call to call.
    thread_local StretchPlan plan;
    if (PlanStretch(lock.view.width, lock.view.height, to, image, from, &plan)) {
        // The plan must exist before this call: it tells whether the blit covers the surface, and
        // a bitmap filled whole needs no clear first.
        lock.prepareWrite(plan.covers);
        RunStretch(plan, lock.view, image);
    }
    // The count of source rows asked for, also when clipping left nothing to draw; 0 is kept for
    // failures.
    return srcHeight;
}

WINAPI_EXPORT BOOL StretchBlt(HDC destHandle, int xDest, int yDest, int destWidth, int destHeight,
                              HDC srcHandle, int xSrc, int ySrc, int srcWidth, int srcHeight, DWORD rop) {
    std::shared_ptr<DeviceContext> dest = findDc(destHandle);
    std::shared_ptr<DeviceContext> src = findDc(srcHandle);
    if (!dest || !src) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (rop != SRCCOPY) return fail(ERROR_NOT_SUPPORTED, FALSE);
    if (destWidth <= 0 || destHeight <= 0 || srcWidth <= 0 || srcHeight <= 0)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    Surface to, from;
    Extent toPart{}, fromPart{};
    {
        // The two DCs are locked one after the other. Holding both could deadlock with a blit in
        // the opposite direction, and would hang at once when source and destination are the same
        // DC.
        std::lock_guard<std::mutex> guard(dest->mutex);
        // The copy shares ownership of the bitmap, so it survives being deselected or deleted
        // between here and the drawing.
        to = surfaceOf(*dest);
        toPart = deviceArea(dest->world(), xDest, yDest, destWidth, destHeight);
        dest->accumulate(toPart);
    }
    {
        std::lock_guard<std::mutex> guard(src->mutex);
        from = surfaceOf(*src);
        fromPart = deviceArea(src->world(), xSrc, ySrc, srcWidth, srcHeight);
    }
    if ((!to.window && !to.bitmap) || (!from.window && !from.bitmap))
        return fail(ERROR_INVALID_HANDLE, FALSE);
    thread_local StretchPlan plan;
    SurfaceLock destLock, srcLock;
    Snapshot snapshot;
    SourceImage image;
    if (to.sameAs(from) || (to.window && from.window)) {
        // Read the source part into a copy first: within one surface the parts may overlap, and
        // two windows are never held at once.
        if (!srcLock.lock(from)) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        // The source may itself be a bitmap that was not cleared yet, or an external one not
        // filled yet.
        srcLock.prepareRead();
        const bool any = snapshot.take(srcLock.view, fromPart);
        // Must come before the destination is locked: on one surface the second lock would wait
        // for the first, and two windows must not be held together.
        srcLock.release();
        // The source part lies wholly outside its surface, so the destination stays unchanged and
        // the call counts as done.
        if (!any) return TRUE;
        image = snapshot.image;
        if (!destLock.lock(to)) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    } else {
        if (to.window) {
            if (!destLock.lock(to)) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
            // The window is already held, as the lock order asks. This result needs no test
            // because locking a bitmap does not report failure.
            srcLock.lock(from);
        } else if (from.window) {
            if (!srcLock.lock(from)) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
            destLock.lock(to);
        } else {
            // Takes both mutexes without a fixed order, so a blit from A to B and one from B to A
            // can run together without blocking each other for good.
            std::lock(to.bitmap->mutex, from.bitmap->mutex);
            destLock.lock(to, true);
            srcLock.lock(from, true);
        }
        srcLock.prepareRead();
        image = imageOf(srcLock.view);
    }
    if (PlanStretch(destLock.view.width, destLock.view.height, toPart, image, fromPart, &plan)) {
        // Follows the source's prepareRead. If source and destination are one bitmap, its old
        // pixels are already in the snapshot when the destination is prepared.
        destLock.prepareWrite(plan.covers);
        RunStretch(plan, destLock.view, image);
    }
    return TRUE;
}

WINAPI_EXPORT BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int xSrc, int ySrc,
                          DWORD rop) {
    // A blit with equal sizes is a stretch of factor one, so overlap, locking and clipping follow
    // the same rules.
    return StretchBlt(dest, x, y, width, height, src, xSrc, ySrc, width, height, rop);
}

// ---- lines, shapes, pixels ----

WINAPI_EXPORT BOOL MoveToEx(HDC handle, int x, int y, POINT* previous) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> guard(dc->mutex);
    if (previous) *previous = dc->position;
    // Kept in logical coordinates and mapped when a line is drawn, so a transform set in between
    // also moves the start of the next line.
    dc->position = POINT{x, y};
    return TRUE;
}

WINAPI_EXPORT BOOL LineTo(HDC handle, int x, int y) {
    return withSurface(handle, BOOL(FALSE), [&](DeviceContext& dc, const PixelView& view) -> BOOL {
        const Pen& pen = *dc.pen;
        const Transform& t = dc.world();
        // A null pen draws nothing and adds no bounds, but the position still moves below.
        if (pen.style != PS_NULL) {
            const int x0 = t.x(dc.position.x), y0 = t.y(dc.position.y), x1 = t.x(x), y1 = t.y(y);
            DrawLine(view, x0, y0, x1, y1, PixelFromColor(pen.color), pen.width);
            // Half the pen and one pixel to spare. A line from (10, 10) to (20, 10) with width 5
            // gives half 3 and bounds [7, 23) x [7, 13).
            const int64_t half = pen.width / 2 + 1;
            dc.accumulate(std::min(x0, x1) - half, std::min(y0, y1) - half, std::max(x0, x1) + half,
                          std::max(y0, y1) + half);
        }
        dc.position = POINT{x, y};
        return TRUE;
    });
}

WINAPI_EXPORT BOOL Rectangle(HDC handle, int left, int top, int right, int bottom) {
    return withSurface(handle, BOOL(FALSE), [&](DeviceContext& dc, const PixelView& view) -> BOOL {
        // Beyond any surface side an edge is invisible either way; clamping keeps the edge
        // arithmetic below from wrapping.
        // The corners go through the world transform. In GM_ADVANCED the right and bottom edges
        // belong to the rectangle (Windows' rule): one more device column and row.
        const Transform& t = dc.world();
        left = t.x(left), top = t.y(top), right = t.x(right), bottom = t.y(bottom);
        // A mirroring transform, or corners given in reverse, puts the edges the wrong way round;
        // the code below needs left and top to be the smaller ones.
        if (left > right) std::swap(left, right);
        if (top > bottom) std::swap(top, bottom);
        if (dc.graphicsMode == GM_ADVANCED) ++right, ++bottom;
        dc.accumulate(left, top, right, bottom);
        const Pen& pen = *dc.pen;
        const Brush& brush = *dc.brush;
        if (pen.style == PS_NULL) {
            // Without an outline the filled area is one column and one row smaller: corners (0, 0)
            // and (10, 10) fill [0, 9) both ways in GM_COMPATIBLE.
            FillWithBrush(dc, view, brush, left, top, right - 1, bottom - 1);
            return TRUE;
        }
        if (right - left < 1 || bottom - top < 1) return TRUE;
        const int w = std::min(pen.width, 256);
        // The brush fills what the outline leaves: corners (0, 0) and (10, 10) with a pen of 2
        // give an inside of [2, 8) both ways.
        FillWithBrush(dc, view, brush, left + w, top + w, right - w, bottom - w);
        // The outline lies inside the rectangle.
        const uint32_t px = PixelFromColor(pen.color);
        // Four bands make the outline. The min and max keep them inside the rectangle when the pen
        // is wider than it: at height 3 and width 5, the top band ends at row 3.
        FillSpan(view, left, top, right, std::min(top + w, bottom), px);
        FillSpan(view, left, std::max(bottom - w, top), right, bottom, px);
        FillSpan(view, left, top, std::min(left + w, right), bottom, px);
        FillSpan(view, std::max(right - w, left), top, right, bottom, px);
        return TRUE;
    });
}

WINAPI_EXPORT int FillRect(HDC handle, const RECT* rect, HBRUSH brushHandle) {
    // The brush comes from its handle and need not be selected. found keeps it alive while the
    // reference below is in use.
    std::shared_ptr<GdiObject> found = findObject(brushHandle);
    if (!found || found->type != GdiType::Brush) return fail(ERROR_INVALID_HANDLE, 0);
    if (!rect) return fail(ERROR_INVALID_PARAMETER, 0);
    const Brush& brush = static_cast<const Brush&>(*found);
    return withSurface(handle, 0, [&](DeviceContext& dc, const PixelView& view) -> int {
        // A hollow brush or an empty rectangle is a success that draws nothing and adds no bounds.
        if (brush.hollow || rect->right <= rect->left || rect->bottom <= rect->top) return 1;
        const Extent part =
            deviceArea(dc.world(), rect->left, rect->top,
                       int(std::min<int64_t>(int64_t(rect->right) - rect->left, kCoordinateBound)),
                       int(std::min<int64_t>(int64_t(rect->bottom) - rect->top, kCoordinateBound)));
        FillWithBrush(dc, view, brush, part.x, part.y, part.x + part.width, part.y + part.height);
        dc.accumulate(part);
        return 1;
    });
}

WINAPI_EXPORT COLORREF SetPixel(HDC handle, int x, int y, COLORREF color) {
    return withSurface(handle, COLORREF(CLR_INVALID),
                       [&](DeviceContext& dc, const PixelView& view) -> COLORREF {
                           // Mapped as a point, not as an area, so under a mirroring transform
                           // pixel x lands on device column dx - x.
                           x = dc.world().x(x), y = dc.world().y(y);
                           // A pixel outside the surface gives CLR_INVALID, which is also the
                           // result for a bad DC; the last error is not set here.
                           if (x < 0 || y < 0 || x >= view.width || y >= view.height) return CLR_INVALID;
                           view.row(y)[x] = PixelFromColor(color);
                           dc.accumulate(x, y, int64_t(x) + 1, int64_t(y) + 1);
                           return color & 0xFFFFFFu;
                       });
}

// ---- DC state ----

WINAPI_EXPORT int SaveDC(HDC handle) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, 0);
    std::lock_guard<std::mutex> guard(dc->mutex);
    if (dc->deleted) return fail(ERROR_INVALID_HANDLE, 0);
    try {
        // The cast slices off the DcState part. The copy shares ownership of the selected objects,
        // so they survive deletion of their handles while the state is saved.
        dc->saved.push_back(static_cast<const DcState&>(*dc));
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, 0);
    }
    // The new depth doubles as the number RestoreDC takes, so the first save returns 1.
    return int(dc->saved.size());
}

WINAPI_EXPORT BOOL RestoreDC(HDC handle, int savedDc) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> guard(dc->mutex);
    if (dc->deleted) return fail(ERROR_INVALID_HANDLE, FALSE);
    const int64_t count = int64_t(dc->saved.size());
    // Negative numbers count back from the newest and positive ones are depths. With 3 saved
    // states, -1 gives index 2 and 2 gives index 1.
    const int64_t index = savedDc < 0 ? count + savedDc : int64_t(savedDc) - 1;
    if (savedDc == 0 || index < 0 || index >= count) return fail(ERROR_INVALID_PARAMETER, FALSE);
    DcState state = std::move(dc->saved[size_t(index)]);
    // Drops the restored state and those saved after it, so with 3 saved states, restoring depth 2
    // leaves one. The state was moved out before because this destroys its slot.
    dc->saved.resize(size_t(index));
    if (state.bitmap != dc->bitmap) {
        // The saved bitmap comes back into this DC; the one selected now leaves it.
        if (dc->bitmap && !dc->bitmap->stock) dc->bitmap->selected = false;
        if (state.bitmap && !state.bitmap->stock) state.bitmap->selected = true;
    }
    // Replaces the selected objects, the modes and the transform together. Bounds and the
    // remaining saved states lie outside DcState and stay.
    static_cast<DcState&>(*dc) = std::move(state);
    return TRUE;
}

// ---- bounds accumulation ----

namespace {
// Packs the two facts into one flag word. set is passed in because GetBoundsRect judges it after
// clipping, while SetBoundsRect uses the raw flag.
UINT boundsState(const DeviceContext& dc, bool set) {
    return (set ? DCB_SET : DCB_RESET) | (dc.boundsEnabled ? DCB_ENABLE : DCB_DISABLE);
}
} // namespace

WINAPI_EXPORT UINT SetBoundsRect(HDC handle, const RECT* rect, UINT flags) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, 0u);
    if ((flags & DCB_ENABLE) && (flags & DCB_DISABLE)) return fail(ERROR_INVALID_PARAMETER, 0u);
    std::lock_guard<std::mutex> guard(dc->mutex);
    if (dc->deleted) return fail(ERROR_INVALID_HANDLE, 0u);
    // Taken before the flags below change anything, since the caller gets the former state.
    const UINT previous = boundsState(*dc, dc->boundsSet);
    // Runs before the accumulation, so both flags together replace the old bounds by the given
    // rectangle.
    if (flags & DCB_RESET) dc->boundsSet = false;
    if ((flags & DCB_ACCUMULATE) && rect && rect->right > rect->left && rect->bottom > rect->top) {
        // The rectangle is logical: it goes through the world transform as an area.
        const bool was = dc->boundsEnabled;
        // accumulate ignores areas while accumulation is off, but a rectangle given outright must
        // count. It is switched on for this one call under the mutex, then put back.
        dc->boundsEnabled = true;
        dc->accumulate(deviceArea(dc->world(), rect->left, rect->top,
                                  int(std::min<int64_t>(int64_t(rect->right) - rect->left, kCoordinateBound)),
                                  int(std::min<int64_t>(int64_t(rect->bottom) - rect->top, kCoordinateBound))));
        dc->boundsEnabled = was;
    }
    if (flags & DCB_ENABLE) dc->boundsEnabled = true;
    if (flags & DCB_DISABLE) dc->boundsEnabled = false;
    return previous;
}

WINAPI_EXPORT UINT GetBoundsRect(HDC handle, LPRECT rect, UINT flags) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, 0u);
    if (!rect) return fail(ERROR_INVALID_PARAMETER, 0u);
    std::lock_guard<std::mutex> guard(dc->mutex);
    if (dc->deleted) return fail(ERROR_INVALID_HANDLE, 0u);
    // Clipped to the surface: output that fell outside it changed nothing.
    int64_t width = 0, height = 0;
    if (dc->memory) {
        if (dc->bitmap) width = dc->bitmap->width, height = dc->bitmap->height;
    } else {
        // A window's size is asked for now, so the clipping follows its present client area and
        // not the one at drawing time.
        RECT client{};
        if (GetClientRect(dc->window, &client)) width = client.right - client.left, height = client.bottom - client.top;
    }
    const int64_t l = std::max<int64_t>(dc->boundsLeft, 0), t = std::max<int64_t>(dc->boundsTop, 0);
    const int64_t r = std::min<int64_t>(dc->boundsRight, width), b = std::min<int64_t>(dc->boundsBottom, height);
    // After a reset the four numbers are leftovers, hence the flag in the test; bounds wholly
    // outside the surface count as not set.
    const bool set = dc->boundsSet && l < r && t < b;
    *rect = RECT{0, 0, 0, 0};
    if (set) {
        // Back to logical coordinates: the inverse of the area mapping.
        const Transform& w = dc->world();
        auto back = [](int scale, int offset, int64_t lo, int64_t hi, LONG* from, LONG* to) {
            *from = LONG(scale > 0 ? lo - offset : offset - hi);
            *to = LONG(scale > 0 ? hi - offset : offset - lo);
        };
        // With scale -1 and offset 100, the device columns [70, 90) come back as [10, 30): 100 -
        // 90 and 100 - 70. Mirroring swaps which edge is the smaller one.
        back(w.sx, w.dx, l, r, &rect->left, &rect->right);
        back(w.sy, w.dy, t, b, &rect->top, &rect->bottom);
    }
    const UINT state = boundsState(*dc, set);
    // The reset comes last, so the rectangle and the state returned still describe the bounds from
    // before it.
    if (flags & DCB_RESET) dc->boundsSet = false;
    return state;
}

WINAPI_EXPORT int SetBkMode(HDC handle, int mode) {
    if (mode != TRANSPARENT && mode != OPAQUE) return fail(ERROR_INVALID_PARAMETER, 0);
    // Stores the new mode and yields the old one in a single step under the DC's mutex.
    return withState(handle, [&](DeviceContext& dc) { return std::exchange(dc.bkMode, mode); });
}

WINAPI_EXPORT int GetBkMode(HDC handle) {
    return withState(handle, [](DeviceContext& dc) { return dc.bkMode; });
}

WINAPI_EXPORT int SetGraphicsMode(HDC handle, int mode) {
    if (mode != GM_COMPATIBLE && mode != GM_ADVANCED) return fail(ERROR_INVALID_PARAMETER, 0);
    return withState(handle, [&](DeviceContext& dc) {
        // A DC may return to GM_COMPATIBLE only with an identity transform, so a caller has to set
        // that first. Otherwise a stored transform would stay behind unused.
        if (mode == GM_COMPATIBLE && !dc.transform.identity()) return fail(ERROR_INVALID_PARAMETER, 0);
        return std::exchange(dc.graphicsMode, mode);
    });
}

WINAPI_EXPORT int GetGraphicsMode(HDC handle) {
    return withState(handle, [](DeviceContext& dc) { return dc.graphicsMode; });
}

WINAPI_EXPORT BOOL SetWorldTransform(HDC handle, const XFORM* xform) {
    if (!xform) return fail(ERROR_INVALID_PARAMETER, FALSE);
    // Scales may keep or mirror an axis and nothing else, so a logical pixel is one device pixel
    // and the mapping needs just integers.
    auto unit = [](float v) { return v == 1.0f || v == -1.0f; };
    // Offsets must be whole numbers, and within the bound a float holds them exactly. A NaN fails
    // because it does not equal itself.
    auto whole = [](float v) { return v == std::trunc(v) && std::fabs(v) <= float(kCoordinateBound); };
    if (xform->eM12 != 0.0f || xform->eM21 != 0.0f || !unit(xform->eM11) || !unit(xform->eM22) ||
        !whole(xform->eDx) || !whole(xform->eDy))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    return withState(handle, [&](DeviceContext& dc) {
        // The transform can be set only in GM_ADVANCED; in the other mode world() would not apply
        // it.
        if (dc.graphicsMode != GM_ADVANCED) return fail(ERROR_INVALID_PARAMETER, 0);
        dc.transform = Transform{int(xform->eM11), int(xform->eM22), int(xform->eDx), int(xform->eDy)};
        return 1;
    });
}

WINAPI_EXPORT BOOL GetWorldTransform(HDC handle, XFORM* xform) {
    if (!xform) return fail(ERROR_INVALID_PARAMETER, FALSE);
    return withState(handle, [&](DeviceContext& dc) {
        const Transform& t = dc.transform;
        *xform = XFORM{float(t.sx), 0.0f, 0.0f, float(t.sy), float(t.dx), float(t.dy)};
        return 1;
    });
}

WINAPI_EXPORT COLORREF GetPixel(HDC handle, int x, int y) {
    return withSurface(handle, COLORREF(CLR_INVALID),
                       [&](DeviceContext& dc, const PixelView& view) -> COLORREF {
                           // Goes through withSurface like a drawing call, so a bitmap nobody has
                           // drawn on yet is cleared first and reads as black.
                           x = dc.world().x(x), y = dc.world().y(y);
                           if (x < 0 || y < 0 || x >= view.width || y >= view.height) return CLR_INVALID;
                           return ColorFromPixel(view.row(y)[x]);
                       });
}

// ---- fonts and text ----

WINAPI_EXPORT HFONT CreateFontIndirectA(const LOGFONTA* logical) {
    if (!logical) return fail(ERROR_INVALID_PARAMETER, static_cast<HFONT>(nullptr));
    try {
        auto font = std::make_shared<Font>();
        font->logical = *logical;
        // The caller's name may fill the array without a terminator, so the last byte is forced to
        // zero before the name is used as a string.
        font->logical.lfFaceName[LF_FACESIZE - 1] = '\0';
        // The face is looked up once here and shared by the DCs that select the font, so drawing
        // text needs no new search.
        font->resolved = ResolveFont(font->logical);
        HGDIOBJ made = insertObject(font);
        if (!made) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HFONT>(nullptr));
        return static_cast<HFONT>(made);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HFONT>(nullptr));
    }
}

// The fields of a LOGFONTA or LOGFONTW but the face name, shared by the narrow and wide calls.
extern "C++" template <class LogFont>
LogFont MakeLogFont(LONG height, LONG width, LONG escapement, LONG orientation, LONG weight, DWORD italic,
                    DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                    DWORD quality, DWORD pitchAndFamily) {
    // Starts as zeros, so the face name is empty and a caller that copies at most LF_FACESIZE - 1
    // characters keeps its terminator.
    LogFont lf{};
    lf.lfHeight = height;
    lf.lfWidth = width;
    lf.lfEscapement = escapement;
    lf.lfOrientation = orientation;
    lf.lfWeight = weight;
    lf.lfItalic = BYTE(italic);
    lf.lfUnderline = BYTE(underline);
    lf.lfStrikeOut = BYTE(strikeOut);
    lf.lfCharSet = BYTE(charSet);
    lf.lfOutPrecision = BYTE(outPrecision);
    lf.lfClipPrecision = BYTE(clipPrecision);
    lf.lfQuality = BYTE(quality);
    lf.lfPitchAndFamily = BYTE(pitchAndFamily);
    return lf;
}

WINAPI_EXPORT HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                                DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                                DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, LPCSTR face) {
    LOGFONTA lf = MakeLogFont<LOGFONTA>(height, width, escapement, orientation, weight, italic, underline,
                                        strikeOut, charSet, outPrecision, clipPrecision, quality, pitchAndFamily);
    // A longer name is cut to LF_FACESIZE - 1 bytes. A null face leaves the name empty.
    if (face) std::strncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
    return CreateFontIndirectA(&lf);
}

WINAPI_EXPORT HFONT CreateFontIndirectW(const LOGFONTW* logical) {
    if (!logical) return fail(ERROR_INVALID_PARAMETER, static_cast<HFONT>(nullptr));
    LOGFONTA lf = MakeLogFont<LOGFONTA>(logical->lfHeight, logical->lfWidth, logical->lfEscapement,
                                        logical->lfOrientation, logical->lfWeight, logical->lfItalic,
                                        logical->lfUnderline, logical->lfStrikeOut, logical->lfCharSet,
                                        logical->lfOutPrecision, logical->lfClipPrecision, logical->lfQuality,
                                        logical->lfPitchAndFamily);
    // The face name as UTF-8; a character that does not fit ends it.
    size_t length = 0;
    // Stops at the end of the array as well, because a name that fills it has no terminator.
    while (length < LF_FACESIZE && logical->lfFaceName[length] != 0)
        ++length;
    size_t used = 0;
    for (char32_t c : DecodeWideText(logical->lfFaceName, length)) {
        char bytes[4];
        size_t n = 0;
        // Each code point becomes 1 to 4 UTF-8 bytes by its size. U+00E9 takes the second branch
        // and gives C3 A9; U+4E2D takes the third and gives E4 B8 AD.
        if (c < 0x80) {
            bytes[n++] = char(c);
        } else if (c < 0x800) {
            bytes[n++] = char(0xC0 | (c >> 6));
            bytes[n++] = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes[n++] = char(0xE0 | (c >> 12));
            bytes[n++] = char(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = char(0x80 | (c & 0x3F));
        } else {
            bytes[n++] = char(0xF0 | (c >> 18));
            bytes[n++] = char(0x80 | ((c >> 12) & 0x3F));
            bytes[n++] = char(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = char(0x80 | (c & 0x3F));
        }
        // Checked for the whole character before it is copied, so the name cannot end in half a
        // sequence. The 31 usable bytes hold ten characters of three bytes, and an eleventh is
        // left out.
        if (used + n > LF_FACESIZE - 1) break;
        std::memcpy(lf.lfFaceName + used, bytes, n);
        used += n;
    }
    return CreateFontIndirectA(&lf);
}

WINAPI_EXPORT HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                                DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                                DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, LPCWSTR face) {
    LOGFONTW lf = MakeLogFont<LOGFONTW>(height, width, escapement, orientation, weight, italic, underline,
                                        strikeOut, charSet, outPrecision, clipPrecision, quality, pitchAndFamily);
    // The last array element is not written, so the zero from MakeLogFont stays as the terminator.
    for (size_t i = 0; face && i < LF_FACESIZE - 1 && face[i] != 0; ++i)
        lf.lfFaceName[i] = face[i];
    return CreateFontIndirectW(&lf);
}

WINAPI_EXPORT int GetDeviceCaps(HDC handle, int index) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, 0);
    std::lock_guard<std::mutex> guard(dc->mutex);
    if (dc->deleted) return fail(ERROR_INVALID_HANDLE, 0);
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
        return 96;
    case BITSPIXEL:
        // Reports the bit count the bitmap was made with, such as 8 for an indexed section, though
        // drawing works on 32-bit pixels. Windows report 32.
        return dc->memory && dc->bitmap ? dc->bitmap->bitsPixel : 32;
    default:
        // Other indices give 0 without setting an error.
        return 0;
    }
}

WINAPI_EXPORT HGDIOBJ GetCurrentObject(HDC handle, UINT kind) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, static_cast<HGDIOBJ>(nullptr));
    std::lock_guard<std::mutex> guard(dc->mutex);
    switch (kind) {
    case OBJ_PEN:
        return dc->penHandle;
    case OBJ_BRUSH:
        return dc->brushHandle;
    case OBJ_FONT:
        return dc->fontHandle;
    case OBJ_BITMAP:
        // A window DC has no selected bitmap, so the answer is null.
        return dc->memory ? dc->bitmapHandle : nullptr;
    default:
        return fail(ERROR_INVALID_PARAMETER, static_cast<HGDIOBJ>(nullptr));
    }
}

WINAPI_EXPORT COLORREF SetTextColor(HDC handle, COLORREF color) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, COLORREF(CLR_INVALID));
    std::lock_guard<std::mutex> guard(dc->mutex);
    const COLORREF previous = dc->textColor;
    // The top byte is dropped, so a later getter cannot return CLR_INVALID for a colour that was
    // set.
    dc->textColor = color & 0xFFFFFFu;
    return previous;
}

WINAPI_EXPORT COLORREF GetTextColor(HDC handle) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, COLORREF(CLR_INVALID));
    std::lock_guard<std::mutex> guard(dc->mutex);
    return dc->textColor;
}

WINAPI_EXPORT COLORREF SetBkColor(HDC handle, COLORREF color) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, COLORREF(CLR_INVALID));
    std::lock_guard<std::mutex> guard(dc->mutex);
    const COLORREF previous = dc->bkColor;
    dc->bkColor = color & 0xFFFFFFu;
    return previous;
}

WINAPI_EXPORT COLORREF GetBkColor(HDC handle) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, COLORREF(CLR_INVALID));
    std::lock_guard<std::mutex> guard(dc->mutex);
    return dc->bkColor;
}

} // extern "C"

namespace {

// A text laid out with the DC's current font (shaped before the surface is locked).
struct TextRun {
    // Owns references to the face and the glyphs, so the run can be drawn even if the font is
    // deselected or deleted after shaping.
    std::shared_ptr<const ResolvedFont> font;
    std::vector<std::shared_ptr<const Glyph>> glyphs;
    int width = 0;
    int height = 0;
};

// decode turns the text into code points (called only with a face to draw with).
template <typename Decode> bool ShapeCodePoints(HDC handle, TextRun* run, Decode decode) {
    std::shared_ptr<DeviceContext> dc = findDc(handle);
    if (!dc) return fail(ERROR_INVALID_HANDLE, false);
    std::shared_ptr<Font> font;
    {
        // Held just long enough to copy the font pointer; shaping may take long and runs without
        // the DC's mutex.
        std::lock_guard<std::mutex> guard(dc->mutex);
        if (dc->deleted) return fail(ERROR_INVALID_HANDLE, false);
        font = dc->font;
    }
    run->font = font ? font->resolved : nullptr;
    if (!run->font) return true; // no face: nothing to draw
    try {
        // decode is called inside the try, so running out of memory while decoding is reported
        // like a failure while shaping.
        run->glyphs = ShapeText(*run->font, decode());
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, false);
    }
    run->width = RunWidth(run->glyphs);
    run->height = run->font->cellHeight;
    return true;
}

bool ShapeForDc(HDC handle, LPCSTR text, int length, TextRun* run) {
    // A negative length means text up to its terminator. DrawTextA lets one through to here;
    // TextOutA and GetTextExtentPoint32A refuse it beforehand.
    if (length < 0) length = text ? int(std::strlen(text)) : 0;
    if (!text && length > 0) return fail(ERROR_INVALID_PARAMETER, false);
    return ShapeCodePoints(handle, run, [&] { return DecodeText(text, size_t(length)); });
}

// Draws a shaped run with its cell top-left at logical (x, y), clipped to clip (device pixels).
// The cell's pixels go through the world transform one by one, as Windows draws text under
// GM_ADVANCED: a mirroring transform mirrors the glyphs. OPAQUE fills the cell box.
void DrawRun(DeviceContext& dc, const PixelView& view, const TextRun& run, int64_t x, int64_t y, RECT clip) {
    // Cuts the caller's clip to the surface. Callers may therefore pass a clip much larger than
    // the surface.
    clip.left = std::max<LONG>(clip.left, 0);
    clip.top = std::max<LONG>(clip.top, 0);
    clip.right = std::min<LONG>(clip.right, view.width);
    clip.bottom = std::min<LONG>(clip.bottom, view.height);
    if (clip.left >= clip.right || clip.top >= clip.bottom || !run.font) return;
    // Logical pixel column c covers [c, c + 1): on the device it is column sx c + dx, or the one
    // left of it when mirrored.
    const Transform& t = dc.world();
    auto bound = [](int64_t v) { return std::clamp<int64_t>(v, -kCoordinateBound, kCoordinateBound); };
    RunPlacement at;
    at.dirX = t.sx;
    at.dirY = t.sy;
    // The extra 1 makes a mirrored column cover its own pixel: with dx 100, x 10 lies on [89, 90),
    // so the origin is 100 - 1 - 10 = 89 and the run goes left from there.
    at.originX = t.sx > 0 ? bound(x) + t.dx : int64_t(t.dx) - 1 - bound(x);
    at.originY = t.sy > 0 ? bound(y) + t.dy : int64_t(t.dy) - 1 - bound(y);
    if (!run.glyphs.empty()) {
        // The cell, widened by its height on every side for glyphs that overhang it.
        int64_t l, r, tp, b;
        RunPlacement::Span(at.originX, at.dirX, -run.height, int64_t(run.width) + run.height, &l, &r);
        RunPlacement::Span(at.originY, at.dirY, -run.height, int64_t(run.height) * 2, &tp, &b);
        dc.accumulate(std::max<int64_t>(l, clip.left), std::max<int64_t>(tp, clip.top),
                      std::min<int64_t>(r, clip.right), std::min<int64_t>(b, clip.bottom));
    }
    // The background is filled before the glyphs are blended, or it would wipe them out. It covers
    // the cell box alone, not the overhang counted in the bounds.
    if (dc.bkMode == OPAQUE) {
        int64_t l, r, tp, b;
        RunPlacement::Span(at.originX, at.dirX, 0, run.width, &l, &r);
        RunPlacement::Span(at.originY, at.dirY, 0, run.height, &tp, &b);
        l = std::max<int64_t>(l, clip.left), r = std::min<int64_t>(r, clip.right);
        tp = std::max<int64_t>(tp, clip.top), b = std::min<int64_t>(b, clip.bottom);
        if (l < r && tp < b) FillSpan(view, int(l), int(tp), int(r), int(b), PixelFromColor(dc.bkColor));
    }
    BlendRun(view, *run.font, run.glyphs, at, PixelFromColor(dc.textColor), clip);
}

} // namespace

extern "C" {

WINAPI_EXPORT BOOL TextOutA(HDC handle, int x, int y, LPCSTR text, int length) {
    if (length < 0) return fail(ERROR_INVALID_PARAMETER, FALSE);
    TextRun run;
    // Shaping has to finish before withSurface: both take the DC's mutex. Colours, mode and
    // transform are read at drawing time.
    if (!ShapeForDc(handle, text, length, &run)) return FALSE;
    return withSurface(handle, BOOL(FALSE), [&](DeviceContext& dc, const PixelView& view) -> BOOL {
        DrawRun(dc, view, run, x, y, RECT{0, 0, view.width, view.height});
        return TRUE;
    });
}

WINAPI_EXPORT BOOL TextOutW(HDC handle, int x, int y, LPCWSTR text, int length) {
    // ShapeCodePoints does not check the text, so the null test that ShapeForDc does for narrow
    // text is made here.
    if (length < 0 || (!text && length > 0)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    TextRun run;
    if (!ShapeCodePoints(handle, &run, [&] { return DecodeWideText(text, size_t(length)); })) return FALSE;
    return withSurface(handle, BOOL(FALSE), [&](DeviceContext& dc, const PixelView& view) -> BOOL {
        DrawRun(dc, view, run, x, y, RECT{0, 0, view.width, view.height});
        return TRUE;
    });
}

WINAPI_EXPORT BOOL GetTextExtentPoint32A(HDC handle, LPCSTR text, int length, LPSIZE size) {
    if (length < 0 || !size) return fail(ERROR_INVALID_PARAMETER, FALSE);
    TextRun run;
    if (!ShapeForDc(handle, text, length, &run)) return FALSE;
    // With no face to draw with, the run is empty and the size is 0 by 0, still a success.
    size->cx = run.width;
    size->cy = run.height;
    return TRUE;
}

WINAPI_EXPORT int DrawTextA(HDC handle, LPCSTR text, int length, LPRECT rect, UINT format) {
    if (!rect) return fail(ERROR_INVALID_PARAMETER, 0);
    TextRun run;
    if (!ShapeForDc(handle, text, length, &run)) return 0;
    int64_t x = rect->left, y = rect->top;
    // Measures without drawing: right and bottom move to fit the run, while left and top stay. The
    // sums are capped so they fit a LONG.
    if (format & DT_CALCRECT) {
        rect->right = LONG(std::min<int64_t>(x + run.width, INT32_MAX));
        rect->bottom = LONG(std::min<int64_t>(y + run.height, INT32_MAX));
        return run.height;
    }
    // A run of 40 in a rectangle from 0 to 100 starts at 30 when centred and at 60 when
    // right-aligned. A run wider than the rectangle starts left of it.
    if (format & DT_CENTER)
        x = (int64_t(rect->left) + rect->right - run.width) / 2;
    else if (format & DT_RIGHT)
        x = int64_t(rect->right) - run.width;
    // Vertical placement counts only together with DT_SINGLELINE; otherwise the text starts at the
    // top.
    if ((format & DT_SINGLELINE) && (format & DT_VCENTER))
        y = (int64_t(rect->top) + rect->bottom - run.height) / 2;
    else if ((format & DT_SINGLELINE) && (format & DT_BOTTOM))
        y = int64_t(rect->bottom) - run.height;
    const RECT logicalClip = *rect;
    const BOOL drawn = withSurface(handle, BOOL(FALSE), [&](DeviceContext& dc, const PixelView& view) -> BOOL {
        // The rectangle goes through the world transform as an area, the text pixel by pixel.
        const Transform& t = dc.world();
        auto bound = [](int64_t v) { return int(std::clamp<int64_t>(v, -kCoordinateBound, kCoordinateBound)); };
        // Wide open for DT_NOCLIP; DrawRun still cuts it to the surface.
        RECT clip{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
        if (!(format & DT_NOCLIP)) {
            // An empty rectangle clips everything away, but the call succeeds and returns the text
            // height.
            if (logicalClip.right <= logicalClip.left || logicalClip.bottom <= logicalClip.top) return TRUE;
            const Extent box = deviceArea(
                t, bound(logicalClip.left), bound(logicalClip.top),
                bound(int64_t(logicalClip.right) - logicalClip.left), bound(int64_t(logicalClip.bottom) - logicalClip.top));
            clip = RECT{box.x, box.y, box.x + box.width, box.y + box.height};
        }
        DrawRun(dc, view, run, x, y, clip);
        return TRUE;
    });
    // The height of the run on success, which is 0 also when the font has no face.
    return drawn ? run.height : 0;
}

// ---- hatch brushes, alpha blending, bitmap files ----

WINAPI_EXPORT HBRUSH CreateHatchBrush(int style, COLORREF color) {
    if (style < HS_HORIZONTAL || style > HS_DIAGCROSS) return fail(ERROR_INVALID_PARAMETER, static_cast<HBRUSH>(nullptr));
    try {
        auto brush = std::make_shared<Brush>();
        brush->color = color & 0xFFFFFFu;
        // A style of 0 or more is what makes FillWithBrush take the hatch branch; solid brushes
        // keep -1.
        brush->hatch = style;
        HGDIOBJ made = insertObject(brush);
        if (!made) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HBRUSH>(nullptr));
        return static_cast<HBRUSH>(made);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HBRUSH>(nullptr));
    }
}

WINAPI_EXPORT BOOL AlphaBlend(HDC destHandle, int xDest, int yDest, int destWidth, int destHeight, HDC srcHandle,
                              int xSrc, int ySrc, int srcWidth, int srcHeight, BLENDFUNCTION blend) {
    std::shared_ptr<DeviceContext> dest = findDc(destHandle);
    std::shared_ptr<DeviceContext> src = findDc(srcHandle);
    if (!dest || !src) return fail(ERROR_INVALID_HANDLE, FALSE);
    // Source-over is the one operation supported, with or without alpha from the source pixels.
    if (blend.BlendOp != AC_SRC_OVER || blend.BlendFlags != 0 ||
        (blend.AlphaFormat != 0 && blend.AlphaFormat != AC_SRC_ALPHA))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (destWidth <= 0 || destHeight <= 0 || srcWidth <= 0 || srcHeight <= 0)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    const bool perPixel = blend.AlphaFormat == AC_SRC_ALPHA;
    Surface to, from;
    Extent toPart{}, fromPart{};
    {
        std::lock_guard<std::mutex> guard(dest->mutex);
        to = surfaceOf(*dest);
        toPart = deviceArea(dest->world(), xDest, yDest, destWidth, destHeight);
        // The area is added before the later checks, so the bounds may name an area that a failing
        // call did not touch.
        dest->accumulate(toPart);
    }
    {
        std::lock_guard<std::mutex> guard(src->mutex);
        from = surfaceOf(*src);
        fromPart = deviceArea(src->world(), xSrc, ySrc, srcWidth, srcHeight);
    }
    if ((!to.window && !to.bitmap) || (!from.window && !from.bitmap)) return fail(ERROR_INVALID_HANDLE, FALSE);
    // Alpha per pixel needs a source reported as 32-bit: 8-bit sections and loaded 24-bit files
    // have no alpha of their own.
    if (perPixel && from.bitmap && from.bitmap->bitsPixel != 32) return fail(ERROR_INVALID_PARAMETER, FALSE);
    // The source rectangle (in device pixels of the source) must lie inside the source.
    auto inside = [&](const PixelView& v) {
        // Unlike StretchBlt, which clips, a source part that sticks out is an error. The sums are
        // 64-bit so that a large origin cannot wrap past the test.
        return fromPart.x >= 0 && fromPart.y >= 0 && int64_t(fromPart.x) + fromPart.width <= v.width &&
               int64_t(fromPart.y) + fromPart.height <= v.height;
    };
    SurfaceLock destLock, srcLock;
    Snapshot snapshot;
    SourceImage image;
    if (to.sameAs(from) || (to.window && from.window)) {
        if (!srcLock.lock(from)) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        srcLock.prepareRead();
        if (!inside(srcLock.view)) return fail(ERROR_INVALID_PARAMETER, FALSE);
        // The result needs no test: inside has just shown that the part lies on the surface, and
        // its extents are positive.
        snapshot.take(srcLock.view, fromPart);
        srcLock.release();
        image = snapshot.image;
        if (!destLock.lock(to)) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    } else {
        if (to.window) {
            if (!destLock.lock(to)) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
            srcLock.lock(from);
        } else if (from.window) {
            if (!srcLock.lock(from)) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
            destLock.lock(to);
        } else {
            // The same lock order as in StretchBlt: windows before bitmaps, and two bitmaps
            // together.
            std::lock(to.bitmap->mutex, from.bitmap->mutex);
            destLock.lock(to, true);
            srcLock.lock(from, true);
        }
        srcLock.prepareRead();
        if (!inside(srcLock.view)) return fail(ERROR_INVALID_PARAMETER, FALSE);
        image = imageOf(srcLock.view);
    }
    // Blending mixes with what is already there, so the destination is completed as for a read
    // even when the blend covers it whole.
    destLock.prepareRead();
    BlendImage(destLock.view, toPart, image, fromPart, blend.SourceConstantAlpha, perPixel);
    return TRUE;
}

WINAPI_EXPORT HANDLE LoadImageA(HINSTANCE, LPCSTR name, UINT type, int width, int height, UINT flags) {
    // Loads bitmaps from files at their own size; resources and requests for another size are not
    // supported.
    if (type != IMAGE_BITMAP || !(flags & LR_LOADFROMFILE) || width != 0 || height != 0)
        return fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));
    BmpImage image;
    if (!LoadBmpFile(name, &image)) return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    std::shared_ptr<Bitmap> bitmap;
    try {
        bitmap = std::make_shared<Bitmap>();
    } catch (...) {
        // No Bitmap exists yet to own the pixels, so they are freed by hand.
        std::free(image.pixels);
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
    }
    bitmap->pixels = image.pixels; // freed by the bitmap from here on
    try {
        bitmap->width = image.width;
        bitmap->height = image.height;
        bitmap->bottomUp = image.bottomUp;
        // Marks the pixels as open to the caller, so GetObjectA hands out the pointer for a 32-bit
        // file. cachedBlock stays false, and the destructor frees the block instead of giving it
        // to the cache.
        bitmap->dibSection = true;
        bitmap->bitsPixel = image.bitCount;
        HGDIOBJ made = insertObject(bitmap);
        if (!made) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
        return made;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
    }
}

} // extern "C"
