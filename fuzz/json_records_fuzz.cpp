// libFuzzer target: request bodies through readJSON into the posted records, then into the
// checks that run before any job starts, and through the cancel handler. Any body must end
// in a decoded record or a decoding error, never in a crash or an escaped exception.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "export/validate.hpp"
#include "http/json_reply.hpp"
#include "jobs/handlers.hpp"

namespace {

class NullWriter final : public http::ResponseWriter {
public:
    http::Headers& header() override { return h_; }
    void writeHeader(int s) override { status_ = s; }
    bool write(std::string_view d) override {
        body_ += d;
        return true;
    }
    bool flush() override { return true; }
    int status() const override { return status_; }
    const std::string& body() const { return body_; }

private:
    http::Headers h_;
    int status_ = 200;
    std::string body_;
};

const Tools& tools() {
    static Tools* t = [] {
        auto* t = new Tools();
        t->setDetected({"libx264", "libx265", "aac", "libopus", "libvpx-vp9", "gif"}, {"subtitles", "scale", "fps"});
        return t;
    }();
    return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    http::Request r;
    r.method = "POST";
    r.body.assign(reinterpret_cast<const char*>(data), size);

    ExportRequest req;
    if (readJSON(r, req)) {
        for (const char* ext : {"mp4", "mkv", "webm", "gif", ""}) {
            ExportRequest a = req, b = req;
            (void)validateEncode(tools(), a, ext);
            (void)validateGIF(b, ext);
        }
    }

    static Hub hub;
    static JobManager jobs(hub);
    NullWriter w;
    handleCancel(jobs, w, r);
    if (w.status() != 200 || w.body() != "{\"ok\":false}\n") std::abort();
    return 0;
}
