#pragma once
// Frame snapshots: the frame shown at a time, written as a full-size PNG.
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "media/store.hpp"

// "trip", 83.456 -> "trip_00-01-23.456.png"; `copy` > 1 gives "trip_00-01-23.456 (2).png".
std::string snapshotName(std::string_view stem, double t, int copy = 1);

// The presentation time of the frame on screen at `t`: the latest of `pts` (any order) not
// after it, or the earliest when all are later; `t` itself when there are none.
double frameUnder(const std::vector<double>& pts, double t);

// POST /api/snapshot {"id", "t", "path"}: writes the frame shown at t, replies {"path"}.
void handleSnapshot(MediaStore& store, http::ResponseWriter& w, http::Request& r);
