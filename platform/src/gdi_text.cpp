// Fonts and text for the GDI layer. One process-wide engine, under one mutex: the FreeType
// library, the faces (each file opened once and kept until exit), the fontconfig answers, the
// resolved logical fonts and a bounded glyph cache. Drawing takes shared glyphs out of the cache
// and blends them with the mutex released.
#include "gdi_text.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_SYNTHESIS_H
#include <fontconfig/fontconfig.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

namespace orvane_platform::gdi {

// Turns a font request and a string into pixels in three steps that callers run in order.
// ResolveFont maps a LOGFONTA to a face, a fallback face and pixel metrics; ShapeText turns
// decoded code points into a run of rendered glyphs; BlendRun draws that run into a view. The
// first two share the engine's caches and hold its mutex, because FreeType faces carry mutable
// size and glyph-slot state. BlendRun works from shared glyphs and plain metrics, so it needs no
// lock. Faces are handed out as raw pointers and stay valid because an accepted face is not freed.
struct FontFace {
    FT_Face ft = nullptr;
    int id = 0;
    bool bold = false;
    int upem = 0;
    int winAscent = 0;
    int winDescent = 0;
    int underlinePosition = 0;  // font units, negative below the base line
    int underlineThickness = 0; // font units
};

namespace {

constexpr int kMaxCellHeight = 2048;            // larger requests are drawn at this size
constexpr size_t kMaxGlyphs = 4096;             // glyph cache bound (entries) ...
constexpr size_t kMaxGlyphBytes = size_t(32) << 20; // ... and coverage bytes
// When the map of resolved fonts reaches this count it is emptied before the next insert; fonts
// already handed out live on through their shared pointers.
constexpr size_t kMaxResolved = 512;

// Everything that changes a glyph's bitmap or advance must be part of this key, or two different
// renderings would share one entry. Underline is absent because BlendRun draws it separately. The
// size is in 1/64 pixel, as passed to FreeType.
struct GlyphKey {
    int faceId;
    long size;
    bool bold;
    bool italic;
    unsigned index;
    bool operator==(const GlyphKey& o) const {
        return faceId == o.faceId && size == o.size && bold == o.bold && italic == o.italic && index == o.index;
    }
};
// Mixes the fields so that neighbouring glyph indices and sizes spread over the buckets.
// Collisions are harmless, since operator== compares the full key.
struct GlyphKeyHash {
    size_t operator()(const GlyphKey& k) const {
        uint64_t h = uint64_t(k.faceId) * 0x9E3779B97F4A7C15ull;
        h ^= uint64_t(k.size) + 0x7F4A7C15ull + (h << 6) + (h >> 2);
        h ^= uint64_t(k.index) * 0xC2B2AE3D27D4EB4Full + (k.bold ? 1 : 0) + (k.italic ? 2 : 0);
        return size_t(h);
    }
};

struct Engine {
    FT_Library library = nullptr;
    bool libraryFailed = false;
    // Set before FcInit runs, so a failed start is not repeated for every family; fcReady holds
    // the outcome.
    bool fcTried = false;
    bool fcReady = false;
    int nextFaceId = 1;
    // Keyed by path and face index, because one collection file can hold several faces. A null
    // value records a file that could not be used.
    std::map<std::pair<std::string, int>, FontFace*> facesByFile;
    // Several requests may point to the same FontFace, since fontconfig can answer different
    // families with one file. Null answers are kept too.
    std::map<std::string, FontFace*> facesByRequest; // family + '\n' + bold
    std::map<std::string, std::shared_ptr<const ResolvedFont>> resolved;
    std::unordered_map<GlyphKey, std::shared_ptr<const Glyph>, GlyphKeyHash> glyphs;
    // Sum of the coverage sizes of the entries in glyphs; it must change together with the map,
    // including the reset to 0 when the map is cleared.
    size_t glyphBytes = 0;
};

// Never destroyed: fonts may be used while the process exits.
std::mutex& engineMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
// The engine has no lock of its own: take engineMutex before touching it and hold it while using
// the returned reference.
Engine& engine() {
    static Engine* e = new Engine();
    return *e;
}

// Starts FreeType on first use. A failure is remembered, so later calls return false at once;
// openFace relies on this having succeeded.
bool ensureLibrary(Engine& e) {
    if (e.library) return true;
    if (e.libraryFailed) return false;
    if (FT_Init_FreeType(&e.library) != 0) {
        e.library = nullptr;
        e.libraryFailed = true;
        return false;
    }
    return true;
}

// Returns the cached face for a file and index or opens it; null means the file cannot be used.
// Needs e.library to be initialised and the engine mutex held.
FontFace* openFace(Engine& e, const std::string& path, int index) {
    auto key = std::make_pair(path, index);
    auto found = e.facesByFile.find(key);
    if (found != e.facesByFile.end()) return found->second;
    FontFace* face = nullptr;
    FT_Face ft = nullptr;
    if (FT_New_Face(e.library, path.c_str(), index, &ft) == 0) {
        // Later size computations divide by the units per em and ask for arbitrary sizes, so
        // bitmap-only faces and a zero em are turned away and closed again below.
        if (ft->units_per_EM > 0 && FT_IS_SCALABLE(ft)) {
            face = new FontFace();
            face->ft = ft;
            face->id = e.nextFaceId++;
            face->bold = (ft->style_flags & FT_STYLE_FLAG_BOLD) != 0;
            face->upem = ft->units_per_EM;
            face->underlinePosition = ft->underline_position;
            face->underlineThickness = ft->underline_thickness;
            auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
            // The OS/2 Windows metrics are preferred because they define the cell height GDI fonts
            // are measured by. Without usable ones the face's general ascender and descender
            // serve; FreeType's descender is negative below the base line, hence the sign change.
            if (os2 != nullptr && int(os2->usWinAscent) + int(os2->usWinDescent) > 0) {
                face->winAscent = os2->usWinAscent;
                face->winDescent = os2->usWinDescent;
            } else {
                face->winAscent = ft->ascender;
                face->winDescent = -ft->descender;
            }
            // Guarantees a positive ascent plus descent, which ResolveFont divides by.
            if (face->winAscent + face->winDescent <= 0) {
                face->winAscent = face->upem;
                face->winDescent = 0;
            }
        } else {
            FT_Done_Face(ft);
        }
    }
    e.facesByFile[key] = face; // a file that failed is not tried again
    return face;
}

// The face fontconfig gives for a family and weight (its best match: never null while any
// font is installed).
FontFace* matchFamily(Engine& e, const std::string& family, bool bold) {
    // A newline separates the family from the weight digit, so regular and bold requests of one
    // family get separate entries.
    const std::string key = family + '\n' + (bold ? '1' : '0');
    auto found = e.facesByRequest.find(key);
    if (found != e.facesByRequest.end()) return found->second;
    if (!e.fcTried) {
        e.fcTried = true;
        e.fcReady = FcInit() == FcTrue;
        // fontconfig's configuration is released at exit (the engine keeps no pattern of it).
        if (e.fcReady) std::atexit([] { FcFini(); });
    }
    FontFace* face = nullptr;
    if (e.fcReady) {
        FcPattern* pattern = FcPatternCreate();
        if (pattern != nullptr) {
            FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
            FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
            FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
            // fontconfig expects both substitutions, the configured rules first and then the
            // defaults, to be applied to the pattern before FcFontMatch.
            FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
            FcDefaultSubstitute(pattern);
            FcResult result = FcResultNoMatch;
            FcPattern* match = FcFontMatch(nullptr, pattern, &result);
            if (match != nullptr) {
                FcChar8* file = nullptr;
                int index = 0;
                if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
                    FcPatternGetInteger(match, FC_INDEX, 0, &index);
                    // The file string belongs to the match pattern, so the face must be opened
                    // before FcPatternDestroy. The index stays 0 when the pattern has none.
                    face = openFace(e, reinterpret_cast<const char*>(file), index);
                }
                FcPatternDestroy(match);
            }
            FcPatternDestroy(pattern);
        }
    }
    // Null is stored as well, so a family without a usable answer costs one fontconfig search, not
    // one per request.
    e.facesByRequest[key] = face;
    return face;
}

// Writes the shortest UTF-8 form, six bits per trailing byte. For example U+20AC takes the
// three-byte branch and gives E2 82 AC.
void appendUtf8(std::string* out, char32_t c) {
    if (c < 0x80) {
        out->push_back(char(c));
    } else if (c < 0x800) {
        out->push_back(char(0xC0 | (c >> 6)));
        out->push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(char(0xE0 | (c >> 12)));
        out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(char(0x80 | (c & 0x3F)));
    } else {
        out->push_back(char(0xF0 | (c >> 18)));
        out->push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(char(0x80 | (c & 0x3F)));
    }
}

// Strict decoder: the first malformed sequence makes it return false, which DecodeText takes as
// the sign that the bytes are GBK. On false, out may hold a decoded prefix and must be discarded
// or overwritten.
bool decodeUtf8(const unsigned char* s, size_t n, std::u32string* out) {
    out->clear();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        char32_t cp;
        size_t extra;
        if (c < 0x80) {
            cp = c;
            // Lead bytes C0 and C1 could only begin overlong forms, so they fall through to the
            // failure branch, as do stray trailing bytes and F5 and above.
            extra = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // i < n holds here, so the subtraction cannot wrap; a sequence cut off by the end of the
        // text fails before its missing bytes are read.
        if (n - i - 1 < extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char t = s[i + k];
            if ((t & 0xC0) != 0x80) return false;
            // Each trailing byte adds six bits: E4 B8 AD starts as 4, becomes 0x138, then 0x4E2D.
            cp = (cp << 6) | (t & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, values above U+10FFFF (F4 90 80 80 would be
        // 0x110000) and surrogates. Two-byte forms need no check, because a lead of C2 or more
        // already gives at least 0x80.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out->push_back(cp);
        i += extra + 1;
    }
    return true;
}

// Converts GBK and replaces what cannot be converted with '?', so decoding does not fail as a
// whole. If iconv offers no GBK converter, ASCII bytes are kept and every other byte becomes a
// '?'.
std::u32string decodeGbk(const char* text, size_t length) {
    std::u32string out;
    // Naming the byte order keeps iconv from writing a byte order mark, so the output can be read
    // directly as little-endian char32_t values.
    iconv_t cd = iconv_open("UTF-32LE", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (size_t i = 0; i < length; ++i)
            out.push_back(static_cast<unsigned char>(text[i]) < 0x80 ? char32_t(text[i]) : U'?');
        return out;
    }
    char* in = const_cast<char*>(text);
    size_t inLeft = length;
    std::vector<char32_t> buffer(length + 1);
    while (inLeft > 0) {
        char* outPtr = reinterpret_cast<char*>(buffer.data());
        size_t outLeft = buffer.size() * sizeof(char32_t);
        const size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        const size_t made = (buffer.size() * sizeof(char32_t) - outLeft) / sizeof(char32_t);
        // iconv stops at a bad byte after converting what precedes it, so that part is appended
        // before the error is looked at. The bytes 41 FF 42 thus give A, '?', B in order.
        out.append(buffer.data(), made);
        if (r == size_t(-1)) {
            // A full output buffer is no input error: in and inLeft already point past the
            // converted part, and the next round starts with an empty buffer.
            if (errno == E2BIG) continue;
            // A byte that starts no GBK character (or a cut one at the end): '?' and go on.
            out.push_back(U'?');
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}

// The family a face name asks for.
std::string familyFor(const char* name) {
    // The name may fill the whole array without a terminating zero, so the length is bounded by
    // LF_FACESIZE.
    const size_t n = strnlen(name, LF_FACESIZE);
    std::string raw(name, n);
    std::string lower = raw;
    // Lowers ASCII letters only, independent of the locale. The copy serves just the comparisons
    // with ASCII names; the others use raw, because lowering byte by byte could alter the second
    // byte of a GBK character.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (lower.empty() || lower == "arial" || lower == "sans" || lower == "system") return "DejaVu Sans";
    if (lower == "serif") return "DejaVu Serif";
    if (raw == "\xCB\xCE\xCC\xE5" || raw == "\xE5\xAE\x8B\xE4\xBD\x93") return "AR PL UMing CN";     // SimSun
    if (raw == "\xBA\xDA\xCC\xE5" || raw == "\xE9\xBB\x91\xE4\xBD\x93") return "WenQuanYi Zen Hei"; // SimHei
    // Other names go to fontconfig as UTF-8, whichever encoding the caller used.
    std::string utf8;
    for (char32_t c : DecodeText(raw.data(), raw.size()))
        appendUtf8(&utf8, c);
    return utf8;
}

// Returns a cached glyph or renders one. Call it with the engine mutex held: setting the size and
// loading the glyph overwrite state stored in the face.
std::shared_ptr<const Glyph> renderGlyph(Engine& e, FontFace* face, long size, bool bold, bool italic,
                                         unsigned index) {
    const GlyphKey key{face->id, size, bold, italic, index};
    auto found = e.glyphs.find(key);
    if (found != e.glyphs.end()) return found->second;
    // A glyph that fails to load stays empty with its initial advance and is cached like the
    // others, so the failure is not retried on each draw.
    auto glyph = std::make_shared<Glyph>();
    FT_Face ft = face->ft;
    // At 72 dpi one point is one pixel, so size is the em in 1/64 pixel. The zero width means the
    // same as the height.
    if (FT_Set_Char_Size(ft, 0, size, 72, 72) == 0 && FT_Load_Glyph(ft, index, FT_LOAD_DEFAULT) == 0) {
        FT_GlyphSlot slot = ft->glyph;
        // Emboldening and slanting change the outline in the slot, so they must come before
        // rendering. Emboldening can also widen the advance, which is therefore read afterwards.
        if (bold) FT_GlyphSlot_Embolden(slot);
        if (italic) FT_GlyphSlot_Oblique(slot);
        // Rounds 1/64 pixels to whole ones: 600 (9.375) gives 632 >> 6 = 9, and 608 (9.5) gives
        // 640 >> 6 = 10.
        glyph->advance = int((slot->advance.x + 32) >> 6);
        if (slot->format == FT_GLYPH_FORMAT_BITMAP || FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0) {
            const FT_Bitmap& bm = slot->bitmap;
            glyph->width = int(bm.width);
            glyph->height = int(bm.rows);
            glyph->left = slot->bitmap_left;
            glyph->top = slot->bitmap_top;
            glyph->coverage.assign(size_t(glyph->width) * size_t(glyph->height), 0);
            for (int y = 0; y < glyph->height; ++y) {
                // Source rows lie pitch bytes apart, which may exceed the width; the rows in
                // coverage are packed with no padding, as BlendRun expects.
                const unsigned char* row = bm.buffer + ptrdiff_t(y) * bm.pitch;
                uint8_t* to = glyph->coverage.data() + size_t(y) * glyph->width;
                if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
                    // Brings grey values to 0..255. With 16 greys levels is 15, so 5 becomes 85
                    // and 15 becomes 255; the usual 256 greys are copied unchanged.
                    const int levels = bm.num_grays > 1 ? bm.num_grays - 1 : 255;
                    for (int x = 0; x < glyph->width; ++x)
                        to[x] = uint8_t(levels == 255 ? row[x] : row[x] * 255 / levels);
                } else if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
                    // One bit per pixel, highest bit first: column 10 is bit 0x20 of the second
                    // byte.
                    for (int x = 0; x < glyph->width; ++x)
                        to[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
                } else {
                    // Pixel formats other than these two leave no image, but the advance is kept,
                    // so the text after the glyph does not shift.
                    glyph->width = glyph->height = 0;
                    glyph->coverage.clear();
                    break;
                }
            }
        }
    }
    // Bounded: a cache that is full starts over (the glyphs in use stay alive through their
    // shared references).
    if (e.glyphs.size() >= kMaxGlyphs || e.glyphBytes + glyph->coverage.size() > kMaxGlyphBytes) {
        e.glyphs.clear();
        e.glyphBytes = 0;
    }
    // Counted after a possible clear, so that glyphBytes includes the new entry.
    e.glyphBytes += glyph->coverage.size();
    e.glyphs.emplace(key, glyph);
    return glyph;
}

} // namespace

// Tries UTF-8 first, because GBK text rarely passes its strict rules, while GBK would accept many
// UTF-8 sequences. Pure ASCII reads the same either way. Null or empty text gives an empty string.
std::u32string DecodeText(const char* text, size_t length) {
    std::u32string out;
    if (text == nullptr || length == 0) return out;
    if (decodeUtf8(reinterpret_cast<const unsigned char*>(text), length, &out)) return out;
    return decodeGbk(text, length);
}

std::u32string DecodeWideText(const char16_t* text, size_t length) {
    std::u32string out;
    if (text == nullptr) return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            out.push_back(0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner becomes one replacement character, and the unit
            // after it is decoded on its own.
            out.push_back(0xFFFD);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Finds or builds the metrics for a logical font. Null means that FreeType did not start, no
// usable face was found or an exception was thrown, so callers must check the result.
std::shared_ptr<const ResolvedFont> ResolveFont(const LOGFONTA& font) {
    const bool bold = font.lfWeight >= 600;
    // A positive height is the cell height, a negative one the em height; zero asks for the
    // default, a 16-pixel cell. The sign therefore has to stay in the cache key below.
    int64_t height = font.lfHeight == 0 ? 16 : font.lfHeight;
    height = std::clamp<int64_t>(height, -kMaxCellHeight, kMaxCellHeight);
    const std::string family = familyFor(font.lfFaceName);
    const bool italic = font.lfItalic != 0, underline = font.lfUnderline != 0;
    // Built from the mapped family, so names that familyFor treats as equal share one entry.
    const std::string key = family + '\n' + std::to_string(height) + (bold ? "b" : "r") + (italic ? "i" : "") +
                            (underline ? "u" : "");
    try {
        std::lock_guard<std::mutex> guard(engineMutex());
        Engine& e = engine();
        auto found = e.resolved.find(key);
        if (found != e.resolved.end()) return found->second;
        if (!ensureLibrary(e)) return nullptr;
        FontFace* face = matchFamily(e, family, bold);
        FontFace* fallback = matchFamily(e, "DejaVu Sans", bold);
        if (face == nullptr) face = fallback;
        if (face == nullptr) return nullptr;
        if (fallback == nullptr) fallback = face;
        auto r = std::make_shared<ResolvedFont>();
        r->face = face;
        r->fallback = fallback;
        // Emboldening is synthesised only if bold was asked for and the matched face is not bold
        // itself, which avoids thickening it twice.
        r->synthBold = bold && !face->bold;
        const double cell = double(face->winAscent) + face->winDescent;
        // Example with 1000 units per em, ascent 900 and descent 300: height 24 gives an em of 24
        // * 64 * 1000 / 1200 = 1280, which is 20 pixels, and an ascent of 18. Height -20 gives the
        // same em directly, and from it a cell height of 24 and again an ascent of 18.
        if (height > 0) {
            r->cellHeight = int(height);
            r->emSize26_6 = std::max<long>(1, std::lround(double(height) * 64.0 * face->upem / cell));
            r->ascent = int(std::lround(double(height) * face->winAscent / cell));
        } else {
            const double em = double(-height);
            r->emSize26_6 = long(-height) * 64;
            r->cellHeight = std::max(1, int(std::lround(em * cell / face->upem)));
            r->ascent = int(std::lround(em * face->winAscent / face->upem));
        }
        r->italic = italic;
        r->underline = underline;
        if (underline) {
            // The face's underline metrics at the em size; faces without them get a tenth of
            // the em below the base line.
            const double em = double(r->emSize26_6) / 64.0, upem = face->upem;
            // Font units point up and rows go down, so the position changes sign. At an em of 20
            // pixels and 1000 units, -100 becomes 2 rows below the base line.
            r->underlineOffset = face->underlinePosition != 0
                                     ? int(std::lround(-face->underlinePosition * em / upem))
                                     : int(std::lround(em / 10.0));
            r->underlineThickness =
                std::max(1, face->underlineThickness > 0 ? int(std::lround(face->underlineThickness * em / upem))
                                                         : int(std::lround(em / 14.0)));
            // Keeps the line at least one row below the base line, even at small sizes or when the
            // face places it higher.
            r->underlineOffset = std::max(r->underlineOffset, 1);
        }
        if (e.resolved.size() >= kMaxResolved) e.resolved.clear();
        e.resolved.emplace(key, r);
        return r;
    } catch (...) {
        return nullptr;
    }
}

// Gives one glyph per code point, in text order, without kerning or ligatures. The mutex is held
// for the whole run, since both the lookup and the rendering use the shared faces.
std::vector<std::shared_ptr<const Glyph>> ShapeText(const ResolvedFont& font, const std::u32string& text) {
    std::vector<std::shared_ptr<const Glyph>> run;
    if (text.empty()) return run;
    run.reserve(text.size());
    std::lock_guard<std::mutex> guard(engineMutex());
    Engine& e = engine();
    for (char32_t c : text) {
        FontFace* face = font.face;
        unsigned index = FT_Get_Char_Index(face->ft, c);
        bool bold = font.synthBold;
        // Index 0 means the face has no such character. If the fallback lacks it too, index 0 of
        // the main face is kept, so its missing-glyph shape is drawn.
        if (index == 0 && font.fallback != face) {
            const unsigned other = FT_Get_Char_Index(font.fallback->ft, c);
            if (other != 0) {
                face = font.fallback;
                index = other;
                bold = font.synthBold && !face->bold;
            }
        }
        run.push_back(renderGlyph(e, face, font.emSize26_6, bold, font.italic, index));
    }
    return run;
}

int RunWidth(const std::vector<std::shared_ptr<const Glyph>>& glyphs) {
    int64_t width = 0;
    for (const auto& g : glyphs)
        width += g->advance;
    // Summed in 64 bits and capped at half the int range, so a very long run cannot wrap to a
    // negative width.
    return int(std::min<int64_t>(width, INT32_MAX / 2));
}

// Positions are computed in 64-bit cell coordinates, with the origin at the cell's top left, then
// mapped to the device through the origin and direction of at. A direction of -1 mirrors the run
// on that axis.
void BlendRun(const PixelView& view, const ResolvedFont& font, const std::vector<std::shared_ptr<const Glyph>>& glyphs,
              const RunPlacement& at, uint32_t pixel, const RECT& clip) {
    // The clip is first cut to the view; the pixel loops below depend on this, as they do no
    // bounds test of their own.
    const int cl = std::max<int>(clip.left, 0), ct = std::max<int>(clip.top, 0);
    const int cr = std::min<int>(clip.right, view.width), cb = std::min<int>(clip.bottom, view.height);
    if (cl >= cr || ct >= cb) return;
    const int fr = int((pixel >> 16) & 0xFF), fg = int((pixel >> 8) & 0xFF), fb = int(pixel & 0xFF);
    const int64_t baseline = font.ascent; // in cell rows
    if (font.underline) {
        int64_t l, r, t, b;
        // The underline covers the run's full advance width, spaces included. With ascent 18,
        // offset 2 and thickness 1 it takes cell row 20.
        RunPlacement::Span(at.originX, at.dirX, 0, RunWidth(glyphs), &l, &r);
        RunPlacement::Span(at.originY, at.dirY, baseline + font.underlineOffset,
                           baseline + font.underlineOffset + font.underlineThickness, &t, &b);
        l = std::max<int64_t>(l, cl), r = std::min<int64_t>(r, cr);
        t = std::max<int64_t>(t, ct), b = std::min<int64_t>(b, cb);
        if (l < r && t < b) FillSpan(view, int(l), int(t), int(r), int(b), pixel);
    }
    int64_t pen = 0;
    for (const auto& g : glyphs) {
        // The glyph's bitmap in cell coordinates, then on the device.
        const int64_t gx = pen + g->left, gy = baseline - g->top;
        // The pen moves before the skips below, so spaces and clipped glyphs still take up their
        // width.
        pen += g->advance;
        if (g->width <= 0 || g->height <= 0) continue;
        int64_t dl, dr, dt, db;
        RunPlacement::Span(at.originX, at.dirX, gx, gx + g->width, &dl, &dr);
        RunPlacement::Span(at.originY, at.dirY, gy, gy + g->height, &dt, &db);
        if (dl >= cr || dt >= cb || dr <= cl || db <= ct) continue;
        // After clipping the bounds lie inside the view, so narrowing to int loses nothing,
        // however far off the origin is.
        const int x0 = int(std::max<int64_t>(dl, cl)), x1 = int(std::min<int64_t>(dr, cr));
        const int y0 = int(std::max<int64_t>(dt, ct)), y1 = int(std::min<int64_t>(db, cb));
        for (int py = y0; py < y1; ++py) {
            // The bitmap row and column under device (px, py): cell = dir * (device - origin).
            const int64_t row = at.dirY * (int64_t(py) - at.originY) - gy;
            const int64_t col0 = at.dirX * (int64_t(x0) - at.originX) - gx;
            const uint8_t* line = g->coverage.data() + size_t(row) * g->width;
            int64_t col = col0;
            uint32_t* d = view.row(py);
            // The column moves with the direction: with originX 100 and dirX -1, device column 97
            // shows cell column 3 and column 98 shows cell column 2.
            for (int px = x0; px < x1; ++px, col += at.dirX) {
                const int c = line[col];
                if (c == 0) continue;
                if (c == 255) {
                    d[px] = pixel;
                    continue;
                }
                // (f c + d (255 - c)) / 255, rounded, without a division.
                const uint32_t old = d[px], k = 255u - uint32_t(c);
                auto mix = [&](uint32_t f, uint32_t o) {
                    // Example: f 200 over o 100 at coverage 128 gives 25600 + 12700 + 128 = 38428,
                    // and the shifts turn it into 150, the rounded value of 38300 / 255.
                    uint32_t x = f * uint32_t(c) + o * k + 128u;
                    return (x + (x >> 8)) >> 8;
                };
                // The three channels are mixed separately and packed again; the fourth byte of the
                // result is 0.
                d[px] = (mix(uint32_t(fr), (old >> 16) & 0xFF) << 16) | (mix(uint32_t(fg), (old >> 8) & 0xFF) << 8) |
                        mix(uint32_t(fb), old & 0xFF);
            }
        }
    }
}

} // namespace orvane_platform::gdi
