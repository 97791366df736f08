/*
 * Builds a small MKV with ffmpeg and gives its path to the tests that export from it. Subtitle
 * text, PGS bytes and a chapter list are first written as scratch files, then muxed in one run
 * with a generated picture and two tones, and the result is renamed into place. The PGS bytes are
 * put together in memory, segment by segment, with big-endian fields. The suite at the end probes
 * the finished file through the running program before each test.
 */
#include "support/track_source.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"

namespace fs = std::filesystem;

namespace testing_support {
namespace {

// Appends the low `bytes` bytes of `v`, highest first: 320 in two bytes gives 01 40. Bits above
// that width are dropped silently, so the caller must choose one that fits.
void putBE(std::string& out, unsigned long long v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One segment of a PGS stream: "PG", presentation and decode times (90 kHz), type, size.
std::string pgsSegment(double at, int type, const std::string& body) {
    std::string s = "PG";
    // Seconds become whole ticks with the fraction cut off: 0.5 s is 45000, stored as 00 00 AF C8.
    putBE(s, static_cast<unsigned long long>(at * 90000), 4);
    putBE(s, 0, 4);
    putBE(s, static_cast<unsigned long long>(type), 1);
    // The size counts the body without this header, and its 16 bits limit a body to 65535 bytes.
    putBE(s, body.size(), 2);
    return s + body;
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::string pgsBoxes(int width, int height, const std::vector<std::pair<double, double>>& shown) {
    // For 160x120 the box is 80x20 at (40, 90), so it ends at row 110, inside the picture.
    const int boxW = width / 2, boxH = height / 6, x = width / 4, y = height * 3 / 4;
    std::string out;
    int number = 0;
    for (auto& [on, off] : shown) {
        // Each pair makes two display sets: one draws the box at `on`, the other has no
        // composition objects and so clears it at `off`.
        for (const bool show : {true, false}) {
            const double at = show ? on : off;
            std::string pcs;
            putBE(pcs, static_cast<unsigned>(width), 2);
            putBE(pcs, static_cast<unsigned>(height), 2);
            putBE(pcs, 0x10, 1);                   // frame rate code
            putBE(pcs, static_cast<unsigned>(number++), 2);
            putBE(pcs, show ? 0x80 : 0x00, 1);     // epoch start, or normal
            putBE(pcs, 0, 2);                      // no palette update, palette 0
            putBE(pcs, show ? 1 : 0, 1);           // composition objects
            if (show) {
                putBE(pcs, 0, 2);  // object 0
                putBE(pcs, 0, 2);  // window 0, not cropped
                putBE(pcs, static_cast<unsigned>(x), 2);
                putBE(pcs, static_cast<unsigned>(y), 2);
            }
            out += pgsSegment(at, 0x16, pcs);
            std::string wds;
            putBE(wds, 1, 1);
            putBE(wds, 0, 1);
            for (int v : {x, y, boxW, boxH}) putBE(wds, static_cast<unsigned>(v), 2);
            out += pgsSegment(at, 0x17, wds);
            if (show) {
                // Palette 0, entry 1: white (Y, Cr, Cb), opaque.
                out += pgsSegment(at, 0x14, std::string("\x00\x00\x01\xEB\x80\x80\xFF", 7));
                std::string line;  // one run of colour 1 over the row, then end of line
                putBE(line, 0, 1);
                // The top two bits announce a long run followed by its colour; the length has the
                // 14 bits below them, so 80 is written C0 50.
                putBE(line, 0xC000u | static_cast<unsigned>(boxW), 2);
                putBE(line, 1, 1);
                putBE(line, 0, 2);
                std::string rle;
                for (int r = 0; r < boxH; r++) rle += line;
                std::string ods;
                putBE(ods, 0, 2);     // object 0
                putBE(ods, 0, 1);     // version
                putBE(ods, 0xC0, 1);  // first and last fragment
                // The length field also covers the width and height after it, hence the 4: 20 rows
                // of 6 bytes give 124.
                putBE(ods, rle.size() + 4, 3);
                putBE(ods, static_cast<unsigned>(boxW), 2);
                putBE(ods, static_cast<unsigned>(boxH), 2);
                out += pgsSegment(at, 0x15, ods + rle);
            }
            out += pgsSegment(at, 0x80, "");
        }
    }
    return out;
}

const std::string& trackSource() {
    static std::string path;
    static std::once_flag once;
    // If the lambda throws, the flag stays unset and the next caller tries again.
    std::call_once(once, [] {
        const std::string dir = fixtures().dir;
        path = dir + "/tracks-v1.mkv";
        // An existing file is taken as it is, so a changed recipe needs a new file name to take
        // effect.
        if (fs::exists(path)) return;
        // The process id keeps the scratch files of test processes that build at the same moment
        // apart.
        const std::string tag = dir + "/.tracks-" + std::to_string(getpid());
        writeFileBytes(tag + ".srt", "1\n00:00:00,500 --> 00:00:01,500\nFIRST\n\n2\n00:00:02,500 --> 00:00:03,500\nSECOND\n");
        writeFileBytes(tag + ".sup", pgsBoxes(160, 120, {{0.5, 1.5}, {2.5, 3.5}}));
        writeFileBytes(tag + ".ffmeta", ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2000\ntitle=Opening\n"
                                        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=4000\ntitle=Ending\n");
        // The order of the -map options gives the stream indexes in TrackSourceStreams, so the two
        // must change together. Input 5 adds only chapters. At 25 fps, "-g 25" with scene cuts off
        // puts a keyframe at each full second.
        runFFmpegFixture({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=4", "-f", "lavfi", "-i", "sine=f=440:d=4",
                          "-f", "lavfi", "-i", "sine=f=880:d=4", "-i", tag + ".srt", "-i", tag + ".sup", "-i",
                          tag + ".ffmeta", "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-map", "4",
                          "-map_chapters", "5", "-c:v", "libx264", "-g", "25", "-sc_threshold", "0", "-bf", "0",
                          "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "48k", "-c:s:0", "srt", "-c:s:1", "copy",
                          "-metadata:s:a:0", "language=eng", "-metadata:s:a:0", "title=English",
                          "-metadata:s:a:1", "language=deu", "-metadata:s:a:1", "title=Deutsch",
                          "-metadata:s:s:0", "language=eng", "-metadata:s:s:1", "language=fra",
                          "-disposition:a:0", "default", "-disposition:a:1", "0", "-disposition:s:0", "0",
                          "-disposition:s:1", "0", tag + ".mkv"});
        // A rename within one folder is atomic: another process sees either no file or a complete
        // one.
        fs::rename(tag + ".mkv", path);
        for (const char* ext : {".srt", ".sup", ".ffmeta"}) fs::remove(tag + ext);
    });
    return path;
}

void TrackSourceSuite::SetUp() {
    ExportSuite::SetUp();
    // An answer without an id becomes an empty string, which the assertion catches before the test
    // body runs.
    id = probeVia(*app, trackSource()).value("id", "");
    ASSERT_FALSE(id.empty()) << "the track source could not be probed";
}

}  // namespace testing_support
