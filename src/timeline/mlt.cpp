// MLT XML, as melt and the editors built on MLT read it: one profile (one frame rate), a
// producer per source, the clips as playlist entries (in and out both inclusive) and a tractor.
#include <cmath>
#include <map>
#include <numeric>

#include <fmt/format.h>

#include "timeline/cut.hpp"
#include "timeline/formats.hpp"
#include "timeline/rational.hpp"
#include "timeline/xml_writer.hpp"
#include "util/strings.hpp"

namespace {
// Shared by writeMlt and readMlt to carry clip names. Changing it would make the names in files
// already exported unreadable.
constexpr const char* kMltNameProperty = "trimora:name";
}  // namespace

std::string writeMlt(const Timeline& t) {
    const Rational rate = cutRate(t);
    const TimelineSource* picture = cutPicture(t);
    const int w = picture ? picture->width : 1920;
    const int h = picture ? picture->height : 1080;
    // Reduces the frame size to its aspect ratio: 1920x1080 has the divisor 120 and gives 16:9.
    // Width and height must not both be 0, since g divides them below.
    const int g = std::gcd(w, h);

    XmlWriter x;
    x.open("mlt", {{"LC_NUMERIC", "C"}, {"version", "7.0.0"}, {"title", t.name}, {"producer", "tractor0"}});
    x.empty("profile", {{"description", fmt::format("{}x{} {:.3f} fps", w, h, rate.value())},
                        {"width", std::to_string(w)},
                        {"height", std::to_string(h)},
                        {"progressive", "1"},
                        {"sample_aspect_num", "1"},
                        {"sample_aspect_den", "1"},
                        {"display_aspect_num", std::to_string(w / g)},
                        {"display_aspect_den", std::to_string(h / g)},
                        {"frame_rate_num", std::to_string(rate.num)},
                        {"frame_rate_den", std::to_string(rate.den)},
                        {"colorspace", "709"}});

    std::map<size_t, std::string> producers;
    for (auto& c : t.clips) {
        if (producers.count(c.source)) continue;
        const TimelineSource& s = t.sources[c.source];
        // The map's size is read before the insert, so ids count from producer0 in order of first
        // use and need not match the source index.
        std::string id = fmt::format("producer{}", producers.size());
        producers[c.source] = id;
        // The profile has a single rate, so lengths are rescaled to it: 250 frames at 25 fps are
        // 300 at 30 fps, written as out 299. At least one frame is kept, or out would become -1.
        const long long len = std::max<long long>(1, rescaleFrames(s.frames, s.rate, rate));
        x.open("producer", {{"id", id}, {"in", "0"}, {"out", std::to_string(len - 1)}});
        x.leaf("property", s.path, {{"name", "resource"}});
        x.leaf("property", "avformat", {{"name", "mlt_service"}});
        x.close();
    }

    long long total = 0;
    x.open("playlist", {{"id", "playlist0"}});
    for (auto& c : t.clips) {
        const TimelineSource& s = t.sources[c.source];
        // Both ends are rescaled, not the length, so two clips that meet at a source frame still
        // meet afterwards. From 50 to 25 fps, 100 to 200 becomes 50 to 100: the entry says in 50,
        // out 99, and total grows by 50.
        const long long in = rescaleFrames(c.in, s.rate, rate);
        const long long out = rescaleFrames(c.out, s.rate, rate);
        total += out - in;
        XmlWriter::Attrs a{{"producer", producers[c.source]}, {"in", std::to_string(in)}, {"out", std::to_string(out - 1)}};
        if (c.name.empty()) {
            x.empty("entry", a);
        } else {
            x.open("entry", a);
            x.leaf("property", c.name, {{"name", kMltNameProperty}});
            x.close();
        }
    }
    x.close();
    // The inclusive end is total - 1, held at 0 for a cut without clips.
    x.open("tractor", {{"id", "tractor0"}, {"in", "0"}, {"out", std::to_string(std::max<long long>(0, total - 1))}});
    x.empty("track", {{"producer", "playlist0"}});
    x.close();
    return x.finish();
}

namespace {

// The first property of that name wins, and a missing one reads the same as an empty one.
std::string mltProperty(const XmlNode& n, std::string_view name) {
    for (auto* p : n.all("property"))
        if (p->attr("name") == name) return p->text;
    return "";
}

// A position as frames: a frame number, or a clock time ("00:00:04.960", as newer editors
// write) taken to the nearest frame.
bool mltFrames(const std::string& text, Rational rate, long long& out) {
    // A plain integer is taken as a frame number first; only other text is tried as a clock time.
    if (parseInt64(text, out)) return true;
    auto parts = split(trim(text), ":");
    if (parts.size() != 3) return false;
    long long hh = 0, mm = 0;
    double ss = 0;
    if (!parseInt64(parts[0], hh) || !parseInt64(parts[1], mm) || !parseDouble(parts[2], ss)) return false;
    const double seconds = static_cast<double>(hh * 3600 + mm * 60) + ss;
    // "00:00:04.960" at 25 fps gives 4.96 * 25 = 124. Rounding matters because the floating-point
    // product may land just below the whole number, and a plain cast would then lose a frame.
    out = static_cast<long long>(std::llround(seconds * rate.value()));
    return true;
}

// Looks inside multitrack elements only, so tracks nested in other elements are not collected.
void collectTracks(const XmlNode& n, std::vector<const XmlNode*>& out) {
    for (auto& c : n.children) {
        if (c->tag == "track") out.push_back(c.get());
        else if (c->tag == "multitrack") collectTracks(*c, out);
    }
}

}  // namespace

