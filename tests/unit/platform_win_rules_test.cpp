/*
 * Pins the text rules for working with Windows: command lines, PowerShell scripts and their
 * output, dialog settings, environment lists, browser paths, drive letters and the Explorer call.
 * The functions are given plain values and their results compared, so no dialog or process is
 * started. Quoting is checked twice, against literal forms and by splitting the built line again
 * with `crtSplit`. For the dialogs, the scripts and the environment lists are checked against each
 * other, because the values reach a script only through variables of the same name.
 */
#include <gtest/gtest.h>

#include <set>

#include <map>

#include "platform/win_rules.hpp"

using namespace platform::win;

namespace {

// The C runtime's splitting of the arguments after the program name, so quoting is
// checked by what a Windows child would actually receive.
std::vector<std::string> crtSplit(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        // Blanks after the last argument must not add an empty one.
        if (i >= line.size()) break;
        std::string cur;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // Backslashes are counted before they are written, because their meaning depends on
            // whether a quote follows.
            size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') {
                slashes++;
                i++;
            }
            if (i < line.size() && line[i] == '"') {
                // Before a quote, each pair of backslashes stands for one, and an odd one left
                // over makes the quote literal. Three backslashes and a quote give one backslash
                // and a quote character.
                cur.append(slashes / 2, '\\');
                if (slashes % 2) {
                    cur += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    // Two quotes in a row inside a quoted part give one quote character, and the
                    // quoted part goes on.
                    cur += '"';
                    i++;
                } else {
                    quoted = !quoted;
                }
                i++;
            } else {
                // Not followed by a quote, backslashes are ordinary characters. The next character
                // is taken only if it does not end the argument, since the backslashes may have
                // run up to a blank or the end of the line.
                cur.append(slashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) cur += line[i++];
            }
        }
        // Added even when empty, so that `""` counts as an argument.
        args.push_back(cur);
    }
    return args;
}

// The program name is cut off first because the runtime splits it by different rules, in which a
// backslash does not escape a quote.
std::string afterProgram(const std::string& line, const std::string& program) {
    EXPECT_TRUE(line.starts_with(program)) << line;
    return line.substr(program.size());
}

}  // namespace

// In `a\"b` the backslash is doubled and the quote gets one of its own, making three in a row.
// Backslashes elsewhere stay single unless they end a quoted argument, where they would otherwise
// escape the closing quote.
TEST(WinQuoting, LiteralForms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"", "\"\""},
        {"with space", "\"with space\""},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // trailing backslash doubled before the closing quote
        {"C:\\dir\\", "C:\\dir\\"},                            // no quotes needed: backslashes stay literal
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"tab\there", "\"tab\there\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quoteArg(in), want) << in;
}

// The arguments gather the hard cases: empty, blank, lone quotes, and backslashes at the end with
// and without a space before them. Splitting the line must return the same list, in number as well
// as text.
TEST(WinQuoting, RoundTripsThroughTheRuntimeParser) {
    const std::vector<std::string> args = {
        "-i", "C:\\Users\\Jörg Müller\\Videos\\clip 1.mp4", "", " ", "\"", "\\", "\\\\", "a\\", "a b\\", "a b\\\\",
        "\\\"", "x\"y\"z", "trailing\\\\\"", "C:\\dir\\", "drawtext=text='a b':x=(w-tw)/2", "multi\nline", "\t",
        "[0:v]scale=1280:-2[v]",
    };
    const std::string program = "C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe";
    std::string line = buildCommandLine(program, args);
    EXPECT_TRUE(line.starts_with("\"" + program + "\" ")) << line;
    EXPECT_EQ(crtSplit(afterProgram(line, "\"" + program + "\"")), args);
}

// With no arguments the line must end at the program name, without a trailing space.
TEST(WinQuoting, ProgramWithoutBlanksIsLeftBare) {
    EXPECT_EQ(buildCommandLine("C:\\tools\\ffprobe.exe", {"-v", "error"}), "C:\\tools\\ffprobe.exe -v error");
    EXPECT_EQ(buildCommandLine("powershell.exe", {}), "powershell.exe");
}

// PowerShell's encoded command form expects Base64 over UTF-16 bytes, low byte first. "Hi" becomes
// the bytes 48 00 69 00, and four bytes need two padding characters.
TEST(WinPowerShell, EncodesUtf16LittleEndianBase64) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Hi", "SABpAA=="},
        {"\xE2\x82\xAC", "rCA="},              // one code unit: one padding character
        {"\xF0\x9F\x98\x80", "PdgA3g=="},      // outside the BMP: a surrogate pair
        {"Write-Output \"\xC3\xA4\"", "VwByAGkAdABlAC0ATwB1AHQAcAB1AHQAIAAiAOQAIgA="},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(encodePowerShellCommand(in), want) << in;
}

