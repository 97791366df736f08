/*
 * Opens the record's file and pairs it with a copy of the record that points at that open file.
 */
#include "media/held_source.hpp"

Result<HeldSource> holdSource(const Media& m) {
    auto f = platform::openRegularFile(m.Path);
    if (!f) return fail(f.error());
    HeldSource h{std::move(*f), m};
    h.view.Path = h.file->childPath();
    return h;
}