ImportedTimeline readMlt(const XmlNode& root) {
    ImportedTimeline r;
    r.format = TimelineFormat::Mlt;
    // Stays in force when the profile is missing or its rate is unreadable or not positive.
    Rational rate{25, 1};
    if (const XmlNode* p = root.child("profile")) {
        long long num = 0, den = 0;
        if (parseInt64(p->attr("frame_rate_num"), num) && parseInt64(p->attr("frame_rate_den"), den) && num > 0 && den > 0)
            rate = reduced({num, den});
    }
    const std::string rootDir = root.attr("root");
    std::map<std::string, std::string> sources;  // producer id -> media path ("" for generators)
    std::map<std::string, const XmlNode*> playlists;
    const XmlNode* tractor = nullptr;
    for (auto& c : root.children) {
        if (c->tag == "producer" || c->tag == "chain") {
            std::string res = mltProperty(*c, "resource");
            const std::string service = mltProperty(*c, "mlt_service");
            // A producer with another service plays no file, so its resource is emptied. One that
            // names no service keeps its resource.
            if (!service.empty() && !startsWith(service, "avformat") && service != "timewarp") res.clear();
            if (service == "timewarp") {
                // A timewarp resource puts a speed before the path. Cutting at the first colon
                // only keeps a drive letter: "2.0:C:/a.mov" gives "C:/a.mov".
                auto colon = res.find(':');
                res = colon == std::string::npos ? res : res.substr(colon + 1);
            }
            // A leading slash or a colon in second place marks an absolute path. The speed has to
            // be gone by now, since "2:/a.mov" would otherwise pass for a drive letter.
            if (!res.empty() && !rootDir.empty() && res[0] != '/' && !(res.size() > 1 && res[1] == ':'))
                res = rootDir + "/" + res;
            sources[c->attr("id")] = res;
        } else if (c->tag == "playlist") {
            playlists[c->attr("id")] = c.get();
        } else if (c->tag == "tractor") {
            // Each tractor overwrites the one before, so the last in the file is used unless the
            // root's producer attribute names another.
            tractor = c.get();
        }
    }
    if (auto main = root.attr("producer"); !main.empty())
        for (auto& c : root.children)
            if (c->tag == "tractor" && c->attr("id") == main) tractor = c.get();

    // The first track that plays media files: editors put a black background track first.
    const XmlNode* list = nullptr;
    std::vector<const XmlNode*> tracks;
    if (tractor) collectTracks(*tractor, tracks);
    for (auto* tr : tracks) {
        auto pl = playlists.find(tr->attr("producer"));
        if (pl == playlists.end()) continue;
        // Indexing sources adds an empty path for an unknown producer id. The loop over the
        // entries below treats an empty path like a missing one, so the result is the same.
        for (auto* e : pl->second->all("entry"))
            if (!sources[e->attr("producer")].empty()) {
                list = pl->second;
                break;
            }
        if (list) break;
    }
    // The fallback is the first playlist by sorted id, not by place in the file: "playlist10"
    // comes before "playlist2".
    if (!list && !playlists.empty()) list = playlists.begin()->second;
    if (!list) {
        r.problems.push_back("the file holds no playlist");
        return r;
    }
    int n = 0;
    for (auto& e : list->children) {
        // Blanks and other elements are skipped without being counted, so labels number the
        // entries alone.
        if (e->tag != "entry") continue;
        n++;
        const std::string name = mltProperty(*e, kMltNameProperty);
        const std::string label = name.empty() ? fmt::format("entry {}", n) : fmt::format("entry {} ({})", n, name);
        auto src = sources.find(e->attr("producer"));
        if (src == sources.end() || src->second.empty()) {
            r.problems.push_back(fmt::format("{}: plays no media file", label));
            continue;
        }
        long long in = 0, out = 0;
        // out equal to in is valid, because with an inclusive end it means one frame.
        if (!mltFrames(e->attr("in"), rate, in) || !mltFrames(e->attr("out"), rate, out) || out < in) {
            r.problems.push_back(fmt::format("{}: unreadable in and out", label));
            continue;
        }
        ImportedClip c;
        c.path = src->second;
        c.name = name;
        c.rate = rate;
        c.in = in;
        // Turns the inclusive end into one past the last frame, undoing the out - 1 of writeMlt:
        // in 50, out 99 becomes 50 to 100.
        c.out = out + 1;
        r.clips.push_back(std::move(c));
    }
    return r;
}
