/*
 * Checks reading of H.264 and HEVC decoder configuration records, and the test whether a stream
 * opens on a picture that needs nothing before it. The helpers build records byte by byte, so a
 * case can vary one field at a time. A parsed record holds the NAL length size and the parameter
 * set ids in use, and the search for a free id works from those sets.
 */
#include "export/avc_config.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Takes ints so that values above 0x7f need no cast at the call, and keeps zero bytes because it
// appends one by one.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

// An avcC record with one SPS and one PPS; `spsPayload`/`ppsPayload` follow the NAL header.
std::string avcC(int lengthByte, const std::string& spsPayload, const std::string& ppsPayload) {
    // The low two bits of `lengthByte` hold the length size minus one: 0xff gives 4, 0xfd gives 2.
    // The low five bits of 0xe1 give one SPS.
    std::string s = bytes({1, 0x64, 0, 0x0d, lengthByte, 0xe1});
    // The size counts the 0x67 header too, so the five bytes of `spsId0` give 6. The high size
    // byte is fixed at 0, which limits a payload to 254 bytes.
    s += bytes({0, static_cast<int>(spsPayload.size() + 1), 0x67}) + spsPayload;
    s += bytes({1, 0, static_cast<int>(ppsPayload.size() + 1), 0x68}) + ppsPayload;
    return s;
}

// profile 100, level 1.3, then seq_parameter_set_id and a little more.
const std::string spsId0 = bytes({0x64, 0, 0x0d, 0xac, 0xd9});
// Five zero bits, a one and five more zero bits decode as 2^5 - 1 + 0 = 31.
const std::string spsId31 = bytes({0x64, 0, 0x0d, 0x04, 0x10});  // ue(31) = 00000100000
const std::string ppsId0 = bytes({0xef, 0x8f});                   // pps 0, sps 0
const std::string ppsId31 = bytes({0x04, 0x02, 0x08});            // pps 31, sps 31

TEST(AvcConfig, HexDumpFromFFprobe) {
    // Two full lines and a short one, as "-show_data" prints them.
    const std::string dump =
        "\n00000000: 0164 000d ffe1 0019 6764 000d acd9 4141  .d......gd....AA\n"
        "00000010: fb01 1000 0003 0010 0000 0303 20f1 4299  ............ .B.\n"
        "00000020: 6001 0004 68ef 8fcb fdf8 f800            `...h.......\n";
    // 16 + 16 + 12 bytes make 44. The text column must be skipped although its "AA" looks like
    // hex.
    std::string b = bytesFromHexDump(dump);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(b.substr(0, 4), bytes({1, 0x64, 0, 0x0d}));
    // These bytes follow the last PPS, and the parser has to accept them.
    EXPECT_EQ(b.substr(40), bytes({0xfd, 0xf8, 0xf8, 0}));
    auto c = parseAvcConfig(b);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->lengthSize, 4);
    EXPECT_EQ(c->spsIds, std::set<int>{0});
    EXPECT_EQ(c->ppsIds, std::set<int>{0});
    EXPECT_EQ(bytesFromHexDump(""), "");
}

TEST(AvcConfig, RecordsAndTheFreeId) {
    struct Case {
        const char* name;
        std::string record;
        std::optional<int> lengthSize;  // empty: not an avcC record
        std::optional<int> freeId;
    };
    // Free ids are handed out from 31 downwards. The truncated record stops at byte 12, inside an
    // SPS that runs to byte 14, and 0xe0 announces zero SPS.
    const Case cases[] = {
        {"ids 0", avcC(0xff, spsId0, ppsId0), 4, 31},
        {"ids 31 take the top id", avcC(0xff, spsId31, ppsId31), 4, 30},
        {"two-byte lengths", avcC(0xfd, spsId0, ppsId0), 2, 31},
        {"annex b extradata", bytes({0, 0, 0, 1, 0x67, 0x64, 0, 0x0d}), std::nullopt, std::nullopt},
        {"truncated set", avcC(0xff, spsId0, ppsId0).substr(0, 12), std::nullopt, std::nullopt},
        {"no sets", bytes({1, 0x64, 0, 0x0d, 0xff, 0xe0, 0}), std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = parseAvcConfig(c.record);
        ASSERT_EQ(cfg.has_value(), c.lengthSize.has_value());
        if (!cfg) continue;
        EXPECT_EQ(cfg->lengthSize, *c.lengthSize);
        EXPECT_EQ(freeParameterSetId(*cfg), c.freeId);
    }
}

TEST(AvcConfig, LengthSizeOfEitherRecord) {
    std::string hvcC(23, '\0');
    hvcC[0] = 1;
    hvcC[21] = static_cast<char>(0xf3);  // lengthSizeMinusOne 3 in the low bits
    EXPECT_EQ(configLengthSize("hevc", hvcC), 4);
    hvcC[21] = static_cast<char>(0xf1);
    EXPECT_EQ(configLengthSize("hevc", hvcC), 2);
    // Byte 21 is still there in 22 bytes, yet a record shorter than 23 is refused.
    EXPECT_EQ(configLengthSize("hevc", hvcC.substr(0, 22)), std::nullopt);
    EXPECT_EQ(configLengthSize("h264", avcC(0xff, spsId0, ppsId0)), 4);
    EXPECT_EQ(configLengthSize("h264", hvcC), std::nullopt);  // not an avcC record
    EXPECT_EQ(configLengthSize("vp9", hvcC), std::nullopt);
}

TEST(AvcConfig, EveryIdTaken) {
    AvcConfig c;
    // Odd ids go to the SPS set and even ones to the PPS set, so neither is full alone and the
    // search must consult both.
    for (int i = 0; i < 32; i++) (i % 2 ? c.spsIds : c.ppsIds).insert(i);
    EXPECT_EQ(freeParameterSetId(c), std::nullopt);
    c.ppsIds.erase(6);
    EXPECT_EQ(freeParameterSetId(c), 6);
}

TEST(AvcConfig, FreshDecodeFromTheFirstPicture) {
    auto nal = [](std::initializer_list<int> bytes) {
        // The explicit length 4 is needed because the start code begins with zero bytes.
        std::string s("\0\0\0\1", 4);
        for (int b : bytes) s.push_back(static_cast<char>(b));
        return s;
    };
    const std::string aud = nal({0x09, 0xf0}), sps = nal({0x67, 0x64}), sei = nal({0x06, 0x05});
    struct Case {
        const char* name;
        const char* codec;
        std::string bytes;
        std::optional<bool> fresh;
    };
    // In H.264 the type is the low five bits: 0x65 is 5 (IDR), 0x41 is 1 (another slice). An empty
    // result means no verdict, which differs from false.
    const std::vector<Case> cases = {
        {"h264 IDR after its sets", "h264", aud + sps + nal({0x65, 0x88}), true},
        {"h264 recovery-point I picture (open GOP)", "h264", aud + sei + nal({0x41, 0x9a}), false},
        {"h264 without a picture", "h264", aud + sps, std::nullopt},
        // HEVC header: type in bits 1..6 of the first byte.
        {"hevc IDR_W_RADL", "hevc", nal({0x40, 0x01}) + nal({19 << 1, 0x01}), true},
        {"hevc IDR_N_LP", "hevc", nal({20 << 1, 0x01}), true},
        {"hevc CRA (open GOP)", "hevc", nal({0x40, 0x01}) + nal({21 << 1, 0x01}), false},
        {"hevc trailing picture", "hevc", nal({1 << 1, 0x01}), false},
        {"another codec", "vp9", nal({0x65}), std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(startsFreshDecode(c.codec, c.bytes), c.fresh);
    }
}

}  // namespace
