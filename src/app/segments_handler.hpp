#pragma once
#include "http/http.hpp"

// POST /api/segments/save {"path", "text"}: writes a clip list (CSV or cut list) the page made
// to the file the user chose; {"path": the file written}. Every refusal is a 400.
void handleSegmentsSave(http::ResponseWriter& w, http::Request& r);
