#pragma once
// Timeline files in and out: the format names of the routes, their file extensions, and one
// entry point each way.
#include <optional>
#include <string>
#include <string_view>

#include "timeline/formats.hpp"
#include "timeline/model.hpp"
#include "util/error.hpp"

inline constexpr const char* kDefaultFcpxmlVersion = "1.10";

// "fcpxml", "xmeml", "mlt", "edl", "otio".
std::optional<TimelineFormat> parseTimelineFormat(std::string_view name);
std::string timelineFormatName(TimelineFormat f);
// ".fcpxml", ".xml", ".mlt", ".edl", ".otio".
std::string timelineExtension(TimelineFormat f);
// True for the FCPXML versions written: 1.9, 1.10 and 1.11.
bool fcpxmlVersionOK(std::string_view version);

Result<std::string> writeTimeline(TimelineFormat f, const Timeline& t, std::string_view fcpxmlVersion);
// Reads any of the formats, told apart by their content.
Result<ImportedTimeline> readTimeline(std::string_view text, const SourceLookup& lookup);