TEST(WinPowerShell, InvalidUtf8BecomesReplacementCharacter) {
    // Each undecodable byte gives its own replacement character, so the two-byte fragment gives
    // two and the encoded surrogate three. The literal is split because `b` is a hex digit and
    // would otherwise join the `\xFF` escape.
    EXPECT_EQ(utf16("a\xFF" "b"), (std::u16string{u'a', 0xFFFD, u'b'}));
    EXPECT_EQ(utf16("\xE2\x82"), (std::u16string{0xFFFD, 0xFFFD}));      // truncated sequence
    EXPECT_EQ(utf16("\xED\xA0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));  // encoded surrogate
}

// A leading byte order mark, either kind of line ending, blank lines and spaces around a path are
// removed. Spaces inside a path stay, as in `C:\b c.mkv`.
TEST(WinPowerShell, OutputLines) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"\xEF\xBB\xBF" "C:\\a.mp4\n", {"C:\\a.mp4"}},
        {"C:\\a.mp4\r\nC:\\b c.mkv\r\n", {"C:\\a.mp4", "C:\\b c.mkv"}},
        {"C:\\a.mp4\nC:\\b c.mkv", {"C:\\a.mp4", "C:\\b c.mkv"}},
        {"\r\n  \n D:\\Vidéo\\é.mp4 \r\n\r\n", {"D:\\Vidéo\\é.mp4"}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(outputLines(in), want) << in;
}

TEST(WinDialogs, ScriptsAreFixedAndReadValuesFromTheEnvironment) {
    // The titles, label and folders passed below contain quotes, a backtick and `$(...)`, which
    // PowerShell would act on if they were pasted into its source.
    const std::string open = openDialogScript();
    const std::string save = saveDialogScript();
    // The scripts take no argument, so a value can only arrive through the environment: every
    // $env: they read is one the dialog's environment list sets, and no value text is inside.
    auto openEnv = openDialogEnv("T'\"$(x)", "L`$y", {"m;p4"}, true, "C:\\$(z)");
    auto saveEnv = saveDialogEnv("T'\"$(x)", "C:\\$(z)\\n.mp4");
    for (const auto& [script, env] : std::vector<std::pair<std::string, EnvList>>{{open, openEnv}, {save, saveEnv}}) {
        std::set<std::string> given;
        for (const auto& [name, value] : env) {
            given.insert(name);
            // A one-character value such as the "1" for multiple selection could occur in a script
            // by chance, and an empty one is found in any text, so neither would prove anything.
            if (value.size() > 1) {
                EXPECT_EQ(script.find(value), std::string::npos) << value;
            }
        }
        for (size_t at = script.find("$env:"); at != std::string::npos; at = script.find("$env:", at + 1)) {
            // The prefix `$env:` is five characters long, and the name runs to the first character
            // that is neither a capital nor an underscore.
            size_t end = script.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", at + 5);
            EXPECT_TRUE(given.count(script.substr(at + 5, end - at - 5))) << script.substr(at, end - at);
        }
    }
    // The opposite direction: the listed variables must really be read by the script, or a setting
    // would be passed and have no effect.
    for (const auto& [script, vars] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {open, {"TRIMORA_TITLE", "TRIMORA_FILTER", "TRIMORA_MULTI", "TRIMORA_DIR"}},
             {save, {"TRIMORA_TITLE", "TRIMORA_FILTER", "TRIMORA_EXT", "TRIMORA_NAME", "TRIMORA_DIR"}}}) {
        for (const auto& v : vars) EXPECT_NE(script.find("$env:" + v), std::string::npos) << v;
        // `-LiteralPath` keeps brackets in a folder name from being read as wildcards.
        EXPECT_NE(script.find("-LiteralPath $dir"), std::string::npos);
        EXPECT_NE(script.find("UTF8Encoding $false"), std::string::npos);
    }
    EXPECT_NE(open.find("OpenFileDialog"), std::string::npos);
    EXPECT_NE(save.find("SaveFileDialog"), std::string::npos);
    // The dialog itself must not ask about replacing an existing file.
    EXPECT_NE(save.find("OverwritePrompt = $false"), std::string::npos);
}

