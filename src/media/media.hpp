#pragma once
// The probed-source record shared by every subsystem. Never changed once stored.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/json_fwd.hpp"

struct Stream {
    int Index = 0;
    std::string Type;
    std::string Codec;
    std::string Profile;
    int Width = 0;
    int Height = 0;
    int DisplayWidth = 0;
    int DisplayHeight = 0;
    bool SquarePixels = false;
    int Rotation = 0;
    // The turn is a Matroska ROTATE tag, which decoders and browsers leave unapplied: the
    // display size is the picture's as decoded, and Trimora turns it itself.
    bool RotationTag = false;
    std::string PixFmt;
    bool Interlaced = false;  // the probe named a field order other than progressive
    double FPS = 0;
    std::string FrameRate;
    int SampleRate = 0;
    int Channels = 0;
    std::string ChannelLayout;
    std::string Language;
    std::string Title;
    bool Default = false;  // the container's default flag for its kind
};

struct Media {
    std::string ID;
    std::string Path;
    std::string Name;
    long long Size = 0;
    std::chrono::system_clock::time_point ModTime{};
    double Duration = 0;  // the readable length (less than the header's on a damaged file)
    double StartTime = 0;
    double DeclaredDuration = 0;  // the header's length when the data ends earlier, else 0
    std::string Warning;          // for the user: why the file may not cut as expected
    std::string Format;
    std::string FormatLong;
    long long BitRate = 0;
    std::vector<Stream> Streams;
    std::optional<Stream> Video;
    std::vector<Stream> Audio;
    std::string Timecode;  // the start timecode the file records ("01:00:00:00"), or ""

    const Stream* firstAudio() const { return Audio.empty() ? nullptr : &Audio.front(); }
    // MPEG-TS, program streams, FLV: reading these, ffmpeg moves the times unless told to keep
    // them (-copyts), by its guess at a jump or, read from the start, to the first of the
    // streams it reads. A video-only read of a TS whose video starts 21 ms after its audio moves
    // every frame by those 21 ms.
    bool timesMayJump() const { return Format == "mpegts" || Format == "mpeg" || Format == "flv"; }
};

Json streamJSON(const Stream& s);
Json mediaJSON(const Media& m);
