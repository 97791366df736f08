#pragma once
#include "http/http.hpp"

// POST /api/captions {"path"}: {"path": absolute path, "name", "cues"}; every failure is a 400.
void handleCaptions(http::ResponseWriter& w, http::Request& r);
