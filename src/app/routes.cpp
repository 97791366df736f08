#include "app/app.hpp"
#include "app/static_files.hpp"

// Each line binds one API path to its handler; subsystem handlers are free functions.
void App::routes() {
    using W = http::ResponseWriter;
    using R = http::Request;
    auto bind = [this](void (App::*h)(W&, R&)) { return [this, h](W& w, R& r) { (this->*h)(w, r); }; };

    mux.add("GET", "/api/info", bind(&App::handleInfo));
    mux.add("GET", "/api/session", bind(&App::handleSessionGet));
    mux.add("POST", "/api/session", bind(&App::handleSessionPut));

    mux.setFallback([this](W& w, R& r) { serveStatic(webRoot, w, r); });
}
