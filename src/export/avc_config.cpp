/*
 * Reads just enough of H.264 and HEVC data to answer questions about a stream's parameter sets and
 * its first picture. bytesFromHexDump turns a printed dump back into bytes; parseAvcConfig walks
 * an avcC record and collects the set ids through BitReader, and freeParameterSetId picks an
 * unused id from that result. Separately, startsFreshDecode scans data delimited by start codes.
 * Where no answer can be read, the optional is empty.
 */
#include "export/avc_config.hpp"

#include <cctype>
#include <cstdint>
#include <vector>

namespace {

// Exp-Golomb reader over a NAL unit's payload with emulation-prevention bytes removed.
class BitReader {
public:
    explicit BitReader(std::string_view nal) {
        for (size_t i = 0; i < nal.size(); i++) {
            // The 03 after two zero bytes is padding: 00 00 03 01 becomes 00 00 01. Left in, it
            // would shift all later bits.
            if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
            rbsp_.push_back(static_cast<uint8_t>(nal[i]));
        }
    }
    std::optional<unsigned> bit() {
        if (pos_ >= rbsp_.size() * 8) return std::nullopt;
        unsigned b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        pos_++;
        return b;
    }
    // May move past the end; the next bit() then returns nothing.
    void skip(size_t bits) { pos_ += bits; }
    // Counts leading zeros, then reads as many bits: 00101 has two zeros and the value bits 01, so
    // the result is (1 << 2) - 1 + 1 = 4.
    std::optional<unsigned> ue() {
        int zeros = 0;
        for (;;) {
            auto b = bit();
            if (!b) return std::nullopt;
            if (*b) break;
            // A count of 32 would make the shift below undefined for a 32-bit unsigned.
            if (++zeros > 31) return std::nullopt;
        }
        unsigned v = 0;
        for (int i = 0; i < zeros; i++) {
            auto b = bit();
            if (!b) return std::nullopt;
            v = (v << 1) | *b;
        }
        return (1u << zeros) - 1 + v;
    }

private:
    std::vector<uint8_t> rbsp_;
    size_t pos_ = 0;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// A line such as "00000000: 0164 001f  .d.." gives the bytes 01 64 00 1f. Lines without ": " are
// skipped, and a digit left without its partner is dropped at the line's end.
std::string bytesFromHexDump(std::string_view dump) {
    std::string out;
    while (!dump.empty()) {
        size_t eol = dump.find('\n');
        std::string_view line = dump.substr(0, eol);
        dump = eol == std::string_view::npos ? std::string_view{} : dump.substr(eol + 1);
        size_t colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        line = line.substr(colon + 2);
        // The hex columns end at the first double space; the printable column follows.
        line = line.substr(0, line.find("  "));
        int high = -1;
        for (char c : line) {
            int v = hexValue(c);
            if (v < 0) continue;
            if (high < 0) {
                high = v;
            } else {
                out.push_back(static_cast<char>(high << 4 | v));
                high = -1;
            }
        }
    }
    return out;
}

std::optional<AvcConfig> parseAvcConfig(std::string_view b) {
    auto at = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
    // Six fixed bytes and the PPS count make 7 the least size; the first byte is the version.
    if (b.size() < 7 || at(0) != 1) return std::nullopt;
    AvcConfig c;
    c.lengthSize = (at(4) & 3) + 1;
    size_t pos = 5;
    // Each set: a 16-bit length, then the NAL unit (one header byte, then its payload).
    auto readSets = [&](int count, bool sps) -> bool {
        for (int i = 0; i < count; i++) {
            if (pos + 2 > b.size()) return false;
            size_t len = static_cast<size_t>(at(pos)) << 8 | at(pos + 1);
            pos += 2;
            if (len < 2 || pos + len > b.size()) return false;
            BitReader r(b.substr(pos + 1, len - 1));
            pos += len;
            if (sps) {
                r.skip(24);  // profile_idc, constraint flags, level_idc
                auto id = r.ue();
                if (!id || *id > 31) return false;
                c.spsIds.insert(static_cast<int>(*id));
            } else {
                auto id = r.ue();
                if (!id || *id > 255) return false;
                c.ppsIds.insert(static_cast<int>(*id));
            }
        }
        return true;
    };
    // The low five bits are the SPS count, so 0xE1 means one set. pos moves on before readSets
    // runs, which leaves it at the first length.
    if (!readSets(at(pos++) & 0x1f, true)) return std::nullopt;
    if (pos >= b.size() || !readSets(at(pos++), false)) return std::nullopt;
    if (c.spsIds.empty() || c.ppsIds.empty()) return std::nullopt;
    return c;
}

std::optional<int> configLengthSize(const std::string& codec, std::string_view b) {
    if (codec == "h264") {
        auto c = parseAvcConfig(b);
        return c ? std::optional<int>(c->lengthSize) : std::nullopt;
    }
    // hvcC: version 1, then 21 bytes of profile, level and format fields; the low two bits of
    // byte 21 are lengthSizeMinusOne.
    if (codec == "hevc" && b.size() >= 23 && b[0] == 1) return (static_cast<uint8_t>(b[21]) & 3) + 1;
    return std::nullopt;
}

// The id is free in both kinds of set. The search starts at 31, the highest id an SPS may have,
// though PPS ids can reach 255.
std::optional<int> freeParameterSetId(const AvcConfig& c) {
    // From the top: encoders start at 0, so a high id is almost always free.
    for (int id = 31; id >= 0; id--)
        if (!c.spsIds.contains(id) && !c.ppsIds.contains(id)) return id;
    return std::nullopt;
}

std::optional<bool> startsFreshDecode(const std::string& codec, std::string_view b) {
    const bool hevc = codec == "hevc";
    if (!hevc && codec != "h264") return std::nullopt;
    for (size_t i = 0; i + 3 < b.size(); i++) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
        const auto head = static_cast<uint8_t>(b[i + 3]);
        if (hevc) {
            // 0x26 is type 19, an IDR slice, and gives true; a CRA slice, type 21, gives false.
            // Types from 32 up are not slices and are passed over.
            const int type = (head >> 1) & 0x3f;
            if (type < 32) return type >= 16 && type <= 20;  // the first slice: BLA or IDR
        } else {
            // 0x65 is type 5, an IDR slice, and gives true; 0x41 is type 1 and gives false.
            const int type = head & 0x1f;
            if (type >= 1 && type <= 5) return type == 5;
        }
        // Together with the loop's own step this skips the three start-code bytes.
        i += 2;
    }
    return std::nullopt;
}
