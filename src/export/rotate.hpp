#pragma once
// Turning a clip's picture by quarter turns: written into the output's header where the
// picture is copied (MP4 and MOV display matrix, a Matroska ROTATE tag), drawn turned where
// it is re-encoded.
#include <string>
#include <string_view>
#include <vector>

#include "export/records.hpp"
#include "util/error.hpp"

// Degrees clockwise the output shows the clip's stored picture turned: the source's own turn
// (its display matrix) plus the clip's.
int shownRotation(const clipJob& clip);

// Degrees clockwise a decoded picture of `m` still needs of the source's own turn: its
// Matroska ROTATE tag, which decoders leave unapplied (a display matrix they apply themselves).
int unappliedTurn(const Media& m);

// Header arguments of a copied picture that the clip turns; none when it keeps the source's
// own turn, which a copy keeps anyway. `ext` has its dot.
std::vector<std::string> rotationTagArgs(const clipJob& clip, const std::string& ext);

// The major version in ffmpeg's first -version line ("ffmpeg version 5.1.6-0+deb12u1 …" gives 5;
// a git build, "N-…", counts as new); 0 when it says none.
int ffmpegMajorVersion(std::string_view versionLine);

// Where a copy's turn goes for an ffmpeg of `major` version: from 6 on the display matrix is set
// on the input (-display_rotation), which the copy carries; before, ffmpeg turns an output
// "rotate" tag into it (later versions drop that tag silently). Matroska's ROTATE tag is an
// output tag either way.
struct RotationArgs {
    std::vector<std::string> input;   // before the picture's input
    std::vector<std::string> output;
};
RotationArgs rotationArgs(const clipJob& clip, const std::string& ext, int major);

// Adds rotationArgs to a command line: the input part before its first input (the picture's).
void addRotationArgs(std::vector<std::string>& args, const clipJob& clip, const std::string& ext, int major);

// The filters that turn a decoded picture `degrees` clockwise ("" for none); decoded frames
// already come turned by the source's own display matrix.
std::string rotateFilter(int degrees);

// Whether an output with extension `ext` (with its dot) records a turn of a copied picture.
bool keepsRotation(const std::string& ext);

// Checks what copies of `clips` can write: one output holds one turn, so the clips joined
// into it (all, with `join`) must agree. Warnings name outputs that cannot record a turn.
Status checkRotations(const std::vector<clipJob>& clips, bool join, bool copied, const std::string& ext,
                      std::vector<std::string>& warnings);
