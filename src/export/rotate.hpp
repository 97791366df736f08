#pragma once
// Turning a clip's picture by quarter turns: written into the output's header where the
// picture is copied (MP4 and MOV display matrix, a Matroska ROTATE tag), drawn turned where
// it is re-encoded.
#include <string>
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

// The filters that turn a decoded picture `degrees` clockwise ("" for none); decoded frames
// already come turned by the source's own display matrix.
std::string rotateFilter(int degrees);

// Whether an output with extension `ext` (with its dot) records a turn of a copied picture.
bool keepsRotation(const std::string& ext);

// Checks what copies of `clips` can write: one output holds one turn, so the clips joined
// into it (all, with `join`) must agree. Warnings name outputs that cannot record a turn.
Status checkRotations(const std::vector<clipJob>& clips, bool join, bool copied, const std::string& ext,
                      std::vector<std::string>& warnings);
