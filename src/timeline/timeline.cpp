/*
 * Maps format names to formats and hands each timeline to the writer or reader of its format.
 * Writing goes by the format the caller names, while reading ignores names and extensions and
 * looks at how the text begins. A new format needs a branch in the name functions, in
 * writeTimeline and in readTimeline.
 */
#include "timeline/timeline.hpp"

#include "util/strings.hpp"

std::optional<TimelineFormat> parseTimelineFormat(std::string_view name) {
    if (name == "fcpxml") return TimelineFormat::Fcpxml;
    if (name == "xmeml") return TimelineFormat::Xmeml;
    if (name == "mlt") return TimelineFormat::Mlt;
    if (name == "edl") return TimelineFormat::Edl;
    if (name == "otio") return TimelineFormat::Otio;
    return std::nullopt;
}

std::string timelineFormatName(TimelineFormat f) {
    switch (f) {
        case TimelineFormat::Fcpxml: return "fcpxml";
        case TimelineFormat::Xmeml: return "xmeml";
        case TimelineFormat::Mlt: return "mlt";
        case TimelineFormat::Edl: return "edl";
        case TimelineFormat::Otio: return "otio";
    }
    return "";
}

// Format name and extension differ for xmeml alone, so the extension cannot serve as a name in
// parseTimelineFormat.
std::string timelineExtension(TimelineFormat f) {
    return f == TimelineFormat::Xmeml ? ".xml" : "." + timelineFormatName(f);
}

bool fcpxmlVersionOK(std::string_view version) { return version == "1.9" || version == "1.10" || version == "1.11"; }

Result<std::string> writeTimeline(TimelineFormat f, const Timeline& t, std::string_view fcpxmlVersion) {
    if (t.clips.empty()) return failf("there are no clips to export");
    switch (f) {
        case TimelineFormat::Fcpxml: return writeFcpxml(t, fcpxmlVersion);
        case TimelineFormat::Xmeml: return writeXmeml(t);
        case TimelineFormat::Mlt: return writeMlt(t);
        case TimelineFormat::Edl: return writeEdl(t);
        case TimelineFormat::Otio: return writeOtio(t);
    }
    return failf("unknown timeline format");
}

Result<ImportedTimeline> readTimeline(std::string_view text, const SourceLookup& lookup) {
    // The UTF-8 byte order mark goes first, because the tests below look at the first characters.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::string_view head = trimView(text);
    if (head.starts_with('{')) return readOtio(text);
    if (head.starts_with('<')) {
        // The parsed tree lives only until this function returns, so a reader's result must not
        // point into it.
        auto root = parseXml(text);
        if (!root) return fail(root.error());
        const std::string& tag = (*root)->tag;
        if (tag == "fcpxml") return readFcpxml(**root);
        if (tag == "xmeml") return readXmeml(**root);
        if (tag == "mlt") return readMlt(**root);
        return failf("not a timeline this program reads: the XML is <{}>", tag);
    }
    // An EDL is plain text without a signature; a title line, an FCM line or a first event
    // numbered 001 is taken as one.
    if (head.starts_with("TITLE:") || head.starts_with("FCM:") || head.starts_with("001 ")) return readEdl(text, lookup);
    return failf("not a timeline this program reads (FCPXML, Final Cut Pro 7 XML, MLT, EDL or OpenTimelineIO)");
}