// The filter alternates labels and patterns separated by `|`, with several patterns for one label
// joined by `;`. The entries are compared in order, which the index checks below rely on.
TEST(WinDialogs, OpenEnvironment) {
    auto env = openDialogEnv("Add videos", "Video files", {"mp4", "mkv"}, true, "C:\\Users\\me\\Videos");
    EXPECT_EQ(env, (EnvList{{"TRIMORA_TITLE", "Add videos"},
                            {"TRIMORA_FILTER", "Video files|*.mp4;*.mkv|All files|*.*"},
                            {"TRIMORA_MULTI", "1"},
                            {"TRIMORA_DIR", "C:\\Users\\me\\Videos"}}));
    env = openDialogEnv("Load captions", "Subtitle files", {"srt"}, false, "");
    EXPECT_EQ(env[1].second, "Subtitle files|*.srt|All files|*.*");
    EXPECT_EQ(env[2].second, "0");
    // Without a folder the variable is still listed, with an empty value.
    EXPECT_EQ(env[3].second, "");
}

// The path is cut at its last separator, of either kind, and the extension is what follows the
// last dot of the name alone. `C:\clip.mkv` keeps the backslash in its folder, because `C:` by
// itself means the current folder of that drive.
TEST(WinDialogs, SaveEnvironmentFromSuggestedPath) {
    struct Case {
        std::string path, filter, ext, name, dir;
    };
    const std::vector<Case> cases = {
        {"C:\\Users\\me\\Videos\\clip.gif", "GIF video|*.gif|All files|*.*", "gif", "clip.gif", "C:\\Users\\me\\Videos"},
        {"C:\\out\\clip.mp4", "MP4 video|*.mp4|All files|*.*", "mp4", "clip.mp4", "C:\\out"},
        {"C:\\out\\noext", "All files|*.*", "", "noext", "C:\\out"},
        {"C:\\clip.mkv", "MKV video|*.mkv|All files|*.*", "mkv", "clip.mkv", "C:\\"},
        {"D:/mixed/seps/a.b.webm", "WEBM video|*.webm|All files|*.*", "webm", "a.b.webm", "D:/mixed/seps"},
        {"C:clip.mov", "MOV video|*.mov|All files|*.*", "mov", "clip.mov", "C:"},
        {"clip.ts", "TS video|*.ts|All files|*.*", "ts", "clip.ts", ""},
        {"C:\\dir.v2\\name", "All files|*.*", "", "name", "C:\\dir.v2"},  // a dot in the folder is no extension
        {"", "All files|*.*", "", "", ""},
    };
    for (const auto& c : cases) {
        auto env = saveDialogEnv("Export as", c.path);
        // Looked up by name, so this test does not depend on the order of the list.
        std::map<std::string, std::string> m(env.begin(), env.end());
        EXPECT_EQ(m["TRIMORA_TITLE"], "Export as");
        EXPECT_EQ(m["TRIMORA_FILTER"], c.filter) << c.path;
        EXPECT_EQ(m["TRIMORA_EXT"], c.ext) << c.path;
        EXPECT_EQ(m["TRIMORA_NAME"], c.name) << c.path;
        EXPECT_EQ(m["TRIMORA_DIR"], c.dir) << c.path;
    }
}

// The label is in capitals but the pattern keeps the spelling it was given, so "Gif" gives `GIF
// video|*.Gif`. Without an extension only the entry for all files remains.
TEST(WinDialogs, SaveFilter) {
    EXPECT_EQ(saveFilter("mp4"), "MP4 video|*.mp4|All files|*.*");
    EXPECT_EQ(saveFilter("Gif"), "GIF video|*.Gif|All files|*.*");
    EXPECT_EQ(saveFilter(""), "All files|*.*");
    EXPECT_EQ(saveFilter("trimora"), "Projects|*.trimora|All files|*.*");
    EXPECT_EQ(saveFilter("png"), "PNG image|*.png|All files|*.*");
}

