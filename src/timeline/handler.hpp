/*
 * Declares the two timeline request handlers; both work on the caller's media store.
 */
#pragma once
// POST /api/timeline/export and /api/timeline/import.
#include "http/http.hpp"

class MediaStore;

void handleTimelineExport(MediaStore& store, http::ResponseWriter& w, http::Request& r);
void handleTimelineImport(MediaStore& store, http::ResponseWriter& w, http::Request& r);
