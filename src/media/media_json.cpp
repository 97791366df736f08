/*
 * Turns probe records into the JSON sent to the page. mediaJSON builds the whole reply, passing
 * the full stream list, the main video and the sound streams through streamJSON, so a stream has
 * the same shape wherever it appears. The live remux plan is no part of the record: it is worked
 * out from it on each call.
 */
#include "media/live_remux.hpp"
#include "media/media.hpp"

#include "util/timefmt.hpp"
#include "util/json.hpp"

Json streamJSON(const Stream& s) {
    Json j;
    j["index"] = s.Index;
    j["type"] = s.Type;
    j["codec"] = s.Codec;
    putOmitEmpty(j, "profile", s.Profile);
    putOmitEmpty(j, "width", s.Width);
    putOmitEmpty(j, "height", s.Height);
    putOmitEmpty(j, "displayWidth", s.DisplayWidth);
    putOmitEmpty(j, "displayHeight", s.DisplayHeight);
    putOmitEmpty(j, "squarePixels", s.SquarePixels);
    putOmitEmpty(j, "rotation", s.Rotation);
    putOmitEmpty(j, "rotationTag", s.RotationTag);
    putOmitEmpty(j, "pixFmt", s.PixFmt);
    putOmitEmpty(j, "interlaced", s.Interlaced);
    putOmitEmpty(j, "fps", s.FPS);
    putOmitEmpty(j, "frameRate", s.FrameRate);
    putOmitEmpty(j, "sampleRate", s.SampleRate);
    putOmitEmpty(j, "channels", s.Channels);
    putOmitEmpty(j, "channelLayout", s.ChannelLayout);
    putOmitEmpty(j, "language", s.Language);
    putOmitEmpty(j, "title", s.Title);
    putOmitEmpty(j, "default", s.Default);
    return j;
}

Json mediaJSON(const Media& m) {
    Json j;
    j["id"] = m.ID;
    j["path"] = m.Path;
    j["name"] = m.Name;
    j["size"] = m.Size;
    j["modTime"] = rfc3339(m.ModTime);
    j["duration"] = m.Duration;
    j["startTime"] = m.StartTime;
    putOmitEmpty(j, "declaredDuration", m.DeclaredDuration);
    putOmitEmpty(j, "warning", m.Warning);
    j["format"] = m.Format;
    j["formatLong"] = m.FormatLong;
    j["bitRate"] = m.BitRate;
    // Set to an array before the loop, so a source without entries gives [] and not null; the same
    // holds for "audio" below.
    j["streams"] = Json::array();
    for (auto& s : m.Streams) j["streams"].push_back(streamJSON(s));
    // Null, not a missing key, for a source without a picture.
    j["video"] = m.Video ? streamJSON(*m.Video) : Json(nullptr);
    j["audio"] = Json::array();
    for (auto& s : m.Audio) j["audio"].push_back(streamJSON(s));
    // Present only when the browser plays the source through the live remux.
    if (auto plan = livePlan(m)) j["live"] = {{"codecs", plan->codecs}, {"clockAhead", kLiveClockAhead}};
    return j;
}