// Windows ignores case in variable names, so `Path` must give way to `PATH` instead of standing
// beside it. Replaced entries are removed, the rest keep their order, and the overrides follow in
// the order given. The entry starting with `=` holds a drive's current folder, so its first
// character is not the end of a name.
TEST(WinEnvironment, OverridesReplaceCaseInsensitivelyAndKeepDriveEntries) {
    const std::vector<std::string> current = {"=C:=C:\\work", "Path=C:\\Windows", "trimora_title=old", "HOME=x"};
    auto merged = mergeEnvironment(current, {{"TRIMORA_TITLE", "Ünïcode title"}, {"PATH", "C:\\tools"}, {"TRIMORA_DIR", ""}});
    EXPECT_EQ(merged, (std::vector<std::string>{"=C:=C:\\work", "HOME=x", "TRIMORA_TITLE=Ünïcode title", "PATH=C:\\tools",
                                                "TRIMORA_DIR="}));
    // A name that only starts like an override is left alone.
    EXPECT_EQ(mergeEnvironment({"TRIMORA_TITLE2=a"}, {{"TRIMORA_TITLE", "b"}}),
              (std::vector<std::string>{"TRIMORA_TITLE2=a", "TRIMORA_TITLE=b"}));
}

TEST(WinBrowser, CandidatesFromFolderVariables) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        Env env;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"all three, in search order, Edge before Chrome",
         {{"ProgramFiles(x86)", "C:\\Program Files (x86)"}, {"ProgramFiles", "C:\\Program Files"},
          {"LocalAppData", "C:\\Users\\me\\AppData\\Local"}},
         {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
          "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
          "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
          "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
          "C:\\Users\\me\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe",
          "C:\\Users\\me\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe"}},
        {"unset and empty variables add nothing",
         {{"ProgramFiles", ""}, {"LocalAppData", "C:\\L"}},
         {"C:\\L\\Microsoft\\Edge\\Application\\msedge.exe", "C:\\L\\Google\\Chrome\\Application\\chrome.exe"}},
        {"a trailing separator is not doubled",
         {{"ProgramFiles", "D:\\"}},
         {"D:\\Microsoft\\Edge\\Application\\msedge.exe", "D:\\Google\\Chrome\\Application\\chrome.exe"}},
        {"nothing set", {}, {}},
    };
    for (const auto& c : cases) {
        // An unset variable reads as an empty string, so the function sees no difference between
        // unset and empty.
        auto got = browserCandidates([&](const std::string& k) {
            auto it = c.env.find(k);
            return it == c.env.end() ? std::string() : it->second;
        });
        EXPECT_EQ(got, c.want) << c.what;
    }
}

// The folder decides before the browser does: both browsers in one folder are listed before either
// one in the next.
TEST(WinBrowser, PerUserEdgeComesAfterChromeInProgramFiles) {
    auto got = browserCandidates([](const std::string& k) {
        return k == "ProgramFiles" ? "C:\\Program Files" : k == "LocalAppData" ? "C:\\Users\\u\\AppData\\Local" : "";
    });
    auto chrome = std::find(got.begin(), got.end(), "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
    auto edge = std::find(got.begin(), got.end(), "C:\\Users\\u\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe");
    // Both must be found first, since comparing positions says nothing about order if one of them
    // is the end.
    ASSERT_NE(chrome, got.end());
    ASSERT_NE(edge, got.end());
    EXPECT_LT(chrome, edge);
}

// Bit n stands for the letter n places after A, so 0b1101, with bits 0, 2 and 3 set, gives A, C
// and D.
TEST(WinDrives, MaskToRoots) {
    const std::vector<std::pair<uint32_t, std::vector<std::string>>> cases = {
        {0, {}},
        {1u << 2, {"C:\\"}},
        {0b1101, {"A:\\", "C:\\", "D:\\"}},
        {1u << 25, {"Z:\\"}},
        {0xFC000000u | (1u << 3), {"D:\\"}},  // bits above Z are not drives
    };
    for (const auto& [mask, want] : cases) EXPECT_EQ(rootsFromDriveMask(mask), want) << mask;
}

// Only the path is quoted, after `/select,`, whereas `quoteArg` would wrap the whole argument once
// it held a space. Forward slashes become backslashes, and a path that is empty or contains a
// quote or line break yields no command line.
TEST(WinReveal, RawCommandLine) {
    EXPECT_EQ(revealCommandLine("C:\\My Videos\\out 1.mp4").value(), "explorer.exe /select,\"C:\\My Videos\\out 1.mp4\"");
    EXPECT_EQ(revealCommandLine("C:/out/a.mp4").value(), "explorer.exe /select,\"C:\\out\\a.mp4\"");
    // A quote would close the quoted path and smuggle further options to Explorer.
    for (std::string bad : {"C:\\a\" /root,C:\\", "C:\\a\nb", ""}) EXPECT_FALSE(revealCommandLine(bad).has_value()) << bad;
}
