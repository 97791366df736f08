#pragma once
// The writer and reader of each timeline format, over the neutral cut of model.hpp.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "timeline/model.hpp"
#include "timeline/xml_reader.hpp"
#include "util/error.hpp"

// Finds the facts of a source a timeline names by path (may be empty) and file name.
using SourceLookup = std::function<std::optional<SourceFacts>(const std::string& path, const std::string& name)>;

// FCPXML 1.9, 1.10 or 1.11.
std::string writeFcpxml(const Timeline& t, std::string_view version);
ImportedTimeline readFcpxml(const XmlNode& root);

// Final Cut Pro 7 / Premiere XML (xmeml version 5).
Result<std::string> writeXmeml(const Timeline& t);
ImportedTimeline readXmeml(const XmlNode& root);

// MLT XML.
std::string writeMlt(const Timeline& t);
ImportedTimeline readMlt(const XmlNode& root);

// CMX3600 EDL: one frame rate for the whole list.
Result<std::string> writeEdl(const Timeline& t);
ImportedTimeline readEdl(std::string_view text, const SourceLookup& lookup);

// OpenTimelineIO JSON.
std::string writeOtio(const Timeline& t);
Result<ImportedTimeline> readOtio(std::string_view text);
