/*
 * Checks the table of file kinds. A key picks a kind, which carries a title, a label, a flag for
 * multiple files and a list of extensions, and fileFilter turns the label and extensions into one
 * filter string. mediaExts and the video kind are held to the same list, so the two must change
 * together.
 */
#include <gtest/gtest.h>

#include "fs/file_kinds.hpp"

TEST(FileKinds, LookupFallsBackToVideo) {
    struct Case {
        const char* key;
        const char* title;
        bool multiple;
    };
    // Keys match exactly: the empty key, the unknown "audio" and the capitalised "Captions" get
    // the video kind instead of an error.
    for (const Case& c : {Case{"video", "Add videos", true}, Case{"captions", "Load captions", false},
                          Case{"project", "Open project", false}, Case{"timeline", "Import timeline", false},
                          Case{"", "Add videos", true}, Case{"audio", "Add videos", true},
                          Case{"Captions", "Add videos", true}}) {
        SCOPED_TRACE(c.key);
        const FileKind& k = fileKindOf(c.key);
        EXPECT_EQ(k.Title, c.title);
        EXPECT_EQ(k.Multiple, c.multiple);
    }
    EXPECT_EQ(fileKindOf("captions").Exts, std::vector<std::string>{"srt"});
    EXPECT_EQ(fileKindOf("captions").Label, "Subtitle files");
    // Comparing addresses shows that the fallback is the video entry itself, not an equal copy.
    EXPECT_EQ(&fileKindOf("audio"), &fileKindOf("video"));
}

TEST(FileKinds, MediaExtsInPublishedOrder) {
    std::vector<std::string> want{"mp4", "m4v", "mov", "mkv", "webm", "avi",  "wmv", "asf", "flv", "mpg",
                                  "mpeg", "vob", "ts",  "mts", "m2ts", "3gp", "mxf", "ogv", "dv",
                                  "mp3", "m4a", "wav", "flac", "ogg", "opus", "aac", "wma"};
    EXPECT_EQ(mediaExts(), want);
    EXPECT_EQ(fileKindOf("video").Exts, want);
}

TEST(FileKinds, Filters) {
    // The string is the label, the extensions as *.ext joined by semicolons, then a fixed pair for
    // other types, with | between the fields.
    EXPECT_EQ(fileFilter(fileKindOf("video")),
              "Video and audio files|*.mp4;*.m4v;*.mov;*.mkv;*.webm;*.avi;*.wmv;*.asf;*.flv;*.mpg;*.mpeg;*.vob;*.ts;*.mts;"
              "*.m2ts;*.3gp;*.mxf;*.ogv;*.dv;*.mp3;*.m4a;*.wav;*.flac;*.ogg;*.opus;*.aac;*.wma|All files|*.*");
    EXPECT_EQ(fileFilter(fileKindOf("captions")), "Subtitle files|*.srt|All files|*.*");
    EXPECT_EQ(fileFilter(fileKindOf("project")), "Projects|*.trimora|All files|*.*");
    EXPECT_EQ(fileFilter(fileKindOf("timeline")), "Timelines|*.fcpxml;*.xml;*.mlt;*.edl;*.otio|All files|*.*");
    EXPECT_EQ(fileFilter(fileKindOf("segments")), "Clip lists|*.csv;*.txt|All files|*.*");
}
